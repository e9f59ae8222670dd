// The scan cycle over the POSIX file layer where only it can show the case: job files that are links, a label a
// cut-off try already put in place, a file system that cannot place a file without replacing another.
#include "monitor/scan_cycle.h"
#include "platform/posix/files_posix.h"
#include "support/pipeline_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>

namespace {

class PosixPipelineTest : public testing_support::PipelineFixture {
protected:
    PosixPipelineTest()
        : PipelineFixture(
              platform::files::MakePosixFileSystem(30000, std::make_shared<platform::files::SystemCalls>())) {
        temp.MakeFolder("jobs");
    }

    // Moves a job file aside and leaves a link to it under its name.
    std::string MakeLink(const std::string& file) {
        std::string path = Job(file);
        const std::string aside = temp.PathOf("elsewhere-" + file);
        EXPECT_EQ(::rename(path.c_str(), aside.c_str()), 0);
        EXPECT_EQ(::symlink(aside.c_str(), path.c_str()), 0);
        return path;
    }
};

struct LinkCase {
    const char* name;
    const char* linkedFile;
    bool logo;
    friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class JobFileLinkTest : public PosixPipelineTest, public ::testing::WithParamInterface<LinkCase> {};

// A job file that is a link is a failed job naming the link: nothing is
// created, the job keeps its files, and the cycle goes on (no stall).
TEST_P(JobFileLinkTest, IsAFailedJobNamingTheLinkNotAStall) {
    const LinkCase& c = GetParam();
    if (c.logo) temp.Write("Logomarca.prn", "LOGO");
    DropJob("a", "segredo");
    DropJob("b", "etiqueta");
    const std::string link = MakeLink(std::string("a") + c.linkedFile);

    pipeline.ProcessarDiretorio();

    EXPECT_FALSE(temp.Exists("out/a.prn"));
    EXPECT_TRUE(temp.Exists("out/b.prn"));
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo a.bat.");
    EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);
    EXPECT_TRUE(window.timer.enabled) << "a refused job file stalled the cycle";
    EXPECT_EQ(log.Matching(link), 1);
    EXPECT_TRUE(temp.Exists("jobs/a.bat"));
    EXPECT_EQ(pipeline.Register().Count(), 1u);

