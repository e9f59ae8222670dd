// The platform's millisecond tick counter and blocking wait.
#pragma once

#include "monitor/ports.h"

#include <cstdint>
#include <memory>

namespace platform::clock {

std::unique_ptr<monitor::Clock> MakeNativeClock();

// Milliseconds on a clock that never goes back and never wraps, for bounds
// and intervals measured inside one process.
std::uint64_t MonotonicMs();

}  // namespace platform::clock
