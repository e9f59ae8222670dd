// The file services the pipeline relies on, implemented once per platform.
#pragma once

#include "monitor/paths.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// What went wrong, in the terms the pipeline reacts to; the system's own code
// travels beside it for diagnostics.
// Refused: the monitor itself would not do it (a job in a shared job folder
// naming anything but a printer; a file larger than the bound it may cost).
enum class FileErrorKind { NotFound, AccessDenied, InUse, NoSpace, NotRegularFile, TimedOut, Refused, Other };

struct FileFailure {
    FileErrorKind kind = FileErrorKind::Other;
    int systemCode = 0;
    std::string detail;  // the system's own message, UTF-8
};

class FileError : public std::runtime_error {
public:
    FileError(std::string operation, std::string path, FileFailure failure);
    const std::string& Operation() const { return operation_; }
    const std::string& Path() const { return path_; }
    const FileFailure& Failure() const { return failure_; }

private:
    std::string operation_;
    std::string path_;
    FileFailure failure_;
};

// What a copy to a destination achieved. Some destinations (a printer port, a
// spooler handle being closed) report an error after they took every byte: such
// a copy did deliver the label, and sending it again would print it twice.
struct CopyResult {
    std::optional<FileFailure> failure;  // nothing: every byte reached the destination
    std::uint64_t bytesDelivered = 0;    // bytes the destination took before the failure
    std::uint64_t bytesTotal = 0;        // the source's size
    // The source is held by a writer still at work on it (an exclusive lock):
    // nothing was sent, and the job is to be taken up in a later cycle.
    bool sourceBusy = false;
    // A file destination already held exactly these bytes, put there by a try
    // that was cut off before its job was recorded: nothing was written, and
    // the job counts as sent.
    bool alreadyThere = false;
    // The destination's file system cannot put a finished file in place
    // without replacing another, so the file was created under its own name
    // and filled there: a crash during the copy may leave it cut short.
    bool writtenInPlace = false;
    // What the destination itself said of it, for the log when it was sent
    // (a printer's address, a spooler's job number); empty for a plain copy.
    std::string note = {};

    bool Delivered() const { return !failure || (bytesTotal > 0 && bytesDelivered == bytesTotal); }
};

// What tells a file from the one that stood under its name before. Size and
// modification time alone miss a rewrite of the same size within one tick of
// a coarse clock (FAT, some SMB and NFS servers: 1 to 2 s). The file's
// identity tells a file written anew and renamed into place, and the change
// time, which no program can set back, tells a rewrite in place. Either is
// 0 where the file system does not have it.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // platform units; compared, never shown
    bool regular = true;        // false for a device, a pipe or anything else that is not plain data
    std::uint64_t volume = 0;   // the device; on Windows the volume serial, where it comes cheaply
    std::uint64_t file = 0;     // the inode, or the file index, within that volume
    std::int64_t changed = 0;   // the change time (of content or metadata), platform units
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file opened for reading, so that nobody may write it while this object
// lives (a deny-write open on Windows, a shared advisory lock on POSIX).
class ReadStream {
public:
    virtual ~ReadStream() = default;
    // Up to `size` bytes into `buffer`; 0 only at the end. Throws FileError.
    virtual std::size_t Read(char* buffer, std::size_t size) = 0;
};

// The names in a folder that a listing found, or why it could not look.
struct Listing {
    std::vector<std::string> names;
    std::optional<FileFailure> failure;
};

// A file read whole and still held open so that nobody may write it until
// this object goes.
class HeldFile {
public:
    virtual ~HeldFile() = default;
    virtual const std::string& Bytes() const = 0;
};

// The rewritten content of a file, written to a temporary file beside it. The
// file itself is never touched: what goes out is read from the temporary file,
// which is removed when this object goes.
class TemporaryFile {
public:
    virtual ~TemporaryFile() = default;
    // Throws FileError.
    virtual void Write(std::string_view bytes) = 0;
    // Makes the content durable and closes it, so the temporary file can be
    // read (copied) as it is. Throws FileError.
    virtual void Finish() = 0;
    virtual const std::string& Path() const = 0;
    // The handle the content was written through (a file descriptor on POSIX,
    // a HANDLE on Windows), so the copy reads what the merge wrote instead of
    // whatever the path names by then.
    virtual std::intptr_t NativeHandle() const = 0;
};

