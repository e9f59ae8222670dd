#include "monitor/text_lines.h"

namespace monitor {

std::vector<std::string> SplitLines(std::string_view bytes, NulByte nul) {
    if (nul == NulByte::EndsText) {
        const std::size_t end = bytes.find('\0');
        if (end != std::string_view::npos) bytes = bytes.substr(0, end);
    }
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = bytes.size();
        lines.emplace_back(bytes.substr(pos, end - pos));
        pos = end;
        if (pos < bytes.size() && bytes[pos] == '\r') ++pos;
        if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    }
    return lines;
}

}  // namespace monitor
