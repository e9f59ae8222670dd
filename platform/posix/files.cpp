#include "platform/files.h"
#include "platform/folder_trust.h"
#include "platform/posix/copy.h"
#include "platform/posix/files_posix.h"
#include "platform/posix/folder_trust.h"
#include "platform/posix/system.h"
#include "monitor/bounds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace platform::files {

namespace {

using monitor::FileErrorKind;
using monitor::FileFailure;

// Where a file is looked up: a name directly inside the pinned folder through
// the folder's descriptor, any other path through its text (`folder` is then
// AT_FDCWD and `name` the whole path).
struct Place {
    int folder = AT_FDCWD;
    std::string name;
    bool Pinned() const { return folder != AT_FDCWD; }
};

// A folder being listed, read through a descriptor of its own. An invalid
// one keeps the failure of the call that failed.
class Dir {
public:
    explicit Dir(Fd fd) {
        if (!fd.Valid()) {
            error_ = errno;
            return;
        }
        dir_ = ::fdopendir(fd.Get());
        if (dir_ == nullptr) {
            error_ = errno;
            return;
        }
        (void)fd.Release();  // the DIR owns it now
    }
    ~Dir() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* Get() const { return dir_; }
    int Descriptor() const { return ::dirfd(dir_); }
    int Error() const { return error_; }

private:
    DIR* dir_ = nullptr;
    int error_ = 0;
};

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
// refused before any byte is read. A final symbolic link is never followed:
// one dropped in the job folder would make the monitor send whatever file it
// names (another user's secret, to a destination anyone can read), and one
// in the logo's place would splice it into every label.
Fd OpenPlainFile(const Place& place, const std::string& path, std::optional<FileFailure>& failure) {
    Fd fd(::openat(place.folder, place.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
        const int error = errno;
        struct stat info {};
        // With O_NOFOLLOW a final link gives ELOOP, as does a path with too
        // many links on the way: only the first is the link refused here.
        const bool isLink = error == ELOOP &&
                            ::fstatat(place.folder, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(info.st_mode);
        failure = isLink ? LinkRefused(path) : FailureFromErrno(error);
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
Fd OpenDenyWrite(const Place& place, const std::string& path) {
    std::optional<FileFailure> failure;
    Fd fd = OpenPlainFile(place, path, failure);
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
    monitor::FileStamp StampNow() override {
        struct stat info {};
        if (::fstat(fd_.Get(), &info) != 0) throw monitor::FileError("ler", path_, FailureFromErrno(errno));
        return StampOf(info);
    }
    std::intptr_t NativeHandle() const override { return fd_.Get(); }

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

class PosixFileSystem final : public monitor::FileSystem {
public:
    monitor::PathStyle Style() const override { return monitor::PathStyle::Posix; }

    bool FolderExists(const std::string& path) override {
        const Place place = Where(path);
        struct stat info {};
        return ::fstatat(place.folder, place.name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
    }

    bool FileExists(const std::string& path) override {
        const Place place = Where(path);
        struct stat info {};
        return ::fstatat(place.folder, place.name.c_str(), &info, 0) == 0 && !S_ISDIR(info.st_mode);
    }

    std::optional<FileFailure> MakeFolder(const std::string& path) override {
        // Owner only: whoever may drop jobs here may send to wherever this
        // user can write. The umask can only narrow it.
        if (::mkdir(path.c_str(), 0700) == 0) return std::nullopt;
        return FailureFromErrno(errno);
    }

    monitor::Listing ListBatchFiles(const std::string& folder) override {
        monitor::Listing listing;
        Dir dir(OpenForListing(folder));
        if (dir.Get() == nullptr) {
            listing.failure = FailureFromErrno(dir.Error());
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
            if (::fstatat(dir.Descriptor(), name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
            listing.names.push_back(std::move(name));
        }
        return listing;
    }

    std::vector<std::string> ListNamesStartingWith(const std::string& folder, std::string_view prefix) override {
        std::vector<std::string> names;
        Dir dir(OpenForListing(folder));
        if (dir.Get() == nullptr) return names;
        while (const dirent* entry = ::readdir(dir.Get())) {
            const std::string_view name = entry->d_name;
            if (!name.starts_with(prefix)) continue;
            struct stat info {};
            if (::fstatat(dir.Descriptor(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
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

    // Only job files are read this way, and a job file that is a link is refused.
    std::unique_ptr<monitor::ReadStream> OpenRead(const std::string& path) override {
        Fd fd = OpenDenyWrite(Where(path), path);
        // Read once, front to back: a larger read-ahead keeps the disk busy
        // while the merge works on the block in hand. Only advice.
        (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return std::make_unique<PosixReadStream>(std::move(fd), path);
    }

    std::unique_ptr<monitor::HeldFile> ReadAndHold(const std::string& path, std::uint64_t maxBytes) override {
        Fd fd = OpenDenyWrite(Where(path), path);
        struct stat info {};
        if (::fstat(fd.Get(), &info) != 0) throw monitor::FileError("ler", path, FailureFromErrno(errno));
        // What is held goes into every label: a file another account owns,
        // or may write, would let it choose what they carry.
        const uid_t user = ::geteuid();
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_uid != user && info.st_uid != 0)) {
            unsigned bits = info.st_mode & 07777;
            std::string mode(4, '0');
            for (std::size_t at = mode.size(); at > 0; bits >>= 3) mode[--at] = static_cast<char>('0' + (bits & 7));
            throw monitor::FileError(
                "ler", path,
                monitor::RefusedFailure(monitor::Refusal::UntrustedLogo,
                                        "o arquivo pode ser alterado por outras contas (dono uid " +
                                            std::to_string(info.st_uid) + ", modo " + mode +
                                            "); ele precisa ser deste usuário, e só ele pode gravá-lo: chmod go-w '" +
                                            path + "'",
                                        EPERM));
        }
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

    std::string DecodeBatchText(const std::string& bytes) override { return bytes; }

    std::string ResolveDataFile(const std::string& dataPath) override {
        if (FileExists(dataPath)) return dataPath;
        const std::string folder = monitor::FolderWithDelimiter(dataPath, monitor::PathStyle::Posix);
        const std::string wanted = monitor::FileNamePart(dataPath, monitor::PathStyle::Posix);
        Dir dir(OpenForListing(folder.empty() ? std::string(".") : folder));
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

    monitor::CopyResult CopyNoOverwrite(const std::shared_ptr<monitor::LabelSource>& label, const std::string& to,
                                        const monitor::CopyOptions& options) override {
        return CopyToDestination(*calls_, *label, to, options, destinationStallLimitMs_, placement_);
    }

    monitor::FolderJudgement JudgeFolder(const std::string& folder) override {
        TrustContext context;
        if (pinned_.Valid() && folder == pinnedText_) context.expectedFolder = pinnedId_;
        return judgements_.Judge(folder, ::geteuid(), context);
    }
    FolderJudgementMemory judgements_;
    // How long a printer device or pipe may take no byte before the copy to it fails.
    std::uint32_t destinationStallLimitMs_ = monitor::kDestinationNoProgressMs;
    std::shared_ptr<SystemCalls> calls_ = std::make_shared<SystemCalls>();
    PlacementMemory placement_;

    std::optional<FileFailure> RemoveFile(const std::string& path) override {
        const Place place = Where(path);
        if (::unlinkat(place.folder, place.name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
        return FailureFromErrno(errno);
    }

    std::optional<FileFailure> RemoveFileIfSame(const std::string& path, const monitor::FileStamp& expected) override {
        const Place place = Where(path);
        struct stat info {};
        if (::fstatat(place.folder, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error == ENOENT) return std::nullopt;
            return FailureFromErrno(error);
        }
        monitor::FileStamp now = StampOf(info);
        now.links = expected.links;
        if (now != expected) {
            return monitor::RefusedFailure(monitor::Refusal::NotTheFileSent,
                                           "'" + path + "' já não é o arquivo enviado; fica onde está");
        }
        // No call unlinks a name only while it still stands for a given
        // inode: a file renamed over this one between the look and the unlink
        // would go instead. Only someone who may write the job folder itself
        // can do that, and they could delete that file anyway.
        if (::unlinkat(place.folder, place.name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
        return FailureFromErrno(errno);
    }

    // A name inside the pinned folder is stamped as it is: a link is a link,
    // not the file it names (a job file that is one is refused when opened).
    std::optional<monitor::FileStamp> Stamp(const std::string& path) override {
        const Place place = Where(path);
        struct stat info {};
        const int flags = place.Pinned() ? AT_SYMLINK_NOFOLLOW : 0;
        if (::fstatat(place.folder, place.name.c_str(), &info, flags) != 0) return std::nullopt;
        return StampOf(info);
    }

    std::optional<FileFailure> PinFolder(const std::string& folderWithDelimiter) override {
        std::string folder = folderWithDelimiter;
        if (folder.empty() || folder.back() != '/') folder += '/';
        pinned_.Reset();
        pinnedText_.clear();
        // Links on the way are followed here: the judgement of the folder
        // looks at each of them, and from now on nothing goes by the path.
        Fd fd(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) return FailureFromErrno(errno);
        pinned_ = std::move(fd);
        pinnedText_ = std::move(folder);
        pinnedId_ = {info.st_dev, info.st_ino};
        return std::nullopt;
    }

    bool PinnedFolderMoved() override {
        if (!pinned_.Valid()) return false;
        struct stat info {};
        if (::stat(pinnedText_.c_str(), &info) != 0) return true;
        return info.st_dev != pinnedId_.first || info.st_ino != pinnedId_.second;
    }

private:
    Place Where(const std::string& path) const {
        if (pinned_.Valid() && path.size() > pinnedText_.size() && path.starts_with(pinnedText_)) {
            std::string name = path.substr(pinnedText_.size());
            if (name.find('/') == std::string::npos && name != "." && name != "..") {
                return {pinned_.Get(), std::move(name)};
            }
        }
        return {AT_FDCWD, path};
    }

    // A folder opened anew for a listing. The pinned one is opened again
    // through its own descriptor: a dup() would share the reading position
    // with the pin, and "." inside it is that very folder, wherever its path
    // leads by now.
    Fd OpenForListing(const std::string& folder) const {
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        if (pinned_.Valid() && folder == pinnedText_) return Fd(::openat(pinned_.Get(), ".", flags));
        return Fd(::open(folder.c_str(), flags));
    }

    Fd pinned_;
    std::string pinnedText_;
    std::pair<dev_t, ino_t> pinnedId_{};
};

}  // namespace

std::unique_ptr<monitor::FileSystem> MakeNativeFileSystem() { return std::make_unique<PosixFileSystem>(); }

std::unique_ptr<monitor::FileSystem> MakePosixFileSystem(std::uint32_t destinationStallLimitMs,
                                                         std::shared_ptr<SystemCalls> calls) {
    auto files = std::make_unique<PosixFileSystem>();
    files->destinationStallLimitMs_ = destinationStallLimitMs;
    if (calls) files->calls_ = std::move(calls);
    return files;
}

}  // namespace platform::files
