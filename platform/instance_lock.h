// Keeps two monitors from watching one job folder: both would print every label.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::instance {

// The lock lives in the job folder itself, so it follows the folder's identity
// (however its path is spelt, from whichever machine or session) and only
// those who may write the folder can take it. The leading dot keeps every
// listing from taking it for a job.
inline constexpr std::string_view kLockFileName = ".etiquetas-monitor.lock";

class FolderLock {
public:
    virtual ~FolderLock() = default;
};

// Takes the job folder for this process until the lock is released (also by
// the process's end, however it ends). Returns nothing when another monitor
// holds it; throws std::system_error when the lock itself cannot be made,
// its text starting with the path of what could not be opened (the folder or
// the lock file in it).
// The folder text is taken as prepared (ending in its delimiter) and the
// folder must exist. A lock file that is not a plain file of its own is
// such an error, never followed: on Windows ERROR_CANT_RESOLVE_FILENAME for a
// link or junction (any reparse point), ERROR_TOO_MANY_LINKS for a file with
// another name (a hard link); on POSIX ELOOP for a symbolic link.
std::unique_ptr<FolderLock> TryLockJobFolder(const std::string& preparedFolderText);

}  // namespace platform::instance
