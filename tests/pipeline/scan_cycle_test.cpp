// The scan cycle over a real job folder, with an injected clock and a recording window.
#include "monitor/scan_cycle.h"
#include "support/native.h"
#include "support/pipeline_fixture.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

class ScanCycleTest : public testing_support::PipelineFixture {
protected:
    // Every name in a folder, hidden ones included, so leftovers show.
    Strings FolderEntries(const std::string& relative) const {
        Strings names;
        for (const auto& entry :
             std::filesystem::directory_iterator(testing_support::FromUtf8(temp.PathOf(relative)))) {
            names.push_back(testing_support::ToUtf8(entry.path().filename()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    Strings RegisteredPaths() const {
        Strings paths;
        for (const auto& entry : pipeline.Register().Entries()) paths.push_back(entry.path);
        return paths;
    }
    Strings CopiedTo() const {
        Strings targets;
        for (const auto& copy : files.copies) targets.push_back(copy.to);
        return targets;
    }
};

TEST_F(ScanCycleTest, MissingFolder_IsCreatedAndTheCycleEndsMonitoring) {
    pipeline.ProcessarDiretorio();

    EXPECT_EQ(window.events,
              (Strings{"timer:off", "color:blue", "button:off", "text:Excluindo arquivos já impressos.", "pump",
                       "text:Iniciando varredura no diretório.", "pump", "text:Carregando arquivos.", "pump",
                       "text:Monitorando", "timer:on", "button:on"}));
    EXPECT_TRUE(temp.Exists("jobs"));
    EXPECT_EQ(window.folder, temp.PathOf("jobs/"));
}

TEST_F(ScanCycleTest, FolderTextWithoutFinalDelimiter_IsCutBackToItsParent) {
    window.folder = temp.PathOf("jobs/sub");
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(window.folder, temp.PathOf("jobs/"));
    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn")}));
}

TEST_F(ScanCycleTest, NewJobs_AreSentInSortedOrderEachAfterItsWait) {
    DropJob("b", "dados b");
    DropJob("9", "dados 9");
    DropJob("10", "dados 10");
    DropJob("A", "dados A");

    pipeline.ProcessarDiretorio();

    EXPECT_EQ(CopiedTo(), (Strings{Out("10.prn"), Out("9.prn"), Out("A.prn"), Out("b.prn")}));
    EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{150, 150, 150, 150}));
    EXPECT_EQ(RegisteredPaths(), (Strings{Job("10.bat"), Job("9.bat"), Job("A.bat"), Job("b.bat")}));
    EXPECT_EQ(temp.Read("out/9.prn"), "dados 9");
    EXPECT_EQ(window.Texts(), (Strings{"Excluindo arquivos já impressos.", "Iniciando varredura no diretório.",
                                       "Carregando arquivos.", "Imprimindo arquivos.", "Monitorando"}));
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Blue);
}

TEST_F(ScanCycleTest, StampIsTheTickRightAfterTheCopy) {
    DropJob("a", "A");
    const std::uint32_t start = clock.now;
    pipeline.ProcessarDiretorio();
    ASSERT_EQ(pipeline.Register().Count(), 1u);
    EXPECT_EQ(pipeline.Register().Entries()[0].stamp, start + 150);
}

TEST_F(ScanCycleTest, JobArrivingWhileSending_IsSentByTheNextListingOfTheSameCycle) {
    DropJob("a", "A");
    files.afterCopy = [&](const std::string&, const std::string&) {
        files.afterCopy = nullptr;
        DropJob("b", "B");
    };
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn"), Out("b.prn")}));
    EXPECT_EQ(window.Texts(),
              (Strings{"Excluindo arquivos já impressos.", "Iniciando varredura no diretório.", "Carregando arquivos.",
                       "Imprimindo arquivos.", "Imprimindo arquivos.", "Monitorando"}));
}

// An application that always writes "etiqueta.bat" may write the next label
// before the purge took the last one: that is a new job, not the one sent.
TEST_F(ScanCycleTest, JobRewrittenUnderTheSameNameAfterItWasSent_IsSentAsANewJob) {
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    DropJob("a", "novo conteúdo", "a2.prn");

    RunCycleAfter(2000);
    EXPECT_EQ(temp.Read("out/a2.prn"), "novo conteúdo");
    EXPECT_EQ(pipeline.Register().Count(), 1u);

    RunCycleAfter(16000);
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_FALSE(temp.Exists("jobs/a.txt"));
    EXPECT_EQ(files.copies.size(), 2u);
}

// The purge of the first job must not take the files of the second one, even
// while the second one has not gone out yet.
TEST_F(ScanCycleTest, Purge_LeavesFilesWrittenAgainSinceTheirJobWasSent) {
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    files.copyFault = [&](const std::string&, const std::string& to) -> std::optional<monitor::FileFailure> {
        if (to == Out("a2.prn")) return monitor::FileFailure{monitor::FileErrorKind::Other, 53, "rede indisponível"};
        return std::nullopt;
    };
    DropJob("a", "segunda", "a2.prn");

    RunCycleAfter(16000);
    EXPECT_TRUE(temp.Exists("jobs/a.bat"));
    EXPECT_EQ(temp.Read("jobs/a.txt"), "segunda");
    EXPECT_EQ(pipeline.Register().Count(), 0u);

    files.copyFault = nullptr;
    RunCycleAfter(2000);
    EXPECT_EQ(temp.Read("out/a2.prn"), "segunda");
}

TEST_F(ScanCycleTest, Purge_KeepsEntryAged15000AndDeletesBothFilesAt15001) {
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    const std::uint32_t stamp = pipeline.Register().Entries()[0].stamp;

    clock.now = stamp + 15000;
    pipeline.ExcluirArquivosImpressos();
    EXPECT_EQ(pipeline.Register().Count(), 1u);
    EXPECT_TRUE(temp.Exists("jobs/a.bat"));

    clock.now = stamp + 15001;
    pipeline.ExcluirArquivosImpressos();
    EXPECT_EQ(pipeline.Register().Count(), 0u);
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_FALSE(temp.Exists("jobs/a.txt"));
}

TEST_F(ScanCycleTest, Purge_OfAnEmptyRegisterStillShowsItsTextAndPumps) {
    pipeline.ExcluirArquivosImpressos();
    EXPECT_EQ(window.events, (Strings{"text:Excluindo arquivos já impressos.", "pump"}));
}

TEST_F(ScanCycleTest, Purge_DeletesTheDataFileWhenTheBatchFileIsAlreadyGone) {
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    std::filesystem::remove(testing_support::FromUtf8(Job("a.bat")));
    RunCycleAfter(16000);
    EXPECT_FALSE(temp.Exists("jobs/a.txt"));
    EXPECT_EQ(pipeline.Register().Count(), 0u);
}

TEST_F(ScanCycleTest, BatchFileReappearingAfterItsPurge_IsANewJob) {
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    RunCycleAfter(16000);
    ASSERT_FALSE(temp.Exists("jobs/a.bat"));

    DropJob("a", "A de novo", "a-bis.prn");
    RunCycleAfter(2000);
    EXPECT_EQ(temp.Read("out/a-bis.prn"), "A de novo");
}

struct BadBatchFile {
    const char* name;
    std::string bytes;
    const char* cause;
    friend void PrintTo(const BadBatchFile& c, std::ostream* os) { *os << c.name; }
};

class BadBatchFileTest : public ScanCycleTest, public ::testing::WithParamInterface<BadBatchFile> {};

// A batch file that names no destination fails its own job, visibly and with
// its files kept; the jobs after it go out in the same cycle, and once it is
// mended it goes out too.
TEST_P(BadBatchFileTest, FailsItsOwnJobAndTheRestGoOut) {
    DropJob("a", "A");
    DropJob("c", "C");
    temp.Write("jobs/b.bat", GetParam().bytes);
    temp.Write("jobs/b.txt", "B");

    pipeline.ProcessarDiretorio();

    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn"), Out("c.prn")}));
    EXPECT_EQ(RegisteredPaths(), (Strings{Job("a.bat"), Job("c.bat")}));
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo b.bat.");
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);
    EXPECT_TRUE(window.timer.enabled);
    EXPECT_EQ(log.Matching(GetParam().cause), 1);

