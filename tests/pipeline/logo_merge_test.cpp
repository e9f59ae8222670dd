// The logo merge over real files: the label streamed from the data file with the logo spliced in, and a data file that
// stays whole on every failure.
#include "monitor/logo_merge.h"
#include "monitor/job_files.h"
#include "monitor/paths.h"
#include "monitor/text_lines.h"
#include "platform/files.h"
#include "support/files_double.h"
#include "support/job_error.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

using namespace std::string_literals;
using testing_support::FaultInjectingFileSystem;
using testing_support::JobErrorOf;
using testing_support::TempFolder;

const std::string kMarker = "{{{ESPKORVELLOGO}}}";

class LogoMergeTest : public ::testing::Test {
protected:
    // Every file now in the folder, so a leftover temporary file shows.
    std::vector<std::string> FolderEntries(const std::string& relative = {}) const {
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(testing_support::FromUtf8(temp.PathOf(relative)))) {
            names.push_back(testing_support::ToUtf8(entry.path().filename()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The data file's stamp as the cycle takes it before the wait.
    monitor::FileStamp Checked(const std::string& relative) {
        return files.Stamp(temp.PathOf(relative)).value_or(monitor::FileStamp{});
    }

    // The label of a data file as it would be sent, read to its end in reads
    // of `readSize` bytes; the data file itself must not change.
    std::string Merged(const std::string& relative, std::size_t readSize = 65536) {
        const std::string before = temp.Read(relative);
        const auto label = merge.InserirLogomarca(temp.PathOf(relative), Checked(relative));
        std::string out;
        std::vector<char> buffer(readSize);
        while (const std::size_t got = label->Read(buffer.data(), buffer.size())) out.append(buffer.data(), got);
        EXPECT_EQ(temp.Read(relative), before) << "the merge changed the data file";
        return out;
    }

    // The same label taken as pieces in place, at most `max` bytes in at most
    // `count` pieces at a time, each piece used before the next call. Each
    // call but the last must bring `max` bytes or fill every piece: a pipe
    // takes one write of its size, and a short one in between would wait.
    // With `alsoRead`, every other call reads into a buffer instead, as a copy
    // that joins many small pieces does.
    std::string MergedInPieces(const std::string& relative, std::size_t max, std::size_t count, bool alsoRead = false) {
        const auto label = merge.InserirLogomarca(temp.PathOf(relative), Checked(relative));
        std::string out;
        std::vector<std::string_view> pieces(count);
        std::vector<char> scratch(max);
        bool shortBefore = false;
        for (std::size_t call = 0;; ++call) {
            if (alsoRead && call % 2 == 1) {
                const std::size_t got = label->Read(scratch.data(), scratch.size());
                if (got == 0) break;
                out.append(scratch.data(), got);
                continue;
            }
            const std::size_t got = label->ReadPieces(pieces, max, scratch);
            if (got == 0) break;
            EXPECT_FALSE(shortBefore) << "a call short of " << max << " bytes before the end, at byte " << out.size();
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < got; ++i) {
                EXPECT_FALSE(pieces[i].empty());
                bytes += pieces[i].size();
                out += pieces[i];
            }
            EXPECT_LE(bytes, max);
            shortBefore = bytes < max && got < count;
        }
        return out;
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

// Read in any size, from one byte at a time to whole blocks, the label is the
// same, and nothing is written beside the data file.
TEST_P(RewriteTest, ProducesCrLfLinesWithTheLogoInPlaceOfEachMarker) {
    temp.Write("Logomarca.prn", GetParam().logo);
    temp.Write("job.txt", GetParam().data);
    for (const std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        EXPECT_EQ(Merged("job.txt", readSize), GetParam().expected) << "reads of " << readSize;
    }
    for (const auto& [max, count] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 2}, {65536, 16}}) {
        EXPECT_EQ(MergedInPieces("job.txt", max, count), GetParam().expected) << max << " bytes in " << count;
    }
    EXPECT_EQ(temp.Read("job.txt"), GetParam().data);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn", "job.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteTest,
    ::testing::Values(RewriteCase{"MarkerBetweenLines", "A\n" + kMarker + "\nB", "LOGO", "A\r\nLOGO\r\nB\r\n"},
                      RewriteCase{"MarkerWithCrLf", "^XA\r\n" + kMarker + "\r\n^XZ\r\n", "<g>",
                                  "^XA\r\n<g>\r\n^XZ\r\n"},
                      RewriteCase{"NoMarkerStillNormalisesLineEnds", "a\nb\r\nc\rd", "L", "a\r\nb\r\nc\r\nd\r\n"},
                      RewriteCase{"LfCrMakesAnEmptyLine", "a\n\rb", "L", "a\r\n\r\nb\r\n"},
                      RewriteCase{"BlankBeforeMarker", " " + kMarker + "\n", "L", " " + kMarker + "\r\n"},
                      RewriteCase{"TabAfterMarker", kMarker + "\t\n", "L", kMarker + "\t\r\n"},
                      RewriteCase{"OtherLetterCase", "{{{espkorvellogo}}}\n", "L", "{{{espkorvellogo}}}\r\n"},
                      RewriteCase{"MarkerInsideALine", "x" + kMarker + "x\n", "L", "x" + kMarker + "x\r\n"},
                      RewriteCase{"MarkerPrefixOnly", "{{{ESPKORVEL\n", "L", "{{{ESPKORVEL\r\n"},
                      RewriteCase{"MarkerWithMore", kMarker + "}\n", "L", kMarker + "}\r\n"},
                      RewriteCase{"TwoMarkers", kMarker + "\nmeio\n" + kMarker, "LG", "LG\r\nmeio\r\nLG\r\n"},
                      RewriteCase{"EmptyLogo", "a\n" + kMarker + "\nb\n", "", "a\r\n\r\nb\r\n"},
                      RewriteCase{"LogoBytesGoInUnchanged", kMarker + "\n", "\r\x01\0\n\xff"s + kMarker,
                                  "\r\x01\0\n\xff"s + kMarker + "\r\n"},
                      RewriteCase{"EmptyDataFileStaysEmpty", "", "LOGO", ""},
                      RewriteCase{"NulBytesInDataAreKept", "a\0b\n\0\n"s + kMarker, "L", "a\0b\r\n\0\r\nL\r\n"s}),
    [](const auto& info) { return std::string(info.param.name); });

// The data file is read in blocks: a marker line, or a CR LF, cut by a block's
// end must come out exactly as when it is whole.
TEST_F(LogoMergeTest, LinesAndMarkersThatStraddleABlockEndMergeAsWhole) {
    constexpr std::size_t kBlock = monitor::kMergeBlockBytes;
    temp.Write("Logomarca.prn", "\nLOGO\r");
    for (const std::size_t cut : {kBlock - 1, kBlock - 5, kBlock - kMarker.size(), kBlock + 0, kBlock - 19 - 1}) {
        SCOPED_TRACE(cut);
        const std::string filler(cut - 1, 'f');
        const std::string data = filler + "\r\n" + kMarker + "\r\n" + filler + "\r";
        temp.Write("job.txt", data);
        EXPECT_EQ(Merged("job.txt"), filler + "\r\n\nLOGO\r\r\n" + filler + "\r\n");
    }
}

// The splicer against the plain line rule, fed in every chunking a transfer
// might produce: short texts in tiny pieces, and long runs of CR LF lines
// with odd line ends and markers among them in pieces big enough for lines to
// be passed over many at once.
TEST(MarkerSplicer, AnyChunkingGivesTheSameBytesAsTheWholeText) {
    std::mt19937 random(1234);
    const std::string alphabet[] = {"\r", "\n", "\r\n", "a", "\0"s, kMarker, "{{{ESP", "KORVELLOGO}}}"};
    const std::string crLfLines[] = {"^FO50,50^FDa^FS\r\n", "{x\r\n", "\r\n", "^XZ\r\n", "^XA\r\n"};
    for (int round = 0; round < 600; ++round) {
        const bool longRuns = round % 2 == 1;
        std::string data;
        const int pieces = static_cast<int>(random() % (longRuns ? 80 : 12));
        for (int i = 0; i < pieces; ++i) {
            data += longRuns && random() % 8 != 0 ? crLfLines[random() % std::size(crLfLines)]
                                                  : alphabet[random() % std::size(alphabet)];
        }
        const std::size_t most = longRuns ? (round % 4 == 1 ? data.size() + 1 : 64) : 4;

        std::string expected;
        monitor::ForEachLine(data, monitor::NulByte::Ordinary, [&](std::string_view line) {
            expected += line == kMarker ? std::string_view("<L\n>") : line;
            expected += "\r\n";
        });

        std::string out;
        monitor::MarkerSplicer splicer("<L\n>", [&](std::string_view bytes) { out += bytes; });
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t take = std::min<std::size_t>(data.size() - at, 1 + random() % most);
            splicer.Feed(std::string_view(data).substr(at, take));
            at += take;
        }
        splicer.Finish();
        ASSERT_EQ(out, expected) << "round " << round;
    }
}

// A label of several blocks, taken as pieces of a pipe's or a file's write
// size (or fewer pieces than its lines), and with reads in between: what the
// logo adds to a block, and what a call could not hand out, waits for the
// next call and comes out in its place, with the next block's bytes behind it.
TEST_F(LogoMergeTest, PiecesOfAnySizeAcrossBlocksGiveTheSameLabel) {
    std::string logo(5000, 'L');
    logo += "\r\n" + kMarker + "\n";
    temp.Write("Logomarca.prn", logo);
    std::mt19937 random(77);
    const std::string lines[] = {"^FO50,50^FDProduto^FS\r\n", kMarker + "\r\n", "^XA\n", "{x\r", "\r\n"};
    std::string data;
    while (data.size() < 3 * monitor::kMergeBlockBytes + 12345) {
        const std::size_t pick = random() % 40;
        data += lines[pick < 36 ? 0 : pick - 35];
    }
    temp.Write("job.txt", data);
    std::string expected;
    monitor::ForEachLine(data, monitor::NulByte::Ordinary, [&](std::string_view line) {
        expected += line == kMarker ? std::string_view(logo) : line;
        expected += "\r\n";
    });
    // Compared whole: a failure must not print megabytes.
    ASSERT_TRUE(Merged("job.txt") == expected);
    for (const auto& [max, count] :
         {std::pair<std::size_t, std::size_t>{std::size_t{64} << 10, 64}, {monitor::kMergeBlockBytes, 64}, {4096, 3}}) {
        for (const bool alsoRead : {false, true}) {
            SCOPED_TRACE(std::to_string(max) + " bytes in " + std::to_string(count) + (alsoRead ? ", with reads" : ""));
            const std::string out = MergedInPieces("job.txt", max, count, alsoRead);
            ASSERT_EQ(out.size(), expected.size());
            ASSERT_TRUE(out == expected);
        }
    }
}

// Without the logo the label is the data file's own bytes, which a copy may
// hand to the kernel whole.
TEST_F(LogoMergeTest, WithoutALogoFileTheLabelIsTheDataFileAsItIs) {
    const std::string data = "a\nb\0c\n"s + kMarker + "\nsem fim";
    temp.Write("job.txt", data);
    temp.MakeFolder("pasta");
    for (const std::string logo : {"nenhum", "pasta"}) {
        SCOPED_TRACE(logo);
        monitor::LogoMerge without(files, temp.PathOf(logo));
        const auto label = without.InserirLogomarca(temp.PathOf("job.txt"), Checked("job.txt"));
        EXPECT_EQ(label->PlainSize(), data.size());
    }
    EXPECT_EQ(Merged("job.txt", 3), data);
}

TEST_F(LogoMergeTest, TheLogoIsReadAnewForEveryMerge) {
    temp.Write("Logomarca.prn", "UM");
    temp.Write("a.txt", kMarker);
    temp.Write("b.txt", kMarker);
    EXPECT_EQ(Merged("a.txt"), "UM\r\n");
    temp.Write("Logomarca.prn", "DOIS");
    EXPECT_EQ(Merged("b.txt"), "DOIS\r\n");
}

// The data file keeps the producer's bytes: a retry after a failed copy, or a
// second send after a crash, merges the original again, so the logo's own CR
// and LF bytes are never read as line ends. Nothing is written beside it.
TEST_F(LogoMergeTest, AMergeLeavesTheOriginalSoAnotherMergeGivesTheSameBytes) {
    temp.Write("Logomarca.prn", "x\ny\0z\rw"s);
    temp.Write("job.txt", "a\n" + kMarker);
    const std::string first = Merged("job.txt");
    EXPECT_EQ(first, "a\r\nx\ny\0z\rw\r\n"s);
    EXPECT_EQ(Merged("job.txt"), first);
    EXPECT_EQ(temp.Read("job.txt"), "a\n" + kMarker);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn", "job.txt"}));
}

TEST_F(LogoMergeTest, ADataFileThatIsNoPlainFileIsRefused) {
    temp.Write("Logomarca.prn", "L");
    temp.MakeFolder("job.txt");
    EXPECT_EQ(JobErrorOf([&] { merge.InserirLogomarca(temp.PathOf("job.txt"), {}); }),
              "arquivo de dados não é um arquivo comum");
}

TEST_F(LogoMergeTest, MissingDataFile_FailsWithoutCreatingOne) {
    temp.Write("Logomarca.prn", "L");
    EXPECT_EQ(JobErrorOf([&] { merge.InserirLogomarca(temp.PathOf("job.txt"), {}); }),
              "arquivo de dados não encontrado");
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn"}));
}

// The data file is only read: being read-only stops nothing.
TEST_F(LogoMergeTest, ReadOnlyDataFile_IsMergedAndStaysUnchanged) {
    temp.Write("Logomarca.prn", "L");
    temp.Write("job.txt", "a\n" + kMarker);
    testing_support::SetReadOnly(temp.PathOf("job.txt"));
    EXPECT_EQ(Merged("job.txt"), "a\r\nL\r\n");
    EXPECT_EQ(temp.Read("job.txt"), "a\n" + kMarker);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn", "job.txt"}));
}

// A label that cannot be read to its end is a failed copy: nothing stays at
// the destination, and the data file keeps its bytes for the retry.
TEST_F(LogoMergeTest, AReadFailureMidWayIsAFailedCopyThatLeavesNothingBehind) {
    temp.Write("Logomarca.prn", std::string(300000, 'L'));
    const std::string data = "inicio\n" + kMarker + "\n" + kMarker + "\nfim";
    temp.Write("job.txt", data);
    temp.MakeFolder("saida");
    files.readFault = [](const std::string&, std::uint64_t read) -> std::optional<monitor::FileFailure> {
        if (read > 0) return monitor::FileFailure{monitor::FileErrorKind::Other, 5, "erro de leitura"};
        return std::nullopt;
    };
    const auto label = merge.InserirLogomarca(temp.PathOf("job.txt"), Checked("job.txt"));
    const monitor::CopyResult copy = files.CopyNoOverwrite(label, temp.PathOf("saida/etiqueta.prn"), {});
    EXPECT_EQ(copy.outcome, monitor::CopyOutcome::Failed);
    EXPECT_EQ(temp.Read("job.txt"), data);
    EXPECT_EQ(FolderEntries("saida"), std::vector<std::string>{});
}

TEST_F(LogoMergeTest, RealFullDisk_IsAFailedCopyThatLeavesTheDataFileWhole) {
    temp.MakeFolder("disco");
    const auto mount = testing_support::MountSmallTmpfs(temp.PathOf("disco"), 64);
    if (!mount) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root on Linux)";
    temp.Write("Logomarca.prn", std::string(std::size_t{40} * 1024, 'L'));
    const std::string data = std::string(std::size_t{30} * 1024, 'd') + "\n" + kMarker + "\n";
    temp.Write("disco/job.txt", data);

