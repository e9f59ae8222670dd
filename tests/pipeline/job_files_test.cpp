// The job folder's preparation and the destination line of a batch file, over the real file layer.
#include "monitor/job_files.h"
#include "platform/files.h"
#include "support/job_error.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using testing_support::JobErrorOf;
using testing_support::TempFolder;

// Runs ReadDestination and PrepareJobFolder on real files below a temporary folder. The fixture
// supplies the file system and the folder, and two derived fixtures add tables: batch bytes that
// yield a destination, and bytes that raise a job error with an exact cause. The remaining tests
// cover what bytes alone cannot set up: a missing file, a folder in a file's place, a file held by
// a writer, and the folder text that preparation returns.
class JobFilesTest : public ::testing::Test {
protected:
    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
    TempFolder temp;
};

struct DestinationCase {
    const char* name;
    // A std::string rather than a char pointer, so that a case can hold a NUL byte and text after
    // it.
    std::string batchBytes;
    std::string destination;
    // GoogleTest prints a failing parameter through this; the name stands in for bytes that run to
    // 4 MiB in one case.
    friend void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }
};

class DestinationTest : public JobFilesTest, public ::testing::WithParamInterface<DestinationCase> {};

// Only the first line counts. What follows its first mark, or the whole line if there is none, is
// trimmed of blanks and control characters at both ends: "a > b > c" gives "b > c". DEL (0x7F) is
// not trimmed, and an empty result is a valid answer, not an error.
TEST_P(DestinationTest, ReadsTheFirstLineAfterTheFirstMark) {
    temp.Write("job.bat", GetParam().batchBytes);
    EXPECT_EQ(monitor::ReadDestination(*files, temp.PathOf("job.bat")), GetParam().destination);
}

