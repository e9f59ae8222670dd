// Splitting file bytes into lines, the one rule batch files and data files share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// How a NUL byte is taken: batch files are text and end at the first NUL; raw
// printer data may hold NUL bytes anywhere and keeps them.
enum class NulByte { EndsText, Ordinary };

// Calls visit(line) for each line, in order, without copying the bytes.
// A line runs to the next CR or LF; after it one CR and then one LF are
// skipped. So CR LF, a lone CR and a lone LF each end one line, LF CR ends two,
// and a line end at the very end adds no empty line.
template <typename Visit>
void ForEachLine(std::string_view bytes, NulByte nul, Visit&& visit) {
    if (nul == NulByte::EndsText) {
        const std::size_t end = bytes.find('\0');
        if (end != std::string_view::npos) bytes = bytes.substr(0, end);
    }
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = bytes.size();
        visit(bytes.substr(pos, end - pos));
        pos = end;
        if (pos < bytes.size() && bytes[pos] == '\r') ++pos;
        if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    }
}

std::vector<std::string> SplitLines(std::string_view bytes, NulByte nul = NulByte::EndsText);

}  // namespace monitor
