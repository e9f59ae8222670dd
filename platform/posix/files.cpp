#include "platform/files.h"
#include "platform/folder_trust.h"
#include "platform/posix/files_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>

namespace platform::files {

namespace {

using monitor::FileErrorKind;
using monitor::FileFailure;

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

class Dir {
public:
    explicit Dir(const std::string& path) : dir_(::opendir(path.c_str())) {}
    ~Dir() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* Get() const { return dir_; }

private:
    DIR* dir_;
};

FileFailure FailureFromErrno(int error) {
    FileFailure failure;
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

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

bool EndsWithBat(const std::string& name) {
    return name.size() > 4 && EqualsIgnoringAsciiCase(name.substr(name.size() - 4), ".bat");
}

// Writes all bytes, going on after short writes; false on the first error.
bool WriteAll(int fd, const char* data, std::size_t size, int& error) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (written == 0) {
            error = EIO;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Takes the shared advisory lock that stands in for a deny-write open. A
// writer's exclusive lock is "in use"; a file system without locks (some
// network mounts) gives no protection but must not stop the monitor.
std::optional<FileFailure> LockShared(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return std::nullopt;
    const int error = errno;
    if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) return std::nullopt;
    FileFailure failure = FailureFromErrno(error);
    if (error == EWOULDBLOCK) failure.kind = FileErrorKind::InUse;
    return failure;
}

// Opens a plain file for reading without ever blocking: opening a FIFO waits
// for a writer, and reading a device or a pipe may never end, so both are
// refused before any byte is read.
Fd OpenPlainFile(const std::string& path, std::optional<FileFailure>& failure) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) {
        failure = FailureFromErrno(errno);
        return fd;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        failure = FailureFromErrno(errno);
        return Fd();
    }
    if (!S_ISREG(info.st_mode)) {
        failure = FailureFromErrno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
        failure->kind = FileErrorKind::NotRegularFile;
        failure->detail = S_ISDIR(info.st_mode) ? "é uma pasta" : "não é um arquivo comum";
        return Fd();
    }
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// POSIX has no share modes. The nearest thing is a shared advisory lock
// (flock): a program that writes under an exclusive flock keeps us out, and we
// keep it out while we read, as a deny-write open does on Windows. It is only
// advisory: a writer that takes no lock is not stopped, and we read the bytes
// as they stand.
Fd OpenDenyWrite(const std::string& path) {
    std::optional<FileFailure> failure;
    Fd fd = OpenPlainFile(path, failure);
    if (!failure) failure = LockShared(fd.Get());
    if (failure) throw monitor::FileError("abrir", path, *failure);
    return fd;
}

class PosixReadStream final : public monitor::ReadStream {
public:
    PosixReadStream(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t got = ::read(fd_.Get(), buffer, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) throw monitor::FileError("ler", path_, FailureFromErrno(errno));
        }
    }

private:
    Fd fd_;
    std::string path_;
};

// A file read whole and kept open, with its shared lock, while in use.
class PosixHeldFile final : public monitor::HeldFile {
public:
    PosixHeldFile(Fd fd, std::string bytes) : fd_(std::move(fd)), bytes_(std::move(bytes)) {}
    const std::string& Bytes() const override { return bytes_; }

private:
    Fd fd_;
    std::string bytes_;
};

// Reads to the end, but never more than one byte past `limit`, so a file
// that grows while it is read costs no more than its bound.
std::string ReadFd(int fd, const std::string& path, std::uint64_t limit) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= limit) {
        const std::uint64_t wanted = std::min<std::uint64_t>(sizeof buffer, limit + 1 - bytes.size());
        const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(wanted));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw monitor::FileError("ler", path, FailureFromErrno(errno));
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// rename() ignores the file's own mode, so a read-only file must be refused
// here, as an exclusive open would refuse it on Windows. The mode bits are
// asked as well as access(): root passes access() for any file.
void RequireWritable(const std::string& path, struct stat& info) {
    if (::stat(path.c_str(), &info) != 0) throw monitor::FileError("substituir", path, FailureFromErrno(errno));
    if ((info.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) {
        throw monitor::FileError("substituir", path, FailureFromErrno(EACCES));
    }
}

// A hidden file beside the data file (a leading dot, and no ".bat" ending, so
// no listing ever takes it for a job), removed when dropped.
class PosixTemporaryFile final : public monitor::TemporaryFile {
public:
    PosixTemporaryFile(std::string path, Fd fd, mode_t mode)
        : path_(std::move(path)), fd_(std::move(fd)), mode_(mode) {}
    ~PosixTemporaryFile() override {
        fd_.Reset();
        ::unlink(path_.c_str());
    }

    void Write(std::string_view bytes) override {
        int error = 0;
        if (!WriteAll(fd_.Get(), bytes.data(), bytes.size(), error)) {
            throw monitor::FileError("gravar", path_, FailureFromErrno(error));
        }
    }

    // No fsync: the file is only read back by the copy and then removed, and
    // after a crash it is garbage that the next start deletes. Waiting for the
    // disk would only delay the label.
    void Finish() override {
        if (!fd_.Valid()) return;
        // The data file's own mode, so a copy of the temporary file to a file
        // destination looks like a copy of the data file.
        if (::fchmod(fd_.Get(), mode_ & 07777) != 0) throw monitor::FileError("gravar", path_, FailureFromErrno(errno));
        // close() is where some file systems (NFS) report a write that failed.
        if (::close(fd_.Release()) != 0) throw monitor::FileError("gravar", path_, FailureFromErrno(errno));
    }

    const std::string& Path() const override { return path_; }
    std::intptr_t NativeHandle() const override { return fd_.Get(); }

private:
    std::string path_;
    Fd fd_;
    mode_t mode_;
};

// ---- The copy to a destination (CopyNoOverwrite and what only it uses) ----

constexpr std::uint32_t kDestinationStallLimitMs = 30000;

std::uint64_t MonotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// A write to a pipe whose reader is gone raises SIGPIPE, which ends a process
// by default. While a copy runs the signal is blocked in this thread and a
// SIGPIPE the copy itself raised is taken back, so the closed pipe reaches the
// copy as EPIPE, a failed copy, whatever the process does with the signal.
class SigpipeHeldBack {
public:
    SigpipeHeldBack() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    }
    ~SigpipeHeldBack() {
        sigset_t pending;
        sigpending(&pending);
        if (!alreadyPending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec none{0, 0};
            const int savedErrno = errno;
            while (sigtimedwait(&pipe, nullptr, &none) == -1 && errno == EINTR) {
            }
            errno = savedErrno;
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeHeldBack(const SigpipeHeldBack&) = delete;
    SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

private:
    sigset_t previous_{};
    bool alreadyPending_ = false;
};

std::string DurationText(std::uint32_t ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// Writes all bytes to a destination that may be non-blocking (a printer
// device, a pipe): when it takes nothing, waits for it, but never longer than
// `stallLimitMs` without a byte going through. The wait is poll(), so a
// signal handler still gets its turn.
std::optional<FileFailure> WriteToDestination(int fd, const char* data, std::size_t size, std::uint32_t stallLimitMs,
                                              std::uint64_t& delivered) {
    std::uint64_t lastProgress = MonotonicMs();
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            delivered += static_cast<std::uint64_t>(written);
            lastProgress = MonotonicMs();
            continue;
        }
        if (written == 0) return FailureFromErrno(EIO);
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            FileFailure failure = FailureFromErrno(error);
            if (error == EPIPE) failure.detail = "o destino foi fechado por quem o lia (" + failure.detail + ")";
            return failure;
        }
        const std::uint64_t waited = MonotonicMs() - lastProgress;
        if (waited >= stallLimitMs) {
            FileFailure failure;
            failure.kind = FileErrorKind::TimedOut;
            failure.systemCode = ETIMEDOUT;
            failure.detail = "o destino não aceitou nenhum byte em " + DurationText(stallLimitMs);
            return failure;
        }
        pollfd wanted{fd, POLLOUT, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(stallLimitMs - waited));
        if (ready < 0 && errno != EINTR) return FailureFromErrno(errno);
        // Ready, an error condition (the next write reports it), a signal or
        // the time limit (the next round reports it): write again.
    }
    return std::nullopt;
}

