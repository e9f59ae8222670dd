// The platform's millisecond tick counter and blocking wait.
#pragma once

#include "monitor/ports.h"

#include <memory>

namespace platform::clock {

std::unique_ptr<monitor::Clock> MakeNativeClock();

}  // namespace platform::clock
