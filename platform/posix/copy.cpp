// The copy engine: a label's bytes to a printer device, a pipe or a new file, each step through descriptors opened
// once, and "sent" only when the destination has every byte.
#include "platform/posix/copy.h"

#include "monitor/bounds.h"
#include "monitor/disk_space.h"
#include "monitor/status_texts.h"
#include "platform/clock.h"
#include "platform/posix/system.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::files {

namespace {

using monitor::FileErrorKind;
using monitor::FileFailure;
using monitor::status::DurationText;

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

FileFailure TimedOut(std::string detail) {
    FileFailure failure;
    failure.kind = FileErrorKind::TimedOut;
    failure.systemCode = ETIMEDOUT;
    failure.detail = std::move(detail);
    return failure;
}

// Between tries at a device that refuses data although poll() called it ready,
// the wait doubles up to this, so a busy printer costs a few calls a second.
constexpr std::uint32_t kLongestBackOffMs = 200;
constexpr std::uint64_t kSpaceCheckEvery = monitor::kSpaceCheckEveryBytes;
// The most a write to a new file carries, and to a pipe or a device (the
// size of a pipe's buffer).
constexpr std::size_t kFileWriteBytes = std::size_t{1} << 20;
constexpr std::size_t kPipeWriteBytes = std::size_t{64} << 10;
// A new file's bytes are handed to the disk as they go, every so often.
constexpr std::uint64_t kStartWritebackEvery = std::uint64_t{8} << 20;
// The tag a new file carries, naming the job that made it.
constexpr char kJobTagName[] = "user.etiquetas-trabalho";

// What one copy shares among its steps: its system calls, its bound, and
// whoever watches it go forward.
struct Copy {
    SystemCalls& calls;
    std::uint32_t stallLimitMs;
    const std::function<void()>& progress;

    void Progress() const {
        if (progress) progress();
    }
};

// Reads the label for the copy. A plain data file is read at offsets through
// the copy's system calls, so the kernel may have moved a first part of it;
// a merged label through its own stream. Both end with the check that the
// data file did not change while it was read.
class SourceReader {
public:
    SourceReader(SystemCalls& calls, monitor::LabelSource& label)
        : calls_(calls), label_(label), plainSize_(label.PlainSize()) {}

    bool Plain() const { return plainSize_.has_value(); }
    std::uint64_t DataSize() const { return label_.DataSize(); }

