// etiquetas-headless: the label pipeline without a window, for a terminal or
// as a systemd user service. Its parts: options, log and signals (app/headless/).
#include "app/headless/log.h"
#include "app/headless/options.h"
#include "app/headless/signals.h"
#include "monitor/job_files.h"
#include "monitor/scan_cycle.h"
#include "monitor/stall_watch.h"
#include "monitor/status_texts.h"
#include "monitor/stop_resume.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"

#include <clocale>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#ifndef ETIQUETAS_VERSION
#define ETIQUETAS_VERSION "dev"
#endif

namespace {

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

// The pipeline's periodic timer, served by the main loop. Switching it on
// restarts its wait; a cycle that stalls leaves it off.
class LoopTimer final : public monitor::PeriodicTimer {
public:
    explicit LoopTimer(monitor::Clock& clock) : clock_(clock) {}
    void SetEnabled(bool enabled) override {
        if (enabled && !enabled_) due_ = clock_.TickCount() + monitor::kTimerIntervalMs;
        enabled_ = enabled;
    }
    bool Enabled() const { return enabled_; }
    // Milliseconds until the next tick; 0 when it is due.
    std::uint32_t Remaining() {
        const auto left = static_cast<std::int32_t>(due_ - clock_.TickCount());
        return left > 0 ? static_cast<std::uint32_t>(left) : 0;
    }

private:
    monitor::Clock& clock_;
    bool enabled_ = false;
    std::uint32_t due_ = 0;
};

constexpr const char* kFarewell =
    "Encerrado por um segundo sinal; os arquivos dos trabalhos ainda não excluídos ficam na pasta.";

int Fail(int status, const std::string& text) {
    // In the journal a start that fails is a failure too.
    std::cerr << (headless::IsJournalStream(STDERR_FILENO) ? "<3>" : "") << "etiquetas-headless: " << text << "\n";
    return status;
}

std::string Described(const std::system_error& error) {
    const int code = error.code().value();
    return std::string(std::strerror(code)) + " (código " + std::to_string(code) + ")";
}

class Runner {
public:
    Runner(const headless::Options& options, headless::RunnerOutput& out, headless::Signals& signals,
           monitor::FileSystem& files, monitor::Clock& clock, const std::string& folder)
        : out_(out),
          signals_(signals),
          clock_(clock),
          folder_(folder),
          timer_(clock),
          pipeline_({out, button_, timer_, pump_, folder_, files, clock, &out, &signals}, options.logoPath) {}

    void Run() {
        timer_.SetEnabled(true);
        while (!signals_.StopAsked()) {
            if (signals_.TakeStopAndResume()) {
                out_.Print(headless::Priority::Info, "Interrompendo e reiniciando o processamento (SIGUSR1).");
                stalls_.Reset();
                StopAndResume();
                continue;
            }
            if (timer_.Enabled() && timer_.Remaining() == 0) {
                pipeline_.TimerTimer();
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

private:
    // The window's stop: every job already sent is purged first. A second
    // stop signal meanwhile ends the process from its handler.
    void Stop() {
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

    // The window's button pressed twice: stop (with its drain), then resume;
    // the next cycle comes a whole interval later.
    void StopAndResume() {
        Stop();
        if (signals_.StopAsked()) return;  // the main loop ends it
        out_.SetStatusText(monitor::status::kMonitorando);
        out_.SetStatusColor(monitor::StatusColor::Blue);
        timer_.SetEnabled(true);
    }

    // Stalled for a minute with nobody to press the button: press it. A stall
    // that comes straight back is told once, then resumed in silence.
    void ResumeAfterStall() {
        // The resume line says it all: "Parado" and "Monitorando" stay out
        // of the log, and so does the same stall coming straight back.
        if (const auto line = stalls_.TakeResume()) out_.Print(headless::Priority::Info, *line);
        out_.SetQuiet(true);
        StopAndResume();
        out_.SetQuiet(false);
    }

    headless::RunnerOutput& out_;
    headless::Signals& signals_;
    monitor::Clock& clock_;
    NoButton button_;
    NoWindow pump_;
    FolderText folder_;
    LoopTimer timer_;
    monitor::LabelPipeline pipeline_;
    monitor::StallWatch stalls_;
};

}  // namespace

int main(int argc, char** argv) {
    // Messages from the C library (strerror) in the user's language.
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");

    const std::string defaultFolder = platform::folders::DefaultJobFolder();
    const headless::ParsedOptions parsed = headless::ParseOptions(argc, argv, defaultFolder);
    if (!parsed.options) return Fail(2, parsed.error + " (veja --help)");
    const headless::Options& options = *parsed.options;
    if (options.help) {
        std::cout << headless::HelpText(defaultFolder);
        return 0;
    }
    if (options.version) {
        std::cout << "etiquetas-headless " << ETIQUETAS_VERSION << "\n";
        return 0;
    }
    if (const std::string problem = headless::CheckOptions(options); !problem.empty()) return Fail(2, problem);

    auto files = platform::files::MakeNativeFileSystem();
    auto clock = platform::clock::MakeNativeClock();

    // The folder must exist to hold its lock.
    const std::string folder = monitor::PrepareJobFolder(*files, options.jobFolder);
    std::unique_ptr<platform::instance::FolderLock> lock;
    try {
        lock = platform::instance::TryLockJobFolder(folder);
    } catch (const std::system_error& error) {
        return Fail(1, "não foi possível usar a pasta de trabalhos " + folder + ": " + Described(error));
    }
    if (!lock) {
        return Fail(1, "outro monitor já está vigiando a pasta " + folder +
                           "; esta cópia não vai iniciar (cada etiqueta seria impressa duas vezes).");
    }

    const bool journal = headless::StdoutIsJournal();
    headless::RunnerOutput out(STDOUT_FILENO, journal, options.verbose);
    headless::Signals* signals = nullptr;
    try {
        signals = &headless::Signals::Install(journal, kFarewell);
    } catch (const std::system_error& error) {
        return Fail(1, "não foi possível preparar os sinais: " + Described(error));
    }

    struct stat logo {};
    const bool logoFound = ::stat(options.logoPath.c_str(), &logo) == 0 && S_ISREG(logo.st_mode);
    out.Print(headless::Priority::Info, std::string("Iniciado etiquetas-headless ") + ETIQUETAS_VERSION +
                                            "; pasta de trabalhos: " + folder + "; logomarca: " + options.logoPath +
                                            (logoFound ? " (encontrada)" : " (não encontrada: os dados vão sem logomarca)"));

    Runner runner(options, out, *signals, *files, *clock, folder);
    runner.Run();
    return 0;
}
