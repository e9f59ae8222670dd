#include "platform/win32/folder_trust.h"
#include "platform/folder_trust.h"

#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace platform::files::win32 {

using platform::win32::Narrow;
using platform::win32::UniqueHandle;
using platform::win32::Widen;

std::string SidNames::Account(const std::string& sid) {
    std::optional<std::string> name;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        const auto known = names_.find(sid);
        if (known != names_.end()) {
            name = known->second;
        } else {
            name = lookup_ ? lookup_(sid) : std::nullopt;
            names_.emplace(sid, name);
        }
    }
    return name ? *name + " (" + sid + ")" : sid;
}

std::shared_ptr<SidNames> SystemSidNames() {
    static const auto names = std::make_shared<SidNames>([](const std::string& text) -> std::optional<std::string> {
        PSID sid = nullptr;
        if (!ConvertStringSidToSidW(Widen(text).c_str(), &sid)) return std::nullopt;
        wchar_t name[256];
        wchar_t domain[256];
        DWORD nameSize = 256;
        DWORD domainSize = 256;
        SID_NAME_USE use{};
        const BOOL found = LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use);
        LocalFree(sid);
        if (!found) return std::nullopt;
        return domain[0] != 0 ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
    });
    return names;
}

namespace {

// The rights through which another account could put a job in the folder or
// change one of ours: create files or folders, write, delete, and rewrite
// the permissions or the owner (which leads to all the others). Reading,
// and writing only attributes or extended attributes, change no label.
constexpr ACCESS_MASK kDangerousRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// On a folder above, the rights that let another account move the job
// folder (or a folder on its way) aside and put its own in its place.
constexpr ACCESS_MASK kSwappingRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// NT SERVICE\TrustedInstaller, owner of C:\ and of the system's folders.
constexpr char kTrustedInstaller[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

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

// What the security calls hand back from LocalAlloc.
struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Whom the folder may belong to: this account, or those who rule the machine
// anyway (SYSTEM, TrustedInstaller, and Administrators, whom Windows makes
// the owner of what an elevated administrator creates).
bool TrustedOwner(PSID owner, PSID user) {
    return EqualSid(owner, user) || IsWellKnown(owner, WinLocalSystemSid) ||
           IsWellKnown(owner, WinBuiltinAdministratorsSid) || SidText(owner) == kTrustedInstaller;
}

// Whom an entry may grant the dangerous rights. CREATOR OWNER and OWNER RIGHTS
// stand for whoever creates or owns a file there: only accounts the other
// entries let in can become that, so they add nobody. CREATOR GROUP is not
// one of them: it becomes the creator's primary group, such as Domain Users,
// on every label the user drops.
bool TrustedTrustee(PSID sid, PSID user) {
    return EqualSid(sid, user) || IsWellKnown(sid, WinLocalSystemSid) ||
           IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinCreatorOwnerSid) ||
           IsWellKnown(sid, WinCreatorOwnerRightsSid) || SidText(sid) == kTrustedInstaller;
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

// What was found, with everything its text needs: the judgement's facts.
struct Finding {
    enum class Kind { NoOwner, Owner, NoDacl, Entry };
    Kind kind = Kind::Entry;
    std::string sid;  // Owner: the owner; Entry: whom the entry lets in
    ACCESS_MASK rights = 0;
    BYTE flags = 0;  // Entry: the entry's inheritance flags
};

std::string FactsOf(const std::vector<Finding>& findings) {
    std::string facts;
    for (const Finding& f : findings) {
        facts += std::to_string(static_cast<int>(f.kind)) + ":" + f.sid + ":" + std::to_string(f.rights) + ":" +
                 std::to_string(f.flags) + ";";
    }
    return facts;
}

// The owner and the allow entries of a descriptor, against `rights` (for
// entries that reach the folder, and its files when `files`).
std::vector<Finding> Examine(PSECURITY_DESCRIPTOR descriptor, PSID user, ACCESS_MASK rights, bool files,
                             std::string& ownerSid) {
    std::vector<Finding> findings;
    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) || owner == nullptr) {
        findings.push_back({Finding::Kind::NoOwner, {}, 0, 0});
    } else {
        ownerSid = SidText(owner);
        // The owner may always rewrite the permissions, whatever they say.
        if (!TrustedOwner(owner, user)) findings.push_back({Finding::Kind::Owner, ownerSid, 0, 0});
    }

