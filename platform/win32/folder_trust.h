// Whether the Windows job folder belongs to this user alone, judged from the opened folder's security descriptor.
#pragma once

#include "monitor/file_system.h"

#include <windows.h>

#include <string>

namespace platform::files::win32 {

// Judges a folder's owner and DACL for the account `user`: private when the
// owner is that account, SYSTEM or Administrators, and no allow entry that
// applies to the folder or to the files in it lets anyone else create,
// write, delete, change the permissions or take ownership. `folderText`
// (UTF-8) only appears in the commands that the reason suggests.
monitor::FolderJudgement JudgeFolderSecurity(PSECURITY_DESCRIPTOR descriptor, PSID user, const std::string& folderText);

// Opens the folder itself (a folder handle, following a junction to the folder
// it stands for) and judges its descriptor for the account this process runs
// as. A folder whose descriptor cannot be read is shared: nobody can say who
// else writes there.
monitor::FolderJudgement JudgeFolderAt(const std::string& folderText);

}  // namespace platform::files::win32