    // Tried again every cycle, logged once.
    for (int i = 0; i < 3; ++i) RunCycleAfter(2000);
    EXPECT_EQ(log.Matching(GetParam().cause), 1);
    EXPECT_TRUE(temp.Exists("jobs/b.bat"));
    EXPECT_TRUE(temp.Exists("jobs/b.txt"));

    temp.Write("jobs/b.bat", "> " + Out("b.prn") + "\r\n");
    RunCycleAfter(2000);
    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn"), Out("c.prn"), Out("b.prn")}));
    EXPECT_EQ(window.statusText, "Monitorando");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBatchFileTest,
    ::testing::Values(BadBatchFile{"Empty", "", "arquivo de lote vazio"},
                      BadBatchFile{"NulFirst", "\0> x"s, "arquivo de lote vazio"},
                      BadBatchFile{"NoLineEndIn5MB", std::string(std::size_t{5} << 20, 'x'), "longa demais"},
                      BadBatchFile{"FirstLineTooLong", std::string(std::size_t{40} << 10, 'x') + "\r\n> y\r\n",
                                   "longa demais"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanCycleTest, FailedCopy_KeepsTheJobUnregisteredAndTriesItAgainNextCycle) {
    DropJob("a", "A");
    DropJob("b", "B");
    DropJob("c", "C");
    files.copyFault = [&](const std::string&, const std::string& to) -> std::optional<monitor::FileFailure> {
        if (to == Out("b.prn")) return monitor::FileFailure{monitor::FileErrorKind::Other, 53, "rede indisponível"};
        return std::nullopt;
    };

    pipeline.ProcessarDiretorio();

    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn"), Out("c.prn")}));
    EXPECT_EQ(RegisteredPaths(), (Strings{Job("a.bat"), Job("c.bat")}));
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo b.bat.");
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);
    EXPECT_TRUE(window.timer.enabled);
    EXPECT_TRUE(window.buttonEnabled);
    EXPECT_EQ(log.Matching("rede indisponível (código 53)"), 1);

    // Even once a and c are purged, b's files stay for the next try.
    RunCycleAfter(16000);
    EXPECT_TRUE(temp.Exists("jobs/b.bat"));
    EXPECT_TRUE(temp.Exists("jobs/b.txt"));
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));

    // Failing every cycle, it is logged once, not once per cycle.
    for (int i = 0; i < 5; ++i) RunCycleAfter(2000);
    EXPECT_EQ(log.Matching("rede indisponível (código 53)"), 1);
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo b.bat.");

    files.copyFault = nullptr;
    RunCycleAfter(2000);
    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn"), Out("c.prn"), Out("b.prn")}));
    EXPECT_EQ(log.Matching("Falha resolvida: b.bat"), 1);
    EXPECT_EQ(window.statusText, "Monitorando");
    EXPECT_EQ(window.events[1], "color:blue");
}

