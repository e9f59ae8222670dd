// The file services the pipeline relies on, implemented once per platform.
#pragma once

#include "monitor/paths.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monitor {

// What went wrong, in the terms the pipeline reacts to; the system's own code
// travels beside it for diagnostics.
// Refused: the monitor itself would not do it; `refusal` says why, so the log
// can give the advice that fits.
// Unreachable: a printer that could not be reached at all (no connection, a
// name that does not resolve), which a retry in the same cycle would not mend.
enum class FileErrorKind {
    NotFound,
    AccessDenied,
    InUse,
    NoSpace,
    NotRegularFile,
    TimedOut,
    Unreachable,
    Refused,
    Other
};

enum class Refusal {
    None,
    SharedFolder,         // a job in a shared job folder naming anything but its owner's printers
    Link,                 // a job file, or a destination, that is a symbolic link
    NotAPrinter,          // a mapped target that is neither a device nor a FIFO
    UnmappedWindowsName,  // a destination only Windows knows, with no line in the map
    TooLarge,             // a file larger than the bound it may cost
    UntrustedLogo,        // a logo file someone else could have put there
    ManyLinks,            // a job file in a shared folder with more than one name
    DiskSpace,            // a file destination that would leave the disk nearly full
    NotTheFileSent,       // a job file whose name now stands for another file than the one sent
};

struct FileFailure {
    FileErrorKind kind = FileErrorKind::Other;
    int systemCode = 0;
    std::string detail;  // the system's own message, UTF-8
    Refusal refusal = Refusal::None;
};

// A Refused failure with its cause (Portuguese detail).
FileFailure RefusedFailure(Refusal refusal, std::string detail, int systemCode = 0);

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

// How a copy to a destination ended. Only these cases can happen; each says
// whether the job counts as sent.
enum class CopyOutcome {
    // Every byte reached the destination.
    Sent,
    // Every byte reached it, and then it reported a problem (`failure`): a
    // printer port or a spooler that fails its close, a network printer that
    // keeps the connection open. Sending again would print twice, so it counts
    // as sent, with a warning.
    SentWithWarning,
    // A file destination already held exactly these bytes, put there by a try
    // of this same job that was cut off before the job was recorded: nothing
    // was written, and the job counts as sent.
    AlreadyThere,
    // Sent to a new file that had to be written under its own name (the file
    // system cannot put a finished file in place without replacing another):
    // a crash during the copy could have left it cut short.
    SentInPlace,
    // Nothing was sent because someone is still at work: a producer holds the
    // data file, or an earlier copy that was given up still holds the
    // destination. The job is taken up in a later cycle; no failure.
    Busy,
    // Not delivered (`failure` says why): the job keeps its files and is sent
    // whole again. `bytesDelivered` may be more than 0 (part of a label went).
    Failed,
};

struct CopyResult {
    CopyOutcome outcome = CopyOutcome::Failed;
    std::optional<FileFailure> failure;  // Failed, Busy and SentWithWarning
    std::uint64_t bytesDelivered = 0;    // bytes the destination took
    std::uint64_t bytesTotal = 0;        // the label's size, where it is known
    // What the destination itself said of it, for the log when it was sent
    // (a printer's address, a spooler's job number); empty for a plain copy.
    std::string note = {};

    bool Delivered() const {
        return outcome == CopyOutcome::Sent || outcome == CopyOutcome::SentWithWarning ||
               outcome == CopyOutcome::AlreadyThere || outcome == CopyOutcome::SentInPlace;
    }

