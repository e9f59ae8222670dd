// The job folder's judgement on Windows: private or shared, from security descriptors written as SDDL and from real
// folders, the folders above them and where they lie; account names only for the text.
#include "monitor/job_files.h"
#include "monitor/logo_merge.h"
#include "platform/files.h"
#include "platform/win32/folder_trust.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::files::win32::JudgeFolderSecurity;
using testing_support::FromUtf8;
using testing_support::TempFolder;

// The monitoring user and another account of the same machine.
constexpr char kUser[] = "S-1-5-21-1000-2000-3000-1001";
// Differs from kUser in the last number alone, so a comparison that stopped at the machine's part
// would take one account for the other.
constexpr char kOther[] = "S-1-5-21-1000-2000-3000-1002";
// Ends in a backslash, while the expected icacls commands name the folder without one: just before
// the closing quote it would be read as escaping that quote.
constexpr char kFolder[] = "C:\\EtiquetasTermicas\\";

// The SDDL and SID conversion functions allocate with LocalAlloc, so their results must go back
// through LocalFree. One owner for `void` serves both, since SIDs and descriptors are opaque
// pointers here.
struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalMemoryFree>;

LocalMemory Sid(const std::string& text) {
    // Widening character by character is enough because a SID's text is plain ASCII. A text that
    // does not convert gives a null owner, which the tests assert against before using it.
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(std::wstring(text.begin(), text.end()).c_str(), &sid)) return LocalMemory();
    return LocalMemory(sid);
}

// "{U}" stands for the monitoring user, "{O}" for the other account.
LocalMemory Descriptor(std::string sddl) {
    // Replaces one placeholder per turn until none is left, and ends because the inserted SID
    // contains no brace. "O:{U}D:P" becomes "O:S-1-5-21-1000-2000-3000-1001D:P". The 3 is the
    // placeholder's length.
    for (std::size_t at; (at = sddl.find("{U}")) != std::string::npos;) sddl.replace(at, 3, kUser);
    for (std::size_t at; (at = sddl.find("{O}")) != std::string::npos;) sddl.replace(at, 3, kOther);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(sddl.begin(), sddl.end()).c_str(),
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
        // Records the failure without leaving the test, so a table loop can skip the bad row and
        // still judge the others.
        ADD_FAILURE() << "SDDL not taken (" << GetLastError() << "): " << sddl;
        return LocalMemory();
    }
    return LocalMemory(descriptor);
}

// Compares bytes, so case and accents must match the reason's text exactly.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One row of the judgement table: a descriptor, the verdict expected for kUser and what the
// explanation has to contain. Rows judged private leave `mentions` empty, since for them only the
// presence of a reason is checked.
struct Case {
    // Shown with the SDDL in the trace of a failed check, which is how a failure is matched to its
    // row.
    const char* what;
    // An entry reads (type;flags;rights;;;account). OI passes it on to files, CI to subfolders, IO
    // exempts the folder itself, and ID marks it as inherited. WD among the rights means changing
    // permissions, but as the account it means Everyone. The Modify mask 0x1301bf is the reading
    // mask 0x1200a9 plus 0x10116: delete, write data, append, and write attributes and extended
    // attributes. The row with 0x100 alone shows that writing attributes is not enough by itself
    // to make a folder shared.
    const char* sddl;
    // Expected verdict: true when an account other than the user, SYSTEM or Administrators could
    // alter the folder or the files made in it.
    bool shared;
    // Texts the reason must hold: the account and rights that make the
    // folder shared, and the command that makes it private.
    std::vector<std::string> mentions;
};

