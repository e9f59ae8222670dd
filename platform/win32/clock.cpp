/*
 * Takes the monitor's time and pauses from the Windows tick counters and Sleep.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform::clock {

namespace {

class TickClock final : public monitor::Clock {
public:
    // Wraps to 0 about every 49.7 days of uptime, unlike the 64-bit MonotonicMs.
    std::uint32_t TickCount() override { return GetTickCount(); }
    void Sleep(std::uint32_t milliseconds) override { ::Sleep(milliseconds); }
};

}  // namespace

std::uint64_t MonotonicMs() { return GetTickCount64(); }

std::unique_ptr<monitor::Clock> MakeNativeClock() { return std::make_unique<TickClock>(); }

}  // namespace platform::clock
