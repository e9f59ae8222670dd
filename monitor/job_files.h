// The job folder and the job files: folder preparation, destination, causes of failure.
#pragma once

#include "monitor/file_system.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace monitor {

// A job that cannot go on; its cause is a Portuguese phrase fit for the status line.
class JobError : public std::runtime_error {
public:
    explicit JobError(const std::string& cause) : std::runtime_error(cause) {}
};

// The batch file is held by a program still writing it: the job is not
// ready and is left for a later cycle, which is no failure.
class BatchFileBusy : public std::runtime_error {
public:
    BatchFileBusy() : std::runtime_error("arquivo de lote em uso por outro programa") {}
};

// A job file the monitor will not read (a batch or data file that is a link):
// a failed job that keeps its files, not a stall. The cause names the file.
class JobFileRefused : public JobError {
public:
    using JobError::JobError;
};

struct FolderFailure {
    std::string path;
    std::optional<FileFailure> failure;
};

// Creates the folder that the job folder text names, every missing level
// outermost first, and returns the text in its prepared form (ending in one
// delimiter). A level that cannot be created stops nothing (the listing then
// says what is wrong); the first such failure goes to `failure` if given.
std::string PrepareJobFolder(FileSystem& files, const std::string& folderText, FolderFailure* failure = nullptr);

// A first line longer than any path a destination can be is no destination;
// the bound also keeps a huge batch file from being read whole.
inline constexpr std::size_t kMaxFirstLineBytes = std::size_t{32} * 1024;

// A batch file's first line, read no further than its end; nothing when the
// file holds no line (empty, or a NUL first). Throws JobError when the first
// line passes kMaxFirstLineBytes, FileError when the file cannot be read.
std::optional<std::string> ReadFirstLine(ReadStream& file);

// The destination a first line names: the text after its first ">" (the whole
// line without one), trimmed of blanks and control characters at both ends.
std::string DestinationOf(std::string_view firstLine);

// The destination named by a batch file's first line, after its first ">",
// trimmed of blanks and control characters at both ends (UTF-8).
// Throws BatchFileBusy while a writer holds the file, JobError when it cannot
// be read or holds no line.
std::string ReadDestination(FileSystem& files, const std::string& batchPath);

// A Portuguese cause for a folder that could not be listed.
std::string DescribeFolderFailure(const FileFailure& failure);

// A Portuguese cause for a file that could not be read or written.
std::string DescribeFileFailure(const FileFailure& failure, std::string_view whichFile);

}  // namespace monitor
