// The drain of a stop: every job already sent is purged before processing stops.
#pragma once

#include "monitor/ports.h"
#include "monitor/scan_cycle.h"

#include <cstdint>
#include <functional>

namespace monitor {

// Milliseconds until the first register entry becomes old enough to purge; 0
// when one already is (or the register is empty).
std::uint32_t MsUntilNextExpiry(const PrintedRegister& reg, std::uint32_t now);

// Purges again and again while the register holds entries. Between two purges
// it hands `wait` the time until the next entry expires instead of spinning:
// the window keeps answering, and each job's files still go at the first purge
// after it is old enough. `wait` may return sooner (events were handled, which
// is then followed by a purge, as after every event pump) and returns false to
// abandon the drain, leaving the rest in the folder. Returns whether the
// register was emptied.
bool DrainPrintedRegister(LabelPipeline& pipeline, Clock& clock, const std::function<bool(std::uint32_t)>& wait);

}  // namespace monitor
