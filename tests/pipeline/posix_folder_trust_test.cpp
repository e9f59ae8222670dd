// The job folder as a trust boundary on POSIX, over real folders: whose it is
// and who else may write in it, above it or in a folder holding a link on the
// way to it, its access lists and its file system, judged on the opened
// folders; account names only for the text; a folder the runner creates is
// its user's alone; and the scan cycle's policy end to end through the real
// copy.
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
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
    return entry != nullptr ? std::string(entry->gr_name) + " (gid " + std::to_string(gid) + ")"
                            : "gid " + std::to_string(gid);
}

bool HasSetfacl() { return ::access("/usr/bin/setfacl", X_OK) == 0; }

constexpr std::int64_t kNfs = 0x6969;
constexpr std::int64_t kFuse = 0x65735546;
constexpr std::int64_t kBtrfs = 0x9123683E;

class PosixFolderTrustTest : public ::testing::Test {
public:
    // Whatever the umask made of it, the test's own folder is open to no one
    // else, so only what a test sets decides.
    PosixFolderTrustTest() { Mode("", 0755); }

    // The account judged for: this one or, when the test runs as root, a
    // made-up one that owns what the test makes, so that root's folders are
    // another account's, as for any user.
    static bool AsRoot() { return ::geteuid() == 0; }
    const uid_t user = AsRoot() ? 4244 : ::geteuid();
    const gid_t userGroup = AsRoot() ? 4244 : ::getegid();

    // chmod, which the umask does not narrow.
    void Mode(const std::string& relative, mode_t mode) const {
        ASSERT_EQ(::chmod(temp.PathOf(relative).c_str(), mode), 0) << relative;
    }
    // A folder of the account judged for, or of root's (only as root).
    void Folder(const std::string& relative, mode_t mode, bool roots = false) const {
        temp.MakeFolder(relative);
        if (AsRoot()) {
            ASSERT_EQ(::chown(temp.PathOf(relative).c_str(), roots ? 0 : user, roots ? 0 : userGroup), 0);
        }
        Mode(relative, mode);
    }
    void Link(const std::string& target, const std::string& relative) const {
        ASSERT_EQ(::symlink(temp.PathOf(target).c_str(), temp.PathOf(relative).c_str()), 0) << relative;
        if (AsRoot()) {
            ASSERT_EQ(::lchown(temp.PathOf(relative).c_str(), user, userGroup), 0);
        }
    }
    void Setfacl(const std::string& arguments, const std::string& relative) const {
        const std::string command = "setfacl " + arguments + " '" + temp.PathOf(relative) + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;  // NOLINT(concurrency-mt-unsafe)
    }
    // The folder as the judgement names it: no final '/'.
    std::string Named(const std::string& relative) const {
        std::string path = temp.PathOf(relative);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    }
    monitor::FolderJudgement Judge(const std::string& relative,
                                   const platform::files::TrustContext& context = {}) const {
        return platform::files::JudgeJobFolderFor(temp.PathOf(relative + "/"), user, context);
    }
    monitor::FolderJudgement JudgeFor(const std::string& relative, uid_t account) const {
        return platform::files::JudgeJobFolderFor(temp.PathOf(relative + "/"), account);
    }
    // The seam's file system type: `type` for the folder at `relative`, a
    // local one (ext4) for every other.
    platform::files::TrustContext OnFileSystem(const std::string& relative, std::int64_t type) const {
        struct stat marked {};
        EXPECT_EQ(::stat(temp.PathOf(relative).c_str(), &marked), 0) << relative;
        platform::files::TrustContext context;
        context.fileSystemType = [marked, type](int fd) -> std::optional<std::int64_t> {
            struct stat info {};
            if (::fstat(fd, &info) != 0) return std::nullopt;
            return info.st_dev == marked.st_dev && info.st_ino == marked.st_ino ? type : 0xEF53;
        };
        return context;
    }
    // "<F>" the job folder p/jobs, "<P>" p, "<Q>" q, "<L>" the link q/link,
    // "<R>" r, "<U>" the account judged for, "<G>" its group.
    std::string Expanded(std::string part) const {
        for (const auto& [mark, text] : {std::pair<std::string, std::string>{"F", Named("p/jobs")},
                                         {"P", Named("p")},
                                         {"Q", Named("q")},
                                         {"L", Named("q/link")},
                                         {"R", Named("r")},
                                         {"U", UserText(user)},
                                         {"G", GroupText(userGroup)}}) {
            for (std::size_t at; (at = part.find("<" + mark + ">")) != std::string::npos;) {
                part.replace(at, mark.size() + 2, text);
            }
        }
        return part;
    }
    void ExpectReasonHolds(const monitor::FolderJudgement& judgement, const Strings& parts) const {
        const std::string reason = judgement.Reason();
        for (const std::string& part : parts) {
            const std::string expanded = Expanded(part);
            EXPECT_NE(reason.find(expanded), std::string::npos) << "'" << expanded << "' in: " << reason;
        }
    }

