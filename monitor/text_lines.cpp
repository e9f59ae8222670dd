/*
 * Copies each line that ForEachLine visits into its own string, so the result outlives `bytes`.
 */
#include "monitor/text_lines.h"

namespace monitor {

std::vector<std::string> SplitLines(std::string_view bytes, NulByte nul) {
    std::vector<std::string> lines;
    ForEachLine(bytes, nul, [&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

}  // namespace monitor
