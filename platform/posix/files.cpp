#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string ReadFd(int fd, const std::string& path) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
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

// Writes to a hidden file beside the target (a leading dot, and no ".bat"
// ending, so no listing ever takes it for a job) and renames it over the
// target only when complete and on disk.
class PosixReplacement final : public monitor::Replacement {
public:
    PosixReplacement(std::string target, std::string temporary, Fd fd, mode_t mode)
        : target_(std::move(target)), temporary_(std::move(temporary)), fd_(std::move(fd)), mode_(mode) {}
    ~PosixReplacement() override {
        if (!committed_) {
            fd_.Reset();
            ::unlink(temporary_.c_str());
        }
    }

    void Write(std::string_view bytes) override {
        int error = 0;
        if (!WriteAll(fd_.Get(), bytes.data(), bytes.size(), error)) {
            throw monitor::FileError("gravar", temporary_, FailureFromErrno(error));
        }
        written_ += bytes.size();
        if (written_ - flushedTo_ >= kWriteBehindBytes) StartWriteBack();
    }

    void Finish() override {
        if (!fd_.Valid()) return;
        // The mode is the data file's own, so a copy of the temporary file to
        // a file destination looks like a copy of the data file.
        if (::fchmod(fd_.Get(), mode_ & 07777) != 0) throw monitor::FileError("gravar", temporary_, FailureFromErrno(errno));
        if (::fsync(fd_.Get()) != 0) throw monitor::FileError("gravar", temporary_, FailureFromErrno(errno));
        if (::close(fd_.Release()) != 0) throw monitor::FileError("gravar", temporary_, FailureFromErrno(errno));
    }

    const std::string& TemporaryPath() const override { return temporary_; }

    void Commit() override {
        Finish();
        struct stat info {};
        RequireWritable(target_, info);
        // A program that holds an advisory lock on the data file is still at
        // work on it; like a sharing violation on Windows, that stops us.
        Fd target(::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (target.Valid() && ::flock(target.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            FileFailure failure = FailureFromErrno(errno);
            failure.kind = FileErrorKind::InUse;
            throw monitor::FileError("substituir", target_, failure);
        }
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            throw monitor::FileError("substituir", target_, FailureFromErrno(errno));
        }
        committed_ = true;
        // The rename itself is durable only once the folder is on disk.
        const std::string folder = monitor::DirectoryPart(target_, monitor::PathStyle::Posix);
        Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.Valid()) ::fsync(dir.Get());
    }

private:
    // The merged file must be on disk before it is sent. Starting the disk
    // writes every few MiB, while the merge goes on, leaves the final fsync
    // little to wait for, where writing everything first and syncing at the
    // end would serialise the two.
    static constexpr std::uint64_t kWriteBehindBytes = 8u << 20;
    void StartWriteBack() {
#ifdef __linux__
        if (writeBehind_ && ::sync_file_range(fd_.Get(), static_cast<off_t>(flushedTo_), static_cast<off_t>(written_ - flushedTo_),
                                              SYNC_FILE_RANGE_WRITE) != 0) {
            const int error = errno;
            // A file system that cannot do it leaves the whole sync to Finish.
            if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP && error != ESPIPE) {
                throw monitor::FileError("gravar", temporary_, FailureFromErrno(error));
            }
            writeBehind_ = false;
        }
#endif
        flushedTo_ = written_;
    }

    std::string target_;
    std::string temporary_;
    Fd fd_;
    mode_t mode_;
    bool committed_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t flushedTo_ = 0;
    bool writeBehind_ = true;
};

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
        if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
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
            if (::lstat((folder + std::string(name)).c_str(), &info) == 0 && S_ISREG(info.st_mode)) names.emplace_back(name);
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

    std::unique_ptr<monitor::HeldFile> ReadAndHold(const std::string& path) override {
        Fd fd = OpenDenyWrite(path);
        struct stat info {};
        if (::fstat(fd.Get(), &info) != 0) throw monitor::FileError("ler", path, FailureFromErrno(errno));
        std::string bytes = ReadFd(fd.Get(), path);
        if (bytes.size() < static_cast<std::uint64_t>(info.st_size)) {
            throw monitor::FileError("ler", path, FailureFromErrno(EIO));
        }
        return std::make_unique<PosixHeldFile>(std::move(fd), std::move(bytes));
    }

    std::unique_ptr<monitor::Replacement> BeginReplace(const std::string& path, const std::string& temporary) override {
        struct stat info {};
        RequireWritable(path, info);
        ::unlink(temporary.c_str());  // left by a run that died mid-write
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) throw monitor::FileError("criar", temporary, FailureFromErrno(errno));
        return std::make_unique<PosixReplacement>(path, temporary, std::move(fd), info.st_mode);
    }

    std::string DecodeBatchText(const std::string& bytes) override { return bytes; }

    std::string ResolveDataFile(const std::string& dataPath) override {
        if (FileExists(dataPath)) return dataPath;
        const std::size_t slash = dataPath.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : dataPath.substr(0, slash + 1);
        const std::string wanted = slash == std::string::npos ? dataPath : dataPath.substr(slash + 1);
        Dir dir(folder);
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
        return slash == std::string::npos ? match : folder + match;
    }

    monitor::CopyResult CopyNoOverwrite(const std::string& from, const std::string& to) override {
        monitor::CopyResult result;
        Fd source = OpenPlainFile(from, result.failure);
        if (!result.failure) result.failure = LockShared(source.Get());
        if (result.failure) {
            // A writer's lock: the producer is still at work, the job waits.
            result.sourceBusy = result.failure->kind == FileErrorKind::InUse;
            return result;
        }

        // A printer device or a pipe that exists is written to, never created
        // or cut; anything else must not exist yet, so nothing is overwritten.
        struct stat target {};
        const bool isDevice = ::stat(to.c_str(), &target) == 0 && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode));
        Fd sink;
        bool created = false;
        if (isDevice) {
            // O_NONBLOCK: a pipe nobody reads fails at once instead of hanging the monitor.
            sink = Fd(::open(to.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (sink.Valid()) ::fcntl(sink.Get(), F_SETFL, ::fcntl(sink.Get(), F_GETFL) & ~O_NONBLOCK);
        } else {
            sink = Fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
            created = sink.Valid();
        }
        if (!sink.Valid()) {
            result.failure = FailureFromErrno(errno);
            return result;
        }

        int error = 0;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(source.Get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            if (got == 0) break;
            result.bytesTotal += static_cast<std::uint64_t>(got);
            if (!WriteAll(sink.Get(), buffer, static_cast<std::size_t>(got), error)) break;
            result.bytesDelivered += static_cast<std::uint64_t>(got);
        }
        if (error == 0 && ::close(sink.Release()) != 0) error = errno;
        if (error != 0) {
            // Half a label at the destination would be taken for a whole one.
            sink.Reset();
            if (created) {
                ::unlink(to.c_str());
                result.bytesDelivered = 0;
            }
            result.failure = FailureFromErrno(error);
        }
        return result;
    }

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

}  // namespace platform::files
