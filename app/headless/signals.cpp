#include "app/headless/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <system_error>

namespace headless {

namespace {

std::atomic<int> g_stops{0};
std::atomic<int> g_stopAndResume{0};
int g_wakeRead = -1;
int g_wakeWrite = -1;

// The second signal's line, made ready before any handler runs. A handler may
// call only async-signal-safe functions: no localtime, no allocation.
char g_farewell[1024];
std::size_t g_farewellSize = 0;
bool g_farewellStamped = false;
long g_utcOffsetSeconds = 0;

void WriteAllSafe(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// "YYYY-mm-dd HH:MM:SS.mmm " from the real-time clock and the UTC offset
// taken at start, civil date by arithmetic (Howard Hinnant's algorithm).
std::size_t StampInto(char* out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + g_utcOffsetSeconds;
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const long long fields[] = {year, month, day, secs / 3600, secs / 60 % 60, secs % 60, now.tv_nsec / 1000000};
    const int widths[] = {4, 2, 2, 2, 2, 2, 3};
    const char after[] = {'-', '-', ' ', ':', ':', '.', ' '};
    std::size_t used = 0;
    for (int f = 0; f < 7; ++f) {
        long long value = fields[f];
        for (int d = widths[f] - 1; d >= 0; --d) {
            out[used + static_cast<std::size_t>(d)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        used += static_cast<std::size_t>(widths[f]);
        out[used++] = after[f];
    }
    return used;
}

extern "C" void OnStop(int) {
    const int savedErrno = errno;
    if (g_stops.fetch_add(1) >= 1) {
        // The second stop: at once, even from inside a blocked write. The
        // folder lock and every descriptor go with the process.
        char line[sizeof g_farewell + 32];
        std::size_t used = g_farewellStamped ? StampInto(line) : 0;
        std::memcpy(line + used, g_farewell, g_farewellSize);
        used += g_farewellSize;
        WriteAllSafe(STDOUT_FILENO, line, used);
        ::_exit(0);
    }
    const char byte = 's';
    (void)!::write(g_wakeWrite, &byte, 1);
    errno = savedErrno;
}

extern "C" void OnStopAndResume(int) {
    const int savedErrno = errno;
    g_stopAndResume.fetch_add(1);
    const char byte = 'r';
    (void)!::write(g_wakeWrite, &byte, 1);
    errno = savedErrno;
}

void Handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked system call returns EINTR, so the code around
    // it sees the signal instead of sleeping on.
    action.sa_flags = 0;
    if (::sigaction(signal, &action, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "sigaction");
}

}  // namespace

Signals& Signals::Install(bool journal, const std::string& farewell) {
    static Signals instance;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    g_wakeRead = pipeFds[0];
    g_wakeWrite = pipeFds[1];

    std::string line = farewell + "\n";
    if (journal) line = "<4>" + line;
    g_farewellSize = std::min(line.size(), sizeof g_farewell);
    std::memcpy(g_farewell, line.data(), g_farewellSize);
    g_farewellStamped = !journal;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    g_utcOffsetSeconds = local.tm_gmtoff;

    // Output to a reader that went away is an error on that write, not the
    // end of the monitor (the copy guards itself as well).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) Handle(signal, OnStop);
    Handle(SIGUSR1, OnStopAndResume);
    return instance;
}

bool Signals::Requested() const { return g_stops.load() > 0 || g_stopAndResume.load() > 0; }

bool Signals::StopAsked() const { return g_stops.load() > 0; }

bool Signals::TakeStopAndResume() { return g_stopAndResume.exchange(0) > 0; }

void Signals::Wait(std::optional<std::uint32_t> ms) {
    // A signal that came after the caller looked at the counters left a byte
    // in the pipe, so it ends this wait at once: none is missed.
    pollfd wake{g_wakeRead, POLLIN, 0};
    const int timeout = ms ? static_cast<int>(std::min<std::uint32_t>(*ms, 0x7fffffff)) : -1;
    // EINTR is a signal: the caller looks at the counters. A wait that ran
    // out left nothing to drain.
    if (::poll(&wake, 1, timeout) == 0) return;
    char drain[64];
    while (::read(g_wakeRead, drain, sizeof drain) > 0) {
    }
}

}  // namespace headless
