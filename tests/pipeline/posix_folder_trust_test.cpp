// The job folder as a trust boundary on POSIX, over real folders: whose it is
// and who else may write in it or above it, judged on the opened folder; a
// folder the runner creates is its user's alone; and the scan cycle's policy
// end to end through the real copy.
#include "monitor/job_files.h"
#include "monitor/scan_cycle.h"
#include "platform/files.h"
#include "platform/posix/folder_trust.h"
#include "support/fakes.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

namespace {

using testing_support::CollectingLog;
using testing_support::FakeClock;
using testing_support::RecordingWindow;
using testing_support::TempFolder;
using Strings = std::vector<std::string>;

std::string UserText(uid_t uid) {
    const passwd* user = ::getpwuid(uid);
    return (user != nullptr ? std::string(user->pw_name) : std::to_string(uid)) + " (uid " + std::to_string(uid) + ")";
}

std::string GroupText(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return (entry != nullptr ? std::string(entry->gr_name) : std::to_string(gid)) + " (gid " + std::to_string(gid) +
           ")";
}

class PosixFolderTrustTest : public ::testing::Test {
protected:
    // Whatever the umask made of it, the test's own folder is open to no one
    // else, so only what a test sets decides.
    PosixFolderTrustTest() { Mode("", 0755); }

    // chmod, which the umask does not narrow.
    void Mode(const std::string& relative, mode_t mode) const {
        ASSERT_EQ(::chmod(temp.PathOf(relative).c_str(), mode), 0) << relative;
    }
    void Folder(const std::string& relative, mode_t mode) const {
        temp.MakeFolder(relative);
        Mode(relative, mode);
    }
    // The folder as the judgement names it: no final '/'.
    std::string Named(const std::string& relative) const {
        std::string path = temp.PathOf(relative);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    }
    monitor::FolderJudgement Judge(const std::string& relative, uid_t user = ::geteuid()) const {
        return platform::files::JudgeJobFolderFor(temp.PathOf(relative + "/"), user);
    }
    static void ExpectReasonHolds(const monitor::FolderJudgement& judgement, const Strings& parts) {
        for (const std::string& part : parts) {
            EXPECT_NE(judgement.reason.find(part), std::string::npos) << "'" << part << "' in: " << judgement.reason;
        }
    }

