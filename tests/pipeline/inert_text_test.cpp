// The one rule that makes a log line inert, byte for byte: what a job's name
// or destination may carry and what each log (the Windows file, the Linux
// runner's lines, a CUPS job's name) writes instead.
#include "monitor/inert_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct InertCase {
    const char* name;
    std::string text;
    std::string inert;
};

class InertTextTest : public ::testing::TestWithParam<InertCase> {};

TEST_P(InertTextTest, WritesEachByteAsTheRuleSays) { EXPECT_EQ(monitor::InertText(GetParam().text), GetParam().inert); }

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Bytes, InertTextTest,
    ::testing::Values(
        // One event stays one line.
        InertCase{"LineBreaksAndTab", "um\r\ndois\tt", "um  dois t"},
        InertCase{"LineAndParagraphSeparators",
                  "a\xE2\x80\xA8"
                  "b\xE2\x80\xA9"
                  "c",
                  "a b c"},
        // Invisible marks that turn the order of what follows.
        InertCase{"DirectionMarks",
                  "a\xE2\x80\x8E"
                  "b\xE2\x80\x8F"
                  "c\xD8\x9C"
                  "d",
                  "a b c d"},
        // A terminal acts on these; each is named.
        InertCase{"EscStartingATerminalCommand", "x\x1B[2J\x1B]0;t\x07y", "x<U+001B>[2J<U+001B>]0;t<U+0007>y"},
        InertCase{"OtherC0AndDel",
                  std::string("a\x01"
                              "b\x08"
                              "c\x7F") +
                      std::string(1, '\0') + "d",
                  "a<U+0001>b<U+0008>c<U+007F><U+0000>d"},
        InertCase{"C1ControlsCsiOscNel",
                  "x\xC2\x9B"
                  "2Jy\xC2\x9D"
                  "0;t\xC2\x85z",
                  "x<U+009B>2Jy<U+009D>0;t<U+0085>z"},
        InertCase{"FirstAndLastC1", "\xC2\x80|\xC2\x9F", "<U+0080>|<U+009F>"},
        InertCase{"BidiOverride", "fatura\xE2\x80\xAEtxt.bat", "fatura<U+202E>txt.bat"},
        InertCase{"BidiEmbeddingsAndOverrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
                  "<U+202A><U+202B><U+202C><U+202D>"},
        InertCase{"BidiIsolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
                  "<U+2066><U+2067><U+2068><U+2069>"},
        // Bytes that are not UTF-8: each one is U+FFFD, never passed on.
        InertCase{"LoneC1ByteAnEightBitTerminalTakesForCsi",
                  "a\x9B"
                  "31mb",
                  "a" + kFffd + "31mb"},
        InertCase{"EveryRawByteFrom80To9F", "\x80\x85\x9B\x9D\x9F", kFffd + kFffd + kFffd + kFffd + kFffd},
        InertCase{"OverlongEsc",
                  "a\xC0\x9B"
                  "b",
                  "a" + kFffd + kFffd + "b"},
        InertCase{"EncodedSurrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        InertCase{"BeyondU10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        InertCase{"CutSequenceAtTheEnd", "a\xC2", "a" + kFffd},
        InertCase{"CutBidiSequenceAtTheEnd", "a\xE2\x80", "a" + kFffd + kFffd},
        InertCase{"Latin1Text", "a\xE7\xE3o", "a" + kFffd + kFffd + "o"},
        // Their neighbours, and text, stay as they are.
        InertCase{"NeighboursOfTheRuledCharacters",
                  "\xC2\xA0\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B",
                  "\xC2\xA0\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"},
        InertCase{"PortugueseOtherScriptsAndEmoji", "Excluídos ação \xD7\x90\xD7\x91 \xF0\x9F\x96\xA8",
                  "Excluídos ação \xD7\x90\xD7\x91 \xF0\x9F\x96\xA8"},
        InertCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