// What Windows gives a folder made under the drive root, and the usual
// ways a folder is made private or shared again.
const Case kCases[] = {
    {"a folder under C:\\ on client Windows: Authenticated Users' Modify, inherited",
     "O:{U}D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)(A;OICIID;0x1200a9;;;BU)",
     true,
     {"S-1-5-11", "herdada", "criar arquivos e gravar", "excluir", "na pasta e nos arquivos dela",
      "icacls \"C:\\EtiquetasTermicas\" /inheritance:r /grant:r *S-1-5-21-1000-2000-3000-1001:(OI)(CI)F"}},
    {"the same Modify split as Windows stores it: mapped rights here, generic rights for the files",
     "O:{U}D:AI(A;OICIID;FA;;;SY)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
     true,
     {"S-1-5-11", "nos arquivos criados nela"}},
    {"owner, SYSTEM and Administrators only", "O:{U}D:P(A;OICI;FA;;;{U})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, {}},
    {"owner, SYSTEM and Administrators, and Users may read",
     "O:{U}D:P(A;OICI;FA;;;{U})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
     false,
     {}},
    {"owned by Administrators (made by an elevated administrator)",
     "O:BAD:P(A;OICI;FA;;;{U})(A;OICI;FA;;;BA)",
     false,
     {}},
    {"owned by another account, which may rewrite the permissions at will",
     "O:{O}D:P(A;OICI;FA;;;{U})(A;OICI;FA;;;SY)",
     true,
     {"pertence a", "S-1-5-21-1000-2000-3000-1002", "/setowner *S-1-5-21-1000-2000-3000-1001"}},
    {"no DACL in the descriptor at all", "O:{U}", true, {"controle total"}},
    {"an empty DACL lets nobody in", "O:{U}D:P", false, {}},
    {"CREATOR OWNER's full control for the files it makes", "O:{U}D:P(A;OICI;FA;;;{U})(A;OICIIO;GA;;;CO)", false, {}},
    {"OWNER RIGHTS", "O:{U}D:P(A;OICI;FA;;;OW)", false, {}},
    {"CREATOR GROUP becomes the creator's primary group on every label",
     "O:{U}D:P(A;OICI;FA;;;{U})(A;OICIIO;GA;;;CG)",
     true,
     {"S-1-3-1", "nos arquivos criados nela"}},
    {"an entry only for subfolders reaches no job file", "O:{U}D:P(A;OICI;FA;;;{U})(A;CIIO;GA;;;WD)", false, {}},
    {"an entry only for files: another account may rewrite the user's labels",
     "O:{U}D:P(A;OICI;FA;;;{U})(A;OIIO;FW;;;WD)",
     true,
     {"S-1-1-0", "nos arquivos criados nela"}},
    {"Everyone may read and list", "O:{U}D:P(A;OICI;FA;;;{U})(A;OICI;FRFX;;;WD)", false, {}},
    {"a deny entry grants nothing", "O:{U}D:P(D;OICI;FA;;;WD)(A;OICI;FA;;;{U})", false, {}},
    {"Everyone may change the permissions, only that",
     "O:{U}D:P(A;OICI;FA;;;{U})(A;;WD;;;WD)",
     true,
     {"S-1-1-0", "alterar permissões", "(na pasta)"}},
    {"Everyone may take ownership, only that", "O:{U}D:P(A;;WO;;;WD)", true, {"tomar posse"}},
    {"Everyone may delete the folder, only that", "O:{U}D:P(A;;SD;;;WD)", true, {"excluir"}},
    {"generic all on the folder alone", "O:{U}D:P(A;;GA;;;WD)", true, {"S-1-1-0", "criar pastas"}},
    {"writing attributes alone changes no label", "O:{U}D:P(A;OICI;FA;;;{U})(A;OICI;0x100;;;WD)", false, {}},
    {"the folder's own entry for Users goes with the reset of every entry of its own",
     "O:{U}D:P(A;OICI;FA;;;{U})(A;OICI;0x1301bf;;;BU)",
     true,
     {"S-1-5-32-545", "icacls \"C:\\EtiquetasTermicas\" /reset /T; depois"}},
    {"another owner and a shared entry: both are named",
     "O:{O}D:(A;OICI;FA;;;AU)",
     true,
     {"/setowner", "S-1-5-11", "/inheritance:r"}},
};

// Runs on made-up SIDs and descriptors held in memory, so the result does not depend on the
// account running the tests or on any folder of the machine.
TEST(FolderTrust, JudgesOwnerAndEveryEntryThatReachesTheFolderOrItsFiles) {
    const LocalMemory user = Sid(kUser);
    // Stops here if the SID failed to convert, because every row would then fail for a reason that
    // has nothing to do with the judgement.
    ASSERT_TRUE(user);
    for (const Case& c : kCases) {
        // Ties each failure inside the loop to its row.
        SCOPED_TRACE(std::string(c.what) + ": " + c.sddl);
        const LocalMemory descriptor = Descriptor(c.sddl);
        // Descriptor has already recorded the failure, so the row is skipped without a second
        // message.
        if (!descriptor) continue;
        const monitor::FolderJudgement judgement = JudgeFolderSecurity(descriptor.get(), user.get(), kFolder);
        const std::string reason = judgement.Reason();
        // A plain expectation, so one wrong row does not keep the following ones from being
        // judged.
        EXPECT_EQ(judgement.shared, c.shared) << reason;
        EXPECT_FALSE(reason.empty()) << "the log says why in either case";
        // Each part is searched on its own, so the order of the parts in the reason is free.
        for (const std::string& part : c.mentions) EXPECT_TRUE(Contains(reason, part)) << reason;
    }
}

// Built by hand: Wine reads "D:NO_ACCESS_CONTROL" as an empty DACL, the
// opposite of what it means.
TEST(FolderTrust, ANullDaclGivesEveryoneFullControl) {
    const LocalMemory user = Sid(kUser);
    ASSERT_TRUE(user);
    // This descriptor only points to the SID owned by `user` and copies nothing, so `user` has to
    // outlive every use of it.
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, user.get(), FALSE));
    // TRUE with a null pointer says that a DACL is present and null, which grants everyone
    // everything. A DACL present but without entries grants nothing, and the table expects that
    // one to be private.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    const monitor::FolderJudgement judgement = JudgeFolderSecurity(&descriptor, user.get(), kFolder);
    EXPECT_TRUE(judgement.shared);
    // The reason has to name both the danger and the command that ends it, even though there is no
    // entry whose account it could quote.
    EXPECT_TRUE(Contains(judgement.Reason(), "controle total")) << judgement.Reason();
    EXPECT_TRUE(Contains(judgement.Reason(), "/inheritance:r")) << judgement.Reason();
}

