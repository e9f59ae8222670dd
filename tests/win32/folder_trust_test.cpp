// The job folder's judgement on Windows: private or shared, from security descriptors written as SDDL and from real
// folders.
#include "platform/files.h"
#include "platform/win32/folder_trust.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::files::win32::JudgeFolderSecurity;
using testing_support::FromUtf8;
using testing_support::TempFolder;

// The monitoring user and another account of the same machine.
constexpr char kUser[] = "S-1-5-21-1000-2000-3000-1001";
constexpr char kOther[] = "S-1-5-21-1000-2000-3000-1002";
constexpr char kFolder[] = "C:\\EtiquetasTermicas\\";

struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalMemoryFree>;

LocalMemory Sid(const std::string& text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(std::wstring(text.begin(), text.end()).c_str(), &sid)) return LocalMemory();
    return LocalMemory(sid);
}

// "{U}" stands for the monitoring user, "{O}" for the other account.
LocalMemory Descriptor(std::string sddl) {
    for (std::size_t at; (at = sddl.find("{U}")) != std::string::npos;) sddl.replace(at, 3, kUser);
    for (std::size_t at; (at = sddl.find("{O}")) != std::string::npos;) sddl.replace(at, 3, kOther);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(sddl.begin(), sddl.end()).c_str(),
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
        ADD_FAILURE() << "SDDL not taken (" << GetLastError() << "): " << sddl;
        return LocalMemory();
    }
    return LocalMemory(descriptor);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Case {
    const char* what;
    const char* sddl;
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
    {"the folder's own entry for Users is removed by name",
     "O:{U}D:P(A;OICI;FA;;;{U})(A;OICI;0x1301bf;;;BU)",
     true,
     {"S-1-5-32-545", "icacls \"C:\\EtiquetasTermicas\" /remove:g *S-1-5-32-545"}},
    {"another owner and a shared entry: both are named",
     "O:{O}D:(A;OICI;FA;;;AU)",
     true,
     {"/setowner", "S-1-5-11", "/inheritance:r"}},
};

TEST(FolderTrust, JudgesOwnerAndEveryEntryThatReachesTheFolderOrItsFiles) {
    const LocalMemory user = Sid(kUser);
    ASSERT_TRUE(user);
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.sddl);
        const LocalMemory descriptor = Descriptor(c.sddl);
        if (!descriptor) continue;
        const monitor::FolderJudgement judgement = JudgeFolderSecurity(descriptor.get(), user.get(), kFolder);
        EXPECT_EQ(judgement.shared, c.shared) << judgement.reason;
        EXPECT_FALSE(judgement.reason.empty()) << "the log says why in either case";
        for (const std::string& part : c.mentions) EXPECT_TRUE(Contains(judgement.reason, part)) << judgement.reason;
    }
}

// Built by hand: Wine reads "D:NO_ACCESS_CONTROL" as an empty DACL, the
// opposite of what it means.
TEST(FolderTrust, ANullDaclGivesEveryoneFullControl) {
    const LocalMemory user = Sid(kUser);
    ASSERT_TRUE(user);
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, user.get(), FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    const monitor::FolderJudgement judgement = JudgeFolderSecurity(&descriptor, user.get(), kFolder);
    EXPECT_TRUE(judgement.shared);
    EXPECT_TRUE(Contains(judgement.reason, "controle total")) << judgement.reason;
    EXPECT_TRUE(Contains(judgement.reason, "/inheritance:r")) << judgement.reason;
}

TEST(FolderTrust, AnExplicitEntryIsNotTakenForAnInheritedOne) {
    const LocalMemory user = Sid(kUser);
    const LocalMemory inherited = Descriptor("O:{U}D:AI(A;OICIID;0x1301bf;;;AU)");
    const LocalMemory own = Descriptor("O:{U}D:(A;OICI;0x1301bf;;;AU)");
    ASSERT_TRUE(user && inherited && own);
    const std::string fromParent = JudgeFolderSecurity(inherited.get(), user.get(), kFolder).reason;
    const std::string fromFolder = JudgeFolderSecurity(own.get(), user.get(), kFolder).reason;
    EXPECT_TRUE(Contains(fromParent, "herdada")) << fromParent;
    EXPECT_FALSE(Contains(fromParent, "/remove:g")) << "/inheritance:r already removes it: " << fromParent;
    EXPECT_FALSE(Contains(fromFolder, "herdada")) << fromFolder;
    EXPECT_TRUE(Contains(fromFolder, "/remove:g *S-1-5-11")) << fromFolder;
}

// The same judgement reached through the file layer, on folders the system
// made: their descriptor is read from the opened folder.
class FolderTrustOnDisk : public ::testing::Test {
protected:
    // Gives the folder exactly this DACL, nothing inherited.
    DWORD SetDacl(const std::string& relative, const wchar_t* sddl) const {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
            return GetLastError();
        }
        const LocalMemory owned(descriptor);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        std::wstring path = FromUtf8(temp.PathOf(relative)).wstring();
        return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     dacl, nullptr);
    }

    TempFolder temp;
    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
};

TEST_F(FolderTrustOnDisk, AFolderOnlyThisUserMayWriteIsPrivate) {
    temp.MakeFolder("trabalhos");
    ASSERT_EQ(SetDacl("trabalhos", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), 0u);
    const monitor::FolderJudgement judgement = files->JudgeFolder(temp.PathOf("trabalhos/"));
    EXPECT_FALSE(judgement.shared) << judgement.reason;
}

TEST_F(FolderTrustOnDisk, AFolderEveryoneMayWriteIsSharedAndSaysWhoAndHowToEndIt) {
    temp.MakeFolder("trabalhos");
    ASSERT_EQ(SetDacl("trabalhos", L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)"), 0u);
    const monitor::FolderJudgement judgement = files->JudgeFolder(temp.PathOf("trabalhos/"));
    EXPECT_TRUE(judgement.shared) << judgement.reason;
    EXPECT_TRUE(Contains(judgement.reason, "S-1-1-0")) << judgement.reason;
    EXPECT_TRUE(Contains(judgement.reason, "icacls \"" + temp.PathOf("trabalhos") + "\"")) << judgement.reason;
}

TEST_F(FolderTrustOnDisk, AFolderWhosePermissionsCannotBeReadIsSharedWithTheCause) {
    const monitor::FolderJudgement judgement = files->JudgeFolder(temp.PathOf("sumiu/"));
    EXPECT_TRUE(judgement.shared);
    EXPECT_TRUE(Contains(judgement.reason, "código " + std::to_string(ERROR_FILE_NOT_FOUND))) << judgement.reason;
}

}  // namespace