// A printer that timed out or cannot be reached costs one bound per cycle: the
// later jobs for it wait for the next cycle, in their order, and the other
// printers' labels go out in this one.
TEST_F(ScanCycleTest, AStalledPrinterDefersItsOtherJobsSoTheRestGoOut) {
    for (const char* name : {"a1", "a2", "a3", "a4"}) DropJob(name, name, "parada.prn");
    DropJob("b", "B", "boa.prn");
    int triedStalled = 0;
    files.copyFault = [&](const std::string&, const std::string& to) -> std::optional<monitor::FileFailure> {
        if (to != Out("parada.prn")) return std::nullopt;
        ++triedStalled;
        return monitor::FileFailure{monitor::FileErrorKind::TimedOut, 110, "a impressora não aceitou nenhum byte"};
    };

    pipeline.ProcessarDiretorio();

    EXPECT_EQ(triedStalled, 1) << "one bound per cycle, not one per queued job";
    EXPECT_EQ(CopiedTo(), (Strings{Out("boa.prn")}));
    EXPECT_EQ(log.Matching("ficam para o próximo ciclo"), 1);
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);

    // Once it takes labels again they go out in their order.
    files.copyFault = nullptr;
    std::vector<std::string> order;
    // The printer takes each label away, as a printer does.
    files.afterCopy = [&](const std::string& from, const std::string& to) {
        order.push_back(from);
        std::filesystem::remove(testing_support::FromUtf8(to));
    };
    RunCycleAfter(2000);
    EXPECT_EQ(order, (Strings{Job("a1.txt"), Job("a2.txt"), Job("a3.txt"), Job("a4.txt")}));
}

TEST_F(ScanCycleTest, FailedCopies_AreCountedInTheStatusText) {
    for (const char* name : {"a", "b", "c"}) DropJob(name, name);
    files.copyFault = [](const std::string&, const std::string&) {
        return std::optional<monitor::FileFailure>(monitor::FileFailure{});
    };
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo a.bat e mais 2 arquivos.");
}

TEST_F(ScanCycleTest, DestinationThatExists_IsNotOverwrittenAndTheJobIsNotTakenAsSent) {
    DropJob("a", "novo");
    temp.Write("out/a.prn", "anterior");
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(temp.Read("out/a.prn"), "anterior");
    EXPECT_EQ(pipeline.Register().Count(), 0u);
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo a.bat.");
}

TEST_F(ScanCycleTest, MissingDataFile_IsAFailedCopyThatKeepsTheBatchFile) {
    DropJob("a", "A");
    std::filesystem::remove(testing_support::FromUtf8(Job("a.txt")));
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(pipeline.Register().Count(), 0u);
    EXPECT_TRUE(temp.Exists("jobs/a.bat"));
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);
}

TEST_F(ScanCycleTest, UndeletableBatchFile_IsNotSentAgainUntilItChanges) {
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    files.removeFault = [&](const std::string& path) { return path == Job("a.bat"); };

    RunCycleAfter(16000);
    EXPECT_TRUE(temp.Exists("jobs/a.bat"));
    EXPECT_FALSE(temp.Exists("jobs/a.txt"));
    EXPECT_EQ(pipeline.Register().Count(), 0u);
    for (int i = 0; i < 10; ++i) RunCycleAfter(2000);
    EXPECT_EQ(files.copies.size(), 1u);

    // Rewritten by the other application, it is a new job.
    DropJob("a", "outra etiqueta", "a-novo.prn");
    RunCycleAfter(2000);
    EXPECT_EQ(temp.Read("out/a-novo.prn"), "outra etiqueta");
}

TEST_F(ScanCycleTest, UndeletableBatchFile_IsDeletedByALaterPurgeOnceThatWorks) {
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    files.removeFault = [&](const std::string& path) { return path == Job("a.bat"); };
    RunCycleAfter(16000);
    ASSERT_TRUE(temp.Exists("jobs/a.bat"));

    files.removeFault = nullptr;
    RunCycleAfter(2000);
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_EQ(files.copies.size(), 1u);
}

TEST_F(ScanCycleTest, Listing_TakesReadOnlyAndUpperCaseBatchFilesAndSkipsTheRest) {
    DropJob("ro", "RO");
    testing_support::SetReadOnly(Job("ro.bat"));
    temp.Write("jobs/UP.BAT", "> " + Out("up.prn") + "\r\n");
    temp.Write("jobs/UP.txt", "UP");
    temp.MakeFolder("jobs/pasta.bat");
    DropJob("x", "X");
    std::filesystem::rename(testing_support::FromUtf8(Job("x.bat")), testing_support::FromUtf8(Job("x.batch")));
    temp.Write("jobs/so-dados.txt", "D");

    pipeline.ProcessarDiretorio();

    EXPECT_EQ(CopiedTo(), (Strings{Out("ro.prn"), Out("up.prn")}));
    EXPECT_EQ(temp.Read("out/up.prn"), "UP");
    RunCycleAfter(16000);
    EXPECT_TRUE(temp.Exists("jobs/so-dados.txt"));
    EXPECT_TRUE(temp.Exists("jobs/x.batch"));
}

