// The window program's diagnostics log file: line format, UTF-8, its folder and the rotation that bounds its size.
#include "platform/log_file.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using monitor::LogLevel;
using platform::logging::OpenLogFile;
using testing_support::TempFolder;

// The UTF-8 form of U+FEFF. A log file starts with it once, so the tests cut it off before they
// split the lines; left in, it would shift the columns of the first line by three.
const std::string kBom = "\xEF\xBB\xBF";

// Splits at CR LF and leaves the separators out. "a\r\nb\r\n" gives a and b and ends with start at
// 6, the size. "a\r\nb" gives a alone and leaves start at 3 of 4, so the check after the loop
// fails.
std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(bytes.substr(start, end - start));
    }
    EXPECT_EQ(start, bytes.size()) << "every line ends in CR LF";
    return lines;
}

class LogFileTest : public ::testing::Test {
protected:
    std::string Read(const std::string& name) const { return temp.Read("logs/" + name); }
    TempFolder temp;
};

TEST_F(LogFileTest, LinesCarryTimeLevelAndUtf8TextInAFolderMadeAtTheFirstLine) {
    const auto log = OpenLogFile(temp.PathOf("logs/"));
    EXPECT_FALSE(temp.Exists("logs")) << "nothing is made before there is something to say";

    log->Write(LogLevel::Info, "Monitor iniciado.");
    log->Write(LogLevel::Warning, "Não foi possível excluir 'C:\\Etiquetas\\ação.bat'.");
    log->Write(LogLevel::Error, "Falha ao copiar: Acesso negado.\r\n(código 5)");

    EXPECT_EQ(log->LastFailureCode(), 0u);
    EXPECT_EQ(log->Path(), temp.PathOf("logs/monitor.log"));
    const std::string bytes = Read("monitor.log");
    ASSERT_EQ(bytes.compare(0, kBom.size(), kBom), 0) << "a byte order mark, so every editor shows the accents";
    const std::vector<std::string> lines = Lines(bytes.substr(kBom.size()));
    ASSERT_EQ(lines.size(), 3u);
    // The stamp has a fixed width: 10 for the date, a space, 12 for the time with its milliseconds
    // and a space, 24 in all. That is why the checks below cut at 24; match_continuous ties the
    // pattern to the start of the line.
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_search(line, stamp, std::regex_constants::match_continuous)) << line;
    // The level is padded to five characters and followed by a space, so the text starts at 24 + 6
    // = 30 whatever the level.
    EXPECT_EQ(lines[0].substr(24), "INFO  Monitor iniciado.");
    EXPECT_EQ(lines[1].substr(24), "AVISO Não foi possível excluir 'C:\\Etiquetas\\ação.bat'.");
    // CR and LF have become a space each, hence the two spaces. Kept as they were, they would have
    // split this event into two lines.
    EXPECT_EQ(lines[2].substr(24), "ERRO  Falha ao copiar: Acesso negado.  (código 5)");
}

// A file name or a destination is written by whoever drops the job; none of
// its bytes may act on the editor or console that shows the log.
TEST_F(LogFileTest, EveryControlCharacterIsWrittenInert) {
    // The text is a std::string because one case holds a NUL, which would end a C string early. In
    // the case of invalid UTF-8 each bad byte gets its own U+FFFD: the pair C0 9B gives two.
    const struct {
        const char* what;
        std::string text;
        std::string written;
    } cases[] = {
        {"ESC starting a terminal command", "Enviado: x.bat -> \x1B[2J\x1B]0;t\x07LPT1",
         "Enviado: x.bat -> <U+001B>[2J<U+001B>]0;t<U+0007>LPT1"},
        {"other C0 controls and DEL",
         std::string("a\x01"
                     "b\x08"
                     "c\x7F") +
             std::string(1, '\0') + "d",
         "a<U+0001>b<U+0008>c<U+007F><U+0000>d"},
        {"line breaks and tabs keep one event on one line", "um\r\ndois\tt\u2028r\u2029s", "um  dois t r s"},
        {"C1 controls: CSI, OSC, NEL", "x\u009B2Jy\u009D0;t\u0085z", "x<U+009B>2Jy<U+009D>0;t<U+0085>z"},
        {"bidirectional overrides and isolates", "fatura\u202Etxt.bat \u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069",
         "fatura<U+202E>txt.bat <U+202A><U+202B><U+202C><U+202D><U+2066><U+2067><U+2068><U+2069>"},
        {"bytes that are not UTF-8 (a lone C1 byte, an overlong ESC)",
         "a\x9B"
         "b\xC0\x9B"
         "c",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\xEF\xBF\xBD"
         "c"},
        {"accents, marks that only join and other scripts stay", "Impressão ação \u200D \u05D0\u05D1 \U0001F5A8",
         "Impressão ação \u200D \u05D0\u05D1 \U0001F5A8"},
    };
    // One log takes all the cases, so line i belongs to case i. A case whose line break got
    // through would shift the ones after it; the count below catches that first.
    const auto log = OpenLogFile(temp.PathOf("logs/"));
    for (const auto& c : cases) log->Write(LogLevel::Warning, c.text);
    const std::vector<std::string> lines = Lines(Read("monitor.log").substr(kBom.size()));
    ASSERT_EQ(lines.size(), std::size(cases));
    // 30 skips the 24 characters of the stamp and the 6 of "AVISO ".
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(30), cases[i].written) << cases[i].what;
}