    static CopyResult Sent(std::uint64_t bytes, std::string note = {}) {
        return {CopyOutcome::Sent, std::nullopt, bytes, bytes, std::move(note)};
    }
    static CopyResult Failed(FileFailure failure, std::uint64_t delivered = 0, std::uint64_t total = 0) {
        return {CopyOutcome::Failed, std::move(failure), delivered, total, {}};
    }
    static CopyResult Busy(FileFailure failure) { return {CopyOutcome::Busy, std::move(failure), 0, 0, {}}; }
    // A copy that wrote `delivered` of `total` bytes and then met `failure`
    // (or none): every byte taken makes it sent, with a warning; fewer is a
    // failure.
    static CopyResult Ended(std::optional<FileFailure> failure, std::uint64_t delivered, std::uint64_t total) {
        if (!failure) return {CopyOutcome::Sent, std::nullopt, delivered, total, {}};
        const bool whole = total > 0 && delivered == total;
        return {whole ? CopyOutcome::SentWithWarning : CopyOutcome::Failed, std::move(failure), delivered, total, {}};
    }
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
    std::uint32_t links = 1;    // the names the file has (hard links)
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file opened for reading, so that nobody may write it while this object
// lives (a deny-write open on Windows, a shared advisory lock on POSIX).
class ReadStream {
public:
    virtual ~ReadStream() = default;
    // Up to `size` bytes into `buffer`; 0 only at the end. Throws FileError.
    virtual std::size_t Read(char* buffer, std::size_t size) = 0;
    // The opened file as it stands now, read through the handle, not the name.
    // Throws FileError.
    virtual FileStamp StampNow() = 0;
    // The handle (a file descriptor on POSIX, a HANDLE on Windows), so a copy
    // may let the kernel move the bytes; reads at offsets leave Read() alone.
    virtual std::intptr_t NativeHandle() const = 0;
};

// The bytes of one label as they leave for the destination, read once, front
// to back: the data file's own bytes, or the data file with the logo spliced
// in on the way (see LogoMerge). Nothing is written anywhere before the
// destination: a retry reads the untouched data file again.
//
// Read() never hands out more than the data file held when it was checked,
// and at the end it throws FileError when the data file changed while it was
// read: a label mixed from two versions is never delivered.
class LabelSource : public ReadStream {
public:
    // The data file, for messages.
    virtual const std::string& Path() const = 0;
    // The data file's own bytes, unmerged: their size, so a copy may hand the
    // whole file to the kernel through NativeHandle(). Nothing when merged.
    virtual std::optional<std::uint64_t> PlainSize() const = 0;
    // The data file's size as checked: the label's own size when plain, and
    // near it when merged (the logo adds, each marker line takes away).
    virtual std::uint64_t DataSize() const = 0;
    // Nothing while the data file is still what was opened and checked; its
    // failure otherwise. Read() calls it at the end; a copy that moved the
    // bytes by other means calls it itself.
    virtual std::optional<FileFailure> CheckUnchanged() = 0;
    // The next bytes where they already stand, so a copy can write them
    // without copying them first: into `pieces` (at least one), together at
    // most `max` bytes, each valid until the next Read() or ReadPieces(). All
    // count as read. Returns how many pieces, none only at the end; none is
    // empty. By default the bytes are read into `scratch`. Throws as Read().
    virtual std::size_t ReadPieces(std::span<std::string_view> pieces, std::size_t max, std::span<char> scratch) {
        const std::size_t got = Read(scratch.data(), std::min(max, scratch.size()));
        if (got == 0) return 0;
        pieces.front() = std::string_view(scratch.data(), got);
        return 1;
    }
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

// How a copy may go about it.
struct CopyOptions {
    // The job folder is shared: only a printing destination (a printer port,
    // a shared printer, a device) may be written, never a new file.
    bool printingOnly = false;
    // Which job this is: its batch file's path and identity. A file found at
    // the destination counts as this job's own earlier delivery (a try cut off
    // before the job was recorded) only when it holds exactly the label and
    // carries this tag, which every new file a copy makes is given (where a
    // file system keeps no such tag, a platform may use `jobChanged`, the
    // batch file's change time, with what it knows of the files it made this
    // run). Empty: no file found there ever counts as delivered.
    std::string jobTag = {};
    std::optional<std::int64_t> jobChanged = {};
    // Called whenever the copy moves bytes or one of its waits turns, so a
    // watchdog sees a slow copy that still goes forward; may be empty.
    std::function<void()> progress = {};
    // The job's batch file name ("X.bat"), for a destination that names what
    // it gets (a spooler's or a scheduler's document).
    std::string jobName = {};
};

// Whether the job folder belongs to this monitor's user alone. A job in a
// shared folder comes from whoever can write there, so it may only print.
// The folder is judged at every scan; its reason is needed only when the log
// tells it. So a judgement carries what it rests on (owner ids, modes, access
// entries, SIDs and rights, the kind of file system), which is compared, and
// makes its text only when asked: naming an account may wait on a directory
// server, which a scan every 2 s (on Windows, the window's thread) must not.
struct FolderJudgement {
    FolderJudgement() = default;
    // A judgement whose reason is known as it is made.
    FolderJudgement(bool isShared, std::string reason) : shared(isShared), fixedReason(std::move(reason)) {}