    BOOL present = FALSE;
    PACL dacl = nullptr;
    BOOL daclDefaulted = FALSE;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted) || !present || dacl == nullptr) {
        // No DACL at all is the opposite of none: everyone may do everything.
        findings.push_back({Finding::Kind::NoDacl, {}, 0, 0});
        return findings;
    }
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(dacl, index, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        Grant grant;
        if (!ReadGrant(header, grant)) continue;
        // An inherit-only entry is not for the folder itself; it still
        // matters when files created in the folder inherit it.
        const bool forFolder = (header->AceFlags & INHERIT_ONLY_ACE) == 0;
        const bool forFiles = files && (header->AceFlags & OBJECT_INHERIT_ACE) != 0;
        if (!forFolder && !forFiles) continue;
        const ACCESS_MASK granted = Specific(grant.mask) & rights;
        if (granted == 0 || !IsValidSid(grant.sid) || TrustedTrustee(grant.sid, user)) continue;
        findings.push_back({Finding::Kind::Entry, SidText(grant.sid), granted,
                            static_cast<BYTE>(forFiles ? header->AceFlags : header->AceFlags & ~OBJECT_INHERIT_ACE)});
    }
    return findings;
}

bool Inherited(const Finding& f) { return (f.flags & INHERITED_ACE) != 0; }

std::string EntryText(const Finding& f, SidNames& names) {
    return std::string(Inherited(f) ? "a permissão herdada" : "a permissão") + " de " + names.Account(f.sid) +
           " permite " + RightsText(f.rights);
}

// What really makes the folder private, in order: every entry of its own
// and of its files' goes (/reset: what is left is inherited), then the
// folder and every file in it become the user's, then the inherited entries
// go and only the user, SYSTEM and Administrators remain, on the folder and
// on every file in it. Taking files another account owns needs an
// administrator.
std::string PrivateCommands(const std::string& folder, const std::string& userSid) {
    return "Para torná-la particular, num Prompt de Comando (como administrador se a pasta ou algum arquivo nela for "
           "de outra conta): icacls " +
           folder + " /reset /T; depois icacls " + folder + " /setowner *" + userSid + " /T; depois icacls " + folder +
           " /inheritance:r /grant:r *" + userSid + ":(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F /T";
}

std::string ExplainOwn(const std::vector<Finding>& findings, const std::string& ownerSid, const std::string& userSid,
                       const std::string& folderText, SidNames& names) {
    if (findings.empty()) {
        return "a pasta pertence a " + names.Account(ownerSid) + " e só " + names.Account(userSid) +
               ", SYSTEM e Administradores podem criar ou alterar arquivos nela";
    }
    std::string text = "a pasta é compartilhada: ";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const Finding& f = findings[i];
        if (i > 0) text += "; ";
        switch (f.kind) {
            case Finding::Kind::NoOwner: text += "não tem dono conhecido"; break;
            case Finding::Kind::Owner: text += "pertence a " + names.Account(f.sid); break;
            case Finding::Kind::NoDacl: text += "não tem lista de permissões: todos têm controle total"; break;
            case Finding::Kind::Entry: {
                const bool forFolder = (f.flags & INHERIT_ONLY_ACE) == 0;
                const bool forFiles = (f.flags & OBJECT_INHERIT_ACE) != 0;
                text += EntryText(f, names) + (forFolder && forFiles ? " (na pasta e nos arquivos dela)"
                                               : forFolder           ? " (na pasta)"
                                                                     : " (nos arquivos criados nela)");
                break;
            }
        }
    }
    return text + ". " + PrivateCommands(QuotedFolder(folderText), userSid);
}

