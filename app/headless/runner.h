// The runner's main loop: the scan cycle on its timer, the stop with its
// drain, SIGUSR1's stop and resume, and the automatic resume of a stall.
#pragma once

#include "app/headless/log.h"
#include "monitor/file_system.h"
#include "monitor/ports.h"
#include "monitor/scan_cycle.h"
#include "monitor/stall_watch.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace headless {

// Where the loop learns of signals and sleeps (the real one is Signals).
class SignalSource : public monitor::StopRequest {
public:
    virtual bool StopAsked() const = 0;
    // Takes a waiting stop-and-resume request.
    virtual bool TakeStopAndResume() = 0;
    // Sleeps until `ms` passed or a signal arrived (nothing: until a signal).
    virtual void Wait(std::optional<std::uint32_t> ms) = 0;
};

class Runner {
public:
    Runner(const std::string& logoPath, RunnerOutput& out, SignalSource& signals, monitor::FileSystem& files,
           monitor::Clock& clock, const std::string& folder);

    // Until a stop signal; then the drain and "Parado".
    void Run();

    // Called at each stop and resume asked by SIGUSR1, before the stop: what
    // the runner reads from its configuration is read again there.
    void OnStopAndResumeAsked(std::function<void()> hook) { stopAndResumeHook_ = std::move(hook); }

private:
    class NoButton final : public monitor::EnabledFlag {
    public:
        void SetEnabled(bool) override {}
    };
    class NoWindow final : public monitor::EventPump {
    public:
        void ProcessMessages() override {}
    };
    class FolderText final : public monitor::TextField {
    public:
        explicit FolderText(std::string text) : text_(std::move(text)) {}
        std::string Text() const override { return text_; }
        void SetText(std::string text) override { text_ = std::move(text); }

    private:
        std::string text_;
    };
    // The pipeline's periodic timer, served by the loop. Switching it on
    // restarts its wait; a cycle that stalls leaves it off.
    class LoopTimer final : public monitor::PeriodicTimer {
    public:
        explicit LoopTimer(monitor::Clock& clock) : clock_(clock) {}
        void SetEnabled(bool enabled) override;
        bool Enabled() const { return enabled_; }
        // Milliseconds until the next tick; 0 when it is due.
        std::uint32_t Remaining() const;

    private:
        monitor::Clock& clock_;
        bool enabled_ = false;
        std::uint32_t due_ = 0;
    };

    void Stop();
    void StopAndResume();
    void ResumeAfterStall();

    RunnerOutput& out_;
    SignalSource& signals_;
    monitor::Clock& clock_;
    NoButton button_;
    NoWindow pump_;
    FolderText folder_;
    LoopTimer timer_;
    monitor::LabelPipeline pipeline_;
    monitor::StallWatch stalls_;
    std::function<void()> stopAndResumeHook_;
};

}  // namespace headless