TEST_F(ScanCycleTest, Listing_SkipsHiddenBatchFiles) {
    DropJob("hidden", "H");
    if (!testing_support::SetHiddenAttribute(Job("hidden.bat"))) {
        // Here a leading dot is what hides a file.
        std::filesystem::rename(testing_support::FromUtf8(Job("hidden.bat")),
                                testing_support::FromUtf8(Job(".hidden.bat")));
    }
    pipeline.ProcessarDiretorio();
    EXPECT_TRUE(files.copies.empty());
}

TEST_F(ScanCycleTest, Listing_SkipsSystemBatchFiles) {
    DropJob("system", "S");
    if (!testing_support::SetSystemAttribute(Job("system.bat"))) GTEST_SKIP() << "no system attribute here";
    pipeline.ProcessarDiretorio();
    EXPECT_TRUE(files.copies.empty());
}

TEST_F(ScanCycleTest, CarregarArquivos_WithABlankFolderTextLeavesTheListAsItWas) {
    DropJob("a", "A");
    ASSERT_TRUE(pipeline.CarregarArquivos(temp.PathOf("jobs/")));
    EXPECT_FALSE(pipeline.CarregarArquivos(" \t"));
    EXPECT_EQ(pipeline.ListedBatchFiles(), (Strings{Job("a.bat")}));
}

TEST_F(ScanCycleTest, CarregarArquivos_AddsTheDelimiterToAFolderTextWithoutOne) {
    DropJob("a", "A");
    std::string text = temp.PathOf("jobs/");
    text.pop_back();
    ASSERT_TRUE(pipeline.CarregarArquivos(text));
    EXPECT_EQ(pipeline.ListedBatchFiles(), (Strings{Job("a.bat")}));
}

TEST_F(ScanCycleTest, DataFileNamedInAnotherLetterCase_IsFound) {
    temp.MakeFolder("jobs");
    temp.Write("jobs/Z.bat", "> " + Out("z.prn") + "\r\n");
    temp.Write("jobs/Z.TXT", "zebra");
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(temp.Read("out/z.prn"), "zebra");
    RunCycleAfter(16000);
    EXPECT_FALSE(temp.Exists("jobs/Z.TXT"));
}

TEST_F(ScanCycleTest, NonAsciiNames_TravelIntactFromFolderToDestination) {
    DropJob("etiqueta-ação", "ç", "saída-ção.prn");
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(temp.Read("out/saída-ção.prn"), "ç");
}

TEST_F(ScanCycleTest, WithALogoFile_TheDestinationReceivesTheLogoInPlaceOfTheMarker) {
    temp.Write("Logomarca.prn", "~DGLOGO,4,1,\nFF00\0"s);
    DropJob("a", "^XA\n{{{ESPKORVELLOGO}}}\n^XZ");
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(temp.Read("out/a.prn"), "^XA\r\n~DGLOGO,4,1,\nFF00\0\r\n^XZ\r\n"s);
}

TEST_F(ScanCycleTest, WithALogoFile_AMissingDataFileStallsTheCycleAndCreatesNothing) {
    temp.Write("Logomarca.prn", "L");
    DropJob("a", "A");
    std::filesystem::remove(testing_support::FromUtf8(Job("a.txt")));
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(window.statusText, "Processamento interrompido no arquivo a.bat: arquivo de dados não encontrado.");
    EXPECT_FALSE(temp.Exists("jobs/a.txt"));
    EXPECT_FALSE(window.timer.enabled);
}

TEST_F(ScanCycleTest, JobRetriedAfterAFailure_IsNotMergedTwice) {
    temp.Write("Logomarca.prn", "linha\nquebrada");
    temp.MakeFolder("jobs");
    temp.Write("jobs/a.txt", "{{{ESPKORVELLOGO}}}");
    temp.Write("jobs/a.bat", "");  // fails: no destination
    pipeline.ProcessarDiretorio();
    ASSERT_EQ(window.statusColor, monitor::StatusColor::Red);

    temp.Write("jobs/a.bat", "> " + Out("a.prn"));
    RunCycleAfter(2000);
    EXPECT_EQ(temp.Read("out/a.prn"), "linha\nquebrada\r\n");
}

// The merge leaves the data file as the producer wrote it until the label is
// out, so a monitor started afresh after a failed copy merges the original
// again: the logo's own CR and LF bytes stay as they are.
TEST_F(ScanCycleTest, JobSentAgainByANewMonitor_IsNeverMergedTwice) {
    temp.Write("Logomarca.prn", "a\rb\nc\0d"s);
    DropJob("a", "^XA\n{{{ESPKORVELLOGO}}}\n^XZ");
    files.copyFault = [](const std::string&, const std::string&) {
        return std::optional<monitor::FileFailure>(monitor::FileFailure{monitor::FileErrorKind::Other, 1, "falhou"});
    };
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(temp.Read("jobs/a.txt"), "^XA\n{{{ESPKORVELLOGO}}}\n^XZ");
    EXPECT_EQ(FolderEntries("jobs"), (Strings{"a.bat", "a.txt"}));

    files.copyFault = nullptr;
    monitor::LabelPipeline restarted{PortsOver(files), LogoPath()};
    restarted.ProcessarDiretorio();
    EXPECT_EQ(temp.Read("out/a.prn"), "^XA\r\na\rb\nc\0d\r\n^XZ\r\n"s);
    EXPECT_EQ(FolderEntries("jobs"), (Strings{"a.bat", "a.txt"}));

    // A monitor killed after the copy and before the purge sends the job
    // again at its next start: a second label, but the same bytes.
    std::filesystem::remove(testing_support::FromUtf8(Out("a.prn")));
    monitor::LabelPipeline afterACrash{PortsOver(files), LogoPath()};
    afterACrash.ProcessarDiretorio();
    EXPECT_EQ(temp.Read("out/a.prn"), "^XA\r\na\rb\nc\0d\r\n^XZ\r\n"s);
}

