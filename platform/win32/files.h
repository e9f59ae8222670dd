// The Win32 file layer with its copy call replaceable, so tests can stand in the failures real printers give.
#pragma once

#include "monitor/file_system.h"

#include <windows.h>

#include <functional>
#include <memory>

namespace platform::files::win32 {

// CopyFileExW's shape, without the cancel flag (a copy here is never cancelled).
using CopyFileExFunction =
    std::function<BOOL(LPCWSTR existing, LPCWSTR destination, LPPROGRESS_ROUTINE progress, LPVOID data, DWORD flags)>;

// The system's CopyFileExW.
BOOL SystemCopyFileEx(LPCWSTR existing, LPCWSTR destination, LPPROGRESS_ROUTINE progress, LPVOID data, DWORD flags);

// The native file layer, copying through `copy`. It reads the byte counts the
// progress routine reports and the thread's last error when `copy` returns
// FALSE, as it does for CopyFileExW.
std::unique_ptr<monitor::FileSystem> MakeFileSystem(CopyFileExFunction copy);

}  // namespace platform::files::win32
