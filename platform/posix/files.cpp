#include "platform/files.h"
#include "platform/folder_trust.h"
#include "platform/posix/files_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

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

// Whether an open may follow a final symbolic link. Job files may not: a link
// dropped in the job folder would make the monitor send whatever file it names
// (another user's secret, to a destination anyone can read). The logo file is
// its owner's choice and may be a link.
enum class Links { Follow, Refuse };

FileFailure LinkRefused(const std::string& path) {
    FileFailure failure;
    failure.kind = FileErrorKind::Refused;
    failure.systemCode = ELOOP;
    failure.detail = "'" + path + "' é um link simbólico, não um arquivo comum; recusado";
    return failure;
}

// Opens a plain file for reading without ever blocking: opening a FIFO waits
// for a writer, and reading a device or a pipe may never end, so both are
// refused before any byte is read.
Fd OpenPlainFile(const std::string& path, Links links, std::optional<FileFailure>& failure) {
    const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow));
    if (!fd.Valid()) {
        const int error = errno;
        struct stat info {};
        // With O_NOFOLLOW a final link gives ELOOP, as does a path with too
        // many links on the way: only the first is the link refused here.
        const bool isLink = error == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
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
Fd OpenDenyWrite(const std::string& path, Links links) {
    std::optional<FileFailure> failure;
    Fd fd = OpenPlainFile(path, links, failure);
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

// A hidden file beside the data file (a leading dot, and no ".bat" ending, so
// no listing ever takes it for a job), removed when dropped. It is its
// owner's alone (0600) and never takes the data file's mode: in a folder
// others write, a data file of mode 04777 would otherwise hand them a
// set-user-ID file of ours.
class PosixTemporaryFile final : public monitor::TemporaryFile {
public:
    PosixTemporaryFile(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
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
    // disk would only delay the label. The descriptor stays open: the copy
    // reads what was written through it, not whatever the path names by then.
    void Finish() override {
        if (finished_) return;
        // close() is where some file systems (NFS) report a write that failed;
        // every close of a descriptor flushes, so a duplicate's close asks
        // while this one stays open for the copy.
        const int duplicate = ::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0 || ::close(duplicate) != 0) {
            throw monitor::FileError("gravar", path_, FailureFromErrno(errno));
        }
        finished_ = true;
    }

    const std::string& Path() const override { return path_; }
    std::intptr_t NativeHandle() const override { return fd_.Get(); }

private:
    std::string path_;
    Fd fd_;
    bool finished_ = false;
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

FileFailure TimedOut(std::string detail) {
    FileFailure failure;
    failure.kind = FileErrorKind::TimedOut;
    failure.systemCode = ETIMEDOUT;
    failure.detail = std::move(detail);
    return failure;
}

FileFailure Refused(std::string detail, int code) {
    FileFailure failure;
    failure.kind = FileErrorKind::Refused;
    failure.systemCode = code;
    failure.detail = std::move(detail);
    return failure;
}

// Between tries at a device that refuses data although poll() called it ready,
// the wait doubles up to this, so a busy printer costs a few calls a second.
constexpr std::uint32_t kLongestBackOffMs = 200;

// Writes all bytes to a destination that may be non-blocking (a printer
// device, a pipe): when it takes nothing, waits for it, but never longer than
// `stallLimitMs` after the last byte went through (`lastProgress`). The wait is
// poll(), so a signal handler still gets its turn.
std::optional<FileFailure> WriteToDestination(SystemCalls& calls, int fd, const char* data, std::size_t size,
                                              std::uint32_t stallLimitMs, std::uint64_t& delivered,
                                              std::uint64_t& lastProgress) {
    std::uint32_t backOffMs = 0;
    while (size > 0) {
        const ssize_t written = calls.Write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
            delivered += static_cast<std::uint64_t>(written);
            lastProgress = calls.NowMs();
            backOffMs = 0;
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
        const std::uint64_t waited = calls.NowMs() - lastProgress;
        if (waited >= stallLimitMs) {
            return TimedOut("o destino não aceitou nenhum byte em " + DurationText(stallLimitMs));
        }
        const auto left = static_cast<std::uint32_t>(stallLimitMs - waited);
        if (backOffMs > 0) {
            // The parallel port driver has no poll(): poll() says "ready" at
            // once while every write says EAGAIN. Without a pause between
            // tries a busy printer would cost a whole core until the bound.
            calls.SleepMs(std::min(backOffMs, left));
            backOffMs = std::min(backOffMs * 2, kLongestBackOffMs);
            continue;
        }
        short revents = 0;
        const int ready = calls.Poll(fd, POLLOUT, static_cast<int>(left), revents);
        if (ready < 0 && errno != EINTR) return FailureFromErrno(errno);
        // Ready, an error condition (the next write reports it), a signal or
        // the time limit (the next round reports it): write again. Ready and
        // refused again means the device cannot tell: pause from then on.
        if (ready > 0) backOffMs = 1;
    }
    return std::nullopt;
}

// Waits until a character device has sent what it took. The USB printer
// driver answers a non-blocking write at once, with the transfer still under
// way, and its close() cancels a transfer in flight: closing right after the
// last write loses a small label whole and a big one's end. Its poll() reports
// POLLOUT once the transfer is done. A terminal (a serial printer) holds its
// output in a queue that tcdrain() waits for; that wait has no bound, so the
// queue is watched until it is empty first. A device without poll() reports
// ready at once, and its write was synchronous anyway.
std::optional<FileFailure> WaitUntilDeviceDrained(SystemCalls& calls, int fd, std::uint32_t stallLimitMs,
                                                  std::uint64_t lastProgress) {
    const auto timedOut = [&] {
        return TimedOut("o dispositivo não terminou de receber a etiqueta em " + DurationText(stallLimitMs));
    };
    if (calls.IsTerminal(fd)) {
        std::uint32_t pauseMs = 1;
        for (int queued = 0, before = -1; calls.QueuedOutput(fd, queued) == 0 && queued > 0; before = queued) {
            // A queue that shrinks is a printer at work: the bound counts
            // from the last byte that left.
            if (before >= 0 && queued < before) lastProgress = calls.NowMs();
            const std::uint64_t waited = calls.NowMs() - lastProgress;
            if (waited >= stallLimitMs) return timedOut();
            calls.SleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(pauseMs, stallLimitMs - waited)));
            pauseMs = std::min(pauseMs * 2, kLongestBackOffMs);
        }
        while (calls.Drain(fd) != 0) {
            if (errno != EINTR) return FailureFromErrno(errno);
        }
        return std::nullopt;
    }
    for (;;) {
        const std::uint64_t waited = calls.NowMs() - lastProgress;
        if (waited >= stallLimitMs) return timedOut();
        short revents = 0;
        const int ready = calls.Poll(fd, POLLOUT, static_cast<int>(stallLimitMs - waited), revents);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return FailureFromErrno(errno);
        }
        if (ready == 0) continue;
        if ((revents & POLLOUT) == 0 && (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            FileFailure failure = FailureFromErrno(EIO);
            failure.detail = "o dispositivo informou um erro ao terminar de receber a etiqueta";
            return failure;
        }
        return std::nullopt;
    }
}

// The source of a copy: the data file, opened here, or the merged label's own
// descriptor, borrowed. Read by offset from 0 either way.
struct Source {
    Fd owned;
    int fd = -1;
    std::uint64_t size = 0;
};

// Copies the whole source to `sink` at its file position. A new regular file
// is filled by the kernel (copy_file_range) while it can; whatever the kernel
// will not do before the first byte (a seccomp sandbox's EPERM, CIFS's ENOENT,
// another file system, ...) falls back to read and write, and so does a copy
// that the kernel ends early. The bytes that went out must be the source's
// size: a file that changed size meanwhile is no label to deliver.
std::optional<FileFailure> CopyBytes(SystemCalls& calls, const Source& source, int sink, bool inKernel,
                                     std::uint32_t stallLimitMs, std::uint64_t& delivered) {
    off_t offset = 0;
    std::uint64_t lastProgress = calls.NowMs();
    while (inKernel) {
        const ssize_t done = calls.CopyRange(source.fd, &offset, sink, std::size_t{1} << 30);
        if (done > 0) {
            delivered += static_cast<std::uint64_t>(done);
            continue;
        }
        if (done == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (delivered != 0) return FailureFromErrno(error);
        break;
    }
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        const ssize_t got = calls.ReadAt(source.fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return FailureFromErrno(errno);
        }
        if (got == 0) break;
        offset += got;
        if (auto failure = WriteToDestination(calls, sink, buffer.data(), static_cast<std::size_t>(got), stallLimitMs,
                                              delivered, lastProgress)) {
            return failure;
        }
    }
    if (static_cast<std::uint64_t>(offset) != source.size || delivered != source.size) {
        FileFailure failure = FailureFromErrno(EIO);
        failure.detail = "foram copiados " + std::to_string(delivered) + " bytes de um arquivo de " +
                         std::to_string(source.size) + " bytes (o arquivo mudou durante a cópia?)";
        return failure;
    }
    return std::nullopt;
}

// A destination path cut into its folder, opened once, and its own name. Every
// later step (the hidden file's creation and removal, putting it in place, the
// check of what is there) goes through this descriptor: a folder on the way
// that is swapped for a link afterwards changes nothing.
struct DestinationFolder {
    Fd fd;
    std::string name;
    dev_t device = 0;
};

std::optional<FileFailure> OpenDestinationFolder(const std::string& to, DestinationFolder& folder) {
    const std::size_t slash = to.rfind('/');
    std::string path = slash == std::string::npos ? std::string(".") : to.substr(0, slash);
    if (slash == 0) path = "/";
    folder.name = slash == std::string::npos ? to : to.substr(slash + 1);
    if (folder.name.empty() || folder.name == "." || folder.name == "..") {
        FileFailure failure = FailureFromErrno(to.empty() ? ENOENT : EISDIR);
        if (!to.empty()) failure.detail = "o destino é uma pasta";
        return failure;
    }
    // O_PATH asks only for the right to pass through the folder, as opening
    // a file in it by its full path always did.
    folder.fd = Fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.fd.Valid()) return FailureFromErrno(errno);
    struct stat info {};
    if (::fstat(folder.fd.Get(), &info) != 0) return FailureFromErrno(errno);
    folder.device = info.st_dev;
    return std::nullopt;
}