    const auto label = merge.InserirLogomarca(temp.PathOf("disco/job.txt"), Checked("disco/job.txt"));
    EXPECT_FALSE(files.CopyNoOverwrite(label, temp.PathOf("disco/etiqueta.prn"), {}).Delivered());
    EXPECT_EQ(temp.Read("disco/job.txt"), data);
    EXPECT_EQ(FolderEntries("disco"), (std::vector<std::string>{"job.txt"}));
}

// A data file written while its label goes out must never reach the printer
// as a label mixed from two versions: reading it fails at the end.
TEST_F(LogoMergeTest, ADataFileWrittenWhileItIsReadFailsTheLabel) {
    for (const bool logo : {false, true}) {
        SCOPED_TRACE(logo ? "com logotipo" : "sem logotipo");
        std::error_code ignored;
        std::filesystem::remove(testing_support::FromUtf8(temp.PathOf("Logomarca.prn")), ignored);
        if (logo) temp.Write("Logomarca.prn", "L");
        temp.Write("job.txt", std::string(100000, 'a') + "\n" + kMarker + "\n");
        const auto label = merge.InserirLogomarca(temp.PathOf("job.txt"), Checked("job.txt"));
        std::vector<char> buffer(1000);
        ASSERT_GT(label->Read(buffer.data(), buffer.size()), 0u);
        {
            std::ofstream writer(testing_support::FromUtf8(temp.PathOf("job.txt")), std::ios::binary | std::ios::app);
            writer << "mais";
            writer.flush();
            // A platform that keeps writers out while the label is read has
            // nothing to fail.
            if (!writer) GTEST_SKIP() << "the data file cannot be written while it is read here";
        }
        EXPECT_THROW(while (label->Read(buffer.data(), buffer.size()) > 0){}, monitor::FileError);
    }
}