    // copy_file_range() into `sink`; its result, with the source moved on.
    ssize_t CopyInKernel(int sink, std::size_t size) {
        const std::uint64_t left = *plainSize_ - offset_;
        if (left == 0) return 0;
        off_t at = static_cast<off_t>(offset_);
        const ssize_t done = calls_.CopyRange(static_cast<int>(label_.NativeHandle()), &at, sink,
                                              static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
        // The kernel moves the offset by what it copied, whatever it returns.
        offset_ = static_cast<std::uint64_t>(at);
        return done;
    }

    // Up to `size` bytes; `got` 0 only at the end, once the data file was
    // found unchanged.
    std::optional<FileFailure> Read(char* buffer, std::size_t size, std::size_t& got) {
        got = 0;
        if (!Plain()) {
            try {
                got = label_.Read(buffer, size);
            } catch (const monitor::FileError& error) {
                return error.Failure();
            }
            offset_ += got;
            return std::nullopt;
        }
        const std::uint64_t left = *plainSize_ - offset_;
        if (left == 0) return label_.CheckUnchanged();
        for (;;) {
            const ssize_t read = calls_.ReadAt(static_cast<int>(label_.NativeHandle()), buffer,
                                               static_cast<std::size_t>(std::min<std::uint64_t>(size, left)),
                                               static_cast<off_t>(offset_));
            if (read > 0) {
                got = static_cast<std::size_t>(read);
                offset_ += got;
                return std::nullopt;
            }
            if (read == 0) {
                FileFailure failure = FailureFromErrno(EIO);
                failure.detail = "o arquivo de dados ficou menor enquanto era enviado";
                return failure;
            }
            if (errno != EINTR) return FailureFromErrno(errno);
        }
    }

    // Up to `max` bytes as pieces, where the label holds them in place (a
    // merged label's block and logo) or read into `scratch`; `count` 0 only at
    // the end, once the data file was found unchanged. With `joined`, or when
    // the pieces are many and small (lines that each need their line end
    // rewritten), they are copied into `scratch` as one piece, filled up with
    // what follows: a printer driver has no vectored write, so each piece
    // would be a transfer of its own, and a write per few lines costs more
    // than the copy.
    std::optional<FileFailure> ReadPieces(std::span<std::string_view> pieces, std::size_t max, std::span<char> scratch,
                                          bool joined, std::size_t& count) {
        count = 0;
        max = std::min(max, scratch.size());
        if (Plain()) {
            std::size_t got = 0;
            if (auto failure = Read(scratch.data(), max, got)) return failure;
            if (got > 0) pieces.front() = std::string_view(scratch.data(), got);
            count = got > 0 ? 1 : 0;
            return std::nullopt;
        }
        try {
            count = label_.ReadPieces(pieces, max, scratch);
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < count; ++i) bytes += pieces[i].size();
            offset_ += bytes;
            if (count > 1 && (joined || (count == pieces.size() && bytes < max / 2))) {
                // The pieces stay valid until the label is read again.
                std::size_t at = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    std::memcpy(scratch.data() + at, pieces[i].data(), pieces[i].size());
                    at += pieces[i].size();
                }
                while (at < max) {
                    const std::size_t got = label_.Read(scratch.data() + at, max - at);
                    if (got == 0) break;
                    at += got;
                    offset_ += got;
                }
                pieces.front() = std::string_view(scratch.data(), at);
                count = 1;
            }
        } catch (const monitor::FileError& error) {
            return error.Failure();
        }
        return std::nullopt;
    }

    // The bytes handed out so far.
    std::uint64_t Produced() const { return offset_; }

private:
    SystemCalls& calls_;
    monitor::LabelSource& label_;
    std::optional<std::uint64_t> plainSize_;
    std::uint64_t offset_ = 0;
};

// A label already written whole to a file of ours, read again from there.
class WrittenLabel final : public monitor::LabelSource {
public:
    WrittenLabel(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t got =
                ::pread(fd_, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset_)),
                        static_cast<off_t>(offset_));
            if (got >= 0) {
                offset_ += static_cast<std::uint64_t>(got);
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) throw monitor::FileError("ler", path_, FailureFromErrno(errno));
        }
    }
    monitor::FileStamp StampNow() override {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) throw monitor::FileError("ler", path_, FailureFromErrno(errno));
        return StampOf(info);
    }
    std::intptr_t NativeHandle() const override { return fd_; }
    const std::string& Path() const override { return path_; }
    std::optional<std::uint64_t> PlainSize() const override { return size_; }
    std::uint64_t DataSize() const override { return size_; }
    std::optional<FileFailure> CheckUnchanged() override { return std::nullopt; }

private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    std::string path_;
};

// Keeps a new file from filling the disk it is written on: a job's data file
// can be a sparse file of any size that costs its writer nothing, and the
// label made from it would cost the user's disk its full size.
class DiskGuard {
public:
    DiskGuard(SystemCalls& calls, int fd) : calls_(calls), fd_(fd) {}

    // Fails when writing `upcoming` more bytes would leave less than the
    // floor free.
    std::optional<FileFailure> Check(std::uint64_t upcoming) {
        std::uint64_t available = 0;
        std::uint64_t total = 0;
        // A file system that cannot tell (some network mounts) is not judged.
        if (calls_.FreeSpace(fd_, available, total) != 0) return std::nullopt;
        const std::uint64_t floor = monitor::KeepFreeFloor(total);
        if (available >= floor && available - floor >= upcoming) return std::nullopt;
        constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
        FileFailure failure = FailureFromErrno(ENOSPC);
        failure.refusal = monitor::Refusal::DiskSpace;
        failure.detail = "gravar a etiqueta (cerca de " + std::to_string(upcoming / kMiB) + " MiB) deixaria menos de " +
                         std::to_string(floor / kMiB) +
                         " MiB livres no disco do destino (livres: " + std::to_string(available / kMiB) +
                         " MiB); o arquivo não foi gravado";
        return failure;
    }

private:
    SystemCalls& calls_;
    int fd_;
};