TEST(FolderTrust, AnExplicitEntryIsNotTakenForAnInheritedOne) {
    const LocalMemory user = Sid(kUser);
    // Both descriptors give the same account the same rights; the inherited mark is the difference
    // the reason has to show.
    const LocalMemory inherited = Descriptor("O:{U}D:AI(A;OICIID;0x1301bf;;;AU)");
    const LocalMemory own = Descriptor("O:{U}D:(A;OICI;0x1301bf;;;AU)");
    // Checked before the pointers are used, since a failed conversion leaves a null owner.
    ASSERT_TRUE(user && inherited && own);
    const std::string fromParent = JudgeFolderSecurity(inherited.get(), user.get(), kFolder).Reason();
    const std::string fromFolder = JudgeFolderSecurity(own.get(), user.get(), kFolder).Reason();
    EXPECT_TRUE(Contains(fromParent, "herdada")) << fromParent;
    EXPECT_FALSE(Contains(fromFolder, "herdada")) << fromFolder;
    // Inheritance counts among the facts compared, so an entry that turns from inherited into the
    // folder's own makes a different judgement even though the verdict stays shared.
    EXPECT_NE(JudgeFolderSecurity(inherited.get(), user.get(), kFolder),
              JudgeFolderSecurity(own.get(), user.get(), kFolder));
}

