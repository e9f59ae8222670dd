// What the window program leaves behind when it dies: a log line with the fault, and a mark the next start finds.
#pragma once

#include "monitor/ports.h"

#include <optional>
#include <string>
#include <string_view>

namespace app::win32 {

// The file that stands in the log's folder for as long as a monitor runs there.
inline constexpr std::string_view kRunMarkerName = "monitor.em-execucao";

// This run's mark in `folder` (UTF-8, ending in its delimiter): made when taken, removed at every orderly end of
// the program (this object going, or Release where the process ends without unwinding). One found at the start was left
// by a run that ended without going through its own end: a fault, a forced end from outside, a power cut.
class RunMarker {
public:
    // Reads what an earlier run left, then writes this run's mark; an empty folder marks nothing. A mark that
    // cannot be written costs only the next start's word on this run.
    explicit RunMarker(std::string folder);
    ~RunMarker();
    RunMarker(const RunMarker&) = delete;
    RunMarker& operator=(const RunMarker&) = delete;

    // Removes the mark: this run ends in order. Also done when this object goes.
    void Release();

    // When the earlier run started, as its mark says (local time), or "?" when the mark holds no readable date;
    // nothing when the earlier run ended as it should.
    const std::optional<std::string>& EarlierRunUnended() const { return earlier_; }

private:
    std::string path_;
    std::optional<std::string> earlier_;
    bool made_ = false;
};

// The log line and the status text of the start after a run that never ended.
std::string UnendedRunLogText(std::string_view earlierStart);
inline constexpr std::string_view kUnendedRunStatus =
    "A execução anterior do monitor terminou de forma inesperada; veja o registro.";

// From here on, a fault that no handler takes (on any thread) and a C++ exception that leaves the program both
// write one line to `log` with what happened and where, and then end the process at once with the fault's code
// (0xE06D7363, Windows' own code for a C++ exception, for the latter):
// an unattended desk has nobody to answer the system's crash dialog, and a program stuck in that dialog would keep
// the job folder locked against a restarted monitor. `log` must outlive the process's last thread.
void InstallCrashReport(monitor::DiagnosticLog* log);

}  // namespace app::win32
