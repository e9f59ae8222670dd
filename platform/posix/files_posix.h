// What only the POSIX file layer offers beyond the shared factory.
#pragma once

#include "monitor/file_system.h"

#include <cstdint>
#include <memory>

namespace platform::files {

// The native file services with another bound on how long a printer device or
// pipe may take no byte before a copy to it fails (30 s otherwise): tests use
// a short one rather than wait half a minute.
std::unique_ptr<monitor::FileSystem> MakePosixFileSystem(std::uint32_t destinationStallLimitMs);

}  // namespace platform::files