    bool shared = false;
    // The reason when it is known as the judgement is made (a folder that
    // cannot be examined; a test's own judgement).
    std::string fixedReason;
    // What the judgement rests on, only ever compared: two judgements of the
    // same facts are one judgement, however their accounts are named by now.
    std::string facts;
    // Makes the reason, account names included (looked up once and kept).
    std::function<std::string()> explain;

    // Portuguese, for the log: which owner, mode or access entry makes it
    // shared, and how to make it private.
    std::string Reason() const { return explain ? explain() : fixedReason; }
    friend bool operator==(const FolderJudgement& a, const FolderJudgement& b) {
        return a.shared == b.shared && a.facts == b.facts && a.fixedReason == b.fixedReason;
    }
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
    // than `maxBytes`, when the name is a link (Refusal::Link), or, where the
    // platform tells, when another account owns or may write the file
    // (Refusal::UntrustedLogo): what it holds goes into every label.
    virtual std::unique_ptr<HeldFile> ReadAndHold(const std::string& path, std::uint64_t maxBytes) = 0;
    // Turns bytes read from a batch file into UTF-8 (the ANSI code page on Windows).
    virtual std::string DecodeBatchText(const std::string& bytes) = 0;
    // The data file as it exists on disk: on a case-sensitive file system, a
    // single file whose name differs only in letter case stands in for it.
    virtual std::string ResolveDataFile(const std::string& dataPath) = 0;

    // Sends a whole label to a destination that must not be overwritten. The
    // copy shares the label: a copy given up on may still hold it.
    virtual CopyResult CopyNoOverwrite(const std::shared_ptr<LabelSource>& label, const std::string& to,
                                       const CopyOptions& options) = 0;
    // Judges the opened folder itself, not its path: whose it is and who else
    // may write in it. When `folderWithDelimiter` is the pinned folder, the
    // folder judged is the pinned one: a path that leads to another one by
    // the time it is examined makes the judgement shared.
    virtual FolderJudgement JudgeFolder(const std::string& folderWithDelimiter) = 0;
    // Returns the failure, or nothing once the file is gone.
    virtual std::optional<FileFailure> RemoveFile(const std::string& path) = 0;
    // As RemoveFile, but only while the name still stands for the file
    // `expected` was taken of (its volume and file identity); a Refused
    // failure (NotTheFileSent) leaves another file under that name alone.
    virtual std::optional<FileFailure> RemoveFileIfSame(const std::string& path, const FileStamp& expected) = 0;

    // Opens the folder and keeps it: until the next pin, every call on a name
    // directly inside `folderWithDelimiter` (that very text) goes through the
    // opened folder, never through the path again, so that a folder put in
    // its place meanwhile is not the one read, stamped or deleted from.
    // Returns the failure, and then nothing is pinned.
    virtual std::optional<FileFailure> PinFolder(const std::string& folderWithDelimiter) = 0;
    // Whether the pinned folder's path leads elsewhere by now (another folder
    // put in its place, or none); false when nothing is pinned.
    virtual bool PinnedFolderMoved() = 0;
    // Nothing when there is no file (or folder) at the path.
    virtual std::optional<FileStamp> Stamp(const std::string& path) = 0;
};

}  // namespace monitor
