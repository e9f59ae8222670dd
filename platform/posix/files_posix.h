// What only the POSIX file layer offers beyond the shared factory.
#pragma once

#include "monitor/file_system.h"

#include <sys/types.h>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace platform::files {

// The system calls a copy makes on its source and destination, one virtual
// each so that a test can stand in for a driver that cannot run here (a USB
// printer that takes a write before the transfer ends, a parallel port without
// poll) or inject a failure. The defaults are the real calls: each returns as
// the call does and leaves its cause in errno.
// The most pieces one write of a copy carries.
inline constexpr std::size_t kMostPiecesPerWrite = 16;

class SystemCalls {
public:
    virtual ~SystemCalls() = default;
    // writev() of the pieces in order, at most kMostPiecesPerWrite of them.
    virtual ssize_t Write(int fd, std::span<const std::string_view> pieces);
    // pread().
    virtual ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t offset);
    // copy_file_range() from `*fromOffset`, which it moves on, to the
    // destination's own file position.
    virtual ssize_t CopyRange(int from, off_t* fromOffset, int to, std::size_t size);
    // poll() on one descriptor; `revents` receives what it reported.
    virtual int Poll(int fd, short events, int timeoutMs, short& revents);
    virtual void SleepMs(std::uint32_t ms);
    // A monotonic clock in milliseconds.
    virtual std::uint64_t NowMs();
    virtual bool IsTerminal(int fd);
    // The bytes a terminal still holds for sending (TIOCOUTQ).
    virtual int QueuedOutput(int fd, int& bytes);
    virtual int Close(int fd);
    // renameat2(RENAME_NOREPLACE) and linkat() within one folder.
    virtual int RenameNoReplace(int folder, const char* from, const char* to);
    virtual int Link(int folder, const char* from, const char* to);
    // fstatvfs(): the bytes an unprivileged writer may still use on the file
    // system that holds `fd`, and its size.
    virtual int FreeSpace(int fd, std::uint64_t& available, std::uint64_t& total);
};

// The native file services with another bound on how long a printer device or
// pipe may take no byte before a copy to it fails (kDestinationNoProgressMs
// otherwise), and with
// the copy's system calls given (the real ones when null): tests use a short
// bound rather than wait half a minute, and a modelled driver.
std::unique_ptr<monitor::FileSystem> MakePosixFileSystem(std::uint32_t destinationStallLimitMs,
                                                         std::shared_ptr<SystemCalls> calls = nullptr);

// The hidden name beside a file destination under which its bytes are written
// before they are put in place.
std::string SendingNameFor(const std::string& destinationName);

}  // namespace platform::files
