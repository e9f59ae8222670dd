#include "app/headless/service_manager.h"

#include "platform/posix/system.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace headless {

namespace {

// A manager that stops reading its socket would otherwise hold the runner in
// send() once the socket's queue is full; the loop must turn on regardless.
constexpr time_t kSendBoundSeconds = 1;

// A whole decimal number, or nothing: "12x", "-1", "" and overflow are not.
template <typename Number>
std::optional<Number> WholeNumber(const char* text) {
    Number value{};
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || stop != end || text == end) return std::nullopt;
    return value;
}

// Where $NOTIFY_SOCKET points. The manager names either a file system socket
// (an absolute path) or, with a leading '@', one in Linux's abstract
// namespace; anything else, or a name that does not fit in sun_path, is an
// error to report rather than a place to send to.
class NotifyAddress {
public:
    explicit NotifyAddress(const std::string& name) {
        address_.sun_family = AF_UNIX;
        const bool abstract = name[0] == '@';
        if (!abstract && name[0] != '/') {
            error_ = EINVAL;
            return;
        }
        // A path needs room for its terminating NUL; an abstract name has a
        // NUL where the '@' was instead.
        if (name.size() > sizeof address_.sun_path - (abstract ? 0 : 1)) {
            error_ = ENAMETOOLONG;
            return;
        }
        name.copy(address_.sun_path, name.size());
        // The abstract name is every byte the length covers, NULs and all:
        // the length must stop right after the name, or the kernel looks for
        // a name padded with zero bytes that nobody bound.
        if (abstract) address_.sun_path[0] = '\0';
        size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    }

    // 0, or the errno value that says why the name cannot be used.
    int Error() const { return error_; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t Size() const { return size_; }

private:
    sockaddr_un address_{};
    socklen_t size_ = 0;
    int error_ = 0;
};

class SystemdNotifier final : public ServiceManager {
public:
    explicit SystemdNotifier(monitor::DiagnosticLog& log) : log_(log) {
        const char* name = std::getenv("NOTIFY_SOCKET");
        // Not started by systemd, or not as Type=notify: nobody to tell.
        if (name == nullptr || *name == '\0') return;
        address_.emplace(name);
        // Pings would have nowhere to go without the socket, so the watchdog
        // is read only with it.
        ReadWatchdog();
    }

    void Ready() override { Send("READY=1"); }
    void Status(std::string_view text) override {
        // The protocol is one assignment per line: a line break in the text
        // would end it and start a stray one.
        std::string line = "STATUS=";
        for (const char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
        Send(line);
    }
    void Stopping() override { Send("STOPPING=1"); }
    void Reloading() override { Send("RELOADING=1"); }
    void Alive() override {
        if (aliveEveryMs_) Send("WATCHDOG=1");
    }
    std::optional<std::uint32_t> AliveEveryMs() const override { return aliveEveryMs_; }

private:
    // systemd asks for pings with WATCHDOG_USEC, and with WATCHDOG_PID names
    // the process it means: a child that inherited the variables is not
    // watched.
    void ReadWatchdog() {
        const char* usecText = std::getenv("WATCHDOG_USEC");
        if (usecText == nullptr) return;
        const auto usec = WholeNumber<std::uint64_t>(usecText);
        if (!usec) {
            Warn("WATCHDOG_USEC '" + std::string(usecText) + "' não é um número", EINVAL);
            return;
        }
        // The largest value is systemd's "infinity": no watchdog.
        if (*usec == 0 || *usec == std::numeric_limits<std::uint64_t>::max()) return;
        if (const char* pidText = std::getenv("WATCHDOG_PID")) {
            const auto pid = WholeNumber<pid_t>(pidText);
            if (!pid || *pid <= 0) {
                Warn("WATCHDOG_PID '" + std::string(pidText) + "' não é um processo", EINVAL);
                return;
            }
            if (*pid != ::getpid()) return;
        }
        // Half the watchdog's interval: a ping that comes a little late must
        // still be in time.
        const std::uint64_t every =
            std::clamp<std::uint64_t>(*usec / 2000, 1, std::numeric_limits<std::uint32_t>::max());
        aliveEveryMs_ = static_cast<std::uint32_t>(every);
    }

    void Send(const std::string& state) {
        if (!address_) return;
        if (address_->Error() != 0) {
            Warn("NOTIFY_SOCKET não é um endereço utilizável", address_->Error());
            return;
        }
        if (!socket_.Valid()) {
            platform::files::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (!fd.Valid()) {
                Warn("socket", errno);
                return;
            }
            // On an AF_UNIX datagram socket this bounds the wait for room in
            // the receiver's queue, which is where a send blocks.
            const timeval bound{kSendBoundSeconds, 0};
            if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
                Warn("setsockopt", errno);
                return;
            }
            socket_ = std::move(fd);
        }
        for (;;) {
            const ssize_t sent =
                ::sendto(socket_.Get(), state.data(), state.size(), MSG_NOSIGNAL, address_->Get(), address_->Size());
            if (sent >= 0) return;
            const int error = errno;
            // The runner's signal handlers leave out SA_RESTART on purpose.
            if (error == EINTR) continue;
            Warn("sendto", error);
            return;
        }
    }

    // Once per cause: a manager that is gone stays gone, and its warning
    // would otherwise come with every status and every ping.
    void Warn(const std::string& what, int error) {
        if (what == lastFailure_ && error == lastError_) return;
        lastFailure_ = what;
        lastError_ = error;
        log_.Write(monitor::LogLevel::Warning, "Não foi possível avisar o systemd (sd_notify, " + what +
                                                   "): " + std::string(std::strerror(error)) + " (código " +
                                                   std::to_string(error) + ").");
    }

    monitor::DiagnosticLog& log_;
    std::optional<NotifyAddress> address_;
    platform::files::Fd socket_;
    std::optional<std::uint32_t> aliveEveryMs_;
    std::string lastFailure_;
    int lastError_ = 0;
};

}  // namespace

std::unique_ptr<ServiceManager> MakeSystemdNotifier(monitor::DiagnosticLog& log) {
    return std::make_unique<SystemdNotifier>(log);
}

}  // namespace headless
