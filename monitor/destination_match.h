// How a batch file's destination finds its entry in a destination map, on every platform.
#pragma once

#include <string>
#include <string_view>

namespace monitor {

// The text two destinations are compared by, the way Windows compares device
// names: blanks around it dropped, letter case ignored, "LPT1:" and "\\.\LPT1"
// the same port as "LPT1", "NUL:" the same as "NUL". Anything else (a shared
// printer, a name like ZEBRA, a path) only has its letter case ignored.
std::string DestinationMatchKey(std::string_view destination);

inline bool SameDestination(std::string_view a, std::string_view b) {
    return DestinationMatchKey(a) == DestinationMatchKey(b);
}

}  // namespace monitor
