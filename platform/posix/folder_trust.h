// The POSIX judgement of a job folder, for any user rather than only the monitor's own.
#pragma once

#include "monitor/file_system.h"

#include <sys/types.h>
#include <string>

namespace platform::files {

// As JudgeJobFolder, with `user` in place of the process's effective user:
// private when `user` owns the folder and neither its group nor others may
// write it, and each folder above it is owned by root or `user` and may not
// be written by others unless its sticky bit is set.
monitor::FolderJudgement JudgeJobFolderFor(const std::string& folderWithDelimiter, uid_t user);

}  // namespace platform::files
