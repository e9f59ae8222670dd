#include "app/headless/runner.h"

#include "monitor/status_texts.h"
#include "monitor/stop_resume.h"

namespace headless {

void Runner::LoopTimer::SetEnabled(bool enabled) {
    if (enabled && !enabled_) due_ = clock_.TickCount() + monitor::kTimerIntervalMs;
    enabled_ = enabled;
}

std::uint32_t Runner::LoopTimer::Remaining() const {
    const auto left = static_cast<std::int32_t>(due_ - clock_.TickCount());
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

Runner::Runner(const std::string& logoPath, RunnerOutput& out, SignalSource& signals, monitor::FileSystem& files,
               monitor::Clock& clock, const std::string& folder)
    : out_(out),
      signals_(signals),
      clock_(clock),
      folder_(folder),
      timer_(clock),
      pipeline_({out, button_, timer_, pump_, folder_, files, clock, &out, &signals}, logoPath) {}

void Runner::Run() {
    timer_.SetEnabled(true);
    while (!signals_.StopAsked()) {
        if (signals_.TakeStopAndResume()) {
            out_.Print(Priority::Info, "Interrompendo e reiniciando o processamento (SIGUSR1).");
            if (stopAndResumeHook_) stopAndResumeHook_();
            stalls_.Reset();
            StopAndResume();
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
        signals_.Wait(wait);
    }
    Stop();
}

// The window's stop: every job already sent is purged first. A second stop
// signal meanwhile ends the process from its handler.
void Runner::Stop() {
    timer_.SetEnabled(false);
    monitor::DrainPrintedRegister(pipeline_, clock_, [&](std::uint32_t ms) {
        const std::uint32_t until = clock_.TickCount() + ms;
        while (static_cast<std::int32_t>(until - clock_.TickCount()) > 0) {
            signals_.Wait(until - clock_.TickCount());
            signals_.TakeStopAndResume();  // already stopping
        }
        return true;
    });
    out_.SetStatusText(monitor::status::kParado);
    out_.SetStatusColor(monitor::StatusColor::Red);
}

// The window's button pressed twice: stop (with its drain), then resume; the
// next cycle comes a whole interval later.
void Runner::StopAndResume() {
    Stop();
    if (signals_.StopAsked()) return;  // the main loop ends it
    out_.SetStatusText(monitor::status::kMonitorando);
    out_.SetStatusColor(monitor::StatusColor::Blue);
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
