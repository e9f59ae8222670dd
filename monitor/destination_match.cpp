/*
 * Reduces a destination to a key for comparison: blanks trimmed, ASCII letters lowered, and port
 * or NUL names cut down further to a shorter spelling.
 */
#include "monitor/destination_match.h"

#include "monitor/windows_destinations.h"

#include <algorithm>

namespace monitor {

namespace {

// LF is not in this set, so trimming stops at one and it stays in the key.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string DestinationMatchKey(std::string_view destination) {
    while (!destination.empty() && IsBlank(destination.front())) destination.remove_prefix(1);
    while (!destination.empty() && IsBlank(destination.back())) destination.remove_suffix(1);
    std::string key(destination);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    const WindowsDestination kind = ClassifyWindowsDestination(key);
    if (kind != WindowsDestination::Port && kind != WindowsDestination::Nul) return key;
    // The colon goes first, so the prefix test below sees the bare name: "lpt1:", once classed as
    // a port, becomes "lpt1".
    if (key.ends_with(':')) key.pop_back();
    // \\.\LPT1 is the same device as LPT1; \\.\COM12 has no shorter name.
    if (key.starts_with("\\\\.\\") && ClassifyWindowsDestination(key.substr(4)) == WindowsDestination::Port) {
        key.erase(0, 4);
    }
    return key;
}

}  // namespace monitor