// Copies with copy_file_range while the kernel can. Returns false, having
// copied nothing, where it cannot (another file system on an older kernel, a
// file system without it), so the caller falls back to read and write.
bool CopyInKernel(int from, int to, std::uint64_t& copied, std::optional<FileFailure>& failure) {
    for (;;) {
        const ssize_t done = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (done > 0) {
            copied += static_cast<std::uint64_t>(done);
            continue;
        }
        if (done == 0) return true;
        const int error = errno;
        if (error == EINTR) continue;
        if (copied == 0 && (error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP)) return false;
        failure = FailureFromErrno(error);
        return true;
    }
}

monitor::CopyResult CopyToDestination(const std::string& from, const std::string& to, std::uint32_t stallLimitMs) {
    monitor::CopyResult result;
    SigpipeHeldBack sigpipe;

    // A data file that is a pipe or a device is refused before it is read,
    // and a producer that writes under an exclusive flock has not finished
    // its job yet: the same shared lock as the merge takes.
    std::optional<FileFailure> refused;
    Fd source = OpenPlainFile(from, refused);
    if (!refused) refused = LockShared(source.Get());
    if (refused) {
        result.sourceBusy = refused->kind == FileErrorKind::InUse;
        result.failure = refused;
        return result;
    }
    struct stat sourceInfo {};
    if (::fstat(source.Get(), &sourceInfo) != 0) {
        result.failure = FailureFromErrno(errno);
        return result;
    }
    result.bytesTotal = static_cast<std::uint64_t>(sourceInfo.st_size);

    // A printer device or a pipe that exists is written to, never created or
    // cut; anything else must not exist yet, so nothing is overwritten.
    struct stat target {};
    const bool isDevice = ::stat(to.c_str(), &target) == 0 && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode));
    Fd sink;
    bool created = false;
    if (isDevice) {
        // Non-blocking for good: a pipe nobody reads fails at once, and a
        // device or reader that stops taking data is waited for with a bound.
        sink = Fd(::open(to.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    } else {
        sink = Fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
        created = sink.Valid();
    }
    if (!sink.Valid()) {
        result.failure = FailureFromErrno(errno);
        return result;
    }

    std::optional<FileFailure> failure;
    std::uint64_t read = 0;
    // A new regular file is copied by the kernel, without the bytes passing
    // through the monitor; devices and pipes keep the bounded write below.
    const bool copiedInKernel = created && CopyInKernel(source.Get(), sink.Get(), read, failure);
    if (copiedInKernel) result.bytesDelivered = read;
    char buffer[65536];
    while (!copiedInKernel) {
        const ssize_t got = ::read(source.Get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            failure = FailureFromErrno(errno);
            break;
        }
        if (got == 0) break;
        read += static_cast<std::uint64_t>(got);
        failure =
            WriteToDestination(sink.Get(), buffer, static_cast<std::size_t>(got), stallLimitMs, result.bytesDelivered);
        if (failure) break;
    }
    if (!failure) {
        result.bytesTotal = read;
        if (::close(sink.Release()) != 0) failure = FailureFromErrno(errno);
    }
    if (failure) {
        // Half a label at the destination would be taken for a whole one.
        sink.Reset();
        if (created) {
            ::unlink(to.c_str());
            result.bytesDelivered = 0;
        }
        result.failure = std::move(failure);
    }
    return result;
}

// ---- end of the copy to a destination ----

class PosixFileSystem final : public monitor::FileSystem {
public:
    monitor::PathStyle Style() const override { return monitor::PathStyle::Posix; }

    bool FolderExists(const std::string& path) override {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    bool FileExists(const std::string& path) override {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    }

    std::optional<FileFailure> MakeFolder(const std::string& path) override {
        // Owner only: whoever may drop jobs here may send to wherever this
        // user can write. The umask can only narrow it.
        if (::mkdir(path.c_str(), 0700) == 0) return std::nullopt;
        return FailureFromErrno(errno);
    }

    monitor::Listing ListBatchFiles(const std::string& folder) override {
        monitor::Listing listing;
        Dir dir(folder);
        if (dir.Get() == nullptr) {
            listing.failure = FailureFromErrno(errno);
            return listing;
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir.Get());
            if (entry == nullptr) {
                // A folder that goes away mid-listing (a lost network mount)
                // ends readdir with an error, not with the end of the names.
                if (errno != 0) listing.failure = FailureFromErrno(errno);
                break;
            }
            std::string name = entry->d_name;
            // A leading dot is what hides a file here.
            if (name.empty() || name.front() == '.' || !EndsWithBat(name)) continue;
            struct stat info {};
            if (::stat((folder + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            listing.names.push_back(std::move(name));
        }
        return listing;
    }

    std::vector<std::string> ListNamesStartingWith(const std::string& folder, std::string_view prefix) override {
        std::vector<std::string> names;
        Dir dir(folder);
        if (dir.Get() == nullptr) return names;
        while (const dirent* entry = ::readdir(dir.Get())) {
            const std::string_view name = entry->d_name;
            if (!name.starts_with(prefix)) continue;
            struct stat info {};
            if (::lstat((folder + std::string(name)).c_str(), &info) == 0 && S_ISREG(info.st_mode))
                names.emplace_back(name);
        }
        return names;
    }

    int CompareForListing(const std::string& a, const std::string& b) override {
        const std::size_t common = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < common; ++i) {
            const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
            const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
            if (x != y) return x < y ? -1 : 1;
        }
        if (a.size() == b.size()) return 0;
        return a.size() < b.size() ? -1 : 1;
    }

    std::unique_ptr<monitor::ReadStream> OpenRead(const std::string& path) override {
        Fd fd = OpenDenyWrite(path);
        // Read once, front to back: a larger read-ahead keeps the disk busy
        // while the merge works on the block in hand. Only advice.
        (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return std::make_unique<PosixReadStream>(std::move(fd), path);
    }

    std::unique_ptr<monitor::HeldFile> ReadAndHold(const std::string& path, std::uint64_t maxBytes) override {
        Fd fd = OpenDenyWrite(path);
        struct stat info {};
        if (::fstat(fd.Get(), &info) != 0) throw monitor::FileError("ler", path, FailureFromErrno(errno));
        // The shared lock keeps out only writers that lock too: the bound is
        // checked again on what was read.
        std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
        std::string bytes;
        if (size <= maxBytes) {
            bytes = ReadFd(fd.Get(), path, maxBytes);
            size = std::max<std::uint64_t>(size, bytes.size());
        }
        if (size > maxBytes) {
            FileFailure failure = FailureFromErrno(EFBIG);
            failure.kind = FileErrorKind::Refused;
            failure.detail = monitor::TooLargeText(size, maxBytes);
            throw monitor::FileError("ler", path, failure);
        }
        if (bytes.size() < static_cast<std::uint64_t>(info.st_size)) {
            throw monitor::FileError("ler", path, FailureFromErrno(EIO));
        }
        return std::make_unique<PosixHeldFile>(std::move(fd), std::move(bytes));
    }

    std::unique_ptr<monitor::TemporaryFile> BeginRewrite(const std::string& path,
                                                         const std::string& temporary) override {
        struct stat info {};
        RequireWritable(path, info);
        ::unlink(temporary.c_str());  // left by a run that died mid-write
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) throw monitor::FileError("criar", temporary, FailureFromErrno(errno));
        return std::make_unique<PosixTemporaryFile>(temporary, std::move(fd), info.st_mode);
    }

    std::string DecodeBatchText(const std::string& bytes) override { return bytes; }

    std::string ResolveDataFile(const std::string& dataPath) override {
        if (FileExists(dataPath)) return dataPath;
        const std::string folder = monitor::FolderWithDelimiter(dataPath, monitor::PathStyle::Posix);
        const std::string wanted = monitor::FileNamePart(dataPath, monitor::PathStyle::Posix);
        Dir dir(folder.empty() ? std::string(".") : folder);
        if (dir.Get() == nullptr) return dataPath;
        std::string match;
        int matches = 0;
        while (const dirent* entry = ::readdir(dir.Get())) {
            if (EqualsIgnoringAsciiCase(entry->d_name, wanted)) {
                match = entry->d_name;
                ++matches;
            }
        }
        // Two names that differ only in case leave no way to choose: the
        // exact name stays, and its absence is reported as usual.
        if (matches != 1) return dataPath;
        return folder + match;
    }

    monitor::CopyResult CopyNoOverwrite(const std::string& from, const std::string& to,
                                        const monitor::CopyOptions& /*options*/) override {
        return CopyToDestination(from, to, destinationStallLimitMs_);
    }

    monitor::FolderJudgement JudgeFolder(const std::string& folder) override { return JudgeJobFolder(folder); }
    // How long a printer device or pipe may take no byte before the copy to it fails.
    std::uint32_t destinationStallLimitMs_ = kDestinationStallLimitMs;

    std::optional<FileFailure> RemoveFile(const std::string& path) override {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
        return FailureFromErrno(errno);
    }

    std::optional<monitor::FileStamp> Stamp(const std::string& path) override {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return monitor::FileStamp{static_cast<std::uint64_t>(info.st_size),
                                  static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                                  S_ISREG(info.st_mode)};
    }
};

}  // namespace

std::unique_ptr<monitor::FileSystem> MakeNativeFileSystem() { return std::make_unique<PosixFileSystem>(); }

std::unique_ptr<monitor::FileSystem> MakePosixFileSystem(std::uint32_t destinationStallLimitMs) {
    auto files = std::make_unique<PosixFileSystem>();
    files->destinationStallLimitMs_ = destinationStallLimitMs;
    return files;
}

}  // namespace platform::files
