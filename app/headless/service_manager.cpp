#include "app/headless/service_manager.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace headless {

namespace {

class SystemdNotifier final : public ServiceManager {
public:
    explicit SystemdNotifier(monitor::DiagnosticLog& log) : log_(log) {
        std::uint64_t usec = 0;
        // Half the watchdog's interval, as sd_watchdog_enabled(3) advises: a
        // ping that comes a little late must still be in time.
        if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
            aliveEveryMs_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(usec / 2000, 1));
        }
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
    void Send(const std::string& state) {
        // 0 without NOTIFY_SOCKET: not under systemd, nothing to tell.
        const int result = sd_notify(0, state.c_str());
        if (result >= 0 || -result == lastError_) return;
        lastError_ = -result;
        log_.Write(monitor::LogLevel::Warning,
                   "Não foi possível avisar o systemd (sd_notify): " + std::string(std::strerror(-result)) +
                       " (código " + std::to_string(-result) + ").");
    }

    monitor::DiagnosticLog& log_;
    std::optional<std::uint32_t> aliveEveryMs_;
    int lastError_ = 0;
};

}  // namespace

std::unique_ptr<ServiceManager> MakeSystemdNotifier(monitor::DiagnosticLog& log) {
    return std::make_unique<SystemdNotifier>(log);
}

}  // namespace headless