// A producer still writing when its batch file shows: the job waits for the
// next cycle, quietly, and goes out whole.
TEST_F(ScanCycleTest, DataFileThatChangesDuringTheWait_IsLeftForTheNextCycle) {
    DropJob("a", "parte 1");
    clock.onSleep = [&] {
        clock.onSleep = nullptr;
        temp.Write("jobs/a.txt", "parte 1, parte 2");
    };
    pipeline.ProcessarDiretorio();
    EXPECT_TRUE(files.copies.empty());
    EXPECT_EQ(window.statusText, "Monitorando");
    EXPECT_TRUE(window.timer.enabled);

    RunCycleAfter(2000);
    EXPECT_EQ(temp.Read("out/a.prn"), "parte 1, parte 2");
}

// How a producer may write a job file again under the same name and keep its
// size and modification time: what a file system with a coarse clock (FAT,
// some SMB and NFS servers: 1 to 2 s) gives for a rewrite within one tick, or
// a program that sets the time back.
struct SameSizeRewriteCase {
    const char* name;
    const char* file;  // the job file written again
    bool byRename;     // a new file renamed over the old one, rather than the old one rewritten
    friend void PrintTo(const SameSizeRewriteCase& c, std::ostream* os) { *os << c.name; }
};

class SameSizeRewriteTest : public ScanCycleTest, public ::testing::WithParamInterface<SameSizeRewriteCase> {
protected:
    bool RewritesData() const { return std::string(GetParam().file).ends_with(".txt"); }

    // Writes the job file again with bytes of the same size and gives it back
    // its modification time, checking that size and time did stay the same.
    void RewriteKeepingSizeAndTime(const std::string& bytes) {
        const std::string path = Job(GetParam().file);
        const std::optional<monitor::FileStamp> before = real->Stamp(path);
        ASSERT_TRUE(before);
        ASSERT_EQ(bytes.size(), before->size);
        if (GetParam().byRename) {
            temp.Write("jobs/.novo", bytes);
            std::filesystem::rename(testing_support::FromUtf8(Job(".novo")), testing_support::FromUtf8(path));
        } else {
            // A rewrite in place within the same tick of the change time
            // leaves nothing to tell it by: the one case no stamp can catch.
            const std::int64_t changed = testing_support::ChangeTime(path);
            if (changed == 0) GTEST_SKIP() << "no change time on this file system";
            ASSERT_TRUE(FileClockPasses(changed)) << "the file system's clock did not move";
            temp.Write("jobs/" + std::string(GetParam().file), bytes);
        }
        ASSERT_TRUE(testing_support::SetModifiedTime(path, before->modified));
        const std::optional<monitor::FileStamp> after = real->Stamp(path);
        ASSERT_TRUE(after);
        ASSERT_EQ(after->size, before->size);
        ASSERT_EQ(after->modified, before->modified);
    }

    // Writes a probe file until the file system stamps it later than
    // `changed` (a clock tick of a few milliseconds at most here).
    bool FileClockPasses(std::int64_t changed) {
        for (int tries = 0; tries < 1000000; ++tries) {
            temp.Write("relogio", "x");
            if (testing_support::ChangeTime(temp.PathOf("relogio")) > changed) return true;
        }
        return false;
    }

    // The new bytes of the file written again: a second label of the same
    // size, or the batch file's very bytes (the same label printed twice).
    std::string SameSizeBytes() const { return RewritesData() ? "BBBB" : temp.Read("jobs/a.bat"); }
};

// The new job must not pass for the one sent: the purge would delete it unsent.
TEST_P(SameSizeRewriteTest, AfterTheJobWasSent_IsANewJobAndNeverPurgedUnsent) {
    DropJob("a", "AAAA");
    pipeline.ProcessarDiretorio();
    ASSERT_EQ(temp.Read("out/a.prn"), "AAAA");
    std::filesystem::remove(testing_support::FromUtf8(Out("a.prn")));  // the printer took it

    RewriteKeepingSizeAndTime(SameSizeBytes());
    if (IsSkipped() || HasFatalFailure()) return;
    RunCycleAfter(16000);
    EXPECT_EQ(temp.Read("out/a.prn"), RewritesData() ? "BBBB" : "AAAA");
    EXPECT_EQ(files.copies.size(), 2u);
}

TEST_P(SameSizeRewriteTest, DuringTheWait_LeavesTheJobForTheNextCycle) {
    DropJob("a", "AAAA");
    clock.onSleep = [&] {
        clock.onSleep = nullptr;
        RewriteKeepingSizeAndTime(SameSizeBytes());
    };
    pipeline.ProcessarDiretorio();
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_TRUE(files.copies.empty());
    EXPECT_EQ(window.statusText, "Monitorando");

    RunCycleAfter(2000);
    EXPECT_EQ(temp.Read("out/a.prn"), RewritesData() ? "BBBB" : "AAAA");
}

