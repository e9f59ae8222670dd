#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace platform::instance {

namespace {

// Owns a file descriptor; closed on every path.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// An exclusive flock on a hidden file inside the job folder. The lock belongs
// to the open file, so it goes with the process however that ends, and it
// follows the folder itself: every spelling of its path, a symbolic link to
// it or a bind mount reach the same file.
class FlockLock final : public FolderLock {
public:
    explicit FlockLock(int fd) : fd_(fd) {}
    ~FlockLock() override { ::close(fd_); }
    FlockLock(const FlockLock&) = delete;
    FlockLock& operator=(const FlockLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::unique_ptr<FolderLock> TryLockJobFolder(const std::string& preparedFolderText) {
    // The folder is opened first and the lock file named relative to it, so a
    // folder renamed or replaced meanwhile cannot split one monitor's folder
    // from its lock.
    Fd folder(::open(preparedFolderText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() == -1) throw std::system_error(errno, std::generic_category(), preparedFolderText);

    // Mode 0600: nobody else can open it, so another user cannot hold it to
    // keep this monitor from starting. O_NOFOLLOW: a symbolic link planted
    // under its name is refused rather than followed to some other file.
    const std::string name(kLockFileName);
    Fd lock(::openat(folder.Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (lock.Get() == -1) {
        throw std::system_error(errno, std::generic_category(), preparedFolderText + name);
    }
    while (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EWOULDBLOCK) return nullptr;
        throw std::system_error(error, std::generic_category(), preparedFolderText + name);
    }
    return std::make_unique<FlockLock>(lock.Release());
}

}  // namespace platform::instance