// Whatever made the folder shared, the commands suggested leave no entry,
// owner or file of anyone else's: every entry of the folder's and its files'
// own goes, the folder and every file in it become the user's, and only the
// user, SYSTEM and Administrators remain, on every file too.
TEST(FolderTrust, TheSuggestedCommandsMakeTheFolderAndEveryFileInItPrivate) {
    const LocalMemory user = Sid(kUser);
    // Needs all three commands at once: another account as owner, an entry of the folder's own,
    // and one inherited from above.
    const LocalMemory descriptor = Descriptor("O:{O}D:(A;OICI;FA;;;{O})(A;OICIID;0x1301bf;;;AU)");
    ASSERT_TRUE(user && descriptor);
    const std::string reason = JudgeFolderSecurity(descriptor.get(), user.get(), kFolder).Reason();
    // Quoted so that a path with spaces would stay a single argument of icacls.
    const std::string folder = "\"C:\\EtiquetasTermicas\"";
    // The order matters. /reset drops the folder's own entries but lets the inherited ones in, so
    // /inheritance:r has to follow it; run last, the reset would bring the parent's entries back.
    // SYSTEM and Administrators are written as S-1-5-18 and S-1-5-32-544 because their names
    // change with the system's language. /T carries each step to the files already inside. The
    // text is compared as a whole, so rewording or reordering the commands fails here.
    const std::string commands = "icacls " + folder + " /reset /T; depois icacls " + folder + " /setowner *" + kUser +
                                 " /T; depois icacls " + folder + " /inheritance:r /grant:r *" + kUser +
                                 ":(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F /T";
    EXPECT_TRUE(Contains(reason, commands)) << reason;
    // Giving a folder another owner can need rights that an ordinary session lacks, so the text
    // has to say how to run the commands.
    EXPECT_TRUE(Contains(reason, "como administrador")) << reason;
}

// The folder is judged every 2 s on the window's thread, and naming an
// account may wait on a domain controller: names are looked up only for the
// text, once each.
TEST(FolderTrust, JudgementsCompareByTheirFactsAndNameAccountsOnlyForTheText) {
    const LocalMemory user = Sid(kUser);
    const LocalMemory shared = Descriptor("O:{U}D:AI(A;OICIID;0x1301bf;;;AU)");
    // Same account and same inheritance as `shared`, with full control in place of Modify.
    const LocalMemory wider = Descriptor("O:{U}D:AI(A;OICIID;FA;;;AU)");
    ASSERT_TRUE(user && shared && wider);
    int lookups = 0;
    platform::files::win32::TrustSeams seams;
    // Stands in for the system's account lookup and counts its calls. The name is built from the
    // last two characters of the SID, so S-1-5-11 becomes an account ending in "conta-11" and the
    // text can be checked on any machine.
    seams.names = std::make_shared<platform::files::win32::SidNames>([&](const std::string& sid) {
        ++lookups;
        return std::optional<std::string>("CONTOSO\\conta-" + sid.substr(sid.size() - 2));
    });
    const monitor::FolderJudgement first = JudgeFolderSecurity(shared.get(), user.get(), kFolder, seams);
    // Repeats the judgement as the periodic scans do. Each result must equal the first without a
    // name being looked up.
    for (int scan = 0; scan < 50; ++scan) {
        EXPECT_EQ(JudgeFolderSecurity(shared.get(), user.get(), kFolder, seams), first);
    }
    // Checked before the first call to Reason, which is the step allowed to look a name up.
    EXPECT_EQ(lookups, 0) << "a judgement named an account";
    const std::string reason = first.Reason();
    EXPECT_TRUE(Contains(reason, "CONTOSO\\conta-11 (S-1-5-11)")) << reason;
    EXPECT_EQ(lookups, 1);
    // The second text has to come out the same from the name already kept, and the count below
    // must stay at 1.
    EXPECT_EQ(first.Reason(), reason);
    EXPECT_EQ(lookups, 1) << "a name is kept once looked up";
    // Guards against an equality that holds for everything: with only the rights changed, the
    // judgements must differ.
    EXPECT_NE(JudgeFolderSecurity(wider.get(), user.get(), kFolder, seams), first) << "other rights, other facts";
}

