// The POSIX copy of a label to its destination: printer devices and pipes written in place, new files put in place
// whole, nothing existing overwritten.
#pragma once

#include "monitor/file_system.h"
#include "platform/posix/files_posix.h"

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::files {

// Folders (by device) whose file system can neither rename without replacing
// nor link: each later copy there writes the new file under its own name.
struct PlacementMemory {
    std::vector<dev_t> withoutPlacement;
};

// Sends the whole label to `to`. A character device or a FIFO that exists is
// written in place; in a folder that may only print nothing else is; a name
// that is free becomes a new file; an existing file is never written.
monitor::CopyResult CopyToDestination(SystemCalls& calls, monitor::LabelSource& label, const std::string& to,
                                      const monitor::CopyOptions& options, std::uint32_t stallLimitMs,
                                      PlacementMemory& memory);

}  // namespace platform::files
