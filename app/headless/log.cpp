#include "app/headless/log.h"

#include "monitor/inert_text.h"
#include "monitor/status_texts.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace headless {

namespace {

std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    // Zeroed: where strftime fails it returns 0 and leaves the array's contents undefined.
    char text[48] = {};
    const std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // Four characters always fit after the nineteen of the date and time.
    static_cast<void>(std::snprintf(text + used, sizeof text - used, ".%03d", static_cast<int>(ms)));
    return text;
}

}  // namespace

bool IsPassingStatus(std::string_view text) {
    namespace s = monitor::status;
    return text == s::kExcluindo || text == s::kIniciandoVarredura || text == s::kCarregando ||
           text == s::kImprimindo || text == s::kIniciando;
}

std::string InertText(std::string_view text) { return monitor::InertText(text); }

bool IsFailureStatus(std::string_view text) {
    return !IsPassingStatus(text) && text != monitor::status::kMonitorando && text != monitor::status::kParado;
}

bool StdoutIsJournal() { return IsJournalStream(STDOUT_FILENO); }

bool IsJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0') return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

std::string FormatLine(Priority priority, std::string_view text, bool journal) {
    std::string line;
    if (journal) {
        line = "<" + std::to_string(static_cast<int>(priority)) + ">";
    } else {
        line = TimeStamp() + " ";
    }
    line += InertText(text);
    line += '\n';
    return line;
}

void RunnerOutput::Emit(Priority priority, std::string_view text) {
    const std::string line = FormatLine(priority, text, journal_);
    // One write per line, so lines from the signal handler never cut into
    // one. A reader that went away (EPIPE; SIGPIPE is ignored) or a full
    // stream costs the line, never the monitor.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void RunnerOutput::Print(Priority priority, std::string_view text) { Emit(priority, text); }

void RunnerOutput::SetStatusText(std::string_view text) {
    lastStatus_ = text;
    const bool failure = IsFailureStatus(text);
    if (verbose_) {
        Emit(failure ? Priority::Error : Priority::Info, text);
        return;
    }
    if (IsPassingStatus(text) || quiet_ || text == lastState_) return;
    lastState_ = text;
    // A stall's text was just logged word for word by the pipeline.
    if (failure && text == lastFailure_) return;
    if (!failure) lastFailure_.clear();
    Emit(failure ? Priority::Error : Priority::Info, text);
}

void RunnerOutput::Write(monitor::LogLevel level, std::string_view text) {
    switch (level) {
        case monitor::LogLevel::Info: Emit(Priority::Info, text); return;
        case monitor::LogLevel::Warning: Emit(Priority::Warning, text); return;
        case monitor::LogLevel::Error:
            // The same failure again while its state is still the one shown.
            if (!verbose_ && (quiet_ || text == lastState_ || text == lastFailure_)) return;
            lastFailure_ = text;
            Emit(Priority::Error, text);
            return;
    }
}

}  // namespace headless
