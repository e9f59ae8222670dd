// Reading bytes as lines: the line-end and NUL rules.
#include "monitor/text_lines.h"

#include <gtest/gtest.h>

namespace {

using monitor::NulByte;
using Lines = std::vector<std::string>;

struct LinesCase {
    std::string bytes;
    Lines asText;  // NUL ends the text
    Lines asData;  // NUL is an ordinary byte
    // GoogleTest finds this by argument-dependent lookup and prints the escaped bytes when a case
    // fails.
    friend void PrintTo(const LinesCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.bytes); }
};

class SplitLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(SplitLinesTest, SplitsAtCrLfAndCrLfPairs) {
    const LinesCase& c = GetParam();
    EXPECT_EQ(monitor::SplitLines(c.bytes, NulByte::EndsText), c.asText);
    EXPECT_EQ(monitor::SplitLines(c.bytes, NulByte::Ordinary), c.asData);
}

using namespace std::string_literals;

// A line end closes a line and opens no further one, so "a\r\nb\r\n" gives two lines, while an
// unfinished last line still counts. Only CR followed by LF is a pair: "a\n\rb" holds an empty
// line between the two. With `EndsText`, a NUL at the start of a line adds no empty line, hence
// {"x"} for the case with "x". The `s` suffix keeps the bytes after a NUL, which a plain literal
// would lose on conversion.
INSTANTIATE_TEST_SUITE_P(Cases, SplitLinesTest,
                         ::testing::Values(LinesCase{"", {}, {}}, LinesCase{"a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
                                           LinesCase{"a\rb\rc", {"a", "b", "c"}, {"a", "b", "c"}},
                                           LinesCase{"a\nb", {"a", "b"}, {"a", "b"}},
                                           LinesCase{"a\n\rb", {"a", "", "b"}, {"a", "", "b"}},
                                           LinesCase{"a\r\n\r\n", {"a", ""}, {"a", ""}}, LinesCase{"\n", {""}, {""}},
                                           LinesCase{" \ta \t\n", {" \ta \t"}, {" \ta \t"}},
                                           LinesCase{"a\0b"s, {"a"}, {"a\0b"s}}, LinesCase{"\0abc"s, {}, {"\0abc"s}},
                                           LinesCase{"x\r\n\0\ny"s, {"x"}, {"x", "\0"s, "y"}},
                                           LinesCase{"\xE9t\xE9\n", {"\xE9t\xE9"}, {"\xE9t\xE9"}}));

}  // namespace
