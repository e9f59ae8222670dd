// The small interfaces through which the pipeline reaches the window, the timer and the clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace monitor {

// The window shows these; the pipeline never writes the design's clWindowText.
enum class StatusColor { WindowText, Blue, Red };

// The status line: text and colour are written separately and each stays until
// its next write.
class StatusSink {
public:
    virtual ~StatusSink() = default;
    virtual void SetStatusText(std::string_view utf8) = 0;
    virtual void SetStatusColor(StatusColor color) = 0;
};

// The stop/resume control's enabled flag.
class EnabledFlag {
public:
    virtual ~EnabledFlag() = default;
    virtual void SetEnabled(bool enabled) = 0;
};

// The periodic timer that starts a scan cycle. Switching it on when it is off
// restarts its wait, so the next tick comes a whole interval later.
class PeriodicTimer {
public:
    virtual ~PeriodicTimer() = default;
    virtual void SetEnabled(bool enabled) = 0;
};

// One pass over every pending window event, so a new status text is painted and
// the user's clicks get their turn. A front-end without a window may do nothing.
class EventPump {
public:
    virtual ~EventPump() = default;
    virtual void ProcessMessages() = 0;
};

// The job folder text, as the window's read-only path field holds it (UTF-8).
class TextField {
public:
    virtual ~TextField() = default;
    virtual std::string Text() const = 0;
    virtual void SetText(std::string text) = 0;
};

// The millisecond tick counter (wraps after 2^32 ms) and the blocking wait.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint32_t TickCount() = 0;
    virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// How much a log line matters to whoever looks after the monitor.
enum class LogLevel { Info, Warning, Error };

// What the monitor did and why something failed, with the system's own codes,
// for whoever looks after it (stdout or the journal in the headless runner, a
// log file for the window program). Never shown on the status line.
class DiagnosticLog {
public:
    virtual ~DiagnosticLog() = default;
    virtual void Write(LogLevel level, std::string_view utf8) = 0;
};

// Asks a running scan cycle to end after the job in hand (a stop signal to the
// headless runner), instead of when a listing finds nothing new.
class StopRequest {
public:
    virtual ~StopRequest() = default;
    virtual bool Requested() const = 0;
};

}  // namespace monitor
