// The line reader against the byte-by-byte rule, for text that ends at a NUL and raw data that keeps it.
#include "fuzz/reference.h"
#include "monitor/text_lines.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const bool nulEnds : {true, false}) {
        std::vector<std::string> lines;
        monitor::ForEachLine(bytes, nulEnds ? monitor::NulByte::EndsText : monitor::NulByte::Ordinary,
                             [&](std::string_view line) { lines.emplace_back(line); });
        if (lines != reference::Lines(bytes, nulEnds)) std::abort();
    }
    return 0;
}