    TempFolder temp;
};

struct ModeCase {
    const char* name;
    mode_t parent;
    mode_t folder;
    bool shared;
    // Said of p/jobs ("F") or of p ("P"): which folder, which mode, what to run.
    Strings reason;
};

class ModeTest : public PosixFolderTrustTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, TheFolderIsPrivateExactlyWhenOnlyItsOwnerMayWriteItAndNobodyMaySwapIt) {
    Folder("p", GetParam().parent);
    Folder("p/jobs", GetParam().folder);
    const monitor::FolderJudgement judgement = Judge("p/jobs");
    EXPECT_EQ(judgement.shared, GetParam().shared) << judgement.reason;
    Strings parts;
    for (std::string part : GetParam().reason) {
        for (const auto& [mark, text] : {std::pair<std::string, std::string>{"F", Named("p/jobs")},
                                         {"P", Named("p")},
                                         {"U", UserText(::geteuid())},
                                         {"G", GroupText(::getegid())}}) {
            for (std::size_t at; (at = part.find("<" + mark + ">")) != std::string::npos;) {
                part.replace(at, mark.size() + 2, text);
            }
        }
        parts.push_back(part);
    }
    ExpectReasonHolds(judgement, parts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeTest,
    ::testing::Values(
        ModeCase{
            "OwnerOnly", 0755, 0700, false, {"a pasta <F> pertence a <U> e só o dono pode gravar nela (modo 0700)"}},
        ModeCase{"GroupAndOthersMayRead", 0755, 0755, false, {"(modo 0755)"}},
        ModeCase{"GroupMayWrite",
                 0755,
                 0770,
                 true,
                 {"o grupo <G> (ou uma entrada de ACL) pode gravar na pasta <F> (modo 0770)", "chmod 700 <F>"}},
        ModeCase{"OthersMayWrite",
                 0755,
                 0777,
                 true,
                 {"outros usuários podem gravar na pasta <F> (modo 0777); para torná-la particular: chmod 700 <F>"}},
        ModeCase{"OthersMayWriteEvenWithTheStickyBit", 0755, 01777, true, {"(modo 1777)", "chmod 700 <F>"}},
        ModeCase{"ParentOpenToOthers",
                 0777,
                 0700,
                 true,
                 {"outros usuários podem gravar na pasta <P>, acima da pasta de trabalhos, e ela não tem o bit sticky "
                  "(modo 0777)",
                  "para corrigir: chmod o-w <P>"}},
        ModeCase{"ParentOpenToOthersWithTheStickyBit", 01777, 0700, false, {"(modo 0700)"}},
        ModeCase{"ParentGroupWritable", 0775, 0700, false, {"(modo 0700)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PosixFolderTrustTest, AFolderOwnedByAnotherAccountIsShared) {
    Folder("jobs", 0700);
    const uid_t other = ::geteuid() + 4242;
    const monitor::FolderJudgement judgement = Judge("jobs", other);
    EXPECT_TRUE(judgement.shared);
    ExpectReasonHolds(judgement, {"a pasta " + Named("jobs") + " pertence a " + UserText(::geteuid()),
                                  "o monitor roda como " + UserText(other), "chmod 700 " + Named("jobs")});
}

TEST_F(PosixFolderTrustTest, AFolderAboveOwnedByAnotherAccountMakesItShared) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
    Folder("p", 0755);
    Folder("p/jobs", 0700);
    const uid_t other = 4243;
    ASSERT_EQ(::chown(temp.PathOf("p").c_str(), other, other), 0);
    const monitor::FolderJudgement judgement = Judge("p/jobs");
    EXPECT_TRUE(judgement.shared);
    ExpectReasonHolds(judgement,
                      {"a pasta " + Named("p") + ", acima da pasta de trabalhos, pertence a " + UserText(other)});

    // A folder above that belongs to root is no risk.
    ASSERT_EQ(::chown(temp.PathOf("p").c_str(), 0, 0), 0);
    EXPECT_FALSE(Judge("p/jobs").shared);
}

// The folder that is judged is the one the path leads to, named as it is.
TEST_F(PosixFolderTrustTest, ALinkIsJudgedByTheFolderItLeadsTo) {
    Folder("open", 0777);
    Folder("private", 0700);
    Folder("pub", 0777);
    ASSERT_EQ(::symlink(temp.PathOf("open").c_str(), temp.PathOf("to-open").c_str()), 0);
    ASSERT_EQ(::symlink(temp.PathOf("private").c_str(), temp.PathOf("pub/jobs").c_str()), 0);

    const monitor::FolderJudgement open = Judge("to-open");
    EXPECT_TRUE(open.shared);
    ExpectReasonHolds(open, {"na pasta " + Named("open") + " (modo 0777)"});
    // Listed through a folder anyone may write, but the folder itself and
    // those really above it are private.
    EXPECT_FALSE(Judge("pub/jobs").shared) << Judge("pub/jobs").reason;
}

TEST_F(PosixFolderTrustTest, AFolderThatCannotBeExaminedIsShared) {
    const monitor::FolderJudgement judgement = Judge("nada");
    EXPECT_TRUE(judgement.shared);
    ExpectReasonHolds(judgement, {"não foi possível examinar a pasta " + Named("nada"), "(código 2)"});
}

TEST_F(PosixFolderTrustTest, TheCommandQuotesAPathAShellWouldSplit) {
    Folder("a b'c", 0777);
    ExpectReasonHolds(Judge("a b'c"), {"chmod 700 '" + temp.PathOf("a b'\\''c") + "'"});
}

TEST_F(PosixFolderTrustTest, TheFileSystemPortJudgesForTheMonitorsOwnUser) {
    Folder("private", 0700);
    Folder("open", 0777);
    const auto files = platform::files::MakeNativeFileSystem();
    EXPECT_EQ(files->JudgeFolder(temp.PathOf("private/")), Judge("private"));
    EXPECT_EQ(files->JudgeFolder(temp.PathOf("open/")), Judge("open"));
}

// The umask can only narrow what the runner asks for.
TEST_F(PosixFolderTrustTest, AFolderTheRunnerCreatesIsItsUsersAlone) {
    const auto files = platform::files::MakeNativeFileSystem();
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const std::string top = "novo" + std::to_string(mask);
        const mode_t previous = ::umask(mask);
        monitor::FolderFailure failure;
        const std::string folder = monitor::PrepareJobFolder(*files, temp.PathOf(top + "/jobs/"), &failure);
        ::umask(previous);
        EXPECT_FALSE(failure.failure);
        for (const std::string& level : {top, top + "/jobs"}) {
            struct stat info {};
            ASSERT_EQ(::stat(temp.PathOf(level).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u) << level;
        }
        EXPECT_FALSE(files->JudgeFolder(folder).shared);
    }
}

// The policy end to end over the real file layer: a job from a shared folder
// may print to a device or FIFO but creates no file, unless the owner opted
// in; from a private folder it goes anywhere.
struct RealPolicyCase {
    const char* name;
    mode_t folderMode;
    bool filesAllowed;
    bool toFifo;
    bool delivered;
};

class RealPolicyTest : public PosixFolderTrustTest, public ::testing::WithParamInterface<RealPolicyCase> {
protected:
    RealPolicyTest() {
        temp.MakeFolder("home");
        Folder("jobs", GetParam().folderMode);
        window.folder = temp.PathOf("jobs/");
    }

    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
    FakeClock clock;
    RecordingWindow window;
    CollectingLog log;
    monitor::LabelPipeline pipeline{{window, window, window.timer, window, window, *files, clock, &log},
                                    temp.PathOf("Logomarca.prn")};
};

TEST_P(RealPolicyTest, AJobIsDeliveredOrRefusedWithNothingCreated) {
    const std::string destination = GetParam().toFifo ? temp.PathOf("printer") : temp.PathOf("home/victim");
    int reader = -1;
    if (GetParam().toFifo) {
        ASSERT_EQ(::mkfifo(destination.c_str(), 0600), 0);
        // Opened before the copy so that it finds a reader; the label fits in the pipe's buffer.
        reader = ::open(destination.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    temp.Write("jobs/a.txt", "etiqueta");
    temp.Write("jobs/a.bat", "copy /b a.txt > " + destination + "\r\n");
    pipeline.SetFilesAllowedInSharedFolder(GetParam().filesAllowed);
    pipeline.ProcessarDiretorio();

    std::string received;
    if (reader >= 0) {
        char buffer[64];
        for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(reader);
    } else if (temp.Exists("home/victim")) {
        received = temp.Read("home/victim");
    }
    if (GetParam().delivered) {
        EXPECT_EQ(received, "etiqueta");
        EXPECT_EQ(pipeline.Register().Count(), 1u);
        EXPECT_EQ(window.statusText, "Monitorando");
    } else {
        EXPECT_FALSE(temp.Exists("home/victim")) << "a refused job created its destination";
        EXPECT_EQ(pipeline.Register().Count(), 0u);
        EXPECT_TRUE(temp.Exists("jobs/a.bat"));
        EXPECT_TRUE(temp.Exists("jobs/a.txt"));
        EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo a.bat.");
        EXPECT_EQ(window.statusColor, monitor::StatusColor::Red);
        EXPECT_EQ(log.Matching("Recusado: a.bat"), 1);
        EXPECT_EQ(log.Matching("chmod 700 " + Named("jobs")), 2) << "the judgement and the explanation";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RealPolicyTest,
                         ::testing::Values(RealPolicyCase{"SharedToANewFile", 0777, false, false, false},
                                           RealPolicyCase{"SharedToAFifo", 0777, false, true, true},
                                           RealPolicyCase{"PrivateToANewFile", 0700, false, false, true},
                                           RealPolicyCase{"SharedWithTheOptInToANewFile", 0777, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
