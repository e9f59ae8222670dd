#include "platform/win32/folder_trust.h"
#include "platform/folder_trust.h"

#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::files::win32 {

namespace {

using platform::win32::Narrow;
using platform::win32::UniqueHandle;
using platform::win32::Widen;

// The rights through which another account could put a job in the folder or
// change one of ours: create files or folders, write, delete, and rewrite
// the permissions or the owner (which leads to all the others). Reading,
// and writing only attributes or extended attributes, change no label.
constexpr ACCESS_MASK kDangerousRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// Entries often carry generic rights (GENERIC_ALL on CREATOR OWNER, say),
// which mean the file rights below; the access check maps them the same way.
ACCESS_MASK Specific(ACCESS_MASK mask) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&mask, &mapping);
    return mask;
}

std::string SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "?";
    std::string result = Narrow(text);
    LocalFree(text);
    return result;
}

// "DOMÍNIO\nome (S-1-...)", or the SID alone for an account nobody can name
// (a deleted user, a domain out of reach).
std::string AccountText(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return SidText(sid);
    const std::string account = domain[0] != 0 ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
    return account + " (" + SidText(sid) + ")";
}

// What the security calls hand back from LocalAlloc.
struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Whom the folder may belong to: this account, or those who rule the machine
// anyway (SYSTEM, and Administrators, whom Windows makes the owner of what an
// elevated administrator creates).
bool TrustedOwner(PSID owner, PSID user) {
    return EqualSid(owner, user) || IsWellKnown(owner, WinLocalSystemSid) ||
           IsWellKnown(owner, WinBuiltinAdministratorsSid);
}

// Whom an entry may grant the dangerous rights. CREATOR OWNER and OWNER RIGHTS
// stand for whoever creates or owns a file there: only accounts the other
// entries let in can become that, so they add nobody. CREATOR GROUP is not
// one of them: it becomes the creator's primary group, such as Domain Users,
// on every label the user drops.
bool TrustedTrustee(PSID sid, PSID user) {
    return EqualSid(sid, user) || IsWellKnown(sid, WinLocalSystemSid) ||
           IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinCreatorOwnerSid) ||
           IsWellKnown(sid, WinCreatorOwnerRightsSid);
}

// An allow entry's rights and account; nothing for deny, audit and other
// entries. Deny entries are left out on purpose: honouring them would need
// the access check's order rules, and without them the judgement can only
// err towards "shared".
struct Grant {
    ACCESS_MASK mask = 0;
    PSID sid = nullptr;
};

bool ReadGrant(const ACE_HEADER* header, Grant& grant) {
    const auto* bytes = reinterpret_cast<const BYTE*>(header);
    switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        // A conditional entry counts as if its condition held.
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
            grant.mask = ace->Mask;
            grant.sid = const_cast<DWORD*>(&ace->SidStart);
            return true;
        }
        case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
            // The account follows whichever of the two GUIDs are present.
            const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
            std::size_t offset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
            if ((ace->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) offset += sizeof(GUID);
            if ((ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) offset += sizeof(GUID);
            grant.mask = ace->Mask;
            grant.sid = const_cast<BYTE*>(bytes + offset);
            return true;
        }
        default: return false;
    }
}

std::string RightsText(ACCESS_MASK mask) {
    std::string text;
    const auto add = [&](ACCESS_MASK bits, const char* name) {
        if ((mask & bits) == 0) return;
        if (!text.empty()) text += ", ";
        text += name;
    };
    add(FILE_WRITE_DATA, "criar arquivos e gravar");
    add(FILE_APPEND_DATA, "criar pastas e acrescentar dados");
    add(DELETE | FILE_DELETE_CHILD, "excluir");
    add(WRITE_DAC, "alterar permissões");
    add(WRITE_OWNER, "tomar posse");
    return text;
}

// icacls takes the folder without its final backslash: before the closing
// quote it would escape the quote.
std::string QuotedFolder(std::string folder) {
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return "\"" + folder + "\"";
}

// The folder's own entries for this account, SYSTEM and Administrators only,
// applying to the folder, its files and subfolders; inherited entries go.
std::string PrivateCommand(const std::string& folder, PSID user) {
    return "icacls " + folder + " /inheritance:r /grant:r *" + SidText(user) + ":(OI)(CI)F *S-1-5-18:(OI)(CI)F" +
           " *S-1-5-32-544:(OI)(CI)F";
}

}  // namespace

