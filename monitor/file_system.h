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
enum class FileErrorKind { NotFound, AccessDenied, InUse, NoSpace, NotRegularFile, TimedOut, Other };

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

    bool Delivered() const { return !failure || (bytesTotal > 0 && bytesDelivered == bytesTotal); }
};

// Size and modification time: enough to tell that a file was rewritten.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // platform units; compared, never shown
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file read whole and still held open so that nobody may write it until
// this object goes.
class HeldFile {
public:
    virtual ~HeldFile() = default;
    virtual const std::string& Bytes() const = 0;
};

// New content for an existing file, written beside it and put in its place
// only when complete: until Commit succeeds the file keeps every byte it had.
// Dropping an uncommitted replacement removes what was written.
class Replacement {
public:
    virtual ~Replacement() = default;
    // Throws FileError.
    virtual void Write(std::string_view bytes) = 0;
    // Makes the new content durable, then puts it in place of the old in one
    // step. Fails, leaving the old file as it was, when the file is read-only,
    // held open by another program or gone. Throws FileError.
    virtual void Commit() = 0;
};

// All paths are UTF-8 texts in the platform's own form (see PathStyle).
class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual PathStyle Style() const = 0;

    virtual bool FolderExists(const std::string& path) = 0;
    // True for a file that is not a folder.
    virtual bool FileExists(const std::string& path) = 0;
    // Creates one folder level; false when it could not.
    virtual bool MakeFolder(const std::string& path) = 0;

    // Names (not paths) of the batch files in a folder: names ending in ".bat"
    // in any letter case, leaving out folders, hidden and system entries. A
    // folder that cannot be read yields nothing.
    virtual std::vector<std::string> ListBatchFiles(const std::string& folderWithDelimiter) = 0;
    // The listing's order: letter case ignored, digits compared as characters.
    virtual int CompareForListing(const std::string& a, const std::string& b) = 0;

    // Whole content of a file, opened so that nobody may write it meanwhile.
    // Throws FileError when it cannot be opened or read.
    virtual std::string ReadAll(const std::string& path) = 0;
    // Like ReadAll, but the file stays open, deny-write, while the result lives.
    // Throws FileError, also when fewer bytes arrive than the file's size.
    virtual std::unique_ptr<HeldFile> ReadAndHold(const std::string& path) = 0;
    // Starts replacing an existing file's content. Throws FileError.
    virtual std::unique_ptr<Replacement> BeginReplace(const std::string& path) = 0;
    // Turns bytes read from a batch file into UTF-8 (the ANSI code page on Windows).
    virtual std::string DecodeBatchText(const std::string& bytes) = 0;
    // The data file as it exists on disk: on a case-sensitive file system, a
    // single file whose name differs only in letter case stands in for it.
    virtual std::string ResolveDataFile(const std::string& dataPath) = 0;

    // Copies a whole file to a destination that must not be overwritten.
    virtual CopyResult CopyNoOverwrite(const std::string& from, const std::string& to) = 0;
    virtual bool RemoveFile(const std::string& path) = 0;
    virtual std::optional<FileStamp> Stamp(const std::string& path) = 0;
};

}  // namespace monitor