std::string ExplainAbove(const Finding& f, const std::string& aboveText, SidNames& names) {
    const std::string above = "a pasta " + aboveText + ", acima da pasta de trabalhos,";
    const std::string elsewhere = "; use uma pasta de trabalhos fora de " + aboveText;
    switch (f.kind) {
        case Finding::Kind::NoOwner:
            return above + " não tem dono conhecido, então qualquer um pode tomá-la e substituir a pasta de trabalhos" +
                   elsewhere;
        case Finding::Kind::Owner:
            return above + " pertence a " + names.Account(f.sid) + ", que pode substituir a pasta de trabalhos" +
                   elsewhere;
        case Finding::Kind::NoDacl:
            return above + " não tem lista de permissões: todos têm controle total e podem substituir a pasta de " +
                   "trabalhos" + elsewhere;
        case Finding::Kind::Entry:
            return "na pasta " + aboveText + ", acima da pasta de trabalhos, " + EntryText(f, names) +
                   ", e com isso substituir a pasta de trabalhos" + elsewhere +
                   (Inherited(f) ? ""
                                 : " ou, como administrador, retire essa permissão: icacls " + QuotedFolder(aboveText) +
                                       " /remove:g *" + f.sid);
    }
    return {};
}

std::shared_ptr<SidNames> NamesOf(const TrustSeams& seams) { return seams.names ? seams.names : SystemSidNames(); }

monitor::FolderJudgement Unreadable(const std::string& what, DWORD code) {
    return {true, "não foi possível " + what + ": " + platform::win32::SystemMessage(code) + " (código " +
                      std::to_string(code) + ")"};
}

monitor::FolderJudgement OnTheNetwork(const std::string& folderText, const std::string& where) {
    monitor::FolderJudgement judgement;
    judgement.shared = true;
    judgement.facts = "rede|" + where;
    judgement.explain = [folderText, where] {
        return "a pasta " + folderText + " fica " + where +
               ": quem mais pode gravar nela é decidido no servidor, que não mostra isso daqui; use uma pasta deste "
               "computador";
    };
    return judgement;
}

// The path without Windows's "\\?\" prefix; a UNC path as "\\server\share\...".
std::wstring Plain(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

bool IsUnc(const std::wstring& plain) {
    return plain.size() > 2 && plain[0] == L'\\' && plain[1] == L'\\' && plain[2] != L'?' && plain[2] != L'.';
}

bool HasDrive(const std::wstring& plain) { return plain.size() >= 3 && plain[1] == L':' && plain[2] == L'\\'; }

// Where the folder lies when that is a network share: a UNC path, or a
// drive Windows calls remote (a mapped drive). Empty otherwise.
std::string NetworkPlace(const std::wstring& plain, const TrustSeams& seams) {
    if (IsUnc(plain)) return "numa pasta de rede (" + Narrow(plain) + ")";
    if (!HasDrive(plain)) return {};
    const std::wstring root = plain.substr(0, 3);
    const UINT type = seams.driveType ? seams.driveType(root) : GetDriveTypeW(root.c_str());
    if (type == DRIVE_REMOTE) return "numa unidade de rede (" + Narrow(root.substr(0, 2)) + ")";
    return {};
}

// The folders above `plain` ("C:\a\b": "C:\a", "C:\").
std::vector<std::wstring> Ancestors(std::wstring plain) {
    std::vector<std::wstring> above;
    while (plain.size() > 3 && (plain.back() == L'\\' || plain.back() == L'/')) plain.pop_back();
    if (!HasDrive(plain)) return above;
    for (std::size_t cut = plain.find_last_of(L"\\/"); cut != std::wstring::npos && plain.size() > 3;
         cut = plain.find_last_of(L"\\/")) {
        plain = cut <= 2 ? plain.substr(0, 3) : plain.substr(0, cut);
        above.push_back(plain);
    }
    return above;
}

}  // namespace

monitor::FolderJudgement JudgeFolderSecurity(PSECURITY_DESCRIPTOR descriptor, PSID user, const std::string& folderText,
                                             const TrustSeams& seams) {
    std::string ownerSid;
    const std::vector<Finding> findings = Examine(descriptor, user, kDangerousRights, true, ownerSid);
    const std::string userSid = SidText(user);
    monitor::FolderJudgement judgement;
    judgement.shared = !findings.empty();
    judgement.facts = "pasta|" + userSid + "|" + ownerSid + "|" + FactsOf(findings);
    judgement.explain = [findings, ownerSid, userSid, folderText, names = NamesOf(seams)] {
        return ExplainOwn(findings, ownerSid, userSid, folderText, *names);
    };
    return judgement;
}