// Removes `name` from the folder only while it is still the file this copy
// created (same device and inode): never whatever else took its name.
void RemoveIfOurs(const DestinationFolder& folder, const std::string& name, const struct stat& created) {
    struct stat now {};
    if (::fstatat(folder.fd.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino) {
        ::unlinkat(folder.fd.Get(), name.c_str(), 0);
    }
}

// True when the existing regular file `name` holds exactly the source's bytes.
bool HoldsSameBytes(const DestinationFolder& folder, const Source& source) {
    Fd existing(
        ::openat(folder.fd.Get(), folder.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!existing.Valid() || ::fstat(existing.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != source.size) {
        return false;
    }
    std::vector<char> ours(std::size_t{1} << 16);
    std::vector<char> theirs(ours.size());
    for (std::uint64_t offset = 0; offset < source.size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ours.size(), source.size - offset));
        const ssize_t a = ::pread(source.fd, ours.data(), want, static_cast<off_t>(offset));
        const ssize_t b = ::pread(existing.Get(), theirs.data(), want, static_cast<off_t>(offset));
        if (a <= 0 || a != b || std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(a)) != 0) return false;
        offset += static_cast<std::uint64_t>(a);
    }
    return true;
}

// What to do when the destination's name is taken: a file with exactly these
// bytes is the label a cut-off try already put there; anything else is never
// overwritten.
void ExistingDestination(const DestinationFolder& folder, const Source& source, monitor::CopyResult& result) {
    if (HoldsSameBytes(folder, source)) {
        result.alreadyThere = true;
        result.bytesDelivered = source.size;
        return;
    }
    result.failure = FailureFromErrno(EEXIST);
}

