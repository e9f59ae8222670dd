// What a destination text means to Windows: a printer port, NUL, a shared printer, or anything else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Two printer names compared as Windows compares them: letter case ignored
// (UTF-8; ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; any
// other character must match exactly, which errs towards "not the same").
bool SamePrinterName(std::string_view a, std::string_view b);

// Whether a job from a shared job folder may print to `destination`: a port
// (LPT1-LPT9, COM1-COM9, PRN, also with ':' or as \\.\LPTn, \\.\COMn),
// NUL, or a shared printer \\host\name that names one of `printers` (the
// printers installed or connected for the user, as Windows lists them).
// Anything else is refused before anything is opened: a job names any host
// it likes, and opening \\host\name connects to that host as the user,
// whose network credentials then answer a stranger's challenge.
bool SharedFolderMayPrintTo(std::string_view destination, const std::vector<std::string>& printers,
                            bool (*same)(std::string_view, std::string_view) = SamePrinterName);

}  // namespace monitor
