/*
 * Reads CLOCK_MONOTONIC in whole milliseconds, in 64 bits for intervals and cut to 32 for
 * monitor::Clock, so setting the wall clock shifts neither.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace platform::clock {

namespace {

class MonotonicClock final : public monitor::Clock {
public:
    std::uint32_t TickCount() override {
        // Keeping the low 32 bits makes the count restart about every 49.7 days.
        return static_cast<std::uint32_t>(MonotonicMs());  // wraps like GetTickCount
    }

    void Sleep(std::uint32_t milliseconds) override {
        timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        // An interrupted nanosleep stores the remaining time in `left`, so the loop resumes the
        // wait instead of restarting it.
        while (nanosleep(&left, &left) == -1 && errno == EINTR) {
        }
    }
};

}  // namespace

std::uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::unique_ptr<monitor::Clock> MakeNativeClock() { return std::make_unique<MonotonicClock>(); }

}  // namespace platform::clock
