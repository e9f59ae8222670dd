// Whether the job folder belongs to this monitor's user alone (platform/posix or platform/win32).
#pragma once

#include "monitor/file_system.h"

#include <string>

namespace platform::files {

// Judges the folder as it is opened, not its path text: its owner, who else
// may write in it and, where that lets someone swap the folder for another,
// the folders above it. A folder that cannot be examined counts as shared.
monitor::FolderJudgement JudgeJobFolder(const std::string& folderWithDelimiter);

}  // namespace platform::files
