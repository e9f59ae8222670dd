/*
 * Puts files and folders into the states tests need, through POSIX and Linux calls: modes, times,
 * special files, a held lock and a small mount. The lock and the mount are returned as owned
 * objects whose destructors undo them, so a test must keep the pointer for as long as it needs the
 * state. A null pointer means the state was not reached.
 */
#include "native.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

namespace testing_support {

bool SetHiddenAttribute(const std::string&) { return false; }
bool SetSystemAttribute(const std::string&) { return false; }
std::string ToBatchFileBytes(const std::string& utf8) { return utf8; }

// Root is not bound by these mode bits and can still write.
void SetReadOnly(const std::string& path) { ::chmod(path.c_str(), 0444); }

bool SetModifiedTime(const std::string& path, std::int64_t modified) {
    // The access time is left alone. The nanosecond count is split, so 1500000000 becomes 1 s and
    // 500000000 ns.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(modified / 1000000000), static_cast<long>(modified % 1000000000)}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::int64_t ChangeTime(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    // Widened before multiplying, so the product is computed in 64 bits.
    return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }
bool MakeEndlessDeviceLink(const std::string& path) { return ::symlink("/dev/zero", path.c_str()) == 0; }

namespace {

class LockedFd final : public OpenHandle {
public:
    explicit LockedFd(int fd) : fd_(fd) {}
    // Closing the only descriptor of this open file also releases its lock.
    ~LockedFd() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

// A writer as a cooperating program holds a file here: open, under an
// exclusive advisory lock.
std::unique_ptr<OpenHandle> HoldOpenForWriting(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd == -1) return nullptr;
    // Fails at once instead of blocking the test when another holder has the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<LockedFd>(fd);
}

namespace {

class TmpfsMount final : public Mount {
public:
    explicit TmpfsMount(std::string folder) : folder_(std::move(folder)) {}
    // Detaching works even while files on the mount are still open.
    ~TmpfsMount() override { ::umount2(folder_.c_str(), MNT_DETACH); }

private:
    std::string folder_;
};

}  // namespace

std::unique_ptr<Mount> MountSmallTmpfs(const std::string& folder, unsigned kibibytes) {
    const std::string options = "size=" + std::to_string(kibibytes) + "k";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
    return std::make_unique<TmpfsMount>(folder);
}

}  // namespace testing_support
