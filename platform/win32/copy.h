// The Win32 copy of a label to its destination, on a thread of its own while the asking thread waits.
#pragma once

#include "monitor/file_system.h"
#include "platform/win32/files.h"
#include "platform/win32/handles.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform::files::win32 {

// The pipeline's terms for a system error code, with the system's message.
monitor::FileFailure FailureFromCode(DWORD code);

// Sends `size` bytes of `source` (read at explicit offsets, so its file pointer does not matter) to `destination`.
// A printer (a port, NUL, a shared printer) is written directly; anything else that opens as a device or a pipe too.
// A new file is written into a hidden temporary file beside it and put in place without replacing anything; an
// existing file is never written, and counts as delivered only when it holds exactly these bytes.
monitor::CopyResult CopyToDestination(platform::win32::UniqueHandle source, std::uint64_t size,
                                      const std::wstring& destination, bool printer, const CopySettings& settings);

// A destination that is no name to open but a sink of its own (an installed printer's spooler). The sink runs on the
// copy's worker thread under the same no-progress bound as any copy: it reads the label from `label` (the `size`
// bytes of `source`), tells `progress` how many bytes its destination took after every call that could take some
// (false back: the copy was cancelled, so it gives up at once), and says what came of it.
using LabelSink = std::function<monitor::CopyResult(monitor::ReadStream& label,
                                                    const std::function<bool(std::uint64_t taken)>& progress)>;
monitor::CopyResult CopyToSink(platform::win32::UniqueHandle source, std::uint64_t size, LabelSink sink,
                               const CopySettings& settings);

}  // namespace platform::files::win32