monitor::FolderJudgement JudgeFolderSecurity(PSECURITY_DESCRIPTOR descriptor, PSID user,
                                             const std::string& folderText) {
    const std::string folder = QuotedFolder(folderText);
    std::vector<std::string> causes;
    std::string ownerCommand;
    std::vector<std::string> removeCommands;

    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) || owner == nullptr) {
        causes.push_back("não tem dono conhecido");
        ownerCommand = "icacls " + folder + " /setowner *" + SidText(user) + " (como administrador)";
    } else if (!TrustedOwner(owner, user)) {
        // The owner may always rewrite the permissions, whatever they say.
        causes.push_back("pertence a " + AccountText(owner));
        ownerCommand = "icacls " + folder + " /setowner *" + SidText(user) + " (como administrador)";
    }

    BOOL present = FALSE;
    PACL dacl = nullptr;
    BOOL daclDefaulted = FALSE;
    bool daclShared = false;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted) || !present || dacl == nullptr) {
        // No DACL at all is the opposite of none: everyone may do everything.
        causes.push_back("não tem lista de permissões: todos têm controle total");
        daclShared = true;
    } else {
        for (DWORD index = 0; index < dacl->AceCount; ++index) {
            void* entry = nullptr;
            if (!GetAce(dacl, index, &entry)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            Grant grant;
            if (!ReadGrant(header, grant)) continue;
            // An inherit-only entry is not for the folder itself; it still
            // matters when files created in the folder inherit it.
            const bool forFolder = (header->AceFlags & INHERIT_ONLY_ACE) == 0;
            const bool forFiles = (header->AceFlags & OBJECT_INHERIT_ACE) != 0;
            if (!forFolder && !forFiles) continue;
            const ACCESS_MASK dangerous = Specific(grant.mask) & kDangerousRights;
            if (dangerous == 0 || !IsValidSid(grant.sid) || TrustedTrustee(grant.sid, user)) continue;
            const bool inherited = (header->AceFlags & INHERITED_ACE) != 0;
            const char* where = forFolder && forFiles ? "(na pasta e nos arquivos dela)"
                                : forFolder           ? "(na pasta)"
                                                      : "(nos arquivos criados nela)";
            causes.push_back(std::string(inherited ? "a permissão herdada" : "a permissão") + " de " +
                             AccountText(grant.sid) + " permite " + RightsText(dangerous) + " " + where);
            daclShared = true;
            // Inherited entries go with /inheritance:r; the folder's own must
            // be removed by name.
            if (!inherited) removeCommands.push_back("icacls " + folder + " /remove:g *" + SidText(grant.sid));
        }
    }
    std::vector<std::string> commands;
    if (!ownerCommand.empty()) commands.push_back(ownerCommand);
    if (daclShared) commands.push_back(PrivateCommand(folder, user));
    commands.insert(commands.end(), removeCommands.begin(), removeCommands.end());

    monitor::FolderJudgement judgement;
    if (causes.empty()) {
        judgement.reason = "a pasta pertence a " + AccountText(owner) + " e só " + AccountText(user) +
                           ", SYSTEM e Administradores podem criar ou alterar arquivos nela";
        return judgement;
    }
    judgement.shared = true;
    judgement.reason = "a pasta é compartilhada: ";
    for (std::size_t i = 0; i < causes.size(); ++i) judgement.reason += (i == 0 ? "" : "; ") + causes[i];
    judgement.reason += ". Para torná-la particular: ";
    for (std::size_t i = 0; i < commands.size(); ++i) judgement.reason += (i == 0 ? "" : "; depois ") + commands[i];
    return judgement;
}

monitor::FolderJudgement JudgeFolderAt(const std::string& folderText) {
    const auto unreadable = [&](const char* what, DWORD code) {
        monitor::FolderJudgement judgement;
        judgement.shared = true;
        judgement.reason = std::string("não foi possível ") + what +
                           " as permissões da pasta: " + platform::win32::SystemMessage(code) + " (código " +
                           std::to_string(code) + ")";
        return judgement;
    };
    // READ_CONTROL alone, sharing everything: judging the folder must not get
    // in the way of whoever uses it. FILE_FLAG_BACKUP_SEMANTICS is what lets
    // CreateFileW open a folder at all.
    const UniqueHandle folder(CreateFileW(Widen(folderText).c_str(), READ_CONTROL,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.Valid()) return unreadable("abrir a pasta para ler", GetLastError());

    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD read =
        GetSecurityInfo(folder.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &raw);
    if (read != ERROR_SUCCESS) return unreadable("ler", read);
    const std::unique_ptr<void, LocalMemoryFree> descriptor(raw);

    UniqueHandle token;
    {
        HANDLE opened = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
            return unreadable("comparar com esta conta", GetLastError());
        }
        token = UniqueHandle(opened);
    }
    DWORD size = 0;
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> tokenUser(size == 0 ? sizeof(TOKEN_USER) : size);
    if (!GetTokenInformation(token.Get(), TokenUser, tokenUser.data(), static_cast<DWORD>(tokenUser.size()), &size)) {
        return unreadable("comparar com esta conta", GetLastError());
    }
    const PSID user = reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
    return JudgeFolderSecurity(descriptor.get(), user, folderText);
}

}  // namespace platform::files::win32

namespace platform::files {

monitor::FolderJudgement JudgeJobFolder(const std::string& folderWithDelimiter) {
    return win32::JudgeFolderAt(folderWithDelimiter);
}

}  // namespace platform::files
