// The platform's file services for the pipeline (platform/posix or platform/win32).
#pragma once

#include "monitor/file_system.h"

#include <memory>

namespace platform::files {

std::unique_ptr<monitor::FileSystem> MakeNativeFileSystem();

}  // namespace platform::files