TEST_F(LogFileTest, FullFileBecomesThePreviousOneAndBothStayBounded) {
    // A line here takes 78 or 79 bytes: 30 before the text, 46 or 47 of text (ç and ã take two
    // bytes each) and CR LF. Forty lines come to some 3150 bytes, more than two files of 1000 can
    // hold, so the file must be rotated more than once and the oldest lines are lost.
    constexpr std::uint64_t kBound = 1000;
    const auto log = OpenLogFile(temp.PathOf("logs/"), kBound);
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        written.push_back("linha " + std::to_string(i) + " com acentuação: " + std::string(20, 'x'));
        log->Write(LogLevel::Error, written.back());
        ASSERT_EQ(log->LastFailureCode(), 0u);
        // Checked after each write, so a file that passes the bound for one line before it is
        // rotated is noticed.
        ASSERT_LE(temp.Read("logs/monitor.log").size(), kBound);
    }

    const std::string current = Read("monitor.log");
    const std::string previous = Read("monitor.log.1");
    EXPECT_LE(previous.size(), kBound);
    ASSERT_EQ(current.compare(0, kBom.size(), kBom), 0);
    ASSERT_EQ(previous.compare(0, kBom.size(), kBom), 0);
    // The newest lines, in order, without a gap between the two files.
    std::vector<std::string> kept = Lines(previous.substr(kBom.size()));
    for (const std::string& line : Lines(current.substr(kBom.size()))) kept.push_back(line);
    ASSERT_GE(kept.size(), 2u);
    ASSERT_LT(kept.size(), written.size()) << "older lines went with an earlier rotation";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The kept lines are matched with the tail of what was written: with 16 kept of 40,
        // kept[0] pairs with written[24]. A line lost or doubled where the two files meet would
        // break the pairing.
        const std::string& expected = written[written.size() - kept.size() + i];
        // Compared from the end, since the stamp in front differs from line to line.
        EXPECT_EQ(kept[i].substr(kept[i].size() - expected.size()), expected);
    }
}

TEST_F(LogFileTest, LineGoesOnAfterSomeoneDeletesTheFile) {
    const auto log = OpenLogFile(temp.PathOf("logs/"));
    log->Write(LogLevel::Info, "um");
    // This succeeds only while no open handle denies sharing for deletion, so the log must not
    // hold its file that way between two lines.
    ASSERT_TRUE(DeleteFileW(testing_support::FromUtf8(log->Path()).c_str()));
    log->Write(LogLevel::Info, "dois");
    // "um" went with the deleted file. The new file starts with a byte order mark of its own,
    // which is cut off here as well.
    const std::vector<std::string> lines = Lines(Read("monitor.log").substr(kBom.size()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(24), "INFO  dois");
}

TEST_F(LogFileTest, UnwritableFolderKeepsTheSystemCodeAndRaisesNothing) {
    // A plain file stands where a parent folder is needed, so the log's folder cannot be made
    // whatever rights the account has.
    temp.Write("file", "not a folder");
    const auto log = OpenLogFile(temp.PathOf("file/logs/"));
    log->Write(LogLevel::Error, "perdida");
    EXPECT_NE(log->LastFailureCode(), 0u);
    // A second try shows that a failed write leaves the log usable and that the code is still
    // there afterwards.
    log->Write(LogLevel::Error, "perdida");
    EXPECT_NE(log->LastFailureCode(), 0u);
}

TEST(DefaultLogFolder, IsUnderTheUsersLocalApplicationData) {
    const std::string folder = platform::logging::DefaultLogFolder();
    wchar_t local[MAX_PATH] = {};
    ASSERT_NE(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
    std::string expected = testing_support::ToUtf8(local);
    if (expected.back() != '\\') expected += '\\';
    EXPECT_EQ(folder, expected + "EtiquetasTermicas\\");
}

}  // namespace