// Writes all bytes to a destination that may be non-blocking (a printer
// device, a pipe): when it takes nothing, waits for it, but never longer than
// the bound after the last byte went through (`lastProgress`). The wait is
// poll(), so a signal handler still gets its turn.
std::optional<FileFailure> WriteToDestination(const Copy& copy, int fd, std::span<std::string_view> pieces,
                                              std::uint64_t& delivered, std::uint64_t& lastProgress) {
    SystemCalls& calls = copy.calls;
    std::uint32_t backOffMs = 0;
    while (!pieces.empty()) {
        const ssize_t written = calls.Write(fd, pieces);
        if (written > 0) {
            // A short write ends anywhere, in the middle of a piece too.
            for (auto left = static_cast<std::size_t>(written); left > 0 && !pieces.empty();) {
                const std::size_t taken = std::min(left, pieces.front().size());
                pieces.front().remove_prefix(taken);
                left -= taken;
                if (pieces.front().empty()) pieces = pieces.subspan(1);
            }
            delivered += static_cast<std::uint64_t>(written);
            lastProgress = calls.NowMs();
            backOffMs = 0;
            copy.Progress();
            continue;
        }
        if (written == 0) return FailureFromErrno(EIO);
        const int error = errno;
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
            FileFailure failure = FailureFromErrno(error);
            if (error == EPIPE) failure.detail = "o destino foi fechado por quem o lia (" + failure.detail + ")";
            return failure;
        }
        const std::uint64_t waited = calls.NowMs() - lastProgress;
        if (waited >= copy.stallLimitMs) {
            return TimedOut("o destino não aceitou nenhum byte em " + DurationText(copy.stallLimitMs));
        }
        if (error == EINTR) continue;
        const auto left = static_cast<std::uint32_t>(copy.stallLimitMs - waited);
        copy.Progress();
        if (backOffMs > 0) {
            // The parallel port driver has no poll(): poll() says "ready" at
            // once while every write says EAGAIN. Without a pause between
            // tries a busy printer would cost a whole core until the bound.
            calls.SleepMs(std::min(backOffMs, left));
            backOffMs = std::min(backOffMs * 2, kLongestBackOffMs);
            continue;
        }
        short revents = 0;
        const int ready =
            calls.Poll(fd, POLLOUT, static_cast<int>(std::min(left, monitor::kProgressReportEveryMs)), revents);
        if (ready < 0 && errno != EINTR) return FailureFromErrno(errno);
        // Ready, an error condition (the next write reports it), a signal or
        // the time limit (the next round reports it): write again. Ready and
        // refused again means the device cannot tell: pause from then on.
        if (ready > 0 && (revents & POLLOUT) != 0) backOffMs = 1;
    }
    return std::nullopt;
}

