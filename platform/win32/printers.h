// The printers Windows knows for this user: those installed on this machine and those connected from a server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

struct PrinterList {
    // As Windows names them (UTF-8): "Zebra ZT230" for an installed printer,
    // "\\servidor\Zebra" for a connection.
    std::vector<std::string> names;
    // The system's code when they could not be listed (the list is then
    // empty, and only ports and NUL pass a shared folder's rule); 0 otherwise.
    unsigned long error = 0;
};

// EnumPrinters with PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS at level 4,
// which Windows answers from the registry: no print server is asked, so
// listing never waits on (or connects to) a host.
PrinterList InstalledPrinters();

// Printer names compared as Windows compares them (CompareStringOrdinal,
// letter case ignored).
bool SamePrinterName(std::string_view a, std::string_view b);

}  // namespace platform::win32
