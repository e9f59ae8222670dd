// How long the runner may legitimately go without a word to its service
// manager, and how long its stop may take. The user unit's WatchdogSec= and
// TimeoutStopSec= must cover these; a test reads the unit and holds it to them.
#pragma once

#include "monitor/printed_register.h"
#include "monitor/scan_cycle.h"

#include <cstdint>

namespace headless {

// A printer device or pipe that takes no byte for this long fails the copy.
inline constexpr std::uint32_t kDeviceNoProgressMs = 30000;
// A network printer: the connection, then its answer after the last byte.
inline constexpr std::uint32_t kNetworkConnectMs = 10000;
inline constexpr std::uint32_t kNetworkAfterLastByteMs = 30000;

// One job from its wait to the end of its copy, every bound run out. The
// runner tells the manager it is alive before each job, so this is also the
// longest silence of a runner that works.
inline constexpr std::uint32_t kLongestJobMs =
    monitor::kWaitBeforeJobMs + kDeviceNoProgressMs + kNetworkConnectMs + kNetworkAfterLastByteMs;

// A stop waits for the job in hand, then for the drain: the last job sent is
// purged once it is older than the retention.
inline constexpr std::uint32_t kLongestStopMs = kLongestJobMs + monitor::kRetentionMs;

}  // namespace headless