INSTANTIATE_TEST_SUITE_P(Cases, SameSizeRewriteTest,
                         ::testing::Values(SameSizeRewriteCase{"BatchFileInPlace", "a.bat", false},
                                           SameSizeRewriteCase{"BatchFileRenamedOver", "a.bat", true},
                                           SameSizeRewriteCase{"DataFileInPlace", "a.txt", false},
                                           SameSizeRewriteCase{"DataFileRenamedOver", "a.txt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A producer that writes its next label under the same name right after the
// copy: the register keeps the stamps that were checked before the copy, so
// the purge leaves the new label for the listing instead of deleting it unsent.
TEST_F(ScanCycleTest, Register_HoldsTheStampsThatWereChecked) {
    DropJob("a", "primeira");
    const std::optional<monitor::FileStamp> batchChecked = real->Stamp(Job("a.bat"));
    const std::optional<monitor::FileStamp> dataChecked = real->Stamp(Job("a.txt"));
    files.afterCopy = [&](const std::string&, const std::string&) {
        files.afterCopy = nullptr;
        temp.Write("jobs/a.txt", "segunda etiqueta");
    };
    pipeline.ProcessarDiretorio();
    ASSERT_EQ(pipeline.Register().Count(), 1u);
    EXPECT_EQ(pipeline.Register().Entries()[0].batchFile, batchChecked);
    EXPECT_EQ(pipeline.Register().Entries()[0].dataFile, dataChecked);
    EXPECT_EQ(temp.Read("out/a.prn"), "primeira");
    std::filesystem::remove(testing_support::FromUtf8(Out("a.prn")));

    RunCycleAfter(16000);
    EXPECT_EQ(temp.Read("out/a.prn"), "segunda etiqueta");
}

// The destination comes from the batch file that stood still over the wait:
// one written again just after that check is a job of its own, and each
// version's label goes where that version says.
TEST_F(ScanCycleTest, BatchFileRewrittenJustAfterTheCheck_EachVersionGoesWhereItSays) {
    DropJob("a", "A", "antes.prn");
    bool waited = false;
    clock.onSleep = [&] { waited = true; };
    files.afterStamp = [&](const std::string& path) {
        if (!waited || path != Job("a.bat")) return;
        files.afterStamp = nullptr;
        temp.Write("jobs/a.bat", testing_support::ToBatchFileBytes("copy /b x.txt > " + Out("depois.prn") + "\r\n"));
    };
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(CopiedTo(), (Strings{Out("antes.prn"), Out("depois.prn")}));
    EXPECT_EQ(window.statusText, "Monitorando");
}

// A batch file held by its writer is a job not ready yet, like a held data
// file: the jobs around it go out, no failure shows, it is logged once and
// sent once its writer lets go.
TEST_F(ScanCycleTest, BatchFileHeldByItsWriter_DefersOnlyItsJob) {
    DropJob("a", "A");
    DropJob("b", "B");
    DropJob("c", "C");
    auto holder = testing_support::HoldOpenForWriting(Job("b.bat"));
    if (!holder) GTEST_SKIP() << "could not hold the file open";
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn"), Out("c.prn")}));
    EXPECT_EQ(window.statusText, "Monitorando");
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Blue);
    EXPECT_TRUE(window.timer.enabled);

    RunCycleAfter(2000);
    EXPECT_EQ(log.Matching("arquivo de lote está em uso"), 1);

    holder.reset();
    RunCycleAfter(2000);
    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn"), Out("c.prn"), Out("b.prn")}));
}

// The data file is only read: a read-only one is merged into a temporary file
// and sent, and keeps its bytes.
TEST_F(ScanCycleTest, WithALogoFile_AReadOnlyDataFileIsSentAndKeepsItsBytes) {
    temp.Write("Logomarca.prn", "L");
    DropJob("a", "^XA\n{{{ESPKORVELLOGO}}}\n^XZ");
    testing_support::SetReadOnly(Job("a.txt"));
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(temp.Read("out/a.prn"), "^XA\r\nL\r\n^XZ\r\n");
    EXPECT_EQ(window.statusText, "Monitorando");
    EXPECT_EQ(temp.Read("jobs/a.txt"), "^XA\n{{{ESPKORVELLOGO}}}\n^XZ");
    EXPECT_EQ(FolderEntries("jobs"), (Strings{"a.bat", "a.txt"}));
}

struct BusyCase {
    const char* name;
    bool logo;
    friend void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }
};

class BusyDataFileTest : public ScanCycleTest, public ::testing::WithParamInterface<BusyCase> {};

// A writer that holds its data file (an exclusive lock, or a handle that
// shares no write) has not finished the label: not sent half-written, no red
// text, sent once it lets go.
TEST_P(BusyDataFileTest, IsLeftForALaterCycleAndSentWholeOnceReleased) {
    if (GetParam().logo) temp.Write("Logomarca.prn", "L");
    DropJob("a", "metade");
    auto holder = testing_support::HoldOpenForWriting(Job("a.txt"));
    if (!holder) GTEST_SKIP() << "could not hold the file open";
    pipeline.ProcessarDiretorio();
    EXPECT_TRUE(files.copies.empty());
    EXPECT_EQ(window.statusText, "Monitorando");
    EXPECT_EQ(FolderEntries("jobs"), (Strings{"a.bat", "a.txt"}));

    temp.Write("jobs/a.txt", "inteira");
    holder.reset();
    RunCycleAfter(2000);
    EXPECT_EQ(temp.Read("out/a.prn"), GetParam().logo ? "inteira\r\n" : "inteira");
}

INSTANTIATE_TEST_SUITE_P(Cases, BusyDataFileTest,
                         ::testing::Values(BusyCase{"WithoutLogo", false}, BusyCase{"WithLogo", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A data file that is a folder (or a device, or a pipe) would be read for
// ever: it is a failed job with a clear cause, the others go on.
TEST_F(ScanCycleTest, DataFileThatIsNoPlainFile_IsAFailedJobWithItsCause) {
    DropJob("a", "A");
    temp.MakeFolder("jobs/b.txt");
    temp.Write("jobs/b.bat", "> " + Out("b.prn") + "\r\n");
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn")}));
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo b.bat.");
    EXPECT_EQ(log.Matching("não é um arquivo comum"), 1);
    EXPECT_TRUE(window.timer.enabled);
}

// A pipe nobody writes would block the monitor, a device that never ends would
// fill the destination: neither is opened for reading at all.
TEST_F(ScanCycleTest, DataFileThatIsAPipeOrADevice_IsRefusedWithoutHanging) {
    DropJob("fila", "x");
    DropJob("zero", "x");
    std::filesystem::remove(testing_support::FromUtf8(Job("fila.txt")));
    std::filesystem::remove(testing_support::FromUtf8(Job("zero.txt")));
    if (!testing_support::MakeFifo(Job("fila.txt")) || !testing_support::MakeEndlessDeviceLink(Job("zero.txt"))) {
        GTEST_SKIP() << "no pipes or device links here";
    }
    for (const bool logo : {false, true}) {
        if (logo) temp.Write("Logomarca.prn", "L");
        RunCycleAfter(2000);
        EXPECT_TRUE(files.copies.empty());
        EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo fila.bat e mais 1 arquivo.");
    }
}

struct LateErrorCase {
    const char* name;
    std::uint64_t delivered;  // of the 8 bytes
    bool registered;
    const char* logged;
    friend void PrintTo(const LateErrorCase& c, std::ostream* os) { *os << c.name; }
};

class LateCopyErrorTest : public ScanCycleTest, public ::testing::WithParamInterface<LateErrorCase> {};

// A printer port or spooler may report an error after it took the label:
// taking that for a failure would print the label again every cycle.
TEST_P(LateCopyErrorTest, CountsTheBytesThatWentOut) {
    DropJob("a", "etiqueta");
    files.copyOutcome = [&](const std::string&, const monitor::CopyResult&) {
        return monitor::CopyResult::Ended(
            monitor::FileFailure{monitor::FileErrorKind::Other, 1167, "dispositivo desconectado"}, GetParam().delivered,
            8);
    };
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(pipeline.Register().Count(), GetParam().registered ? 1u : 0u);
    EXPECT_EQ(log.Matching(GetParam().logged), 1);
    // Sent or not, the status line calls for a look at the log.
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);
    EXPECT_EQ(window.statusText, GetParam().registered ? "Aviso ao imprimir o arquivo a.bat: veja o registro."
                                                       : "Falha ao imprimir o arquivo a.bat.");
}

INSTANTIATE_TEST_SUITE_P(Cases, LateCopyErrorTest,
                         ::testing::Values(LateErrorCase{"NoByte", 0, false, "dispositivo desconectado (código 1167)"},
                                           LateErrorCase{"SomeBytes", 3, false, "recebeu 3 de 8 bytes"},
                                           LateErrorCase{"EveryByte", 8, true,
                                                         "recebeu todos os 8 bytes de a.bat e depois informou"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder that cannot be listed is no quiet "Monitorando": the status line
// says which folder and why, the log says it once, and the next cycle tries
// again.
TEST_F(ScanCycleTest, FolderThatCannotBeListed_ShowsARedTextAndIsTriedAgain) {
    DropJob("a", "A");
    files.listFault = [](const std::string&) {
        return std::optional<monitor::FileFailure>(
            monitor::FileFailure{monitor::FileErrorKind::AccessDenied, 13, "negado"});
    };
    for (int i = 0; i < 3; ++i) RunCycleAfter(2000);
    EXPECT_EQ(window.statusText, "Falha ao ler a pasta " + temp.PathOf("jobs/") + ": acesso negado.");
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);
    EXPECT_TRUE(window.timer.enabled);
    EXPECT_EQ(log.Matching("negado (código 13)"), 1);

    files.listFault = nullptr;
    RunCycleAfter(2000);
    EXPECT_EQ(window.statusText, "Monitorando");
    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn")}));
}

TEST_F(ScanCycleTest, JobFolderReplacedByAFile_IsAFailureNamingTheFolder) {
    temp.Write("jobs", "um arquivo");
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(window.statusText.rfind("Falha ao ler a pasta " + temp.PathOf("jobs/") + ": ", 0), 0u)
        << window.statusText;
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);
}

// Left by a monitor that died mid-merge; the folder lock held at start-up
// means nobody else is writing them.
TEST_F(ScanCycleTest, TemporaryFilesLeftByADeadRun_AreRemovedAtTheFirstCycle) {
    temp.MakeFolder("jobs");
    temp.Write("jobs/.etiquetas-tmp-0123456789abcdef", "meio merge");
    temp.Write("jobs/.etiquetas-monitor.lock", "");
    pipeline.ProcessarDiretorio();
    EXPECT_EQ(FolderEntries("jobs"), (Strings{".etiquetas-monitor.lock"}));
}

TEST_F(ScanCycleTest, AStopRequestEndsTheCycleAfterTheJobInHand) {
    for (const char* name : {"a", "b", "c", "d"}) DropJob(name, name);
    struct : monitor::StopRequest {
        bool Requested() const override { return requested; }
        bool requested = false;
    } stop;
    monitor::LabelPipeline stoppable{PortsOver(files, &stop), LogoPath()};
    files.afterCopy = [&](const std::string&, const std::string& to) {
        if (to == Out("b.prn")) stop.requested = true;
    };
    stoppable.ProcessarDiretorio();
    EXPECT_EQ(CopiedTo(), (Strings{Out("a.prn"), Out("b.prn")}));
    EXPECT_EQ(stoppable.Register().Count(), 2u);
}

// Someone who may write the job folder's parent moves the folder away while a
// cycle waits before a job, and puts a folder of theirs in its place, holding
// a job that would write over a file of this user's.
TEST_F(ScanCycleTest, JobFolderSwappedDuringACycle_SendsNothingFromTheReplacementAndIsJudgedAgain) {
    DropJob("a", "A");
    DropJob("b", "B");
    clock.onSleep = [&] {
        clock.onSleep = nullptr;
        std::filesystem::rename(testing_support::FromUtf8(temp.PathOf("jobs")),
                                testing_support::FromUtf8(temp.PathOf("jobs-moved")));
        DropJob("c", "intruso", "victim.txt");
    };
    pipeline.ProcessarDiretorio();

    EXPECT_FALSE(temp.Exists("out/victim.txt"));
    EXPECT_FALSE(temp.Exists("out/b.prn"));
    EXPECT_EQ(log.Matching("foi trocada por outra durante o ciclo"), 1);
    EXPECT_EQ(files.judged, (Strings{temp.PathOf("jobs/"), temp.PathOf("jobs/")}));
    EXPECT_EQ(window.statusText, "Monitorando");
    EXPECT_TRUE(window.timer.enabled);

    // The next cycle starts from the folder now there, judged as it prepares.
    RunCycleAfter(2000);
    EXPECT_EQ(files.judged.size(), 3u);
    EXPECT_EQ(log.Matching("foi trocada por outra durante o ciclo"), 1);
}

// A job file replaced by another file (a rename over it) after the purge
// looked at it and before it deletes it: the other file is nobody's sent job.
class ReplacedBeforePurgeTest : public ScanCycleTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReplacedBeforePurgeTest, IsLeftWithAnInfoLine) {
    const std::string replaced = std::string("jobs/a.") + GetParam();
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    ASSERT_EQ(CopiedTo(), (Strings{Out("a.prn")}));
    files.afterStamp = [&](const std::string& path) {
        if (path != Job("a.txt")) return;
        files.afterStamp = nullptr;
        temp.Write("jobs/other", "copy /b x.txt > " + Out("outro.prn") + "\r\n");
        std::filesystem::rename(testing_support::FromUtf8(temp.PathOf("jobs/other")),
                                testing_support::FromUtf8(temp.PathOf(replaced)));
    };
    RunCycleAfter(16000);

    EXPECT_TRUE(temp.Exists(replaced));
    EXPECT_EQ(temp.Read(replaced), "copy /b x.txt > " + Out("outro.prn") + "\r\n");
    EXPECT_EQ(log.Matching("foi trocado por outro arquivo depois do envio e não foi excluído"), 1);
    EXPECT_EQ(log.Matching("Não foi possível excluir"), 0);
}

INSTANTIATE_TEST_SUITE_P(JobFiles, ReplacedBeforePurgeTest, ::testing::Values("bat", "txt"));

// A producer that writes its next label in place (same file, truncated and
// written again) just after the purge looked at the job: the new label is a
// new job, never deleted with the one sent.
class RewrittenInPlaceBeforePurgeTest : public ScanCycleTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RewrittenInPlaceBeforePurgeTest, IsLeftForTheListing) {
    const std::string rewritten = std::string("jobs/a.") + GetParam();
    DropJob("a", "A");
    pipeline.ProcessarDiretorio();
    ASSERT_EQ(CopiedTo(), (Strings{Out("a.prn")}));
    bool written = false;
    files.afterStamp = [&](const std::string& path) {
        if (path != Job("a.txt") || written) return;
        written = true;
        temp.Write(rewritten, "NOVA ETIQUETA");
    };
    RunCycleAfter(16000);
    EXPECT_TRUE(written);
    EXPECT_TRUE(temp.Exists(rewritten)) << "the purge deleted a label written in place after it looked";
}

INSTANTIATE_TEST_SUITE_P(JobFiles, RewrittenInPlaceBeforePurgeTest, ::testing::Values("bat", "txt"));

// The folder is moved away during a job's wait and nothing is there yet when
// the cycle pins again; a folder of someone else's appears before the next
// job. Nothing of it is read in this cycle: it was never judged.
TEST_F(ScanCycleTest, AFolderSwappedInAfterAFailedPinIsNotListedInTheSameCycle) {
    DropJob("a", "A");
    DropJob("b", "B");
    const std::string victim = temp.PathOf("victim.txt");
    bool planted = false;
    bool moved = false;
    clock.onSleep = [&] {
        if (moved) return;
        moved = true;
        std::filesystem::rename(testing_support::FromUtf8(temp.PathOf("jobs")),
                                testing_support::FromUtf8(temp.PathOf("jobs-moved")));
        files.afterPin = [&](const std::optional<monitor::FileFailure>& failure) {
            if (!failure || planted) return;
            planted = true;
            temp.MakeFolder("jobs");
            temp.Write("jobs/b.bat", "copy /b x.txt > " + victim + "\r\n");
            temp.Write("jobs/b.txt", "intruso");
        };
    };
    pipeline.ProcessarDiretorio();
    EXPECT_TRUE(planted);
    EXPECT_FALSE(temp.Exists("victim.txt"));
}

}  // namespace
