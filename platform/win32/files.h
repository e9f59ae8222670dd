// The Win32 file layer with the copy's seams open: the write and the close a destination answers, the free space of
// a file destination's disk, how the asking thread waits, and how long a copy may make no progress.
#pragma once

#include "monitor/bounds.h"
#include "monitor/file_system.h"
#include "platform/win32/handles.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace platform::files::win32 {

// WriteFile's shape, for a synchronous handle: the one call through which a copy hands bytes to its destination.
// Tests stand in the failures real printers give through it.
using WriteFunction = std::function<BOOL(HANDLE file, const void* data, DWORD size, DWORD* written)>;

// The system's WriteFile.
BOOL SystemWriteFile(HANDLE file, const void* data, DWORD size, DWORD* written);

// GetFileInformationByHandleEx(FileAttributeTagInfo)'s shape: an open file's
// attributes and reparse tag; FALSE with the thread's last error set when it
// cannot tell.
using AttributeTagQuery = std::function<BOOL(HANDLE file, FILE_ATTRIBUTE_TAG_INFO& info)>;

// The system's GetFileInformationByHandleEx.
BOOL SystemAttributeTagQuery(HANDLE file, FILE_ATTRIBUTE_TAG_INFO& info);

// Opens a job file (a batch file or a data file) for reading, deny-write,
// as the file layer reads them. Throws monitor::FileError: Refused for a
// symbolic link, a junction or any other reparse point that stands for
// another file (the name is checked on the opened handle, not before it);
// the open's own failure otherwise. Meant also for the copy's own open of a
// data file that it sends as it is.
platform::win32::UniqueHandle OpenJobFile(const std::string& path,
                                          const AttributeTagQuery& query = SystemAttributeTagQuery);

// How the thread that asked for a copy spends the time while the copy's own thread works. Returns true once `done`
// is signalled, false when `milliseconds` passed without it. The window program serves its messages meanwhile; when
// it must end before the copy does (the session ends), it calls `cancel`, which returns once the copy has let go of
// its destination (or after a short bound).
using CopyWait = std::function<bool(HANDLE done, DWORD milliseconds, const std::function<void()>& cancel)>;

// A wait that serves nothing: for programs without windows, and tests.
bool WaitWithoutMessages(HANDLE done, DWORD milliseconds, const std::function<void()>& cancel);

// CloseHandle's shape: the last call a copy makes on a printer, a device, a pipe or a new file. A spooler or a
// printer share may fail it, or never return from it, after it took every byte. Tests stand those in through it.
using CloseFunction = std::function<BOOL(HANDLE file)>;

// The system's CloseHandle.
BOOL SystemCloseHandle(HANDLE file);

// GetDiskFreeSpaceExW's shape for a folder (with its final delimiter; empty: the current folder): the bytes this
// user may still write there and the volume's size. FALSE with the thread's last error set when it cannot tell.
using FreeSpaceQuery =
    std::function<BOOL(const std::wstring& folder, ULARGE_INTEGER* available, ULARGE_INTEGER* total)>;

// The system's GetDiskFreeSpaceExW.
BOOL SystemFreeSpace(const std::wstring& folder, ULARGE_INTEGER* available, ULARGE_INTEGER* total);

struct CopySettings {
    WriteFunction write = &SystemWriteFile;
    CloseFunction close = &SystemCloseHandle;
    CopyWait wait = &WaitWithoutMessages;
    // A copy that makes no progress for this long is cancelled and is a failed copy.
    DWORD noProgressLimitMs = monitor::kDestinationNoProgressMs;
    // A cancelled copy that has not let go of its destination after this long is given up on: its thread is left to
    // end when the call it is stuck in returns, and its destination counts as busy until then.
    DWORD cancelGraceMs = monitor::kCopyCancelGraceMs;
    FreeSpaceQuery freeSpace = &SystemFreeSpace;
};

// The native file layer with these seams.
std::unique_ptr<monitor::FileSystem> MakeFileSystem(CopySettings settings);

}  // namespace platform::files::win32
