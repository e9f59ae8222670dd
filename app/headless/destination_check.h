// --testar-destinos: whether each target of the map could take a label now,
// found out without sending a byte.
#pragma once

#include "app/headless/destination_map.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace headless {

// Why the target cannot take a label now; nothing when it can.
std::optional<std::string> ProbeTarget(const PrinterTarget& target, std::uint32_t connectMs);

// One Portuguese line per destination on `out`. Returns the exit status: 0
// when every target is usable (an empty map included), 1 otherwise.
int CheckDestinations(const DestinationMap& map, std::ostream& out, std::uint32_t connectMs = 10000);

}  // namespace headless
