// The logo merge over real files: the rewrite rules, and a data file that stays whole on every failure.
#include "monitor/job_files.h"
#include "monitor/logo_merge.h"
#include "platform/files.h"
#include "support/files_double.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::string_literals;
using testing_support::FaultInjectingFileSystem;
using testing_support::TempFolder;

const std::string kMarker = "{{{ESPKORVELLOGO}}}";

class LogoMergeTest : public ::testing::Test {
protected:
    // Every file now in the folder, so a leftover temporary file shows.
    std::vector<std::string> FolderEntries(const std::string& relative = {}) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(testing_support::FromUtf8(temp.PathOf(relative)))) {
            names.push_back(testing_support::ToUtf8(entry.path().filename()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder temp;
    std::unique_ptr<monitor::FileSystem> real = platform::files::MakeNativeFileSystem();
    FaultInjectingFileSystem files{*real};
    monitor::LogoMerge merge{files, temp.PathOf("Logomarca.prn")};
};

struct RewriteCase {
    const char* name;
    std::string data;
    std::string logo;
    std::string expected;
    friend void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }
};

class RewriteTest : public LogoMergeTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewriteTest, ProducesCrLfLinesWithTheLogoInPlaceOfEachMarker) {
    temp.Write("Logomarca.prn", GetParam().logo);
    temp.Write("job.txt", GetParam().data);
    merge.InserirLogomarca(temp.PathOf("job.txt"));
    EXPECT_EQ(temp.Read("job.txt"), GetParam().expected);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn", "job.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteTest,
    ::testing::Values(
        RewriteCase{"MarkerBetweenLines", "A\n" + kMarker + "\nB", "LOGO", "A\r\nLOGO\r\nB\r\n"},
        RewriteCase{"MarkerWithCrLf", "^XA\r\n" + kMarker + "\r\n^XZ\r\n", "<g>", "^XA\r\n<g>\r\n^XZ\r\n"},
        RewriteCase{"NoMarkerStillNormalisesLineEnds", "a\nb\r\nc\rd", "L", "a\r\nb\r\nc\r\nd\r\n"},
        RewriteCase{"LfCrMakesAnEmptyLine", "a\n\rb", "L", "a\r\n\r\nb\r\n"},
        RewriteCase{"BlankBeforeMarker", " " + kMarker + "\n", "L", " " + kMarker + "\r\n"},
        RewriteCase{"TabAfterMarker", kMarker + "\t\n", "L", kMarker + "\t\r\n"},
        RewriteCase{"OtherLetterCase", "{{{espkorvellogo}}}\n", "L", "{{{espkorvellogo}}}\r\n"},
        RewriteCase{"MarkerInsideALine", "x" + kMarker + "x\n", "L", "x" + kMarker + "x\r\n"},
        RewriteCase{"TwoMarkers", kMarker + "\nmeio\n" + kMarker, "LG", "LG\r\nmeio\r\nLG\r\n"},
        RewriteCase{"EmptyLogo", "a\n" + kMarker + "\nb\n", "", "a\r\n\r\nb\r\n"},
        RewriteCase{"LogoBytesGoInUnchanged", kMarker + "\n", "\r\x01\0\n\xff"s + kMarker, "\r\x01\0\n\xff"s + kMarker + "\r\n"},
        RewriteCase{"EmptyDataFileStaysEmpty", "", "LOGO", ""},
        RewriteCase{"NulBytesInDataAreKept", "a\0b\n\0\n"s + kMarker, "L", "a\0b\r\n\0\r\nL\r\n"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogoMergeTest, WithoutLogoFile_TheDataFileStaysByteForByte) {
    const std::string data = "a\nb\0c\n" + kMarker + "\nsem fim"s;
    temp.Write("job.txt", data);
    merge.InserirLogomarca(temp.PathOf("job.txt"));
    EXPECT_EQ(temp.Read("job.txt"), data);
    EXPECT_EQ(files.replacements, 0);
}

TEST_F(LogoMergeTest, AFolderNamedLikeTheLogoIsNoLogo) {
    temp.MakeFolder("Logomarca.prn");
    temp.Write("job.txt", "a\n");
    merge.InserirLogomarca(temp.PathOf("job.txt"));
    EXPECT_EQ(temp.Read("job.txt"), "a\n");
}

TEST_F(LogoMergeTest, TheLogoIsReadAnewForEveryMerge) {
    temp.Write("Logomarca.prn", "UM");
    temp.Write("a.txt", kMarker);
    temp.Write("b.txt", kMarker);
    merge.InserirLogomarca(temp.PathOf("a.txt"));
    temp.Write("Logomarca.prn", "DOIS");
    merge.InserirLogomarca(temp.PathOf("b.txt"));
    EXPECT_EQ(temp.Read("a.txt"), "UM\r\n");
    EXPECT_EQ(temp.Read("b.txt"), "DOIS\r\n");
}

TEST_F(LogoMergeTest, MissingDataFile_FailsWithoutCreatingOne) {
    temp.Write("Logomarca.prn", "L");
    try {
        merge.InserirLogomarca(temp.PathOf("job.txt"));
        FAIL() << "no error raised";
    } catch (const monitor::JobError& error) {
        EXPECT_STREQ(error.what(), "arquivo de dados não encontrado");
    }
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn"}));
}

TEST_F(LogoMergeTest, ReadOnlyDataFile_FailsAndStaysUnchanged) {
    temp.Write("Logomarca.prn", "L");
    temp.Write("job.txt", "a\n" + kMarker);
    testing_support::SetReadOnly(temp.PathOf("job.txt"));
    EXPECT_THROW(merge.InserirLogomarca(temp.PathOf("job.txt")), monitor::JobError);
    EXPECT_EQ(temp.Read("job.txt"), "a\n" + kMarker);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn", "job.txt"}));
}

TEST_F(LogoMergeTest, WriteFailureMidWay_LeavesTheDataFileWholeAndNoTemporaryFile) {
    temp.Write("Logomarca.prn", std::string(100000, 'L'));
    const std::string data = "inicio\n" + kMarker + "\n" + kMarker + "\nfim";
    temp.Write("job.txt", data);
    files.writeFault = [](const std::string&, std::uint64_t written) -> std::optional<monitor::FileFailure> {
        if (written > 0) return monitor::FileFailure{monitor::FileErrorKind::NoSpace, 112, "disco cheio"};
        return std::nullopt;
    };
    try {
        merge.InserirLogomarca(temp.PathOf("job.txt"));
        FAIL() << "no error raised";
    } catch (const monitor::JobError& error) {
        EXPECT_STREQ(error.what(), "disco cheio ao gravar o arquivo de dados");
    }
    EXPECT_EQ(temp.Read("job.txt"), data);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn", "job.txt"}));
}

TEST_F(LogoMergeTest, RealFullDisk_LeavesTheDataFileWhole) {
    temp.MakeFolder("disco");
    const auto mount = testing_support::MountSmallTmpfs(temp.PathOf("disco"), 64);
    if (!mount) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root on Linux)";
    temp.Write("Logomarca.prn", std::string(40 * 1024, 'L'));
    const std::string data = std::string(30 * 1024, 'd') + "\n" + kMarker + "\n";
    temp.Write("disco/job.txt", data);

    EXPECT_THROW(merge.InserirLogomarca(temp.PathOf("disco/job.txt")), monitor::JobError);
    EXPECT_EQ(temp.Read("disco/job.txt"), data);
    EXPECT_EQ(FolderEntries("disco"), (std::vector<std::string>{"job.txt"}));
}

TEST_F(LogoMergeTest, DataFileHeldOpenByAnotherProgram_FailsAndStaysUnchanged) {
    temp.Write("Logomarca.prn", "L");
    temp.Write("job.txt", kMarker);
    auto holder = testing_support::HoldOpenForWriting(temp.PathOf("job.txt"));
    if (!holder) GTEST_SKIP() << "could not hold the file open";
    EXPECT_THROW(merge.InserirLogomarca(temp.PathOf("job.txt")), monitor::JobError);
    holder.reset();
    EXPECT_EQ(temp.Read("job.txt"), kMarker);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn", "job.txt"}));
}

TEST_F(LogoMergeTest, LogoHeldOpenForWriting_FailsWithTheDataFileUntouched) {
    temp.Write("Logomarca.prn", "L");
    temp.Write("job.txt", kMarker);
    auto holder = testing_support::HoldOpenForWriting(temp.PathOf("Logomarca.prn"));
    if (!holder) GTEST_SKIP() << "could not hold the file open";
    try {
        merge.InserirLogomarca(temp.PathOf("job.txt"));
        FAIL() << "no error raised";
    } catch (const monitor::JobError& error) {
        EXPECT_STREQ(error.what(), "arquivo Logomarca.prn em uso por outro programa");
    }
    EXPECT_EQ(temp.Read("job.txt"), kMarker);
}

TEST_F(LogoMergeTest, UnchangedDataFile_IsNotMergedASecondTime) {
    temp.Write("Logomarca.prn", "x\ny\0z"s);
    temp.Write("job.txt", kMarker);
    merge.InserirLogomarca(temp.PathOf("job.txt"));
    merge.InserirLogomarca(temp.PathOf("job.txt"));
    EXPECT_EQ(temp.Read("job.txt"), "x\ny\0z\r\n"s);
    EXPECT_EQ(files.replacements, 1);
}

TEST_F(LogoMergeTest, RewrittenDataFile_IsMergedAgain) {
    temp.Write("Logomarca.prn", "L");
    temp.Write("job.txt", kMarker);
    merge.InserirLogomarca(temp.PathOf("job.txt"));
    temp.Write("job.txt", "novo\n" + kMarker + "\n");
    merge.InserirLogomarca(temp.PathOf("job.txt"));
    EXPECT_EQ(temp.Read("job.txt"), "novo\r\nL\r\n");
}

}  // namespace