// Owns a destination descriptor and closes it through the system calls a copy
// was given, which may model a driver that acts at close.
class SinkFd {
public:
    SinkFd(SystemCalls& calls, int fd) : calls_(calls), fd_(fd) {}
    ~SinkFd() { (void)Close(); }
    SinkFd(const SinkFd&) = delete;
    SinkFd& operator=(const SinkFd&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 ? 0 : calls_.Close(fd);
    }

private:
    SystemCalls& calls_;
    int fd_;
};

// A printer device or a pipe that exists: written in place, never created or
// cut. It is opened without following a final link and judged on the opened
// descriptor, so a name swapped for a link to a file after the check writes
// nothing.
void SendToDevice(SystemCalls& calls, const DestinationFolder& folder, const std::string& to, const Source& source,
                  std::uint32_t stallLimitMs, monitor::CopyResult& result) {
    // Non-blocking for good: a pipe nobody reads fails at once, and a device
    // or reader that stops taking data is waited for with a bound.
    SinkFd sink(calls, ::openat(folder.fd.Get(), folder.name.c_str(),
                                O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!sink.Valid()) {
        result.failure = errno == ELOOP ? LinkRefused(to) : FailureFromErrno(errno);
        return;
    }
    struct stat info {};
    if (::fstat(sink.Get(), &info) != 0) {
        result.failure = FailureFromErrno(errno);
        return;
    }
    if (!S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        result.failure = Refused(
            "'" + to + "' mudou durante a cópia e não é mais um dispositivo nem uma fila (FIFO); " + "nada foi gravado",
            EEXIST);
        return;
    }
    std::uint64_t lastProgress = 0;
    std::optional<FileFailure> failure =
        CopyBytes(calls, source, sink.Get(), false, stallLimitMs, result.bytesDelivered);
    if (!failure && S_ISCHR(info.st_mode)) {
        lastProgress = calls.NowMs();
        failure = WaitUntilDeviceDrained(calls, sink.Get(), stallLimitMs, lastProgress);
        // The close that follows cancels what the device still holds: no
        // byte of it can be counted as delivered.
        if (failure) result.bytesDelivered = 0;
    }
    if (!failure && sink.Close() != 0) failure = FailureFromErrno(errno);
    if (failure) result.failure = std::move(failure);
}

// A new file, written straight under its own name: where the file system
// cannot put a finished file in place without replacing another. A crash may
// leave it cut short.
void WriteInPlace(SystemCalls& calls, const DestinationFolder& folder, const Source& source, std::uint32_t stallLimitMs,
                  monitor::CopyResult& result) {
    result.writtenInPlace = true;
    SinkFd sink(calls, ::openat(folder.fd.Get(), folder.name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!sink.Valid()) {
        if (errno == EEXIST) {
            ExistingDestination(folder, source, result);
        } else {
            result.failure = FailureFromErrno(errno);
        }
        return;
    }
    struct stat created {};
    std::optional<FileFailure> failure;
    if (::fstat(sink.Get(), &created) != 0) failure = FailureFromErrno(errno);
    if (!failure) failure = CopyBytes(calls, source, sink.Get(), true, stallLimitMs, result.bytesDelivered);
    if (!failure && sink.Close() != 0) failure = FailureFromErrno(errno);
    if (failure) {
        // Half a label at the destination would be taken for a whole one.
        (void)sink.Close();
        if (created.st_ino != 0) RemoveIfOurs(folder, folder.name, created);
        result.bytesDelivered = 0;
        result.failure = std::move(failure);
    }
}

bool CannotPlaceWithoutReplacing(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM || error == EXDEV;
}

// Folders (by device) whose file system could do neither: each later copy
// there goes straight to WriteInPlace.
struct PlacementMemory {
    std::vector<dev_t> withoutPlacement;
};

// A new file: written under a hidden name in the destination's folder, made
// durable, then given its name without replacing anything. A crash (SIGKILL,
// a power cut) leaves at most the hidden file, which the next try of the job
// removes, never a truncated label under the real name. An existing file is
// never overwritten; one that holds exactly these bytes is the label an
// earlier, cut-off try delivered.
void SendToNewFile(SystemCalls& calls, const DestinationFolder& folder, const Source& source,
                   std::uint32_t stallLimitMs, PlacementMemory& memory, monitor::CopyResult& result) {
    const auto& without = memory.withoutPlacement;
    if (std::find(without.begin(), without.end(), folder.device) != without.end()) {
        WriteInPlace(calls, folder, source, stallLimitMs, result);
        return;
    }
    const std::string hidden = SendingNameFor(folder.name);
    // Left by a try of this job that was cut off.
    ::unlinkat(folder.fd.Get(), hidden.c_str(), 0);
    SinkFd sink(calls, ::openat(folder.fd.Get(), hidden.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!sink.Valid()) {
        result.failure = FailureFromErrno(errno);
        return;
    }
    struct stat created {};
    std::optional<FileFailure> failure;
    if (::fstat(sink.Get(), &created) != 0) failure = FailureFromErrno(errno);
    if (!failure) failure = CopyBytes(calls, source, sink.Get(), true, stallLimitMs, result.bytesDelivered);
    // Without this, a power cut after the name was given could leave the name
    // on an empty or short file: the file system may write the name first.
    if (!failure && ::fdatasync(sink.Get()) != 0) failure = FailureFromErrno(errno);
    if (!failure && sink.Close() != 0) failure = FailureFromErrno(errno);
    if (failure) {
        (void)sink.Close();
        if (created.st_ino != 0) RemoveIfOurs(folder, hidden, created);
        result.bytesDelivered = 0;
        result.failure = std::move(failure);
        return;
    }

    const int folderFd = folder.fd.Get();
    int placed = calls.RenameNoReplace(folderFd, hidden.c_str(), folder.name.c_str());
    int error = placed == 0 ? 0 : errno;
    bool linked = false;
    if (placed != 0 && CannotPlaceWithoutReplacing(error)) {
        // Older kernels and some file systems have no RENAME_NOREPLACE; a
        // hard link fails on an existing name just the same.
        placed = calls.Link(folderFd, hidden.c_str(), folder.name.c_str());
        error = placed == 0 ? 0 : errno;
        linked = placed == 0;
    }
    if (placed == 0) {
        if (linked) RemoveIfOurs(folder, hidden, created);
        return;
    }
    RemoveIfOurs(folder, hidden, created);
    result.bytesDelivered = 0;
    if (error == EEXIST) {
        ExistingDestination(folder, source, result);
    } else if (CannotPlaceWithoutReplacing(error)) {
        memory.withoutPlacement.push_back(folder.device);
        WriteInPlace(calls, folder, source, stallLimitMs, result);
    } else {
        result.failure = FailureFromErrno(error);
    }
}

monitor::CopyResult CopyToDestination(SystemCalls& calls, const std::string& from, const std::string& to,
                                      const monitor::CopyOptions& options, std::uint32_t stallLimitMs,
                                      PlacementMemory& memory) {
    monitor::CopyResult result;
    SigpipeHeldBack sigpipe;

    Source source;
    if (options.merged != nullptr) {
        // The merged label, through the descriptor the merge wrote it with.
        source.fd = static_cast<int>(options.merged->NativeHandle());
    } else {
        // A data file that is a link, a pipe or a device is refused before it
        // is read, and a producer that writes under an exclusive flock has
        // not finished its job yet: the same shared lock as the merge takes.
        std::optional<FileFailure> refused;
        source.owned = OpenPlainFile(from, Links::Refuse, refused);
        if (!refused) refused = LockShared(source.owned.Get());
        if (refused) {
            result.sourceBusy = refused->kind == FileErrorKind::InUse;
            result.failure = refused;
            return result;
        }
        source.fd = source.owned.Get();
    }
    struct stat sourceInfo {};
    if (::fstat(source.fd, &sourceInfo) != 0) {
        result.failure = FailureFromErrno(errno);
        return result;
    }
    source.size = static_cast<std::uint64_t>(sourceInfo.st_size);
    result.bytesTotal = source.size;

    DestinationFolder folder;
    if (auto failure = OpenDestinationFolder(to, folder)) {
        result.failure = std::move(failure);
        return result;
    }
    struct stat target {};
    const bool exists = ::fstatat(folder.fd.Get(), folder.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        result.failure = FailureFromErrno(errno);
        return result;
    }
    if (exists && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode))) {
        SendToDevice(calls, folder, to, source, stallLimitMs, result);
        return result;
    }
    if (options.printingOnly) {
        result.failure = Refused(
            "a pasta de trabalhos é compartilhada, e só um dispositivo de impressora ou uma fila "
            "(FIFO) que já exista pode receber um trabalho dela; '" +
                to + "' não é um deles",
            EPERM);
        return result;
    }
    if (!exists) {
        SendToNewFile(calls, folder, source, stallLimitMs, memory, result);
    } else if (S_ISLNK(target.st_mode)) {
        result.failure = Refused(
            "'" + to + "' é um link simbólico; o destino deve ser o próprio dispositivo ou um " + "arquivo novo",
            ELOOP);
    } else if (S_ISDIR(target.st_mode)) {
        result.failure = FailureFromErrno(EISDIR);
        result.failure->detail = "o destino é uma pasta";
    } else if (S_ISREG(target.st_mode)) {
        ExistingDestination(folder, source, result);
    } else {
        result.failure = FailureFromErrno(EEXIST);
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

    // Only job files are read this way, and a job file that is a link is refused.
    std::unique_ptr<monitor::ReadStream> OpenRead(const std::string& path) override {
        Fd fd = OpenDenyWrite(path, Links::Refuse);
        // Read once, front to back: a larger read-ahead keeps the disk busy
        // while the merge works on the block in hand. Only advice.
        (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return std::make_unique<PosixReadStream>(std::move(fd), path);
    }

    std::unique_ptr<monitor::HeldFile> ReadAndHold(const std::string& path, std::uint64_t maxBytes) override {
        Fd fd = OpenDenyWrite(path, Links::Follow);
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
        // The data file is only read, never written: a read-only one is
        // merged like any other. A link stands for someone else's file.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) throw monitor::FileError("abrir", path, FailureFromErrno(errno));
        if (S_ISLNK(info.st_mode)) throw monitor::FileError("abrir", path, LinkRefused(path));
        ::unlink(temporary.c_str());  // left by a run that died mid-write
        // Read and written: the copy reads the merged label back through it.
        Fd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) throw monitor::FileError("criar", temporary, FailureFromErrno(errno));
        return std::make_unique<PosixTemporaryFile>(temporary, std::move(fd));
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
                                        const monitor::CopyOptions& options) override {
        return CopyToDestination(*calls_, from, to, options, destinationStallLimitMs_, placement_);
    }

    monitor::FolderJudgement JudgeFolder(const std::string& folder) override { return JudgeJobFolder(folder); }
    // How long a printer device or pipe may take no byte before the copy to it fails.
    std::uint32_t destinationStallLimitMs_ = kDestinationStallLimitMs;
    std::shared_ptr<SystemCalls> calls_ = std::make_shared<SystemCalls>();
    PlacementMemory placement_;

    std::optional<FileFailure> RemoveFile(const std::string& path) override {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
        return FailureFromErrno(errno);
    }

    std::optional<monitor::FileStamp> Stamp(const std::string& path) override {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        const auto nanoseconds = [](const timespec& time) {
            return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
        };
        monitor::FileStamp stamp;
        stamp.size = static_cast<std::uint64_t>(info.st_size);
        stamp.modified = nanoseconds(info.st_mtim);
        stamp.regular = S_ISREG(info.st_mode);
        stamp.volume = static_cast<std::uint64_t>(info.st_dev);
        stamp.file = static_cast<std::uint64_t>(info.st_ino);
        // Set by the kernel on every write, truncation, rename or change of
        // mode, and never settable by a program: utimensat() moves it too.
        stamp.changed = nanoseconds(info.st_ctim);
        return stamp;
    }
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

std::string SendingNameFor(const std::string& destinationName) {
    std::string name = std::string(monitor::kTemporaryPrefix) + "envio-" + destinationName;
    if (name.size() <= NAME_MAX) return name;
    // A long name would not fit with the prefix: its hash stands in for it.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : destinationName) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    char hex[17];
    (void)std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(monitor::kTemporaryPrefix) + "envio-" + hex;
}

ssize_t SystemCalls::Write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

ssize_t SystemCalls::ReadAt(int fd, char* buffer, std::size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
}

ssize_t SystemCalls::CopyRange(int from, off_t* fromOffset, int to, std::size_t size) {
    return ::copy_file_range(from, fromOffset, to, nullptr, size, 0);
}

int SystemCalls::Poll(int fd, short events, int timeoutMs, short& revents) {
    pollfd wanted{fd, events, 0};
    const int ready = ::poll(&wanted, 1, timeoutMs);
    revents = wanted.revents;
    return ready;
}

void SystemCalls::SleepMs(std::uint32_t ms) { ::poll(nullptr, 0, static_cast<int>(ms)); }

std::uint64_t SystemCalls::NowMs() { return MonotonicMs(); }

bool SystemCalls::IsTerminal(int fd) { return ::isatty(fd) == 1; }

int SystemCalls::QueuedOutput(int fd, int& bytes) { return ::ioctl(fd, TIOCOUTQ, &bytes); }

int SystemCalls::Drain(int fd) { return ::tcdrain(fd); }

int SystemCalls::Close(int fd) { return ::close(fd); }

int SystemCalls::RenameNoReplace(int folder, const char* from, const char* to) {
    return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
}

int SystemCalls::Link(int folder, const char* from, const char* to) { return ::linkat(folder, from, folder, to, 0); }

}  // namespace platform::files
