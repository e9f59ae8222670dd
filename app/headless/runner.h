// The runner's main loop: the scan cycle on its timer, the stop with its
// drain, SIGUSR1's stop and resume, the automatic resume of a stall, and what
// the service manager hears of them.
#pragma once

#include "app/headless/log.h"
#include "app/headless/service_manager.h"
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

// Progress of a copy (bytes moved, a wait that turned), told to a watching
// service manager as a sign of life: at most once per kProgressReportEveryMs
// (a fast copy costs no extra system calls), and at least as often as the
// manager asks for one. A copy that makes progress is never taken for a hang,
// however long it takes.
class ProgressReport {
public:
    ProgressReport(monitor::Clock& clock, ServiceManager& service) : clock_(clock), service_(service) {}
    void operator()();

private:
    monitor::Clock& clock_;
    ServiceManager& service_;
    std::optional<std::uint32_t> toldAt_;
};

class Runner {
public:
    Runner(const std::string& logoPath, RunnerOutput& out, SignalSource& signals, monitor::FileSystem& files,
           monitor::Clock& clock, const std::string& folder, ServiceManager& service,
           bool allowFilesInSharedFolder = false);

    // Until a stop signal; then the drain and "Parado".
    void Run();

    // Called at each stop and resume asked by SIGUSR1, before the stop: what
    // the runner reads from its configuration is read again there.
    void OnStopAndResumeAsked(std::function<void()> hook) { stopAndResumeHook_ = std::move(hook); }

    // For the copies to call while they make progress or wait; valid while
    // the runner lives.
    std::function<void()> ProgressReporter() {
        return [this] { progress_(); };
    }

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

    // The status line for the log and for the service manager, which hears
    // only the states (Monitorando, a failure, Parado), each once: an idle
    // cycle passes through its other texts every 2 s.
    class ServiceStatus final : public monitor::StatusSink {
    public:
        ServiceStatus(RunnerOutput& out, ServiceManager& service) : out_(out), service_(service) {}
        void SetStatusText(std::string_view text) override;
        void SetStatusColor(monitor::StatusColor color) override { out_.SetStatusColor(color); }

    private:
        RunnerOutput& out_;
        ServiceManager& service_;
        std::string told_;
    };
    // The pipeline waits before each job through this clock, which tells the
    // service manager first that the runner is alive: a long queue of slow
    // jobs is then never taken for a hang.
    class AliveClock final : public monitor::Clock {
    public:
        AliveClock(monitor::Clock& clock, ServiceManager& service) : clock_(clock), service_(service) {}
        std::uint32_t TickCount() override { return clock_.TickCount(); }
        void Sleep(std::uint32_t ms) override {
            service_.Alive();
            clock_.Sleep(ms);
        }

    private:
        monitor::Clock& clock_;
        ServiceManager& service_;
    };

    void Stop();
    void StopAndResume();
    void ResumeAfterStall();
    // Waits as asked, but wakes in time to tell a watching manager it is alive.
    void Wait(std::optional<std::uint32_t> ms);
    // The main loop's sign of life, only once half the manager's interval
    // passed: every ping wakes the manager, and an idle runner should not
    // wake it at every scan.
    void PingIfDue();

    RunnerOutput& out_;
    SignalSource& signals_;
    monitor::Clock& clock_;
    ServiceManager& service_;
    ServiceStatus status_;
    AliveClock aliveClock_;
    ProgressReport progress_;
    NoButton button_;
    NoWindow pump_;
    FolderText folder_;
    LoopTimer timer_;
    monitor::LabelPipeline pipeline_;
    monitor::StallWatch stalls_;
    std::optional<std::uint32_t> pingedAt_;
    std::function<void()> stopAndResumeHook_;
};

}  // namespace headless
