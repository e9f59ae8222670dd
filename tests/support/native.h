// What tests need of the platform beyond the pipeline's own file services.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testing_support {

// Marks a file hidden or system where the platform has such attributes;
// returns false where it has none (POSIX hides by a leading dot instead).
bool SetHiddenAttribute(const std::string& path);
bool SetSystemAttribute(const std::string& path);
void SetReadOnly(const std::string& path);

// Sets a file's modification time to a value in the units of
// monitor::FileStamp::modified, as a program may set it back after a rewrite
// (or as a file system with a coarse clock gives the same time twice).
// False where it cannot.
bool SetModifiedTime(const std::string& path, std::int64_t modified);
// The file's change time as the system keeps it, in the units of
// monitor::FileStamp::changed; 0 where the file system has none.
std::int64_t ChangeTime(const std::string& path);

// Puts something that is no plain file at a path, where the platform lets a
// file name stand for one: a FIFO nobody writes, or a link to /dev/zero.
// False where it cannot be had.
bool MakeFifo(const std::string& path);
bool MakeEndlessDeviceLink(const std::string& path);

// Text as another application writes it into a batch file: the ANSI code page
// on Windows, UTF-8 elsewhere.
std::string ToBatchFileBytes(const std::string& utf8);

// Another holder of a file opened for writing, as another program would hold
// it, until destroyed: on Windows a plain handle, on POSIX an exclusive
// advisory lock (what a cooperating writer takes there). Null on failure.
class OpenHandle {
public:
    virtual ~OpenHandle() = default;
};
std::unique_ptr<OpenHandle> HoldOpenForWriting(const std::string& path);

// A small tmpfs mounted on an empty folder, for a real full disk; unmounted
// when destroyed. Null where it cannot be had (not root, not Linux).
class Mount {
public:
    virtual ~Mount() = default;
};
std::unique_ptr<Mount> MountSmallTmpfs(const std::string& folder, unsigned kibibytes);

}  // namespace testing_support
