/*
 * Keeps a size-bounded text log in one folder, with a single older file beside it. Write() formats
 * a line with time, level and text, and Append() then makes sure the folder exists, opens the
 * file, rotates it if the line would exceed the bound, and writes. No handle is kept between
 * lines, so the state that lasts is the paths, the bound and the code of the latest write.
 * Failures are not thrown by Append() but returned as system codes, which callers read through
 * LastFailureCode().
 */
#include "platform/log_file.h"

#include "monitor/inert_text.h"

#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>

#include <shlobj.h>

#include <cstdio>
#include <utility>

namespace platform::logging {

namespace {

using platform::win32::UniqueHandle;
using platform::win32::Widen;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The names are padded to five characters so that the texts after them line up; a value outside
// the enum gets a padded question mark.
const char* LevelName(monitor::LogLevel level) {
    switch (level) {
        case monitor::LogLevel::Info: return "INFO ";
        case monitor::LogLevel::Warning: return "AVISO";
        case monitor::LogLevel::Error: return "ERRO ";
    }
    return "?    ";
}

// Local time, so stamps can repeat or run backwards when the clock is changed. The usual result,
// such as "2024-03-05 08:07:09.042", takes 23 characters and fits the buffer with its terminator.
std::string TimeStamp() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}

std::string Line(monitor::LogLevel level, std::string_view text) {
    return TimeStamp() + " " + LevelName(level) + " " + monitor::InertText(text) + "\r\n";
}

class Win32LogFile final : public LogFile {
public:
    // Members are initialised in the order they are declared, and path_ and previous_ build on the
    // ones before them: keep that order. The folder must end with a separator, since the file name
    // is joined straight to it.
    Win32LogFile(std::string folder, std::uint64_t maxBytes)
        : folder_(std::move(folder)),
          path_(folder_ + std::string(kLogFileName)),
          previous_(path_ + std::string(kPreviousLogSuffix)),
          maxBytes_(maxBytes) {}

    const std::string& Path() const override { return path_; }
    unsigned long LastFailureCode() const override { return lastFailure_; }

    // Opened for each line and closed again: a support person may copy,
    // delete or empty the file at any time, and the next line simply goes on.
    void Write(monitor::LogLevel level, std::string_view text) override { lastFailure_ = Append(Line(level, text)); }

private:
    DWORD Append(const std::string& line) {
        // Creates the last level only; a missing parent is returned as the error. A folder that is
        // already there is the normal case.
        if (!CreateDirectoryW(Widen(folder_).c_str(), nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS) return error;
        }
        UniqueHandle file = Open(OPEN_ALWAYS);
        if (!file.Valid()) return GetLastError();
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.Get(), &size)) return GetLastError();

        DWORD rotationFailure = ERROR_SUCCESS;
        // With a bound of 1000 and a file of 950 bytes, a 50-byte line still fits, while a 60-byte
        // one rotates first. An empty file is never rotated, so a line longer than the whole bound
        // is still written.
        if (size.QuadPart > 0 && static_cast<std::uint64_t>(size.QuadPart) + line.size() > maxBytes_) {
            file.Reset();
            if (!MoveFileExW(Widen(path_).c_str(), Widen(previous_).c_str(), MOVEFILE_REPLACE_EXISTING)) {
                // The bound matters more than the old lines: one that cannot
                // be kept aside (the previous file held open) is dropped.
                rotationFailure = GetLastError();
                // TRUNCATE_EXISTING requires GENERIC_WRITE, which the append-only access of the
                // other opens does not include.
                file = Open(TRUNCATE_EXISTING, GENERIC_WRITE);
            } else {
                file = Open(OPEN_ALWAYS);
            }
            if (!file.Valid()) return GetLastError();
            size.QuadPart = 0;
        }

        // The mark goes in only at the start of an empty or just rotated file, in the same write
        // as its first line.
        const std::string bytes = size.QuadPart == 0 ? kByteOrderMark + line : line;
        DWORD written = 0;
        if (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            return GetLastError();
        }
        if (written != bytes.size()) return ERROR_HANDLE_DISK_FULL;
        // The line has been written by now, yet a failed rotation is still reported.
        return rotationFailure;
    }

    // Appends, and lets anyone read, rename or delete the file meanwhile.
    UniqueHandle Open(DWORD disposition, DWORD access = 0) const {
        // Append access without the right to write elsewhere makes the system put the data at the
        // current end of the file, even if another process has added to it since the open.
        return UniqueHandle(CreateFileW(Widen(path_).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | access,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    }

    std::string folder_;
    std::string path_;
    std::string previous_;
    std::uint64_t maxBytes_;
    DWORD lastFailure_ = ERROR_SUCCESS;
};

}  // namespace

std::string DefaultLogFolder() {
    wchar_t folder[MAX_PATH] = {};
    // An empty result tells the caller that there is no such folder. Checking the first character
    // also guarantees that back() below has a character to look at.
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)) || folder[0] == 0) {
        return {};
    }
    std::string text = platform::win32::Narrow(folder);
    if (text.back() != '\\') text += '\\';
    return text + "EtiquetasTermicas\\";
}

std::unique_ptr<LogFile> OpenLogFile(std::string folder, std::uint64_t maxBytes) {
    return std::make_unique<Win32LogFile>(std::move(folder), maxBytes);
}

}  // namespace platform::logging
