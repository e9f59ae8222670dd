#include "platform/files.h"

#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>

namespace platform::files {

namespace {

using monitor::FileErrorKind;
using monitor::FileFailure;
using platform::win32::Narrow;
using platform::win32::UniqueFind;
using platform::win32::UniqueHandle;
using platform::win32::Widen;

// The volume-label attribute of old FAT listings; no header names it any more.
constexpr DWORD kVolumeLabelAttribute = 0x8;

FileFailure FailureFromCode(DWORD code) {
    FileFailure failure;
    failure.systemCode = static_cast<int>(code);
    failure.detail = platform::win32::SystemMessage(code);
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: failure.kind = FileErrorKind::NotFound; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: failure.kind = FileErrorKind::AccessDenied; break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: failure.kind = FileErrorKind::InUse; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: failure.kind = FileErrorKind::NoSpace; break;
        default: failure.kind = FileErrorKind::Other; break;
    }
    return failure;
}

bool EndsWithBat(const std::wstring& name) {
    if (name.size() <= 4) return false;
    return CompareStringOrdinal(name.c_str() + name.size() - 4, 4, L".bat", 4, TRUE) == CSTR_EQUAL;
}

class Win32FileSystem final : public monitor::FileSystem {
public:
    monitor::PathStyle Style() const override { return monitor::PathStyle::Windows; }

    bool FolderExists(const std::string& path) override {
        const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    bool FileExists(const std::string& path) override {
        const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    bool MakeFolder(const std::string& path) override { return CreateDirectoryW(Widen(path).c_str(), nullptr) != 0; }

    std::vector<std::string> ListBatchFiles(const std::string& folder) override {
        std::vector<std::string> names;
        WIN32_FIND_DATAW entry{};
        UniqueFind find(FindFirstFileW(Widen(folder + "*.bat").c_str(), &entry));
        if (!find.Valid()) return names;
        constexpr DWORD skipped = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | kVolumeLabelAttribute;
        do {
            // The pattern also matches through 8.3 short names, so "x.batch"
            // (short name X~1.BAT) would come back too: the long name decides.
            const std::wstring name = entry.cFileName;
            if ((entry.dwFileAttributes & skipped) == 0 && EndsWithBat(name)) names.push_back(Narrow(name));
        } while (FindNextFileW(find.Get(), &entry) != 0);
        return names;
    }

    int CompareForListing(const std::string& a, const std::string& b) override {
        const std::wstring x = Widen(a);
        const std::wstring y = Widen(b);
        const int result = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, x.c_str(), static_cast<int>(x.size()),
                                          y.c_str(), static_cast<int>(y.size()));
        return result == 0 ? x.compare(y) : result - CSTR_EQUAL;
    }

    std::string ReadAll(const std::string& path) override {
        // Others may read along, but a writer still at work keeps us out: we
        // never take half-written job files.
        UniqueHandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.Valid()) throw monitor::FileError("abrir", path, FailureFromCode(GetLastError()));
        std::string bytes;
        char buffer[65536];
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) {
                throw monitor::FileError("ler", path, FailureFromCode(GetLastError()));
            }
            if (got == 0) break;
            bytes.append(buffer, got);
        }
        return bytes;
    }

    std::string DecodeBatchText(const std::string& bytes) override { return platform::win32::AnsiToUtf8(bytes); }

    // The file system finds "X.txt" whatever the letter case on disk.
    std::string ResolveDataFile(const std::string& dataPath) override { return dataPath; }

    std::optional<FileFailure> CopyNoOverwrite(const std::string& from, const std::string& to) override {
        // Fail-if-exists: a label already waiting at a file destination is
        // never replaced by the next one.
        if (CopyFileW(Widen(from).c_str(), Widen(to).c_str(), TRUE)) return std::nullopt;
        return FailureFromCode(GetLastError());
    }

    bool RemoveFile(const std::string& path) override { return DeleteFileW(Widen(path).c_str()) != 0; }

    std::optional<monitor::FileStamp> Stamp(const std::string& path) override {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
        const auto size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        const auto written = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                             data.ftLastWriteTime.dwLowDateTime;
        return monitor::FileStamp{size, written};
    }
};

}  // namespace

std::unique_ptr<monitor::FileSystem> MakeNativeFileSystem() { return std::make_unique<Win32FileSystem>(); }

}  // namespace platform::files
