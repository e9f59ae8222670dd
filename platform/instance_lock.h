// Keeps two monitors from watching one job folder: both would print every label.
#pragma once

#include <memory>
#include <string>

namespace platform::instance {

class FolderLock {
public:
    virtual ~FolderLock() = default;
};

// Takes the job folder for this process until the lock is released (also by
// the process's end, however it ends). Returns nothing when another monitor
// holds it; throws std::system_error when the lock itself cannot be made.
// The folder text is taken as prepared (ending in its delimiter);
// no file is created or touched.
std::unique_ptr<FolderLock> TryLockJobFolder(const std::string& preparedFolderText);

}  // namespace platform::instance