// Waits until a character device has sent what it took. The USB printer
// driver answers a non-blocking write at once, with the transfer still under
// way, and its close() cancels a transfer in flight: closing right after the
// last write loses a small label whole and a big one's end. Its poll() reports
// POLLOUT once the transfer is done, and a hang-up or an error (a printer
// unplugged mid-label) instead. A terminal (a serial printer) holds its output
// in a queue that TIOCOUTQ reports; tcdrain() would wait for it without any
// bound (a printer holding CTS low never lets it end), so the queue is watched
// until it is empty, and the few bytes left in the port's own buffer are the
// terminal layer's to finish at close, which bounds that wait itself
// (closing_wait). A device without poll() reports ready at once, and its
// write was synchronous anyway.
std::optional<FileFailure> WaitUntilDeviceDrained(const Copy& copy, int fd, std::uint64_t lastProgress) {
    SystemCalls& calls = copy.calls;
    const auto timedOut = [&] {
        return TimedOut("o dispositivo não terminou de receber a etiqueta em " + DurationText(copy.stallLimitMs));
    };
    if (calls.IsTerminal(fd)) {
        std::uint32_t pauseMs = 1;
        for (int before = -1;;) {
            int queued = 0;
            if (calls.QueuedOutput(fd, queued) != 0) {
                if (errno != EINTR) return FailureFromErrno(errno);
                queued = before;  // interrupted: look again after the pause
            } else if (queued <= 0) {
                return std::nullopt;
            } else if (before >= 0 && queued < before) {
                // A queue that shrinks is a printer at work: the bound counts
                // from the last byte that left.
                lastProgress = calls.NowMs();
                copy.Progress();
            }
            before = queued;
            const std::uint64_t waited = calls.NowMs() - lastProgress;
            if (waited >= copy.stallLimitMs) return timedOut();
            calls.SleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(pauseMs, copy.stallLimitMs - waited)));
            pauseMs = std::min(pauseMs * 2, kLongestBackOffMs);
        }
    }
    for (;;) {
        const std::uint64_t waited = calls.NowMs() - lastProgress;
        if (waited >= copy.stallLimitMs) return timedOut();
        copy.Progress();
        short revents = 0;
        const auto left = static_cast<std::uint32_t>(copy.stallLimitMs - waited);
        const int ready =
            calls.Poll(fd, POLLOUT, static_cast<int>(std::min(left, monitor::kProgressReportEveryMs)), revents);
        if (ready < 0) {
            if (errno != EINTR) return FailureFromErrno(errno);
            // A signal: the bound still counts, and a storm of them is no
            // reason to spin.
            calls.SleepMs(1);
            continue;
        }
        if (ready == 0) continue;
        // A hang-up or an error counts even beside POLLOUT: the printer went
        // away with part of the label, which nobody can tell printed.
        if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            FileFailure failure = FailureFromErrno(EIO);
            failure.detail = "o dispositivo informou um erro ou foi desconectado ao terminar de receber a etiqueta";
            return failure;
        }
        if ((revents & POLLOUT) != 0) return std::nullopt;
    }
}

