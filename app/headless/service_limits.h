// How long the runner may legitimately go without a sign of life to its
// service manager, and how long its stop may take, worked out from the bounds
// the code uses (monitor/bounds.h). The user unit's WatchdogSec= and
// TimeoutStopSec= hold exactly these values; a test reads the unit and
// compares, so a bound changed here alone fails it.
#pragma once

#include "monitor/bounds.h"

#include <cstdint>

namespace headless {

// The longest a runner at work goes without reporting progress: every wait
// of a copy turns (and reports) at least once per kProgressReportEveryMs,
// except the wait before a job (told before it starts) and libcups' own
// connection to a CUPS server, which reports nothing until it ends.
inline constexpr std::uint32_t kLongestSilenceMs =
    monitor::kWaitBeforeJobMs + monitor::kNetworkConnectMs + monitor::kProgressReportEveryMs;

// One job from its wait to the end of its copy when a network printer runs
// every bound out without a byte going through: to reach it, no byte taken
// or acknowledged for the no-progress bound, then its close after the last
// byte. A CUPS job's waits (each at most the no-progress bound, then its state
// followed for kCupsFollowJobMs) fit in the same sum.
inline constexpr std::uint32_t kLongestJobMs = monitor::kWaitBeforeJobMs + monitor::kNetworkConnectMs +
                                               monitor::kDestinationNoProgressMs + monitor::kNetworkAfterLastByteMs;
static_assert(monitor::kNetworkConnectMs + monitor::kCupsFollowJobMs <= monitor::kNetworkAfterLastByteMs,
              "a CUPS job must fit in the longest job");

// A stop waits for the job in hand, then for the drain: the last job sent is
// purged once it is older than the retention.
inline constexpr std::uint32_t kLongestStopMs = kLongestJobMs + monitor::kRetentionMs;

// Each figure of the unit is the longest the runner legitimately needs, with
// one no-progress bound to spare: for the work between the bounded waits
// (reading and merging a label, deleting files) on a loaded machine, and so
// that even a wait that reported progress only when bytes moved would end
// (and fail its copy) before the watchdog fires.
// WatchdogSec=: a runner silent this long no longer makes progress at all.
inline constexpr std::uint32_t kWatchdogMs = kLongestSilenceMs + monitor::kDestinationNoProgressMs;
// TimeoutStopSec=: a stop cut off by SIGKILL would print the recent jobs again.
inline constexpr std::uint32_t kStopTimeoutMs = kLongestStopMs + monitor::kDestinationNoProgressMs;

}  // namespace headless
