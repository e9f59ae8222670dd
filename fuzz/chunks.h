// Cuts fuzz input into the pieces a reader might hand over, so that every way a
// line can straddle two reads gets tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzzing {

// The first byte seeds the piece sizes (1 to 16 bytes, or to 256 when its top
// bit is set, so that whole runs of lines fit in one); the rest is the text.
struct Split {
    std::string_view text;
    std::vector<std::string_view> pieces;
};

inline Split SplitInput(const std::uint8_t* data, std::size_t size) {
    Split split;
    if (size == 0) return split;
    unsigned seed = data[0];
    const std::size_t most = (data[0] & 0x80U) != 0 ? 256 : 16;
    split.text = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
    for (std::size_t at = 0; at < split.text.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t take = std::min<std::size_t>(split.text.size() - at, 1 + (seed >> 16) % most);
        split.pieces.push_back(split.text.substr(at, take));
        at += take;
    }
    return split;
}

}  // namespace fuzzing
