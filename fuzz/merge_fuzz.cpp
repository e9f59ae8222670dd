// The streaming logo merge, fed in pieces of any size, against the whole-text reference.
#include "fuzz/chunks.h"
#include "fuzz/reference.h"
#include "monitor/logo_merge.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A logo with the bytes that a second merge would break: CR, LF and NUL.
    static const std::string logo("\r~DG\nLOGO\0\r\n", 12);
    const fuzzing::Split split = fuzzing::SplitInput(data, size);

    std::string merged;
    monitor::MarkerSplicer splicer(logo, [&](std::string_view bytes) { merged += bytes; });
    for (const std::string_view piece : split.pieces) splicer.Feed(piece);
    splicer.Finish();
    if (merged != reference::Merge(split.text, logo, monitor::kLogoMarker)) std::abort();
    return 0;
}