// Written or replaced between the check before the wait and the open: not
// the job that was checked, which is left for the next cycle.
TEST_F(LogoMergeTest, ADataFileRewrittenAfterItsCheckIsNotTaken) {
    temp.Write("Logomarca.prn", "L");
    temp.Write("job.txt", "um\n");
    const monitor::FileStamp checked = Checked("job.txt");
    temp.Write("job.txt", "outro conteúdo\n");
    EXPECT_THROW(merge.InserirLogomarca(temp.PathOf("job.txt"), checked), monitor::DataFileChanged);
}

// The logo is held in memory for every merge: a huge one is refused, on the
// size of the opened file, before a byte of it is read. The files are sparse,
// so the case past the bound costs no disk and, refused, no memory either.
TEST_F(LogoMergeTest, LogoUpToItsBoundIsMergedAndOneBytePastIsRefusedUnread) {
    const struct {
        std::uint64_t size;
        std::string cause;
    } cases[] = {
        {monitor::kMaxLogoBytes, "(nenhum erro)"},
        {monitor::kMaxLogoBytes + 1,
         "arquivo Logomarca.prn grande demais: o arquivo tem 16777217 bytes, mais que o "
         "limite de 16 MiB"},
        {std::uint64_t{64} << 30,
         "arquivo Logomarca.prn grande demais: o arquivo tem 68719476736 bytes, mais que o "
         "limite de 16 MiB"},
    };
    temp.Write("job.txt", "a\n" + kMarker + "\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        temp.Write("Logomarca.prn", "");
        std::error_code error;
        std::filesystem::resize_file(testing_support::FromUtf8(temp.PathOf("Logomarca.prn")), c.size, error);
        ASSERT_FALSE(error) << error.message();
        std::shared_ptr<monitor::LabelSource> label;
        EXPECT_EQ(JobErrorOf([&] { label = merge.InserirLogomarca(temp.PathOf("job.txt"), Checked("job.txt")); }),
                  c.cause);
        if (label) {
            std::uint64_t size = 0;
            std::vector<char> buffer(std::size_t{1} << 20);
            while (const std::size_t got = label->Read(buffer.data(), buffer.size())) size += got;
            EXPECT_EQ(size, c.size + 5);
        }
        label.reset();
        EXPECT_EQ(temp.Read("job.txt"), "a\n" + kMarker + "\n");
        EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn", "job.txt"}));
    }
}