// FirstLineAtTheBound is the longest line accepted: the mark plus 32767 letters makes 32768 bytes,
// with CR LF not counted. In ControlCharsTrimmed the literal is split because "\x1fA" would be
// read as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationTest,
    ::testing::Values(
        DestinationCase{"Plain", "copy x.txt > LPT1\r\n", "LPT1"},
        DestinationCase{"BlanksAndTabs", "type x.txt > \t \\\\srv\\Zebra \t\r\n", "\\\\srv\\Zebra"},
        DestinationCase{"SecondMarkStays", "a > b > c\n", "b > c"},
        DestinationCase{"NoMarkTakesWholeLine", "  \tLPT2  \n", "LPT2"}, DestinationCase{"MarkAtEnd", "copy x >\n", ""},
        DestinationCase{"OnlyBlanksAfterMark", "copy x >   \t\n", ""},
        DestinationCase{"EmptyFirstLine", "\r\n> LPT1\r\n", ""},
        DestinationCase{"LaterLinesIgnored", "> A\n> B\n", "A"}, DestinationCase{"LoneCrEnds", "> A\r> B", "A"},
        DestinationCase{"ControlCharsTrimmed",
                        "> \x01\x1f"
                        "A\x7f\x0b\n",
                        "A\x7f"},
        DestinationCase{"NulEndsText", "> A\0B\n"s, "A"}, DestinationCase{"NoLineEnd", ">out.prn", "out.prn"},
        DestinationCase{"FirstLineAtTheBound", ">" + std::string(32 * 1024 - 1, 'a') + "\r\n",
                        std::string(32 * 1024 - 1, 'a')},
        DestinationCase{"HugeFileShortFirstLine", "> A\r\n" + std::string(4 << 20, 'x'), "A"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BrokenBatchCase {
    const char* name;
    std::string bytes;
    const char* cause;
    friend void PrintTo(const BrokenBatchCase& c, std::ostream* os) { *os << c.name; }
};

class BrokenBatchTest : public JobFilesTest, public ::testing::WithParamInterface<BrokenBatchCase> {};

// The cause is compared as a whole text, so rewording a message in ReadDestination means changing
// the table too.
TEST_P(BrokenBatchTest, RaisesAJobErrorWithACause) {
    temp.Write("job.bat", GetParam().bytes);
    EXPECT_EQ(JobErrorOf([&] { monitor::ReadDestination(*files, temp.PathOf("job.bat")); }), GetParam().cause);
}

// A NUL ends the text, so a file that starts with one counts as empty despite the mark after it. A
// bare line end differs: it gives an empty destination. FirstLinePastTheBound has 32769 bytes
// before its line end, one more than the longest accepted line.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenBatchTest,
    ::testing::Values(BrokenBatchCase{"Empty", "", "arquivo de lote vazio"},
                      BrokenBatchCase{"StartsWithNul", "\0> A\n"s, "arquivo de lote vazio"},
                      // More than any path could be: a file of some other kind, not read any further.
                      BrokenBatchCase{"FirstLinePastTheBound", ">" + std::string(std::size_t{32} * 1024, 'a') + "\n",
                                      "primeira linha do arquivo de lote longa demais"},
                      BrokenBatchCase{"HugeFileWithoutLineEnd", std::string(8 << 20, 'a'),
                                      "primeira linha do arquivo de lote longa demais"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobFilesTest, MissingOrFolderBatchFileRaisesItsCause) {
    temp.MakeFolder("pasta.bat");
    EXPECT_EQ(JobErrorOf([&] { monitor::ReadDestination(*files, temp.PathOf("gone.bat")); }),
              "arquivo de lote não encontrado");
    EXPECT_EQ(JobErrorOf([&] { monitor::ReadDestination(*files, temp.PathOf("pasta.bat")); }),
              "arquivo de lote não é um arquivo comum");
}

// A writer still at work: no fault of the job, which the cycle leaves for later.
TEST_F(JobFilesTest, BatchFileHeldOpenForWritingIsBusy) {
    temp.Write("job.bat", "> LPT1\n");
    auto holder = testing_support::HoldOpenForWriting(temp.PathOf("job.bat"));
    // Without a writer holding the file there is nothing to test, so the test is skipped rather
    // than failed.
    if (!holder) GTEST_SKIP() << "could not hold the file open";
    EXPECT_THROW(monitor::ReadDestination(*files, temp.PathOf("job.bat")), monitor::BatchFileBusy);
    // Letting go of the file is the only change before the second read, which shows that busy is a
    // passing state and the same batch file can be tried again.
    holder.reset();
    EXPECT_EQ(monitor::ReadDestination(*files, temp.PathOf("job.bat")), "LPT1");
}

TEST_F(JobFilesTest, Prepare_KeepsAFolderTextThatEndsInADelimiterAndCreatesEveryLevel) {
    const std::string text = temp.PathOf("a/b/c/");
    EXPECT_EQ(monitor::PrepareJobFolder(*files, text), text);
    EXPECT_TRUE(files->FolderExists(temp.PathOf("a/b/c")));
    // The second call finds the folder already there and has to return the same text.
    EXPECT_EQ(monitor::PrepareJobFolder(*files, text), text);
}

// The part after the last delimiter is dropped and the delimiter kept: "Pasta/Sub" becomes
// "Pasta/", and only Pasta is created.
TEST_F(JobFilesTest, Prepare_CutsATextWithoutFinalDelimiterBackToItsParent) {
    EXPECT_EQ(monitor::PrepareJobFolder(*files, temp.PathOf("Pasta/Sub")), temp.PathOf("Pasta/"));
    EXPECT_TRUE(files->FolderExists(temp.PathOf("Pasta")));
    EXPECT_FALSE(temp.Exists("Pasta/Sub"));
}

// The returned text is the same as on success, so a caller learns of the failure only from the
// third argument or by checking the folder itself.
TEST_F(JobFilesTest, Prepare_AFileInTheWayIsNoFolderAndTheTextStays) {
    temp.Write("ocupado", "x");
    const std::string text = temp.PathOf("ocupado/");
    monitor::FolderFailure failure;
    EXPECT_EQ(monitor::PrepareJobFolder(*files, text, &failure), text);
    EXPECT_FALSE(files->FolderExists(text));
    // The reported path comes without the final delimiter that the folder text carries.
    EXPECT_EQ(failure.path, temp.PathOf("ocupado"));
    // Has to hold before the next line reads through it.
    ASSERT_TRUE(failure.failure);
    EXPECT_NE(failure.failure->systemCode, 0);
}

}  // namespace
