// etiquetas-headless: the label pipeline without a window, status texts on stdout.
#include "monitor/job_files.h"
#include "monitor/scan_cycle.h"
#include "monitor/status_texts.h"
#include "monitor/stop_resume.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#ifndef ETIQUETAS_VERSION
#define ETIQUETAS_VERSION "dev"
#endif

namespace {

std::atomic<int> g_signals{0};

extern "C" void OnStopSignal(int) { g_signals.fetch_add(1); }

// "2026-12-15 18:40:01.123", local time.
std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char withMs[40];
    std::snprintf(withMs, sizeof withMs, "%s.%03d", text, static_cast<int>(ms));
    return withMs;
}

// Every status text, one per line, flushed at once so a reader sees it live.
class StdoutStatus final : public monitor::StatusSink {
public:
    void SetStatusText(std::string_view text) override {
        const std::string line = TimeStamp() + " " + std::string(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    void SetStatusColor(monitor::StatusColor) override {}
};

class StderrLog final : public monitor::DiagnosticLog {
public:
    void Write(monitor::LogLevel, std::string_view text) override {
        std::cerr << TimeStamp() << " " << text << std::endl;
    }
};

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

// A periodic timer served by the main loop; switching it on restarts its wait.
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
    void Restart() { due_ = clock_.TickCount() + monitor::kTimerIntervalMs; }

private:
    monitor::Clock& clock_;
    bool enabled_ = false;
    std::uint32_t due_ = 0;
};

void PrintHelp() {
    std::cout << "etiquetas-headless " << ETIQUETAS_VERSION << "\n"
              << "Monitors the job folder " << platform::folders::DefaultJobFolder()
              << " and sends every label job dropped there to its destination.\n"
              << "Status texts go to standard output. SIGINT or SIGTERM stops it between cycles:\n"
              << "it first deletes the files of every job already sent (up to 15 s), then exits;\n"
              << "a second signal exits at once.\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string option = argv[1];
        if (option == "--help" || option == "-h") {
            PrintHelp();
            return 0;
        }
        if (option == "--version") {
            std::cout << "etiquetas-headless " << ETIQUETAS_VERSION << "\n";
            return 0;
        }
        std::cerr << "etiquetas-headless: opção desconhecida: " << option << " (veja --help)\n";
        return 2;
    }

    auto files = platform::files::MakeNativeFileSystem();
    auto clock = platform::clock::MakeNativeClock();
    const std::string folderText = platform::folders::DefaultJobFolder();

    std::unique_ptr<platform::instance::FolderLock> lock;
    try {
        lock = platform::instance::TryLockJobFolder(
            monitor::DirectoryPart(folderText, files->Style()) + monitor::FolderDelimiter(files->Style()));
    } catch (const std::exception& error) {
        std::cerr << "etiquetas-headless: não foi possível verificar outros monitores: " << error.what() << "\n";
        return 1;
    }
    if (!lock) {
        std::cerr << "etiquetas-headless: outro monitor já está vigiando a pasta " << folderText
                  << "; esta cópia não vai iniciar (cada etiqueta seria impressa duas vezes).\n";
        return 1;
    }

    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);

    StdoutStatus status;
    StderrLog log;
    NoButton button;
    NoWindow pump;
    FolderText folder(folderText);
    LoopTimer timer(*clock);
    monitor::LabelPipeline pipeline({status, button, timer, pump, folder, *files, *clock, &log});

    timer.SetEnabled(true);
    while (g_signals.load() == 0) {
        if (timer.Enabled() && timer.Remaining() == 0) {
            timer.Restart();
            pipeline.TimerTimer();
            continue;
        }
        // Short naps keep a signal's answer quick without a busy loop.
        clock->Sleep(timer.Enabled() ? std::min<std::uint32_t>(timer.Remaining(), 50) : 50);
    }

    // A stop, as the window's button does it: every job already sent is
    // purged first, so no sent label's files are left behind. A second
    // signal gives up on that and ends at once, as a session end would.
    timer.SetEnabled(false);
    const bool drained = monitor::DrainPrintedRegister(pipeline, *clock, [&](std::uint32_t ms) {
        const std::uint32_t until = clock->TickCount() + ms;
        while (g_signals.load() < 2 && static_cast<std::int32_t>(until - clock->TickCount()) > 0) {
            clock->Sleep(std::min<std::uint32_t>(50, until - clock->TickCount()));
        }
        return g_signals.load() < 2;
    });
    if (!drained) {
        log.Write(monitor::LogLevel::Warning, "Encerrado antes de excluir todos os arquivos já impressos; os restantes ficam na pasta.");
        return 0;
    }
    status.SetStatusText(monitor::status::kParado);
    return 0;
}