// A writer still at work on the data file: the job is not ready, which is no
// failure of the merge.
TEST_F(LogoMergeTest, DataFileHeldByItsWriter_IsBusyAndStaysUnchanged) {
    temp.Write("Logomarca.prn", "L");
    temp.Write("job.txt", kMarker);
    auto holder = testing_support::HoldOpenForWriting(temp.PathOf("job.txt"));
    if (!holder) GTEST_SKIP() << "could not hold the file open";
    EXPECT_THROW(merge.InserirLogomarca(temp.PathOf("job.txt"), Checked("job.txt")), monitor::DataFileBusy);
    holder.reset();
    EXPECT_EQ(temp.Read("job.txt"), kMarker);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"Logomarca.prn", "job.txt"}));
}

TEST_F(LogoMergeTest, LogoHeldOpenForWriting_FailsWithTheDataFileUntouched) {
    temp.Write("Logomarca.prn", "L");
    temp.Write("job.txt", kMarker);
    auto holder = testing_support::HoldOpenForWriting(temp.PathOf("Logomarca.prn"));
    if (!holder) GTEST_SKIP() << "could not hold the file open";
    EXPECT_EQ(JobErrorOf([&] { merge.InserirLogomarca(temp.PathOf("job.txt"), Checked("job.txt")); }),
              "arquivo Logomarca.prn em uso por outro programa");
    EXPECT_EQ(temp.Read("job.txt"), kMarker);
}

}  // namespace
