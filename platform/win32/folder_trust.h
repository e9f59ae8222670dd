// Whether the Windows job folder belongs to this user alone, judged from the opened folder's security descriptor,
// those of the folders above it, and where it lies (a network share counts as shared).
#pragma once

#include "monitor/file_system.h"

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::files::win32 {

// Account names for the judgement's texts, each SID looked up at most once
// and kept: LookupAccountSidW may wait on a domain controller, and the folder
// is judged every 2 s on the window's thread.
class SidNames {
public:
    // The account's "DOMÍNIO\nome" for a SID's text, nothing when it has none.
    using Lookup = std::function<std::optional<std::string>(const std::string& sid)>;
    explicit SidNames(Lookup lookup) : lookup_(std::move(lookup)) {}

    // "DOMÍNIO\nome (S-1-...)", or the SID alone for an account nobody can
    // name (a deleted user, a domain out of reach).
    std::string Account(const std::string& sid);

private:
    Lookup lookup_;
    std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> names_;
};

// LookupAccountSidW, one cache for the process.
std::shared_ptr<SidNames> SystemSidNames();

// What the judgement asks beyond the folders' descriptors.
struct TrustSeams {
    // Null: SystemSidNames().
    std::shared_ptr<SidNames> names;
    // GetDriveTypeW for a drive's root ("C:\"); null: the call itself. A
    // test stands in a mapped network drive.
    std::function<UINT(const std::wstring& root)> driveType;
};

// Judges a folder's owner and DACL for the account `user`: private when the
// owner is that account, SYSTEM or Administrators, and no allow entry that
// applies to the folder or to the files in it lets anyone else create,
// write, delete, change the permissions or take ownership. `folderText`
// (UTF-8) only appears in the commands that the reason suggests.
monitor::FolderJudgement JudgeFolderSecurity(PSECURITY_DESCRIPTOR descriptor, PSID user, const std::string& folderText,
                                             const TrustSeams& seams = {});

// The judgement of a folder above the job folder, by the rule for folders
// above: nobody but the trusted accounts may own it, delete or rename what
// is in it (delete, delete-child) or change its permissions or owner. Those
// rights are what would let another account move the job folder away and
// put its own in its place. Creating files or folders in it is no such
// right: the job folder's name stays taken (C:\ lets every user create
// folders in it, as a sticky /tmp does). Nothing when the folder passes.
std::optional<monitor::FolderJudgement> JudgeFolderAbove(PSECURITY_DESCRIPTOR descriptor, PSID user,
                                                         const std::string& aboveText, const TrustSeams& seams = {});

// Opens the folder itself (a folder handle, following a junction to the folder
// it stands for) and judges it for the account this process runs as: a job
// folder on a network share (a UNC path, or a drive GetDriveTypeW calls
// DRIVE_REMOTE) is shared, since its server decides who else writes there;
// otherwise its own descriptor, then each folder above it (on the path as
// given and on the path it resolves to) by JudgeFolderAbove. A folder whose
// descriptor cannot be read is shared: nobody can say who else writes there.
monitor::FolderJudgement JudgeFolderAt(const std::string& folderText, const TrustSeams& seams = {});

}  // namespace platform::files::win32
