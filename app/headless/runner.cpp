#include "app/headless/runner.h"

#include "monitor/bounds.h"
#include "monitor/status_texts.h"
#include "monitor/stop_resume.h"

#include <algorithm>

namespace headless {

void ProgressReport::operator()() {
    const auto every = service_.AliveEveryMs();
    if (!every) return;
    const std::uint32_t now = clock_.TickCount();
    const std::uint32_t gap = std::min(monitor::kProgressReportEveryMs, *every);
    if (toldAt_ && now - *toldAt_ < gap) return;
    toldAt_ = now;
    service_.Alive();
}

void Runner::LoopTimer::SetEnabled(bool enabled) {
    if (enabled && !enabled_) due_ = clock_.TickCount() + monitor::kTimerIntervalMs;
    enabled_ = enabled;
}

std::uint32_t Runner::LoopTimer::Remaining() const {
    const auto left = static_cast<std::int32_t>(due_ - clock_.TickCount());
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

void Runner::ServiceStatus::SetStatusText(std::string_view text) {
    out_.SetStatusText(text);
    if (IsPassingStatus(text) || text == told_) return;
    told_ = text;
    service_.Status(text);
}

Runner::Runner(const std::string& logoPath, RunnerOutput& out, SignalSource& signals, monitor::FileSystem& files,
               monitor::Clock& clock, const std::string& folder, ServiceManager& service, bool allowFilesInSharedFolder)
    : out_(out),
      signals_(signals),
      clock_(clock),
      service_(service),
      status_(out, service),
      aliveClock_(clock, service),
      progress_(clock, service),
      folder_(folder),
      timer_(clock),
      // A long copy that moves bytes or waits for them is progress, not a hang.
      pipeline_({status_, button_, timer_, pump_, folder_, files, aliveClock_, &out, &signals, [this] { progress_(); }},
                logoPath) {
    pipeline_.SetFilesAllowedInSharedFolder(allowFilesInSharedFolder);
}

// A ping at most every half interval, and no wait longer than that: a ping
// is never further than a whole interval from the last one.
void Runner::Wait(std::optional<std::uint32_t> ms) {
    if (const auto every = service_.AliveEveryMs()) {
        const std::uint32_t half = std::max<std::uint32_t>(*every / 2, 1);
        if (!ms || *ms > half) ms = half;
    }
    signals_.Wait(ms);
}

void Runner::PingIfDue() {
    const auto every = service_.AliveEveryMs();
    if (!every) return;
    const std::uint32_t now = clock_.TickCount();
    if (pingedAt_ && now - *pingedAt_ < *every / 2) return;
    pingedAt_ = now;
    service_.Alive();
}

void Runner::Run() {
    timer_.SetEnabled(true);
    service_.Ready();
    service_.Status(monitor::status::kIniciando);
    while (!signals_.StopAsked()) {
        PingIfDue();
        if (signals_.TakeStopAndResume()) {
            out_.Print(Priority::Info, "Interrompendo e reiniciando o processamento (SIGUSR1).");
            service_.Reloading();
            if (stopAndResumeHook_) stopAndResumeHook_();
            stalls_.Reset();
            StopAndResume();
            if (!signals_.StopAsked()) service_.Ready();
            continue;
        }
        if (timer_.Enabled() && timer_.Remaining() == 0) {
            pipeline_.ProcessarDiretorio();
            stalls_.CycleEnded(!timer_.Enabled(), out_.LastStatusText(), clock_.TickCount());
            continue;
        }
        if (stalls_.ResumeDue(clock_.TickCount())) {
            ResumeAfterStall();
            continue;
        }
        // Until the next tick, the automatic resume or a signal: nothing in between.
        std::optional<std::uint32_t> wait;
        if (timer_.Enabled()) {
            wait = timer_.Remaining();
        } else if (stalls_.Stalled()) {
            wait = stalls_.MsUntilResume(clock_.TickCount());
        }
        Wait(wait);
    }
    service_.Stopping();
    Stop();
}

// The window's stop: every job already sent is purged first. A second stop
// signal meanwhile ends the process from its handler; a SIGUSR1 meanwhile is
// left waiting, and the main loop applies it once this stop is over (the
// destination map it asks to read again may have changed after this stop
// began).
void Runner::Stop() {
    timer_.SetEnabled(false);
    monitor::DrainPrintedRegister(pipeline_, clock_, [&](std::uint32_t ms) {
        const std::uint32_t until = clock_.TickCount() + ms;
        while (static_cast<std::int32_t>(until - clock_.TickCount()) > 0) {
            service_.Alive();
            Wait(until - clock_.TickCount());
        }
        return true;
    });
    status_.SetStatusText(monitor::status::kParado);
    status_.SetStatusColor(monitor::StatusColor::Red);
}

// The window's button pressed twice: stop (with its drain), then resume; the
// next cycle comes a whole interval later.
void Runner::StopAndResume() {
    Stop();
    if (signals_.StopAsked()) return;  // the main loop ends it
    status_.SetStatusText(monitor::status::kMonitorando);
    status_.SetStatusColor(monitor::StatusColor::Blue);
    timer_.SetEnabled(true);
}

// Stalled for a minute with nobody to press the button: press it. The resume
// line says it all: "Parado" and "Monitorando" stay out of the log, and so
// does the same stall coming straight back.
void Runner::ResumeAfterStall() {
    if (const auto line = stalls_.TakeResume()) out_.Print(Priority::Info, *line);
    out_.SetQuiet(true);
    StopAndResume();
    out_.SetQuiet(false);
}

}  // namespace headless