std::optional<monitor::FolderJudgement> JudgeFolderAbove(PSECURITY_DESCRIPTOR descriptor, PSID user,
                                                         const std::string& aboveText, const TrustSeams& seams) {
    std::string ownerSid;
    const std::vector<Finding> findings = Examine(descriptor, user, kSwappingRights, false, ownerSid);
    if (findings.empty()) return std::nullopt;
    monitor::FolderJudgement judgement;
    judgement.shared = true;
    judgement.facts = "acima|" + aboveText + "|" + SidText(user) + "|" + FactsOf({findings.front()});
    judgement.explain = [finding = findings.front(), aboveText, names = NamesOf(seams)] {
        return ExplainAbove(finding, aboveText, *names);
    };
    return judgement;
}

monitor::FolderJudgement JudgeFolderAt(const std::string& folderText, const TrustSeams& seams) {
    const auto unreadable = [](const char* what, DWORD code) {
        return Unreadable(std::string(what) + " as permissões da pasta", code);
    };
    const std::wstring given = Widen(folderText);
    std::wstring full(32768, L'\0');
    const DWORD fullSize = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    full.resize(fullSize > 0 && fullSize < full.size() ? fullSize : 0);
    if (full.empty()) full = given;
    const std::wstring plainGiven = Plain(full);
    // Judged on its text alone: opening a share connects to its server.
    if (const std::string place = NetworkPlace(plainGiven, seams); !place.empty()) {
        return OnTheNetwork(folderText, place);
    }

    // READ_CONTROL alone, sharing everything: judging the folder must not get
    // in the way of whoever uses it. FILE_FLAG_BACKUP_SEMANTICS is what lets
    // CreateFileW open a folder at all.
    const UniqueHandle folder(CreateFileW(given.c_str(), READ_CONTROL,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.Valid()) return unreadable("abrir a pasta para ler", GetLastError());

    // Where a junction or a link on the way really leads.
    std::wstring resolved(32768, L'\0');
    const DWORD resolvedSize = GetFinalPathNameByHandleW(folder.Get(), resolved.data(),
                                                         static_cast<DWORD>(resolved.size()), FILE_NAME_NORMALIZED);
    resolved.resize(resolvedSize > 0 && resolvedSize < resolved.size() ? resolvedSize : 0);
    const std::wstring plainResolved = Plain(resolved);
    if (const std::string place = NetworkPlace(plainResolved, seams); !place.empty()) {
        return OnTheNetwork(folderText, place);
    }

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
    monitor::FolderJudgement judgement = JudgeFolderSecurity(descriptor.get(), user, folderText, seams);
    if (judgement.shared) return judgement;

    // The folders above, on the path as given (where a junction is itself
    // judged, with the folder holding it) and on the path it leads to; each
    // once.
    std::vector<std::wstring> above = Ancestors(plainGiven);
    for (std::wstring& folderAbove : Ancestors(plainResolved)) above.push_back(std::move(folderAbove));
    std::set<std::pair<DWORD, ULONGLONG>> seen;
    for (const std::wstring& path : above) {
        const std::string text = Narrow(path);
        const UniqueHandle handle(CreateFileW(
            path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!handle.Valid()) {
            return Unreadable("ler as permissões da pasta " + text + ", acima da pasta de trabalhos", GetLastError());
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(handle.Get(), &info)) {
            const ULONGLONG index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
            if (!seen.insert({info.dwVolumeSerialNumber, index}).second) continue;
        }
        PSECURITY_DESCRIPTOR aboveRaw = nullptr;
        const DWORD aboveRead =
            GetSecurityInfo(handle.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &aboveRaw);
        if (aboveRead != ERROR_SUCCESS) {
            return Unreadable("ler as permissões da pasta " + text + ", acima da pasta de trabalhos", aboveRead);
        }
        const std::unique_ptr<void, LocalMemoryFree> aboveDescriptor(aboveRaw);
        if (auto shared = JudgeFolderAbove(aboveDescriptor.get(), user, text, seams)) return *std::move(shared);
    }
    return judgement;
}

}  // namespace platform::files::win32

namespace platform::files {

monitor::FolderJudgement JudgeJobFolder(const std::string& folderWithDelimiter) {
    return win32::JudgeFolderAt(folderWithDelimiter);
}

}  // namespace platform::files
