// The Win32 file layer with its copy call replaceable, so tests can stand in the failures real printers give.
#pragma once

#include "monitor/file_system.h"
#include "platform/win32/handles.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace platform::files::win32 {

// CopyFileExW's shape, without the cancel flag (a copy here is never cancelled).
using CopyFileExFunction =
    std::function<BOOL(LPCWSTR existing, LPCWSTR destination, LPPROGRESS_ROUTINE progress, LPVOID data, DWORD flags)>;

// The system's CopyFileExW.
BOOL SystemCopyFileEx(LPCWSTR existing, LPCWSTR destination, LPPROGRESS_ROUTINE progress, LPVOID data, DWORD flags);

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

// The native file layer, copying through `copy`. It reads the byte counts the
// progress routine reports and the thread's last error when `copy` returns
// FALSE, as it does for CopyFileExW.
std::unique_ptr<monitor::FileSystem> MakeFileSystem(CopyFileExFunction copy);

}  // namespace platform::files::win32
