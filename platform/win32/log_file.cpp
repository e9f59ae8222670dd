#include "platform/log_file.h"

#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>

#include <shlobj.h>

#include <cstdio>
#include <optional>
#include <utility>

namespace platform::logging {

namespace {

using platform::win32::UniqueHandle;
using platform::win32::Widen;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

const char* LevelName(monitor::LogLevel level) {
    switch (level) {
        case monitor::LogLevel::Info: return "INFO ";
        case monitor::LogLevel::Warning: return "AVISO";
        case monitor::LogLevel::Error: return "ERRO ";
    }
    return "?    ";
}

std::string TimeStamp() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}

// The code point of the well-formed UTF-8 sequence at `at`, and its length;
// nothing for a stray, overlong, surrogate or out-of-range sequence.
std::optional<std::pair<char32_t, std::size_t>> DecodeAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0u) != 0x80u) return std::nullopt;
        point = (point << 6) | (next & 0x3Fu);
    }
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    return std::pair{point, length};
}

std::string Escaped(char32_t point) {
    char text[16];
    std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(point));
    return text;
}

// A name or a destination comes from whoever wrote the job, and the log is
// read in editors and consoles: every control character is made inert before
// it gets there. Line breaks (also U+2028 and U+2029, which some editors
// break lines at) and tabs become blanks, so one event stays one line; other
// C0 controls, DEL, the C1 controls (CSI and OSC start terminal commands)
// and the bidirectional overrides and isolates (which make a name read
// backwards) are written as <U+XXXX>; bytes that are not UTF-8 become U+FFFD.
std::string InertText(std::string_view text) {
    std::string inert;
    inert.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (byte == '\r' || byte == '\n' || byte == '\t') {
                inert.push_back(' ');
            } else if (byte < 0x20 || byte == 0x7F) {
                inert += Escaped(byte);
            } else {
                inert.push_back(static_cast<char>(byte));
            }
            ++at;
            continue;
        }
        const auto decoded = DecodeAt(text, at);
        if (!decoded) {
            inert += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        const auto [point, length] = *decoded;
        if (point == 0x2028 || point == 0x2029) {
            inert.push_back(' ');
        } else if (point <= 0x9F || (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069)) {
            inert += Escaped(point);
        } else {
            inert.append(text.substr(at, length));
        }
        at += length;
    }
    return inert;
}

std::string Line(monitor::LogLevel level, std::string_view text) {
    return TimeStamp() + " " + LevelName(level) + " " + InertText(text) + "\r\n";
}

class Win32LogFile final : public LogFile {
public:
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
        if (!CreateDirectoryW(Widen(folder_).c_str(), nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS) return error;
        }
        UniqueHandle file = Open(OPEN_ALWAYS);
        if (!file.Valid()) return GetLastError();
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.Get(), &size)) return GetLastError();

        DWORD rotationFailure = ERROR_SUCCESS;
        if (size.QuadPart > 0 && static_cast<std::uint64_t>(size.QuadPart) + line.size() > maxBytes_) {
            file.Reset();
            if (!MoveFileExW(Widen(path_).c_str(), Widen(previous_).c_str(), MOVEFILE_REPLACE_EXISTING)) {
                // The bound matters more than the old lines: one that cannot
                // be kept aside (the previous file held open) is dropped.
                rotationFailure = GetLastError();
                file = Open(TRUNCATE_EXISTING, GENERIC_WRITE);
            } else {
                file = Open(OPEN_ALWAYS);
            }
            if (!file.Valid()) return GetLastError();
            size.QuadPart = 0;
        }

        const std::string bytes = size.QuadPart == 0 ? kByteOrderMark + line : line;
        DWORD written = 0;
        if (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            return GetLastError();
        }
        if (written != bytes.size()) return ERROR_HANDLE_DISK_FULL;
        return rotationFailure;
    }

    // Appends, and lets anyone read, rename or delete the file meanwhile.
    UniqueHandle Open(DWORD disposition, DWORD access = 0) const {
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