// A folder above: whoever may delete or rename in it, or change its
// permissions, can put a folder of their own in the job folder's place;
// creating in it (as every user may in C:\) cannot.
TEST(FolderTrust, AFolderAboveIsJudgedForWhatCouldSwapTheJobFolder) {
    // Judges the folder above by narrower rules than the job folder. Creating files or folders in
    // it is accepted, while deleting what it holds, changing its permissions or owning it is not.
    const LocalMemory user = Sid(kUser);
    ASSERT_TRUE(user);
    // The masks carry the distinction. 0x1200e9 is the reading mask 0x1200a9 plus 0x40, the right
    // to delete a folder's children, and makes the row shared. 0x100116 lets an account add files
    // and folders but holds no delete right, so that row passes. The drive root's owner is neither
    // the user nor Administrators and is still accepted, unlike the other account in a later row.
    const struct {
        const char* what;
        const char* sddl;
        bool shared;
        std::vector<std::string> mentions;
    } cases[] = {
        {"the drive root of client Windows",
         "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"
         "(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)",
         false,
         {}},
        {"Everyone may delete what is in it",
         "O:{U}D:P(A;OICI;FA;;;{U})(A;;0x1200e9;;;WD)",
         true,
         {"na pasta C:\\dados, acima da pasta de trabalhos, a permissão de", "S-1-1-0", "excluir",
          "use uma pasta de trabalhos fora de C:\\dados", "icacls \"C:\\dados\" /remove:g *S-1-1-0"}},
        {"Users may change its permissions, inherited",
         "O:{U}D:(A;ID;WD;;;BU)",
         true,
         {"a permissão herdada de", "S-1-5-32-545", "alterar permissões"}},
        {"owned by another account",
         "O:{O}D:P(A;OICI;FA;;;{U})",
         true,
         {"a pasta C:\\dados, acima da pasta de trabalhos, pertence a", "S-1-5-21-1000-2000-3000-1002"}},
        {"everyone may create files and folders in it, no more",
         "O:{U}D:P(A;OICI;FA;;;{U})(A;;0x100116;;;WD)",
         false,
         {}},
        {"a right only for what is below reaches the folder's own entries", "O:{U}D:P(A;OICIIO;FA;;;WD)", false, {}},
        {"no DACL", "O:{U}", true, {"não tem lista de permissões"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.sddl);
        const LocalMemory descriptor = Descriptor(c.sddl);
        if (!descriptor) continue;
        // Returns a judgement only when the folder above is a problem and nothing otherwise,
        // unlike JudgeFolderSecurity, which gives a reason in either case.
        const auto judgement = platform::files::win32::JudgeFolderAbove(descriptor.get(), user.get(), "C:\\dados");
        // Presence itself is the verdict compared with the table. The assertion prints the
        // unexpected reason when there is one, and ends the test, so later rows are not judged
        // after a mismatch.
        ASSERT_EQ(judgement.has_value(), c.shared) << (judgement ? judgement->Reason() : std::string());
        // A row expected to pass has no reason to examine.
        if (!judgement) continue;
        EXPECT_TRUE(judgement->shared);
        for (const std::string& part : c.mentions)
            EXPECT_TRUE(Contains(judgement->Reason(), part)) << judgement->Reason();
    }
}

// The same judgement reached through the file layer, on folders the system
// made: their descriptor is read from the opened folder.
class FolderTrustOnDisk : public ::testing::Test {
protected:
    // Gives the folder exactly this DACL, nothing inherited.
    DWORD SetDacl(const std::string& relative, const wchar_t* sddl) const {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
            // The code is returned, not asserted, so that each test can compare it with 0 and stop
            // at its own line.
            return GetLastError();
        }
        // `dacl` will point into this block, so the block must stay allocated until the folder's
        // permissions have been set.
        const LocalMemory owned(descriptor);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        // A named, modifiable copy, because SetNamedSecurityInfoW takes a pointer to non-const
        // text.
        std::wstring path = FromUtf8(temp.PathOf(relative)).wstring();
        // The P in the SDDL text is lost here, since only the list of entries is passed on; the
        // PROTECTED flag is what cuts inheritance from the folder above. The owner is left alone,
        // so the folder still belongs to whoever created it.
        return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     dacl, nullptr);
    }

    // googletest builds a new fixture for each test, so no folder or permission carries over from
    // one test to the next.
    TempFolder temp;
    // Used through the FileSystem interface, so opening the folder and reading its descriptor are
    // tested along with the judgement.
    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
};

TEST_F(FolderTrustOnDisk, AFolderOnlyThisUserMayWriteIsPrivate) {
    temp.MakeFolder("trabalhos");
    // OW stands for the owner of the folder, here the account that just made it, so the test needs
    // no SID of the account it runs under.
    ASSERT_EQ(SetDacl("trabalhos", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), 0u);
    const monitor::FolderJudgement judgement = files->JudgeFolder(temp.PathOf("trabalhos/"));
    EXPECT_FALSE(judgement.shared) << judgement.Reason();
}