    TempFolder temp;
};

// The job folder p/jobs under p: who owns each, and who else may write them.
struct ModeCase {
    const char* name;
    mode_t parent;
    mode_t folder;
    bool parentIsRoots;
    bool shared;
    Strings reason;
};

class ModeTest : public PosixFolderTrustTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, TheFolderIsPrivateExactlyWhenOnlyItsOwnerMayWriteItAndNobodyMaySwapIt) {
    if (GetParam().parentIsRoots && !AsRoot()) GTEST_SKIP() << "a folder of root's needs root";
    Folder("p", GetParam().parent, GetParam().parentIsRoots);
    Folder("p/jobs", GetParam().folder);
    const monitor::FolderJudgement judgement = Judge("p/jobs");
    EXPECT_EQ(judgement.shared, GetParam().shared) << judgement.Reason();
    ExpectReasonHolds(judgement, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeTest,
    ::testing::Values(
        ModeCase{"OwnerOnly",
                 0755,
                 0700,
                 false,
                 false,
                 {"a pasta <F> pertence a <U> e só o dono pode gravar nela (modo 0700)"}},
        ModeCase{"GroupAndOthersMayRead", 0755, 0755, false, false, {"(modo 0755)"}},
        ModeCase{"GroupMayWrite",
                 0755,
                 0770,
                 false,
                 true,
                 {"o grupo <G> (ou uma entrada de ACL) pode gravar na pasta <F> (modo 0770)", "chmod 700 <F>"}},
        ModeCase{"OthersMayWrite",
                 0755,
                 0777,
                 false,
                 true,
                 {"outros usuários podem gravar na pasta <F> (modo 0777); para torná-la particular: chmod 700 <F>"}},
        ModeCase{"OthersMayWriteEvenWithTheStickyBit", 0755, 01777, false, true, {"(modo 1777)", "chmod 700 <F>"}},
        ModeCase{"ParentOpenToOthers",
                 0777,
                 0700,
                 false,
                 true,
                 {"outros usuários podem gravar na pasta <P> (modo 0777), acima da pasta de trabalhos, e com isso "
                  "substituir a pasta de trabalhos; para corrigir: chmod o-w <P>"}},
        ModeCase{"ParentGroupWritable",
                 0775,
                 0700,
                 false,
                 true,
                 {"o grupo <G> pode gravar na pasta <P> (modo 0775), acima da pasta de trabalhos, e com isso "
                  "substituir a pasta de trabalhos; para corrigir: chmod g-w <P>"}},
        // Only root's sticky folder (/tmp) keeps others from renaming what
        // is not theirs in it.
        ModeCase{"StickyRootParentOpenToOthers", 01777, 0700, true, false, {"(modo 0700)"}},
        ModeCase{"StickyRootParentGroupWritable", 01775, 0700, true, false, {"(modo 0700)"}},
        ModeCase{"RootParentGroupWritableWithoutTheStickyBit",
                 0775,
                 0700,
                 true,
                 true,
                 {"pode gravar na pasta <P> (modo 0775), acima da pasta de trabalhos", "chmod g-w <P>"}},
        ModeCase{"StickyParentOfTheUsersOwn",
                 01777,
                 0700,
                 false,
                 true,
                 {"(modo 1777; o bit sticky só protege numa pasta do root)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Layouts beyond the modes: access lists, links on the way, and file systems
// whose modes do not show who writes through their server.
struct Layout {
    const char* name;
    void (*make)(const PosixFolderTrustTest&);
    const char* judged;  // the path given for the job folder
    // The folder the seam puts on `networkType`, or "" for none.
    const char* networkFolder;
    std::int64_t networkType;
    bool networkTrusted;
    bool needsSetfacl;
    bool shared;
    Strings reason;
};

class LayoutTest : public PosixFolderTrustTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(LayoutTest, IsJudgedByEveryFolderThatCouldSwapOrWriteTheJobFolder) {
    const Layout& c = GetParam();
    if (c.needsSetfacl && !HasSetfacl()) GTEST_SKIP() << "setfacl (package acl) is not installed";
    Folder("p", 0755);
    Folder("p/jobs", 0700);
    c.make(*this);
    platform::files::TrustContext context;
    if (*c.networkFolder != '\0') context = OnFileSystem(c.networkFolder, c.networkType);
    context.networkTrusted = c.networkTrusted;
    const monitor::FolderJudgement judgement = Judge(c.judged, context);
    EXPECT_EQ(judgement.shared, c.shared) << judgement.Reason();
    ExpectReasonHolds(judgement, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutTest,
    ::testing::Values(
        Layout{"DefaultAclEntryForAnotherAccount",
               [](const PosixFolderTrustTest& f) { f.Setfacl("-d -m u:4245:rwx", "p/jobs"); },
               "p/jobs",
               "",
               0,
               false,
               true,
               true,
               {"a entrada de ACL default:user:4245 (uid 4245) permite gravar na pasta <F>",
                "setfacl -b <F> && chmod 700 <F>"}},
        Layout{"NamedAclEntryWithWriteBehindANarrowMask",
               [](const PosixFolderTrustTest& f) { f.Setfacl("-n -m u:4245:rwx,m::r-x", "p/jobs"); },
               "p/jobs",
               "",
               0,
               false,
               true,
               true,
               {"a entrada de ACL user:4245 (uid 4245) permite gravar na pasta <F>"}},
        Layout{"AclEntryThatOnlyReads",
               [](const PosixFolderTrustTest& f) { f.Setfacl("-m u:4245:r-x", "p/jobs"); },
               "p/jobs",
               "",
               0,
               false,
               true,
               false,
               {"a pasta <F> pertence a <U>"}},
        Layout{"NamedGroupMayWriteTheParentThroughItsAcl",
               [](const PosixFolderTrustTest& f) { f.Setfacl("-n -m g:4246:rwx,m::r-x", "p"); },
               "p/jobs",
               "",
               0,
               false,
               true,
               true,
               {"a entrada de ACL group:gid 4246 permite gravar na pasta <P>, acima da pasta de trabalhos, e com "
                "isso substituir a pasta de trabalhos",
                "setfacl -b <P>"}},
        // q/link leads to the private folder p/jobs; q decides too.
        Layout{"LinkInAFolderOthersMayWrite",
               [](const PosixFolderTrustTest& f) {
                   f.Folder("q", 0777);
                   f.Link("p/jobs", "q/link");
               },
               "q/link",
               "",
               0,
               false,
               false,
               true,
               {"outros usuários podem gravar na pasta <Q> (modo 0777), que contém o link <L> no caminho até a "
                "pasta de trabalhos, e com isso substituir a pasta de trabalhos; para corrigir: chmod o-w <Q>"}},
        Layout{"LinkInAPrivateFolder",
               [](const PosixFolderTrustTest& f) {
                   f.Folder("q", 0755);
                   f.Link("p/jobs", "q/link");
               },
               "q/link",
               "",
               0,
               false,
               false,
               false,
               {"a pasta <F> pertence a <U>"}},
        Layout{"LinkToAFolderOthersMayWrite",
               [](const PosixFolderTrustTest& f) {
                   f.Mode("p/jobs", 0777);
                   f.Folder("q", 0755);
                   f.Link("p/jobs", "q/link");
               },
               "q/link",
               "",
               0,
               false,
               false,
               true,
               {"outros usuários podem gravar na pasta <F> (modo 0777)"}},
        Layout{"LinkToALinkEachHolderJudged",
               [](const PosixFolderTrustTest& f) {
                   f.Folder("q", 0755);
                   f.Folder("r", 0775);
                   f.Link("p/jobs", "r/step");
                   f.Link("r/step", "q/link");
               },
               "q/link",
               "",
               0,
               false,
               false,
               true,
               {"o grupo <G> pode gravar na pasta <R> (modo 0775), que contém o link <R>/step no caminho até a "
                "pasta de trabalhos"}},
        Layout{"LinkHolderBelowAFolderOthersMayWrite",
               [](const PosixFolderTrustTest& f) {
                   f.Folder("r", 0777);
                   f.Folder("r/q", 0755);
                   f.Link("p/jobs", "r/q/link");
               },
               "r/q/link",
               "",
               0,
               false,
               false,
               true,
               {"outros usuários podem gravar na pasta <R> (modo 0777), acima do link <R>/q/link no caminho até a "
                "pasta de trabalhos"}},
        Layout{
            "JobFolderOnNfs",
            [](const PosixFolderTrustTest&) {},
            "p/jobs",
            "p/jobs",
            kNfs,
            false,
            false,
            true,
            {"a pasta <F> está num sistema de arquivos de rede ou de espaço do usuário (NFS)", "--permitir-arquivos"}},
        Layout{"FolderAboveOnFuse",
               [](const PosixFolderTrustTest&) {},
               "p/jobs",
               "p",
               kFuse,
               false,
               false,
               true,
               {"a pasta <P>, acima da pasta de trabalhos, está num sistema de arquivos de rede ou de espaço do "
                "usuário (FUSE)"}},
        Layout{"NfsWhoseServerTheOwnerTrusts",
               [](const PosixFolderTrustTest&) {},
               "p/jobs",
               "p/jobs",
               kNfs,
               true,
               false,
               false,
               {"(modo 0700)"}},
        Layout{"AnotherLocalFileSystem",
               [](const PosixFolderTrustTest&) {},
               "p/jobs",
               "p/jobs",
               kBtrfs,
               false,
               false,
               false,
               {"(modo 0700)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The judgement at every scan stands on a memory of the folders on the way:
// whatever would change it must be seen at the very next scan.
struct MemoryCase {
    const char* name;
    void (*change)(const PosixFolderTrustTest&);
    bool needsSetfacl;
    bool needsRoot;
    bool shared;
};

class JudgementMemory : public PosixFolderTrustTest {
public:
    using Clocks = platform::files::FolderJudgementMemory::Clocks;
    static std::int64_t Read(clockid_t clock) {
        struct timespec now {};
        ::clock_gettime(clock, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
    // The system's clocks, the real one `aheadNs` on.
    static Clocks Ahead(std::int64_t aheadNs) { return {Read(CLOCK_REALTIME) + aheadNs, Read(CLOCK_BOOTTIME)}; }
    // Every folder looked at, counted: a judgement that examined none was
    // taken from the memory.
    platform::files::TrustContext Counted() {
        platform::files::TrustContext context;
        context.fileSystemType = [this](int) -> std::optional<std::int64_t> {
            ++examined;
            return 0xEF53;
        };
        return context;
    }
    // Whether the memory gave the judgement. Other tests make and remove
    // folders in /tmp at any moment, and each time the way has changed; a
    // few tries in a row find a moment without.
    bool FromMemory(platform::files::FolderJudgementMemory& memory, const std::string& folder,
                    const platform::files::TrustContext& context, const monitor::FolderJudgement& expected) {
        for (int tries = 0; tries < 20; ++tries) {
            examined = 0;
            EXPECT_EQ(memory.Judge(folder, user, context), expected);
            if (examined == 0) return true;
        }
        return false;
    }
    int examined = 0;
};

class JudgementMemoryTest : public JudgementMemory, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(JudgementMemoryTest, AChangeOnTheWayIsJudgedAtTheNextScan) {
    const MemoryCase& c = GetParam();
    if (c.needsSetfacl && !HasSetfacl()) GTEST_SKIP() << "setfacl (package acl) is not installed";
    if (c.needsRoot && !AsRoot()) GTEST_SKIP() << "only root can give a folder away";
    Folder("p", 0755);
    Folder("p/jobs", 0700);
    // Ten seconds on: what the test made counts as long settled.
    platform::files::FolderJudgementMemory memory([] { return Ahead(10'000'000'000); });
    const platform::files::TrustContext context = Counted();
    const std::string folder = temp.PathOf("p/jobs/");
    const monitor::FolderJudgement first = memory.Judge(folder, user, context);
    ASSERT_FALSE(first.shared) << first.Reason();
    ASSERT_TRUE(FromMemory(memory, folder, context, first)) << "an unchanged way is examined again";

    c.change(*this);
    examined = 0;
    const monitor::FolderJudgement after = memory.Judge(folder, user, context);
    EXPECT_EQ(after.shared, c.shared) << after.Reason();
    // Where the way ends as private as before, only the count tells that it
    // was examined again (a shared finding may end the examination before
    // the file system is asked).
    if (!c.shared) {
        EXPECT_GT(examined, 0);
    }
    EXPECT_EQ(after, platform::files::JudgeJobFolderFor(folder, user, context));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JudgementMemoryTest,
    ::testing::Values(
        MemoryCase{"FolderOpenedToOthers", [](const PosixFolderTrustTest& f) { f.Mode("p/jobs", 0777); }, false, false,
                   true},
        MemoryCase{"FolderAboveGroupWritable", [](const PosixFolderTrustTest& f) { f.Mode("p", 0775); }, false, false,
                   true},
        // Leaves the modes as they were.
        MemoryCase{"DefaultAclEntryForAnotherAccount",
                   [](const PosixFolderTrustTest& f) { f.Setfacl("-d -m u:4245:rwx", "p/jobs"); }, true, false, true},
        MemoryCase{"FolderAboveGivenAway",
                   [](const PosixFolderTrustTest& f) { ASSERT_EQ(::chown(f.temp.PathOf("p").c_str(), 4245, 4245), 0); },
                   false, true, true},
        MemoryCase{"FolderAboveReplacedByAnOpenOne",
                   [](const PosixFolderTrustTest& f) {
                       ASSERT_EQ(::rename(f.temp.PathOf("p").c_str(), f.temp.PathOf("old").c_str()), 0);
                       f.Folder("p", 0777);
                       f.Folder("p/jobs", 0700);
                   },
                   false, false, true},
        MemoryCase{"FolderAboveMadeALinkToTheSameFolder",
                   [](const PosixFolderTrustTest& f) {
                       ASSERT_EQ(::rename(f.temp.PathOf("p").c_str(), f.temp.PathOf("q").c_str()), 0);
                       f.Link("q", "p");
                   },
                   false, false, false},
        MemoryCase{"SameModesGivenBackAfterAChange",
                   [](const PosixFolderTrustTest& f) {
                       f.Mode("p", 0777);
                       f.Mode("p", 0755);
                   },
                   false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JudgementMemory, IsNotUsedForAWayChangedJustNowOrTrustedToAServer) {
    Folder("p", 0755);
    Folder("p/jobs", 0700);
    const platform::files::TrustContext context = Counted();
    // The system's clock: the folders were made within the last two seconds.
    platform::files::FolderJudgementMemory memory;
    const std::string folder = temp.PathOf("p/jobs/");
    EXPECT_FALSE(memory.Judge(folder, user, context).shared);
    examined = 0;
    EXPECT_FALSE(memory.Judge(folder, user, context).shared);
    EXPECT_GT(examined, 0);
    // A trusted server's folders count by their modes; their times are the
    // server's.
    platform::files::FolderJudgementMemory later([] { return Ahead(10'000'000'000); });
    platform::files::TrustContext trusted = context;
    trusted.networkTrusted = true;
    EXPECT_FALSE(later.Judge(folder, user, trusted).shared);
    EXPECT_FALSE(later.Judge(folder, user, trusted).shared);
    examined = 0;
    EXPECT_FALSE(later.Judge(folder, user, context).shared);
    EXPECT_GT(examined, 0);
}

TEST_F(JudgementMemory, IsForgottenWhenTheClockIsSetBack) {
    Folder("p", 0755);
    Folder("p/jobs", 0700);
    const platform::files::TrustContext context = Counted();
    std::int64_t ahead = 10'000'000'000;
    platform::files::FolderJudgementMemory memory([&ahead] { return Ahead(ahead); });
    const std::string folder = temp.PathOf("p/jobs/");
    const monitor::FolderJudgement judged = memory.Judge(folder, user, context);
    ASSERT_TRUE(FromMemory(memory, folder, context, judged));
    // Set back by a scan's length: what changes next may carry the very
    // times the way was seen with, where a file system stamps whole seconds.
    ahead -= 2'000'000'000;
    examined = 0;
    EXPECT_EQ(memory.Judge(folder, user, context), judged);
    EXPECT_GT(examined, 0);
}

// A judgement that could not look (no descriptor left at some depth of the
// walk) is shared, and the next scan looks again.
TEST_F(JudgementMemory, NeverKeepsAFailureToLook) {
    Folder("p", 0755);
    Folder("p/jobs", 0700);
    const platform::files::TrustContext context = Counted();
    const std::string folder = temp.PathOf("p/jobs/");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    int failures = 0;
    for (int descriptors = 0; descriptors <= 4; ++descriptors) {
        SCOPED_TRACE(descriptors);
        platform::files::FolderJudgementMemory memory([] { return Ahead(10'000'000'000); });
        struct rlimit few = saved;
        few.rlim_cur = static_cast<rlim_t>(lowestFree) + static_cast<rlim_t>(descriptors);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
        const monitor::FolderJudgement tight = memory.Judge(folder, user, context);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        if (!tight.shared) continue;
        ++failures;
        EXPECT_NE(tight.Reason().find("não foi possível"), std::string::npos) << tight.Reason();
        examined = 0;
        EXPECT_FALSE(memory.Judge(folder, user, context).shared);
        EXPECT_GT(examined, 0);
    }
    EXPECT_GE(failures, 2) << "the walk never failed past its first open";
}

TEST_F(PosixFolderTrustTest, AFolderWhoseFileSystemCannotBeToldIsShared) {
    Folder("p", 0755);
    Folder("p/jobs", 0700);
    platform::files::TrustContext context;
    context.fileSystemType = [](int) -> std::optional<std::int64_t> {
        errno = EIO;
        return std::nullopt;
    };
    const monitor::FolderJudgement judgement = Judge("p/jobs", context);
    EXPECT_TRUE(judgement.shared);
    ExpectReasonHolds(judgement, {"não foi possível examinar", "(código 5)"});
}

TEST_F(PosixFolderTrustTest, AFolderOwnedByAnotherAccountIsShared) {
    Folder("jobs", 0700);
    const uid_t other = user + 4242;
    const monitor::FolderJudgement judgement = JudgeFor("jobs", other);
    EXPECT_TRUE(judgement.shared);
    ExpectReasonHolds(judgement, {"a pasta " + Named("jobs") + " pertence a " + UserText(user),
                                  "o monitor roda como " + UserText(other), "chmod 700 " + Named("jobs")});
}

TEST_F(PosixFolderTrustTest, AFolderAboveOwnedByAnotherAccountMakesItShared) {
    if (!AsRoot()) GTEST_SKIP() << "giving a folder to another account needs root";
    Folder("p", 0755);
    Folder("p/jobs", 0700);
    const uid_t other = 4243;
    ASSERT_EQ(::chown(temp.PathOf("p").c_str(), other, other), 0);
    const monitor::FolderJudgement judgement = Judge("p/jobs");
    EXPECT_TRUE(judgement.shared);
    ExpectReasonHolds(judgement, {"a pasta <P>, acima da pasta de trabalhos, pertence a " + UserText(other) +
                                  ", que pode substituir a pasta de trabalhos"});

    // A folder above that belongs to root is no risk.
    ASSERT_EQ(::chown(temp.PathOf("p").c_str(), 0, 0), 0);
    EXPECT_FALSE(Judge("p/jobs").shared);
}

// The folder is judged every 2 s; an account's name may take a directory
// server's time. Names are asked for only when the text is made, once each.
TEST_F(PosixFolderTrustTest, JudgementsCompareByTheirFactsAndNameAccountsOnlyForTheText) {
    Folder("p", 0775);
    Folder("p/jobs", 0700);
    int lookups = 0;
    platform::files::TrustContext context;
    context.names = std::make_shared<platform::files::AccountNames>(
        [&](unsigned id) -> std::optional<std::string> {
            ++lookups;
            return "conta" + std::to_string(id);
        },
        [&](unsigned id) -> std::optional<std::string> {
            ++lookups;
            return "grupo" + std::to_string(id);
        });
    const monitor::FolderJudgement first = Judge("p/jobs", context);
    ASSERT_TRUE(first.shared);
    for (int scan = 0; scan < 50; ++scan) EXPECT_EQ(Judge("p/jobs", context), first);
    EXPECT_EQ(lookups, 0) << "a judgement named an account";

    const std::string reason = first.Reason();
    EXPECT_NE(reason.find("o grupo grupo" + std::to_string(userGroup) + " (gid "), std::string::npos) << reason;
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(Judge("p/jobs", context).Reason(), reason);
    EXPECT_EQ(lookups, 1) << "a name is kept once looked up";

    // Other facts are another judgement; the same again is the same one.
    Mode("p", 0755);
    const monitor::FolderJudgement fixed = Judge("p/jobs", context);
    EXPECT_FALSE(fixed.shared);
    EXPECT_NE(fixed, first);
    Mode("p/jobs", 0750);
    EXPECT_NE(Judge("p/jobs", context), fixed) << "its mode is part of what a private folder's text says";
    EXPECT_EQ(Judge("p/jobs", context), Judge("p/jobs", context));
    EXPECT_EQ(lookups, 1);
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
    temp.MakeFolder("private");
    Mode("private", 0700);
    temp.MakeFolder("open");
    Mode("open", 0777);
    const auto files = platform::files::MakeNativeFileSystem();
    EXPECT_FALSE(files->JudgeFolder(temp.PathOf("private/")).shared);
    EXPECT_EQ(files->JudgeFolder(temp.PathOf("private/")), JudgeFor("private", ::geteuid()));
    EXPECT_TRUE(files->JudgeFolder(temp.PathOf("open/")).shared);
    EXPECT_EQ(files->JudgeFolder(temp.PathOf("open/")), JudgeFor("open", ::geteuid()));
}

// A service of a user's own systemd manager, sandboxed, runs in a user
// namespace that maps only that user: root's folders above (/, /home) show as
// owned by the overflow id, and count as root's there, not as another
// account's; with root visible, the same owner is another account.
TEST_F(PosixFolderTrustTest, FoldersAboveOwnedByTheOverflowIdAreRootsWhereTheNamespaceHidesRoot) {
    if (!AsRoot()) GTEST_SKIP() << "only root can give a folder to the overflow id";
    Folder("p", 0755);
    Folder("p/jobs", 0700);
    ASSERT_EQ(::chown(temp.PathOf("p").c_str(), 65534, 65534), 0);
    platform::files::TrustContext hidden;
    hidden.rootSeenAs = 65534;
    platform::files::TrustContext visible;
    visible.rootSeenAs = 0;
    EXPECT_FALSE(Judge("p/jobs", hidden).shared) << Judge("p/jobs", hidden).Reason();
    EXPECT_TRUE(Judge("p/jobs", visible).shared);
    // The job folder itself must still be the user's own.
    ASSERT_EQ(::chown(temp.PathOf("p/jobs").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(Judge("p/jobs", hidden).shared);
}

TEST(RootSeenAs, IsTheOverflowIdOnlyWhereNoRangeOfTheMapHoldsRootOutside) {
    const struct {
        const char* uidMap;
        uid_t seen;
    } cases[] = {
        {"         0          0 4294967295\n", 0},      // the first namespace
        {"      1000       1000          1\n", 65534},  // a user manager's sandbox: only the user
        {"         0       1000          1\n", 65534},  // root inside is the user outside, not root
        {"      1000       1000          1\n         0          0          1\n", 0},
        {"", 0},  // unreadable: nothing hidden is assumed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::files::RootSeenAs(c.uidMap, "65534\n"), c.seen) << c.uidMap;
    }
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

// The scan cycle over the real file layer, watching the job folder "jobs" (of
// the mode given, the monitor's own account's) beside "home": what the real
// judgement makes of real folders decides.
class RealPipelineTest : public PosixFolderTrustTest {
protected:
    explicit RealPipelineTest(mode_t jobsMode, const std::string& logo = "Logomarca.prn")
        : pipeline{{window, window, window.timer, window, window, *files, clock, &log}, temp.PathOf(logo)} {
        temp.MakeFolder("home");
        temp.MakeFolder("jobs");
        Mode("jobs", jobsMode);
        window.folder = temp.PathOf("jobs/");
    }
    // What a FIFO's reader, opened non-blocking before the copy, was given.
    static std::string Drained(int reader) {
        std::string received;
        char buffer[64];
        for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(reader);
        return received;
    }

    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
    FakeClock clock;
    RecordingWindow window;
    CollectingLog log;
    monitor::LabelPipeline pipeline;
};

class RealPolicyTest : public RealPipelineTest, public ::testing::WithParamInterface<RealPolicyCase> {
protected:
    RealPolicyTest() : RealPipelineTest(GetParam().folderMode) {}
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
        received = Drained(reader);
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

// In a shared folder a job file with a second name may be one of the user's
// own files linked in by another account: it is refused unread, and the
// printer gets nothing. A private folder's jobs are the user's own.
struct ManyLinksCase {
    const char* name;
    mode_t folderMode;
    const char* linkedFile;
    bool delivered;
};

class ManyLinksTest : public RealPipelineTest, public ::testing::WithParamInterface<ManyLinksCase> {
protected:
    ManyLinksTest() : RealPipelineTest(GetParam().folderMode) {}
};

TEST_P(ManyLinksTest, AJobFileWithASecondNameIsRefusedUnreadInASharedFolder) {
    const ManyLinksCase& c = GetParam();
    const std::string printer = temp.PathOf("printer");
    ASSERT_EQ(::mkfifo(printer.c_str(), 0600), 0);
    const int reader = ::open(printer.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    temp.Write("jobs/a.txt", "etiqueta");
    temp.Write("jobs/a.bat", "copy /b a.txt > " + printer + "\r\n");
    // The job file's other name, in a folder of the user's own.
    const std::string other = temp.PathOf(std::string("home/segredo") + c.linkedFile);
    ASSERT_EQ(::link(temp.PathOf(std::string("jobs/a") + c.linkedFile).c_str(), other.c_str()), 0);

    pipeline.ProcessarDiretorio();

    const std::string received = Drained(reader);
    if (c.delivered) {
        EXPECT_EQ(received, "etiqueta");
        EXPECT_EQ(pipeline.Register().Count(), 1u);
        return;
    }
    EXPECT_EQ(received, "") << "the printer got a job file with a second name";
    EXPECT_EQ(pipeline.Register().Count(), 0u);
    EXPECT_TRUE(temp.Exists("jobs/a.bat"));
    EXPECT_TRUE(temp.Exists(std::string("jobs/a") + c.linkedFile));
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo a.bat.");
    EXPECT_EQ(log.Matching("Recusado: a.bat: o arquivo de " +
                           std::string(c.linkedFile == std::string(".bat") ? "lote" : "dados") + " '" +
                           temp.PathOf(std::string("jobs/a") + c.linkedFile) + "' tem 2 nomes"),
              1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManyLinksTest,
                         ::testing::Values(ManyLinksCase{"SharedDataFile", 0777, ".txt", false},
                                           ManyLinksCase{"SharedBatchFile", 0777, ".bat", false},
                                           ManyLinksCase{"PrivateDataFile", 0700, ".txt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The logo goes into every label, so only the user's own logo is used: one
// in a folder another account may write, or a link, fails each job with
// where it is and why; a private folder's logo is merged as ever.
struct LogoTrustCase {
    const char* name;
    mode_t logoFolderMode;
    mode_t logoMode;
    bool link;
    const char* cause;  // empty: the label goes out with the logo
};

class LogoTrustTest : public RealPipelineTest, public ::testing::WithParamInterface<LogoTrustCase> {
protected:
    LogoTrustTest() : RealPipelineTest(0700, "logo/Logomarca.prn") {
        temp.MakeFolder("logo");
        temp.MakeFolder("mine");
        Mode("mine", 0700);
    }
};

TEST_P(LogoTrustTest, OnlyALogoOfTheUsersOwnIsSplicedIn) {
    const LogoTrustCase& c = GetParam();
    if (c.link) {
        temp.Write("mine/segredo", "SEGREDO");
        ASSERT_EQ(::symlink(temp.PathOf("mine/segredo").c_str(), temp.PathOf("logo/Logomarca.prn").c_str()), 0);
    } else {
        temp.Write("logo/Logomarca.prn", "LOGO");
        Mode("logo/Logomarca.prn", c.logoMode);
    }
    Mode("logo", c.logoFolderMode);
    temp.Write("jobs/a.txt", "A\r\n{{{ESPKORVELLOGO}}}\r\nB\r\n");
    temp.Write("jobs/a.bat", "copy /b a.txt > " + temp.PathOf("mine/a.prn") + "\r\n");

    pipeline.ProcessarDiretorio();

    if (*c.cause == '\0') {
        EXPECT_EQ(temp.Read("mine/a.prn"), "A\r\nLOGO\r\nB\r\n");
        return;
    }
    EXPECT_FALSE(temp.Exists("mine/a.prn")) << "a label went out with a logo that is not the user's";
    EXPECT_EQ(window.statusText, "Falha ao imprimir o arquivo a.bat.");
    EXPECT_TRUE(window.timer.enabled) << "an untrusted logo stalled the cycle";
    EXPECT_TRUE(temp.Exists("jobs/a.bat"));
    EXPECT_EQ(
        log.Matching("Falha ao imprimir a.bat: a logomarca '" + temp.PathOf("logo/Logomarca.prn") + "' não é usada: "),
        1)
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.Matching(c.cause), 1) << ::testing::PrintToString(log.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogoTrustTest,
    ::testing::Values(
        LogoTrustCase{"PrivateFolder", 0700, 0644, false, ""},
        LogoTrustCase{"FolderOthersMayWrite", 0777, 0644, false, "a pasta dela pode ser alterada por outras contas"},
        LogoTrustCase{"GroupMayWrite", 0770, 0644, false, "a pasta dela pode ser alterada por outras contas"},
        LogoTrustCase{"FileOthersMayWrite", 0755, 0666, false, "o arquivo pode ser alterado por outras contas"},
        LogoTrustCase{"LinkInAPrivateFolder", 0700, 0644, true, "é um link simbólico"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
