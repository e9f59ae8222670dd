// The job folder and the job files: folder preparation, destination, causes of failure.
#pragma once

#include "monitor/file_system.h"

#include <stdexcept>
#include <string>

namespace monitor {

// A job that cannot go on; its cause is a Portuguese phrase fit for the status line.
class JobError : public std::runtime_error {
public:
    explicit JobError(std::string cause) : std::runtime_error(cause) {}
};

// Creates the folder that the job folder text names, every missing level
// outermost first, and returns the text in its prepared form (ending in one
// delimiter). Folder creation failures are silent: the listing then finds nothing.
std::string PrepareJobFolder(FileSystem& files, const std::string& folderText);

// The destination named by a batch file's first line, after its first ">",
// trimmed of blanks and control characters at both ends (UTF-8).
// Throws JobError when the file cannot be read or holds no line.
std::string ReadDestination(FileSystem& files, const std::string& batchPath);

// A Portuguese cause for a file that could not be read or written.
std::string DescribeFileFailure(const FileFailure& failure, std::string_view whichFile);

}  // namespace monitor
