// The diagnostics log of the window program: a UTF-8 text file that a support person can open, kept to a bounded size.
#pragma once

#include "monitor/ports.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::logging {

inline constexpr std::string_view kLogFileName = "monitor.log";
// The file that a full log becomes, replacing an older one.
inline constexpr std::string_view kPreviousLogSuffix = ".1";
inline constexpr std::uint64_t kDefaultMaxLogBytes = 1u << 20;

// The log's home when nobody says otherwise, ending in its delimiter (UTF-8):
// "%LOCALAPPDATA%\EtiquetasTermicas\" on Windows. Empty when the system names
// no such folder.
std::string DefaultLogFolder();

// One line per write: local date and time to the millisecond, the level
// ("INFO", "AVISO", "ERRO") and the text made inert (monitor::InertText: line
// breaks made blanks, controls named), ended by CR LF. A new file starts with a UTF-8 byte order mark, so that
// every editor shows the accents. A line that would take the file past its
// bound first turns the file into the previous one.
class LogFile : public monitor::DiagnosticLog {
public:
    // The current file's full path.
    virtual const std::string& Path() const = 0;
    // The system's code of the latest failure to write a line (the line is
    // lost, the program goes on), or 0 when the latest line was written.
    virtual unsigned long LastFailureCode() const = 0;
};

// Writes to `folder` (ending in its delimiter) + kLogFileName. The folder is
// made at the first line when missing; nothing is written before that.
std::unique_ptr<LogFile> OpenLogFile(std::string folder, std::uint64_t maxBytes = kDefaultMaxLogBytes);

}  // namespace platform::logging
