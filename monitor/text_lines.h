// Splitting file bytes into lines, the one rule batch files and data files share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// How a NUL byte is taken: batch files are text and end at the first NUL; raw
// printer data may hold NUL bytes anywhere and keeps them.
enum class NulByte { EndsText, Ordinary };

// A line runs to the next CR or LF; after it one CR and then one LF are
// skipped. So CR LF, a lone CR and a lone LF each end one line, LF CR ends two,
// and a line end at the very end adds no empty line.
std::vector<std::string> SplitLines(std::string_view bytes, NulByte nul = NulByte::EndsText);

}  // namespace monitor
