// What the runner prints: one log on stdout, for a person or for the journal.
#pragma once

#include "monitor/ports.h"

#include <string>
#include <string_view>

namespace headless {

// syslog priorities, as the journal reads them from a "<N>" prefix.
enum class Priority { Error = 3, Warning = 4, Info = 6 };

// True when stdout is the journal's stream (systemd sets JOURNAL_STREAM to
// its device and inode), so lines want a priority prefix and no time stamp.
bool StdoutIsJournal();
// The same for any descriptor (stderr, for the messages before the log starts).
bool IsJournalStream(int fd);

// monitor::InertText, the one rule of every log: no character of a file name
// or destination reaches a terminal as an escape sequence or makes the line
// read backwards.
std::string InertText(std::string_view text);

// One log line as written: "<N>text" for the journal, "YYYY-mm-dd HH:MM:SS.mmm
// text" otherwise; the text made inert (InertText), so one event is one line.
std::string FormatLine(Priority priority, std::string_view text, bool journal);

// Receives the pipeline's status texts and diagnostic lines and decides what
// reaches the log. By default a status text is printed only when the state it
// tells differs from the last one printed: the idle cycle's texts and a
// failure that repeats every cycle stay silent. Verbose prints every status
// text. Failures and stalls carry priority 3, everything else 6 (warnings 4).
class RunnerOutput final : public monitor::StatusSink, public monitor::DiagnosticLog {
public:
    RunnerOutput(int fd, bool journal, bool verbose) : fd_(fd), journal_(journal), verbose_(verbose) {}

    void SetStatusText(std::string_view text) override;
    void SetStatusColor(monitor::StatusColor) override {}
    void Write(monitor::LogLevel level, std::string_view text) override;

    // A line of the runner's own.
    void Print(Priority priority, std::string_view text);

    // While set (by default, not verbose), status texts and repeated failure
    // lines pass in silence: an automatic resume of a stall already told.
    void SetQuiet(bool quiet) { quiet_ = quiet; }

    const std::string& LastStatusText() const { return lastStatus_; }
    bool Journal() const { return journal_; }

private:
    void Emit(Priority priority, std::string_view text);

    int fd_;
    bool journal_;
    bool verbose_;
    bool quiet_ = false;
    std::string lastStatus_;
    std::string lastState_;    // the last state told by default
    std::string lastFailure_;  // the last failure line printed
};

// Whether a status text tells a failure or stall rather than normal work.
bool IsFailureStatus(std::string_view text);
// Whether it is one of the texts a normal cycle passes through on its way to "Monitorando".
bool IsPassingStatus(std::string_view text);

}  // namespace headless
