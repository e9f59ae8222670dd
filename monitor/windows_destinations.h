// What a destination text means to Windows: a printer port, NUL, a shared printer, or anything else.
#pragma once

#include <string_view>

namespace monitor {

enum class WindowsDestination {
    Port,           // LPT1-LPT9, COM1-COM9, PRN (a trailing ':' allowed), \\.\LPTn, \\.\COMn
    Nul,            // NUL, NUL:
    SharedPrinter,  // \\host\printer: exactly two parts
    Other,          // a file, a file on a share, a pipe, a \\?\ path, any other device
};

// Letter case is ignored, as Windows ignores it. Only texts that can name
// nothing but a printer (or nothing at all) are sorted out of Other: a shared
// printer's host holds no '@' or '%' (which would reach WebDAV or another
// port), and its name holds no ':' (an alternate data stream of a file).
WindowsDestination ClassifyWindowsDestination(std::string_view destination);

}  // namespace monitor
