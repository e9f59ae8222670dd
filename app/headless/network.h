// What the network printer and the CUPS sinks share: the label read block by
// block, waits cut into slices that report progress, and name resolution
// with a bound.
#pragma once

#include "monitor/bounds.h"
#include "monitor/file_system.h"
#include "platform/clock.h"

#include <sys/socket.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace headless {

// Called whenever bytes move or a wait turns; the runner turns it into a
// sign of life for its service manager. May be empty.
using Progress = std::function<void()>;

inline void Tell(const Progress& progress) {
    if (progress) progress();
}

// No wait lasts longer than this without telling progress.
inline constexpr int kWaitSliceMs = static_cast<int>(monitor::kProgressReportEveryMs);

using platform::clock::MonotonicMs;
// Milliseconds until `deadline` (MonotonicMs), 0 once it passed.
int MsLeft(std::uint64_t deadline);
// "30 s" or "300 ms".
std::string DurationText(std::uint32_t ms);
// Sleeps until `ms` passed, telling progress at every slice.
void SleepTelling(std::uint32_t ms, const Progress& progress);

// What stopped a label on its way: the data file that could not be read, or
// the destination's own failure.
struct Pumped {
    std::optional<monitor::FileFailure> failure;
    bool readFailed = false;
};

// Hands everything `source` holds to `deliver`, `blockSize` bytes at a time,
// telling progress after each block delivered. `deliver` gives its failure,
// or nothing once the whole block went through (within its own bound on
// the destination's progress); the first failure of either side ends it.
using DeliverBlock = std::function<std::optional<monitor::FileFailure>(const char* data, std::size_t size)>;
Pumped PumpLabel(monitor::ReadStream& source, std::size_t blockSize, const DeliverBlock& deliver,
                 const Progress& progress);

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = 0;
    int socketType = 0;
    int protocol = 0;
    // "192.168.0.20:9100" or "[::1]:9100".
    std::string Text() const;
};

struct Resolution {
    std::vector<Address> addresses;  // in the resolver's order; empty on failure
    std::optional<monitor::FileFailure> failure;
};

// The host's addresses for a TCP connection to `port`, before `deadline`
// (MonotonicMs). A numeric address is taken as it is; a name is looked up
// on a thread of its own, which is left to finish by itself when the bound
// runs out (getaddrinfo cannot be interrupted).
Resolution Resolve(const std::string& host, std::uint16_t port, std::uint64_t deadline, const Progress& progress);

}  // namespace headless