TEST_F(FolderTrustOnDisk, AFolderEveryoneMayWriteIsSharedAndSaysWhoAndHowToEndIt) {
    temp.MakeFolder("trabalhos");
    // The private folder's list with the entry for Administrators replaced by Modify for Everyone,
    // the one change that has to turn the verdict.
    ASSERT_EQ(SetDacl("trabalhos", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)"), 0u);
    const monitor::FolderJudgement judgement = files->JudgeFolder(temp.PathOf("trabalhos/"));
    EXPECT_TRUE(judgement.shared) << judgement.Reason();
    EXPECT_TRUE(Contains(judgement.Reason(), "S-1-1-0")) << judgement.Reason();
    // The command must name the real folder, without the trailing slash that was passed in, so
    // that it can be pasted as it stands.
    EXPECT_TRUE(Contains(judgement.Reason(), "icacls \"" + temp.PathOf("trabalhos") + "\"")) << judgement.Reason();
}

TEST_F(FolderTrustOnDisk, AFolderWhosePermissionsCannotBeReadIsSharedWithTheCause) {
    // This folder is never made. When the permissions cannot be read the answer is shared, so an
    // unreadable folder does not pass for a private one, and the reason carries the system's code,
    // here 2.
    const monitor::FolderJudgement judgement = files->JudgeFolder(temp.PathOf("sumiu/"));
    EXPECT_TRUE(judgement.shared);
    EXPECT_TRUE(Contains(judgement.Reason(), "código " + std::to_string(ERROR_FILE_NOT_FOUND))) << judgement.Reason();
}

// A private folder under a folder that lets everyone delete what is in it.
TEST_F(FolderTrustOnDisk, AFolderAboveThatLetsAnotherAccountSwapTheJobFolderMakesItShared) {
    temp.MakeFolder("acima/trabalhos");
    // The inner folder keeps this list throughout: it is protected, and the entry for Everyone set
    // on the folder above carries no inheritance flags.
    ASSERT_EQ(SetDacl("acima/trabalhos", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), 0u);
    ASSERT_EQ(SetDacl("acima", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;;0x1200a9;;;WD)"), 0u);
    // Everyone may only read and list in the folder above at this point, which cannot replace the
    // job folder, so the verdict is private.
    EXPECT_FALSE(files->JudgeFolder(temp.PathOf("acima/trabalhos/")).shared)
        << files->JudgeFolder(temp.PathOf("acima/trabalhos/")).Reason();

    // Modify: delete (and, as Wine maps it onto the folder's mode, delete-child) with the rest.
    ASSERT_EQ(SetDacl("acima", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;;0x1301bf;;;WD)"), 0u);
    // Only the permissions of "acima" have changed since the previous judgement, so they alone
    // account for the new verdict.
    const monitor::FolderJudgement judgement = files->JudgeFolder(temp.PathOf("acima/trabalhos/"));
    EXPECT_TRUE(judgement.shared) << judgement.Reason();
    // The text has to point at the folder above, because changing the job folder's own permissions
    // would not help.
    EXPECT_TRUE(Contains(judgement.Reason(), "na pasta " + temp.PathOf("acima") + ", acima da pasta de trabalhos"))
        << judgement.Reason();
    EXPECT_TRUE(Contains(judgement.Reason(), "S-1-1-0")) << judgement.Reason();
}

// The server of a share decides who writes there, whatever the folder's
// descriptor says here.
TEST_F(FolderTrustOnDisk, AFolderOnANetworkShareIsShared) {
    temp.MakeFolder("trabalhos");
    // The same list that makes a local folder private, so only the location can make it shared
    // here.
    ASSERT_EQ(SetDacl("trabalhos", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), 0u);
    platform::files::win32::TrustSeams mapped;
    std::wstring asked;
    // Replaces the question to the system about the drive, so that a local folder appears to lie
    // on a mapped network drive, and keeps the root it was asked about.
    mapped.driveType = [&asked](const std::wstring& root) {
        asked = root;
        return static_cast<UINT>(DRIVE_REMOTE);
    };
    const monitor::FolderJudgement onMappedDrive =
        platform::files::win32::JudgeFolderAt(temp.PathOf("trabalhos/"), mapped);
    EXPECT_TRUE(onMappedDrive.shared);
    // The first three characters of an absolute path are its drive root, such as "C:\", which is
    // the form a drive type is asked for.
    EXPECT_EQ(asked, FromUtf8(temp.PathOf("")).wstring().substr(0, 3));
    EXPECT_TRUE(Contains(onMappedDrive.Reason(), "numa unidade de rede")) << onMappedDrive.Reason();

    // A path that starts with two backslashes names a server instead of a drive, so no replaced
    // drive type is needed. The server is not expected to exist, and the verdict must not hinge on
    // reaching it.
    const monitor::FolderJudgement unc =
        platform::files::win32::JudgeFolderAt("\\\\etiquetas-servidor-inexistente\\pasta\\trabalhos\\");
    EXPECT_TRUE(unc.shared);
    EXPECT_TRUE(Contains(unc.Reason(), "numa pasta de rede (\\\\etiquetas-servidor-inexistente\\pasta\\trabalhos"))
        << unc.Reason();

    // The counter-check: with the real drive type the same folder is private, so the replaced
    // answer was what made it shared.
    EXPECT_FALSE(platform::files::win32::JudgeFolderAt(temp.PathOf("trabalhos/")).shared);
}

// The logo goes into every label: one in a folder another account may write is not used, and the job fails saying
// where it is and why; the same logo in a private folder is merged.
TEST_F(FolderTrustOnDisk, OnlyALogoInAPrivateFolderIsSplicedIn) {
    // The marker stands alone on its line, so the result shows whether the line end after it
    // survives the merge.
    temp.Write("job.txt", "A\r\n{{{ESPKORVELLOGO}}}\r\n");
    // Taken once for both rows, since the job file does not change between them; only the logo's
    // folder does.
    const auto stamp = files->Stamp(temp.PathOf("job.txt"));
    ASSERT_TRUE(stamp.has_value());
    const struct {
        const char* folder;
        const wchar_t* sddl;
        bool used;
    } cases[] = {
        {"particular", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
        {"compartilhada", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        temp.MakeFolder(c.folder);
        temp.Write(std::string(c.folder) + "/Logomarca.prn", "LOGO");
        // Set after the logo is written. Its entries are inheritable, and SetNamedSecurityInfoW
        // passes them on to files already in the folder.
        ASSERT_EQ(SetDacl(c.folder, c.sddl), 0u);
        // A new object for each row, so nothing read for the private folder can serve the shared
        // one.
        monitor::LogoMerge merge(*files, temp.PathOf(std::string(c.folder) + "/Logomarca.prn"));
        if (c.used) {
            const auto label = merge.InserirLogomarca(temp.PathOf("job.txt"), *stamp);
            std::string bytes(64, '\0');
            // The buffer is larger than the result, and Read's count cuts it to length: 3 bytes
            // for the first line, 4 for the logo and 2 for its line end make 9.
            bytes.resize(label->Read(bytes.data(), bytes.size()));
            EXPECT_EQ(bytes, "A\r\nLOGO\r\n");
            continue;
        }
        try {
            merge.InserirLogomarca(temp.PathOf("job.txt"), *stamp);
            // Reached only when the call returns without throwing. An exception of another type
            // leaves the handler below unused and fails the test as well.
            ADD_FAILURE() << "a logo others may change was spliced in";
        } catch (const monitor::JobFileRefused& error) {
            // The message has to name the logo's own path, so the user can tell which file to
            // move, and then give the folder as the cause.
            EXPECT_TRUE(Contains(error.what(), "a logomarca '" + temp.PathOf(std::string(c.folder) + "/Logomarca.prn") +
                                                   "' não é usada: a pasta dela pode ser alterada por outras contas"))
                << error.what();
            // The account comes from the folder's judgement, so its reason must be carried into
            // the job's error.
            EXPECT_TRUE(Contains(error.what(), "S-1-1-0")) << error.what();
        }
    }
}

}  // namespace