// How a copy may go about it.
struct CopyOptions {
    // The job folder is shared: only a printing destination (a printer port,
    // a shared printer, a device) may be written, never a new file.
    bool printingOnly = false;
    // The merged label, sent through its own handle rather than by `from`.
    TemporaryFile* merged = nullptr;
    // The job's batch file name ("X.bat"), for a destination that names what it gets (a spooler's document).
    std::string_view jobName = {};
};

// Whether the job folder belongs to this monitor's user alone. A job in a
// shared folder comes from whoever can write there, so it may only print.
struct FolderJudgement {
    bool shared = false;
    // Portuguese, for the log: which owner, mode or access entry makes it
    // shared, and how to make it private.
    std::string reason;
    friend bool operator==(const FolderJudgement&, const FolderJudgement&) = default;
};

// The cause of a Refused read of a file larger than its bound (Portuguese).
std::string TooLargeText(std::uint64_t size, std::uint64_t maxBytes);

// All paths are UTF-8 texts in the platform's own form (see PathStyle).
class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual PathStyle Style() const = 0;

    virtual bool FolderExists(const std::string& path) = 0;
    // True for a file that is not a folder.
    virtual bool FileExists(const std::string& path) = 0;
    // Creates one folder level. Returns the failure, or nothing.
    virtual std::optional<FileFailure> MakeFolder(const std::string& path) = 0;

    // Names (not paths) of the batch files in a folder: names ending in ".bat"
    // in any letter case, leaving out folders, hidden and system entries. A
    // folder that cannot be read yields its failure.
    virtual Listing ListBatchFiles(const std::string& folderWithDelimiter) = 0;
    // Names (not paths) of the plain files in a folder that start with
    // `prefix`, hidden ones included; nothing when the folder cannot be read.
    virtual std::vector<std::string> ListNamesStartingWith(const std::string& folderWithDelimiter,
                                                           std::string_view prefix) = 0;
    // The listing's order: letter case ignored, digits compared as characters.
    virtual int CompareForListing(const std::string& a, const std::string& b) = 0;

    // Opens a plain file for reading, deny-write. Throws FileError: InUse while
    // a writer holds it, NotRegularFile for a folder, device or pipe (whose
    // reading might never end), and the system's cause otherwise.
    virtual std::unique_ptr<ReadStream> OpenRead(const std::string& path) = 0;
    // The whole file, which stays open, deny-write, while the result lives.
    // Throws FileError, also when fewer bytes arrive than the file's size, and
    // with Refused, before any byte is read, when the opened file holds more
    // than `maxBytes`.
    virtual std::unique_ptr<HeldFile> ReadAndHold(const std::string& path, std::uint64_t maxBytes) = 0;
    // Starts the rewritten content of an existing file at `temporaryPath`
    // (beside it; a file left there by an earlier run is replaced). The file
    // itself is only looked at, so a read-only one is no obstacle. Throws
    // FileError.
    virtual std::unique_ptr<TemporaryFile> BeginRewrite(const std::string& path, const std::string& temporaryPath) = 0;
    // Turns bytes read from a batch file into UTF-8 (the ANSI code page on Windows).
    virtual std::string DecodeBatchText(const std::string& bytes) = 0;
    // The data file as it exists on disk: on a case-sensitive file system, a
    // single file whose name differs only in letter case stands in for it.
    virtual std::string ResolveDataFile(const std::string& dataPath) = 0;

    // Copies a whole file to a destination that must not be overwritten.
    virtual CopyResult CopyNoOverwrite(const std::string& from, const std::string& to, const CopyOptions& options) = 0;
    // Judges the opened folder itself, not its path: whose it is and who else
    // may write in it.
    virtual FolderJudgement JudgeFolder(const std::string& folderWithDelimiter) = 0;
    // Returns the failure, or nothing once the file is gone.
    virtual std::optional<FileFailure> RemoveFile(const std::string& path) = 0;
    // Nothing when there is no file (or folder) at the path.
    virtual std::optional<FileStamp> Stamp(const std::string& path) = 0;
};

}  // namespace monitor