// Copies the whole label to `sink` at its file position. A plain data file to
// a new regular file is moved by the kernel (copy_file_range) while it can;
// whatever the kernel will not do before the first byte (a seccomp sandbox's
// EPERM, CIFS's ENOENT, another file system, ...) falls back to read and
// write, and so does a copy that the kernel ends early. A guarded sink (a new
// file) has its free space looked at as it grows. A device gets one buffer
// per write (`joined`).
std::optional<FileFailure> CopyBytes(const Copy& copy, SourceReader& source, int sink, bool inKernel, bool joined,
                                     DiskGuard* guard, std::uint64_t& delivered) {
    std::uint64_t nextSpaceCheck = kSpaceCheckEvery;
    const auto checkSpace = [&]() -> std::optional<FileFailure> {
        if (guard == nullptr || delivered < nextSpaceCheck) return std::nullopt;
        nextSpaceCheck = delivered + kSpaceCheckEvery;
        return guard->Check(kSpaceCheckEvery);
    };
    std::uint64_t lastProgress = copy.calls.NowMs();
    const std::size_t kernelPiece = guard != nullptr ? kSpaceCheckEvery : std::size_t{1} << 30;
    while (inKernel && source.Plain()) {
        const ssize_t done = source.CopyInKernel(sink, kernelPiece);
        if (done > 0) {
            delivered += static_cast<std::uint64_t>(done);
            copy.Progress();
            if (auto failure = checkSpace()) return failure;
            continue;
        }
        if (done == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (delivered != 0 || source.Produced() != 0) return FailureFromErrno(error);
        break;
    }
    // A new file takes big writes best; a pipe or a device holds far less,
    // and more would only wait at each write.
    std::vector<char> scratch(guard != nullptr ? kFileWriteBytes : kPipeWriteBytes);
    std::array<std::string_view, kMostPiecesPerWrite> pieces;
    std::uint64_t flushedFrom = delivered;
    for (;;) {
        std::size_t count = 0;
        if (auto failure = source.ReadPieces(pieces, scratch.size(), scratch, joined, count)) return failure;
        if (count == 0) break;
        if (auto failure = WriteToDestination(copy, sink, std::span(pieces).first(count), delivered, lastProgress)) {
            return failure;
        }
        if (auto failure = checkSpace()) return failure;
        if (guard != nullptr && delivered - flushedFrom >= kStartWritebackEvery) {
            // The disk starts on what is written while the rest is merged, so
            // the flush at the end waits for the last part only. Only a hint:
            // the flush still tells whether the disk has it.
            (void)::sync_file_range(sink, static_cast<off_t>(flushedFrom), static_cast<off_t>(delivered - flushedFrom),
                                    SYNC_FILE_RANGE_WRITE);
            flushedFrom = delivered;
        }
    }
    if (delivered != source.Produced()) {
        FileFailure failure = FailureFromErrno(EIO);
        failure.detail = "foram entregues " + std::to_string(delivered) + " de " + std::to_string(source.Produced()) +
                         " bytes da etiqueta";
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

// Names the job on a new file, so that a later try of the same job, after a
// crash, can tell its own delivery from an identical label another job left.
// False where the file system keeps no such tag.
bool TagWithJob(int fd, const std::string& tag) {
    return !tag.empty() && ::fsetxattr(fd, kJobTagName, tag.data(), tag.size(), 0) == 0;
}

// Whether the file open at `fd` is this job's own earlier delivery by the tag
// it carries. Where the file system keeps no tags (FAT, some network file
// systems) nothing proves it: a file's times cannot tell this job's label from
// an identical one another job left there, so such a file is never taken for
// this job's, and the job waits until the file is taken away.
bool MadeByThisJob(int fd, const monitor::CopyOptions& options) {
    if (options.jobTag.empty()) return false;
    std::string tag(options.jobTag.size() + 1, '\0');
    const ssize_t size = ::fgetxattr(fd, kJobTagName, tag.data(), tag.size());
    return size >= 0 && std::string_view(tag.data(), static_cast<std::size_t>(size)) == options.jobTag;
}

// Compares an existing file with the label, reading both to the end.
bool HoldsTheLabel(const Copy& copy, int existing, SourceReader& source) {
    std::vector<char> ours(std::size_t{1} << 16);
    std::vector<char> theirs(ours.size());
    off_t offset = 0;
    for (;;) {
        std::size_t got = 0;
        if (source.Read(ours.data(), ours.size(), got)) return false;
        if (got == 0) break;
        copy.Progress();
        for (std::size_t compared = 0; compared < got;) {
            const ssize_t read = ::pread(existing, theirs.data(), got - compared, offset);
            if (read <= 0 || std::memcmp(ours.data() + compared, theirs.data(), static_cast<std::size_t>(read)) != 0) {
                return false;
            }
            compared += static_cast<std::size_t>(read);
            offset += read;
        }
    }
    char extra = 0;
    return ::pread(existing, &extra, 1, offset) == 0;
}

// Compares two whole files.
bool SameContent(const Copy& copy, int a, int b) {
    std::vector<char> ours(std::size_t{1} << 16);
    std::vector<char> theirs(ours.size());
    for (off_t offset = 0;;) {
        const ssize_t x = ::pread(a, ours.data(), ours.size(), offset);
        const ssize_t y = ::pread(b, theirs.data(), theirs.size(), offset);
        if (x < 0 || x != y || std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(x)) != 0) return false;
        if (x == 0) return true;
        offset += x;
        copy.Progress();
    }
}

// Opens what stands under the destination's name, if it is a regular file.
Fd OpenExisting(const DestinationFolder& folder) {
    Fd existing(
        ::openat(folder.fd.Get(), folder.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!existing.Valid() || ::fstat(existing.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return Fd();
    return existing;
}

FileFailure FileExists() {
    FileFailure failure = FailureFromErrno(EEXIST);
    failure.detail =
        "já existe um arquivo com esse nome; ele não é substituído, e o trabalho sai quando ele for retirado";
    return failure;
}

// The destination's name is taken before anything was written: only this
// job's own earlier delivery, byte for byte, counts; anything else is never
// overwritten.
monitor::CopyResult ExistingDestination(const Copy& copy, const DestinationFolder& folder, SourceReader& source,
                                        const monitor::CopyOptions& options) {
    const Fd existing = OpenExisting(folder);
    if (existing.Valid() && MadeByThisJob(existing.Get(), options) && HoldsTheLabel(copy, existing.Get(), source)) {
        monitor::CopyResult result = monitor::CopyResult::Sent(source.Produced());
        result.outcome = monitor::CopyOutcome::AlreadyThere;
        return result;
    }
    return monitor::CopyResult::Failed(FileExists(), 0, 0);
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
monitor::CopyResult SendToDevice(const Copy& copy, const DestinationFolder& folder, const std::string& to,
                                 SourceReader& source) {
    // Non-blocking for good: a pipe nobody reads fails at once, and a device
    // or reader that stops taking data is waited for with a bound.
    SinkFd sink(copy.calls, ::openat(folder.fd.Get(), folder.name.c_str(),
                                     O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!sink.Valid()) return monitor::CopyResult::Failed(errno == ELOOP ? LinkRefused(to) : FailureFromErrno(errno));
    struct stat info {};
    if (::fstat(sink.Get(), &info) != 0) return monitor::CopyResult::Failed(FailureFromErrno(errno));
    if (!S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        return monitor::CopyResult::Failed(monitor::RefusedFailure(
            monitor::Refusal::NotAPrinter,
            "'" + to + "' mudou durante a cópia e não é mais um dispositivo nem uma fila (FIFO); nada foi gravado",
            EEXIST));
    }
    std::uint64_t delivered = 0;
    if (auto failure = CopyBytes(copy, source, sink.Get(), false, S_ISCHR(info.st_mode), nullptr, delivered)) {
        return monitor::CopyResult::Failed(*failure, delivered, source.Produced());
    }
    if (S_ISCHR(info.st_mode)) {
        // The close that follows cancels what the device still holds: no
        // byte of it can be counted as delivered.
        if (auto failure = WaitUntilDeviceDrained(copy, sink.Get(), copy.calls.NowMs())) {
            return monitor::CopyResult::Failed(*failure, 0, source.Produced());
        }
    }
    // A port or a driver that complains at close after it took every byte
    // still has the label: sending it again would print it twice.
    if (sink.Close() != 0) return monitor::CopyResult::Ended(FailureFromErrno(errno), delivered, delivered);
    return monitor::CopyResult::Sent(delivered);
}

// Fills a file this copy just created: its identity taken (so a failure
// removes only it), the disk it would fill judged, the job's tag put on it,
// then the label.
std::optional<FileFailure> FillNewFile(const Copy& copy, int sink, SourceReader& source,
                                       const monitor::CopyOptions& options, struct stat& created,
                                       std::uint64_t& delivered) {
    if (::fstat(sink, &created) != 0) return FailureFromErrno(errno);
    DiskGuard guard(copy.calls, sink);
    if (auto failure = guard.Check(source.DataSize())) return failure;
    (void)TagWithJob(sink, options.jobTag);
    return CopyBytes(copy, source, sink, true, false, &guard, delivered);
}

// A new file, written straight under its own name: where the file system
// cannot put a finished file in place without replacing another. A crash may
// leave it cut short.
monitor::CopyResult WriteInPlace(const Copy& copy, const DestinationFolder& folder, SourceReader& source,
                                 const monitor::CopyOptions& options) {
    SinkFd sink(copy.calls, ::openat(folder.fd.Get(), folder.name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!sink.Valid()) {
        if (errno == EEXIST) return ExistingDestination(copy, folder, source, options);
        return monitor::CopyResult::Failed(FailureFromErrno(errno));
    }
    struct stat created {};
    std::uint64_t delivered = 0;
    std::optional<FileFailure> failure = FillNewFile(copy, sink.Get(), source, options, created, delivered);
    if (!failure && sink.Close() != 0) failure = FailureFromErrno(errno);
    if (failure) {
        // Half a label at the destination would be taken for a whole one.
        (void)sink.Close();
        if (created.st_ino != 0) RemoveIfOurs(folder, folder.name, created);
        return monitor::CopyResult::Failed(*failure);
    }
    monitor::CopyResult result = monitor::CopyResult::Sent(delivered);
    result.outcome = monitor::CopyOutcome::SentInPlace;
    return result;
}

bool CannotPlaceWithoutReplacing(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM || error == EXDEV;
}

// A new file: written under a hidden name in the destination's folder, made
// durable, then given its name without replacing anything. A crash (SIGKILL,
// a power cut) leaves at most the hidden file, which the next try of the job
// removes, never a truncated label under the real name. An existing file is
// never overwritten; only this job's own earlier delivery, byte for byte,
// counts as sent.
monitor::CopyResult SendToNewFile(const Copy& copy, const DestinationFolder& folder, SourceReader& source,
                                  const monitor::CopyOptions& options, PlacementMemory& memory) {
    const auto& without = memory.withoutPlacement;
    if (std::find(without.begin(), without.end(), folder.device) != without.end()) {
        return WriteInPlace(copy, folder, source, options);
    }
    const std::string hidden = SendingNameFor(folder.name);
    // Left by a try of this job that was cut off.
    ::unlinkat(folder.fd.Get(), hidden.c_str(), 0);
    // Read back when the name turns out to be taken: the label is compared
    // with what stands there.
    SinkFd sink(copy.calls, ::openat(folder.fd.Get(), hidden.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!sink.Valid()) return monitor::CopyResult::Failed(FailureFromErrno(errno));
    struct stat created {};
    std::uint64_t delivered = 0;
    std::optional<FileFailure> failure = FillNewFile(copy, sink.Get(), source, options, created, delivered);
    // Without this, a power cut after the name was given could leave the name
    // on an empty or short file: the file system may write the name first.
    if (!failure && ::fdatasync(sink.Get()) != 0) failure = FailureFromErrno(errno);
    if (failure) {
        (void)sink.Close();
        if (created.st_ino != 0) RemoveIfOurs(folder, hidden, created);
        return monitor::CopyResult::Failed(*failure);
    }

    const int folderFd = folder.fd.Get();
    int placed = copy.calls.RenameNoReplace(folderFd, hidden.c_str(), folder.name.c_str());
    int error = placed == 0 ? 0 : errno;
    bool linked = false;
    if (placed != 0 && CannotPlaceWithoutReplacing(error)) {
        // Older kernels and some file systems have no RENAME_NOREPLACE; a
        // hard link fails on an existing name just the same.
        placed = copy.calls.Link(folderFd, hidden.c_str(), folder.name.c_str());
        error = placed == 0 ? 0 : errno;
        linked = placed == 0;
    }
    if (placed == 0) {
        if (linked) RemoveIfOurs(folder, hidden, created);
        if (sink.Close() != 0) {
            // The label is in place and whole (it was flushed): a close that
            // complains after that changes nothing the destination holds.
            return monitor::CopyResult::Ended(FailureFromErrno(errno), delivered, delivered);
        }
        return monitor::CopyResult::Sent(delivered);
    }
    monitor::CopyResult result;
    if (error == EEXIST) {
        // Someone took the name while the label was written.
        const Fd existing = OpenExisting(folder);
        if (existing.Valid() && MadeByThisJob(existing.Get(), options) &&
            SameContent(copy, existing.Get(), sink.Get())) {
            result = monitor::CopyResult::Sent(delivered);
            result.outcome = monitor::CopyOutcome::AlreadyThere;
        } else {
            result = monitor::CopyResult::Failed(FileExists());
        }
    } else if (!CannotPlaceWithoutReplacing(error)) {
        result = monitor::CopyResult::Failed(FailureFromErrno(error));
    }
    if (error != EEXIST && CannotPlaceWithoutReplacing(error)) {
        memory.withoutPlacement.push_back(folder.device);
        // The label was read once already, and stands whole in the hidden
        // file: it is written under its own name from there.
        WrittenLabel written(sink.Get(), delivered);
        SourceReader again(copy.calls, written);
        result = WriteInPlace(copy, folder, again, options);
    }
    (void)sink.Close();
    RemoveIfOurs(folder, hidden, created);
    return result;
}

monitor::CopyResult CopyLabel(SystemCalls& calls, monitor::LabelSource& label, const std::string& to,
                              const monitor::CopyOptions& options, std::uint32_t stallLimitMs, PlacementMemory& memory);

}  // namespace

monitor::CopyResult CopyToDestination(SystemCalls& calls, monitor::LabelSource& label, const std::string& to,
                                      const monitor::CopyOptions& options, std::uint32_t stallLimitMs,
                                      PlacementMemory& memory) {
    monitor::CopyResult result = CopyLabel(calls, label, to, options, stallLimitMs, memory);
    // A plain data file's size is the label's, known even when it failed.
    if (result.bytesTotal == 0) result.bytesTotal = label.PlainSize().value_or(0);
    return result;
}

namespace {

monitor::CopyResult CopyLabel(SystemCalls& calls, monitor::LabelSource& label, const std::string& to,
                              const monitor::CopyOptions& options, std::uint32_t stallLimitMs,
                              PlacementMemory& memory) {
    SigpipeHeldBack sigpipe;
    const Copy copy{calls, stallLimitMs, options.progress};
    SourceReader source(calls, label);

    DestinationFolder folder;
    if (auto failure = OpenDestinationFolder(to, folder)) return monitor::CopyResult::Failed(*failure);
    struct stat target {};
    const bool exists = ::fstatat(folder.fd.Get(), folder.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return monitor::CopyResult::Failed(FailureFromErrno(errno));
    if (exists && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode))) {
        return SendToDevice(copy, folder, to, source);
    }
    if (options.printingOnly) {
        return monitor::CopyResult::Failed(monitor::RefusedFailure(
            monitor::Refusal::SharedFolder,
            "a pasta de trabalhos é compartilhada, e só um dispositivo de impressora ou uma fila (FIFO) que já exista "
            "pode receber um trabalho dela; '" +
                to + "' não é um deles",
            EPERM));
    }
    if (!exists) return SendToNewFile(copy, folder, source, options, memory);
    if (S_ISLNK(target.st_mode)) {
        return monitor::CopyResult::Failed(monitor::RefusedFailure(
            monitor::Refusal::Link,
            "'" + to + "' é um link simbólico; o destino deve ser o próprio dispositivo ou um arquivo novo", ELOOP));
    }
    if (S_ISDIR(target.st_mode)) {
        FileFailure failure = FailureFromErrno(EISDIR);
        failure.detail = "o destino é uma pasta";
        return monitor::CopyResult::Failed(failure);
    }
    if (S_ISREG(target.st_mode)) return ExistingDestination(copy, folder, source, options);
    return monitor::CopyResult::Failed(FileExists());
}

}  // namespace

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

ssize_t SystemCalls::Write(int fd, std::span<const std::string_view> pieces) {
    std::array<iovec, kMostPiecesPerWrite> vector{};
    const std::size_t count = std::min(pieces.size(), vector.size());
    for (std::size_t i = 0; i < count; ++i) {
        // writev() only reads from these.
        vector[i].iov_base = const_cast<char*>(pieces[i].data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        vector[i].iov_len = pieces[i].size();
    }
    return ::writev(fd, vector.data(), static_cast<int>(count));
}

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

std::uint64_t SystemCalls::NowMs() { return platform::clock::MonotonicMs(); }

bool SystemCalls::IsTerminal(int fd) { return ::isatty(fd) == 1; }

int SystemCalls::QueuedOutput(int fd, int& bytes) { return ::ioctl(fd, TIOCOUTQ, &bytes); }

int SystemCalls::Close(int fd) { return ::close(fd); }

int SystemCalls::RenameNoReplace(int folder, const char* from, const char* to) {
    return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
}

int SystemCalls::Link(int folder, const char* from, const char* to) { return ::linkat(folder, from, folder, to, 0); }

int SystemCalls::FreeSpace(int fd, std::uint64_t& available, std::uint64_t& total) {
    struct statvfs info {};
    if (::fstatvfs(fd, &info) != 0) return -1;
    available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    return 0;
}

}  // namespace platform::files
