// Small POSIX helpers shared by the file layer and the copy engine: a descriptor owner and errors in the pipeline's
// terms.
#pragma once

#include "monitor/file_system.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace platform::files {

// Owns a file descriptor; closed on every path.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The pipeline's terms for an errno value, with the system's message.
inline monitor::FileFailure FailureFromErrno(int error) {
    using monitor::FileErrorKind;
    monitor::FileFailure failure;
    failure.systemCode = error;
    failure.detail = std::strerror(error);
    switch (error) {
        case ENOENT:
        case ENOTDIR: failure.kind = FileErrorKind::NotFound; break;
        case EACCES:
        case EPERM:
        case EROFS: failure.kind = FileErrorKind::AccessDenied; break;
        case EBUSY:
        case ETXTBSY: failure.kind = FileErrorKind::InUse; break;
        case ENOSPC:
        case EDQUOT: failure.kind = FileErrorKind::NoSpace; break;
        default: failure.kind = FileErrorKind::Other; break;
    }
    return failure;
}

// A job file or a destination that is a symbolic link, refused with its name.
inline monitor::FileFailure LinkRefused(const std::string& path) {
    return monitor::RefusedFailure(monitor::Refusal::Link,
                                   "'" + path + "' é um link simbólico, não um arquivo comum; recusado", ELOOP);
}

// A file's stamp from what fstat() or stat() said of it.
inline monitor::FileStamp StampOf(const struct stat& info) {
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    monitor::FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified = nanoseconds(info.st_mtim);
    stamp.regular = S_ISREG(info.st_mode);
    stamp.volume = static_cast<std::uint64_t>(info.st_dev);
    stamp.file = static_cast<std::uint64_t>(info.st_ino);
    // Set by the kernel on every write, truncation, rename or change of mode,
    // and never settable by a program: utimensat() moves it too.
    stamp.changed = nanoseconds(info.st_ctim);
    stamp.links = static_cast<std::uint32_t>(info.st_nlink);
    return stamp;
}

}  // namespace platform::files
