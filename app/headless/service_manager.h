// What the runner tells the service manager that started it (systemd): that
// it is ready, its status text, that it stops or reloads, and that it is alive.
#pragma once

#include "monitor/ports.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace headless {

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // The start is over: the job folder's lock is held and the first cycle is scheduled.
    virtual void Ready() = 0;
    virtual void Status(std::string_view text) = 0;
    virtual void Stopping() = 0;
    virtual void Reloading() = 0;
    // The loop still turns; a runner that stops saying so is killed and restarted.
    virtual void Alive() = 0;
    // How often Alive() must come while the manager watches; nothing when it does not.
    virtual std::optional<std::uint32_t> AliveEveryMs() const = 0;
};

// systemd's notification protocol (sd_notify(3)): one datagram per notice to
// the socket named by NOTIFY_SOCKET, written here rather than linked from
// libsystemd, whose dependencies cost the idle runner a quarter of its memory.
// Outside systemd (no NOTIFY_SOCKET) every call does nothing. A notification that cannot be
// sent is logged once per cause as a warning: the labels go on.
std::unique_ptr<ServiceManager> MakeSystemdNotifier(monitor::DiagnosticLog& log);

}  // namespace headless
