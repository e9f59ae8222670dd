#include "app/headless/log.h"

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

// How many bytes at `at` make one character a terminal would act on or that
// turns the text around, 0 for any other: a C0 control or DEL; a C1 control
// (U+0080..U+009F, CSI and OSC among them, which UTF-8 spells C2 80..C2 9F);
// a bidi embedding or override (U+202A..U+202E, E2 80 AA..AE) or isolate
// (U+2066..U+2069, E2 81 A6..A9), which make a name read backwards.
std::size_t ActiveCharacterLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    if (lead < 0x20 || lead == 0x7f) return 1;
    if (lead == 0xc2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9f) return 2;
    if (lead == 0xe2) {
        const unsigned second = byte(at + 1);
        const unsigned third = byte(at + 2);
        if (second == 0x80 && third >= 0xaa && third <= 0xae) return 3;
        if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return 3;
    }
    return 0;
}

}  // namespace

bool IsPassingStatus(std::string_view text) {
    namespace s = monitor::status;
    return text == s::kExcluindo || text == s::kIniciandoVarredura || text == s::kCarregando ||
           text == s::kImprimindo || text == s::kIniciando;
}

std::string InertText(std::string_view text) {
    std::string inert;
    inert.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = ActiveCharacterLength(text, i)) {
            inert += ' ';
            i += length;
        } else {
            inert += text[i++];
        }
    }
    return inert;
}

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