    RunCycleAfter(2000);
    EXPECT_FALSE(temp.Exists("out/a.prn"));
    EXPECT_EQ(log.Matching(link), 1) << "the same failure is logged once";
}

INSTANTIATE_TEST_SUITE_P(Cases, JobFileLinkTest,
                         ::testing::Values(LinkCase{"BatchFile", ".bat", false}, LinkCase{"DataFile", ".txt", false},
                                           LinkCase{"BatchFileWithLogo", ".bat", true},
                                           LinkCase{"DataFileWithLogo", ".txt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A monitor killed after it put the label in place but before the purge (the
// record of sent jobs lives in memory) sends the job again at its next start:
// the destination already holds exactly those bytes, put there by this very
// job, so the job counts as sent, and is purged instead of failing for ever.
TEST_F(PosixPipelineTest, ALabelAlreadyInPlaceFromACutOffTryCountsAsSent) {
    DropJob("a", "etiqueta\r\n");
    pipeline.ProcessarDiretorio();
    ASSERT_EQ(temp.Read("out/a.prn"), "etiqueta\r\n");

    monitor::LabelPipeline restarted{PortsOver(files), LogoPath()};
    window.Clear();
    restarted.ProcessarDiretorio();
    EXPECT_EQ(window.statusText, "Monitorando");
    EXPECT_EQ(restarted.Register().Count(), 1u);
    EXPECT_EQ(log.Matching("nada foi gravado"), 1);
    clock.Advance(15001);
    restarted.ProcessarDiretorio();
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
}

class NoPlacement final : public platform::files::SystemCalls {
public:
    int RenameNoReplace(int, const char*, const char*) override {
        errno = EOPNOTSUPP;
        return -1;
    }
    int Link(int, const char*, const char*) override {
        errno = EPERM;
        return -1;
    }
};

TEST_F(PosixPipelineTest, AFileSystemThatCannotPlaceAFileIsSaidOnce) {
    const auto withoutPlacement = platform::files::MakePosixFileSystem(30000, std::make_shared<NoPlacement>());
    monitor::LabelPipeline direct{PortsOver(*withoutPlacement), LogoPath()};
    DropJob("a", "A");
    DropJob("b", "B");
    direct.ProcessarDiretorio();
    DropJob("c", "C");
    clock.Advance(2000);
    direct.ProcessarDiretorio();
    EXPECT_EQ(temp.Read("out/a.prn"), "A");
    EXPECT_EQ(temp.Read("out/c.prn"), "C");
    EXPECT_EQ(log.Matching("não permite pôr um arquivo pronto no lugar"), 1);
}

// What the cycle does with the job folder: once pinned, every call on a name
// inside it reaches that folder, and the judgement is of it, whatever its path
// leads to by now.
TEST_F(PosixPipelineTest, APinnedFolderIsTheOneReadStampedJudgedAndDeletedFrom) {
    DropJob("a", "A");
    const std::string folder = temp.PathOf("jobs/");
    const std::string batch = folder + "a.bat";
    ASSERT_FALSE(files.PinFolder(folder));
    const std::optional<monitor::FileStamp> sent = files.Stamp(batch);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(files.PinnedFolderMoved());
    EXPECT_FALSE(files.JudgeFolder(folder).shared);

    ASSERT_EQ(::rename(temp.PathOf("jobs").c_str(), temp.PathOf("moved").c_str()), 0);
    temp.MakeFolder("jobs");
    temp.Write("jobs/a.bat", "outro");
    temp.Write("jobs/z.bat", "outro");
    EXPECT_TRUE(files.PinnedFolderMoved());
    EXPECT_EQ(files.Stamp(batch), sent);
    EXPECT_EQ(files.ListBatchFiles(folder).names, (std::vector<std::string>{"a.bat"}));
    char first = 0;
    EXPECT_EQ(files.OpenRead(batch)->Read(&first, 1), 1u);
    EXPECT_EQ(first, 'c');
    const monitor::FolderJudgement judged = files.JudgeFolder(folder);
    EXPECT_TRUE(judged.shared);
    EXPECT_NE(judged.Reason().find("foi trocada por outra"), std::string::npos) << judged.Reason();
    EXPECT_FALSE(files.RemoveFileIfSame(batch, *sent));
    EXPECT_FALSE(temp.Exists("moved/a.bat"));
    EXPECT_EQ(temp.Read("jobs/a.bat"), "outro");

    ASSERT_FALSE(files.PinFolder(folder));
    EXPECT_FALSE(files.PinnedFolderMoved());
    EXPECT_FALSE(files.JudgeFolder(folder).shared);
    const std::optional<monitor::FileFailure> refused = files.RemoveFileIfSame(batch, *sent);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->refusal, monitor::Refusal::NotTheFileSent);
    EXPECT_EQ(temp.Read("jobs/a.bat"), "outro");
}

// The attack itself: someone whose group may write the job folder's parent
// moves the folder away while a cycle waits before a job, and puts in its
// place a folder anyone may write, holding a job that would write over a file
// of this user's. Their folder is judged before anything in it is looked at.
TEST_F(PosixPipelineTest, AJobFolderSwappedDuringACycleIsJudgedAgainAndItsJobNeverWritesAFile) {
    DropJob("a", "A");
    DropJob("b", "B");
    const std::string victim = temp.PathOf("victim.txt");
    clock.onSleep = [&] {
        clock.onSleep = nullptr;
        ASSERT_EQ(::rename(temp.PathOf("jobs").c_str(), temp.PathOf("moved").c_str()), 0);
        temp.MakeFolder("jobs");
        ASSERT_EQ(::chmod(temp.PathOf("jobs").c_str(), 0777), 0);
        temp.Write("jobs/c.bat", "copy /b x.txt > " + victim + "\r\n");
        temp.Write("jobs/c.txt", "chave do intruso");
    };
    pipeline.ProcessarDiretorio();

    ASSERT_TRUE(pipeline.FolderJudged());
    EXPECT_TRUE(pipeline.FolderJudged()->shared);
    EXPECT_EQ(log.Matching("foi trocada por outra durante o ciclo"), 1);
    // The job in hand waits, untouched, in the folder it was listed in.
    EXPECT_FALSE(temp.Exists("out/a.prn"));
    EXPECT_FALSE(temp.Exists("out/b.prn"));
    EXPECT_TRUE(temp.Exists("moved/a.bat"));
    EXPECT_FALSE(temp.Exists("victim.txt"));

    RunCycleAfter(2000);
    EXPECT_FALSE(temp.Exists("victim.txt"));
    EXPECT_EQ(log.Matching("foi trocada por outra durante o ciclo"), 1);
}

}  // namespace
