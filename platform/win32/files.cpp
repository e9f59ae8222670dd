#include "platform/files.h"

#include "platform/win32/files.h"
#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>
#include <algorithm>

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

std::string ReadHandle(HANDLE file, const std::string& path) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            throw monitor::FileError("ler", path, FailureFromCode(GetLastError()));
        }
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

// Others may read along, but a writer still at work keeps us out: we never
// take half-written job files.
UniqueHandle OpenDenyWrite(const std::string& path) {
    UniqueHandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        const DWORD code = GetLastError();
        FileFailure failure = FailureFromCode(code);
        // A folder cannot be opened as a file and says "access denied"; say what it is.
        const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
        if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            failure.kind = FileErrorKind::NotRegularFile;
            failure.detail = "é uma pasta";
        }
        throw monitor::FileError("abrir", path, failure);
    }
    return file;
}

// Only a file on a disk is data: a device name (a data path ending in "NUL"
// or "COM1") or a pipe would be read until memory runs out, or for ever.
void RequireDiskFile(HANDLE file, const std::string& path) {
    if (GetFileType(file) != FILE_TYPE_DISK) {
        FileFailure failure = FailureFromCode(ERROR_INVALID_FUNCTION);
        failure.kind = FileErrorKind::NotRegularFile;
        failure.detail = "não é um arquivo comum";
        throw monitor::FileError("abrir", path, failure);
    }
}

class Win32ReadStream final : public monitor::ReadStream {
public:
    Win32ReadStream(UniqueHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        DWORD got = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!ReadFile(file_.Get(), buffer, chunk, &got, nullptr)) {
            throw monitor::FileError("ler", path_, FailureFromCode(GetLastError()));
        }
        return got;
    }

private:
    UniqueHandle file_;
    std::string path_;
};

class Win32HeldFile final : public monitor::HeldFile {
public:
    Win32HeldFile(UniqueHandle file, std::string bytes) : file_(std::move(file)), bytes_(std::move(bytes)) {}
    const std::string& Bytes() const override { return bytes_; }

private:
    UniqueHandle file_;
    std::string bytes_;
};

// The exclusive open that would re-create the file in place: it fails for a
// read-only file, a file another program holds open, or one that is gone.
void ProbeExclusiveAccess(const std::string& path) {
    // Asked outright as well: under Wine running as root the open alone would
    // let a read-only file through.
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        throw monitor::FileError("substituir", path, FailureFromCode(ERROR_ACCESS_DENIED));
    }
    UniqueHandle probe(CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.Valid()) throw monitor::FileError("substituir", path, FailureFromCode(GetLastError()));
}

// A hidden file beside the data file (a leading dot and no ".bat" ending, so no
// listing takes it for a job), removed when dropped.
class Win32TemporaryFile final : public monitor::TemporaryFile {
public:
    Win32TemporaryFile(std::string path, UniqueHandle file, DWORD dataAttributes)
        : path_(std::move(path)), file_(std::move(file)), dataAttributes_(dataAttributes) {}
    ~Win32TemporaryFile() override {
        file_.Reset();
        // A hidden file that was given the data file's attributes may now be
        // read-only, which DeleteFileW refuses.
        SetFileAttributesW(Widen(path_).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(Widen(path_).c_str());
    }

    void Write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
            DWORD written = 0;
            if (!WriteFile(file_.Get(), bytes.data(), chunk, &written, nullptr)) {
                throw monitor::FileError("gravar", path_, FailureFromCode(GetLastError()));
            }
            // WriteFile may succeed having written nothing (no error is set
            // then): a full disk seen through some redirectors.
            if (written == 0) throw monitor::FileError("gravar", path_, FailureFromCode(ERROR_HANDLE_DISK_FULL));
            bytes.remove_prefix(written);
        }
    }

    void Finish() override {
        if (!file_.Valid()) return;
        // No flush to the disk: the file is only read back by the copy and
        // then removed; after a crash the next start deletes it.
        file_.Reset();
        // The data file's own attributes, not the hidden mark of the temporary
        // file: a copy to a file destination would carry that mark along.
        const DWORD attributes = dataAttributes_ & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        if (!SetFileAttributesW(Widen(path_).c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes)) {
            throw monitor::FileError("gravar", path_, FailureFromCode(GetLastError()));
        }
    }

    const std::string& Path() const override { return path_; }
    std::intptr_t NativeHandle() const override { return reinterpret_cast<std::intptr_t>(file_.Get()); }

private:
    std::string path_;
    UniqueHandle file_;
    DWORD dataAttributes_;
};

// What the copy's progress routine saw: how far the copy got, and what kind of
// object the destination turned out to be.
struct CopyProgress {
    bool reported = false;      // the destination was opened: some call came
    bool dataReported = false;  // a call about the file's data came
    std::uint64_t total = 0;
    std::uint64_t transferred = 0;
    DWORD destinationType = FILE_TYPE_UNKNOWN;
};

// Only the file's data (stream 1) is the label: other streams, such as the
// mark a download leaves, mean nothing to a printer and must not make a
// delivered label look cut short.
DWORD CALLBACK RecordCopyProgress(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER streamSize,
                                  LARGE_INTEGER streamBytesTransferred, DWORD streamNumber, DWORD, HANDLE,
                                  HANDLE destination, LPVOID data) {
    auto& progress = *static_cast<CopyProgress*>(data);
    if (!progress.reported) progress.destinationType = GetFileType(destination);
    progress.reported = true;
    if (streamNumber == 1) {
        progress.dataReported = true;
        progress.total = static_cast<std::uint64_t>(streamSize.QuadPart);
        progress.transferred =
            std::max(progress.transferred, static_cast<std::uint64_t>(streamBytesTransferred.QuadPart));
    }
    return PROGRESS_CONTINUE;
}

std::uint64_t SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool IsFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class Win32FileSystem final : public monitor::FileSystem {
public:
    explicit Win32FileSystem(win32::CopyFileExFunction copy) : copy_(std::move(copy)) {}

    monitor::PathStyle Style() const override { return monitor::PathStyle::Windows; }

    bool FolderExists(const std::string& path) override {
        const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    bool FileExists(const std::string& path) override {
        const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    std::optional<FileFailure> MakeFolder(const std::string& path) override {
        if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return std::nullopt;
        return FailureFromCode(GetLastError());
    }

    monitor::Listing ListBatchFiles(const std::string& folder) override {
        monitor::Listing listing;
        std::vector<std::string>& names = listing.names;
        WIN32_FIND_DATAW entry{};
        UniqueFind find(FindFirstFileW(Widen(folder + "*.bat").c_str(), &entry));
        if (!find.Valid()) {
            // No match in a folder that exists is an empty listing, not a failure.
            const DWORD code = GetLastError();
            if (code != ERROR_FILE_NOT_FOUND && code != ERROR_NO_MORE_FILES) listing.failure = FailureFromCode(code);
            return listing;
        }
        constexpr DWORD skipped =
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | kVolumeLabelAttribute;
        do {
            // The pattern also matches through 8.3 short names, so "x.batch"
            // (short name X~1.BAT) would come back too: the long name decides.
            const std::wstring name = entry.cFileName;
            if ((entry.dwFileAttributes & skipped) == 0 && EndsWithBat(name)) names.push_back(Narrow(name));
        } while (FindNextFileW(find.Get(), &entry) != 0);
        if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) listing.failure = FailureFromCode(code);
        return listing;
    }

    std::vector<std::string> ListNamesStartingWith(const std::string& folder, std::string_view prefix) override {
        std::vector<std::string> names;
        WIN32_FIND_DATAW entry{};
        UniqueFind find(FindFirstFileW(Widen(folder + std::string(prefix) + "*").c_str(), &entry));
        if (!find.Valid()) return names;
        do {
            std::string name = Narrow(entry.cFileName);
            // The pattern matches short names too: the long name decides.
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && name.starts_with(prefix)) {
                names.push_back(std::move(name));
            }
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

    std::unique_ptr<monitor::ReadStream> OpenRead(const std::string& path) override {
        UniqueHandle file = OpenDenyWrite(path);
        RequireDiskFile(file.Get(), path);
        return std::make_unique<Win32ReadStream>(std::move(file), path);
    }

    std::unique_ptr<monitor::HeldFile> ReadAndHold(const std::string& path, std::uint64_t maxBytes) override {
        UniqueHandle file = OpenDenyWrite(path);
        RequireDiskFile(file.Get(), path);
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.Get(), &size)) throw monitor::FileError("ler", path, FailureFromCode(GetLastError()));
        // The deny-write open keeps the size as it is while the file is read.
        if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
            FileFailure failure = FailureFromCode(ERROR_FILE_TOO_LARGE);
            failure.kind = FileErrorKind::Refused;
            failure.detail = monitor::TooLargeText(static_cast<std::uint64_t>(size.QuadPart), maxBytes);
            throw monitor::FileError("ler", path, failure);
        }
        std::string bytes = ReadHandle(file.Get(), path);
        if (bytes.size() < static_cast<std::uint64_t>(size.QuadPart)) {
            throw monitor::FileError("ler", path, FailureFromCode(ERROR_HANDLE_EOF));
        }
        return std::make_unique<Win32HeldFile>(std::move(file), std::move(bytes));
    }

    std::unique_ptr<monitor::TemporaryFile> BeginRewrite(const std::string& path,
                                                         const std::string& temporary) override {
        const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            throw monitor::FileError("substituir", path, FailureFromCode(GetLastError()));
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            FileFailure failure = FailureFromCode(ERROR_ACCESS_DENIED);
            failure.kind = FileErrorKind::NotRegularFile;
            failure.detail = "é uma pasta";
            throw monitor::FileError("substituir", path, failure);
        }
        ProbeExclusiveAccess(path);
        // CREATE_ALWAYS cannot open a hidden file unless asked with the hidden
        // attribute itself; one left by an earlier run is replaced.
        UniqueHandle file(CreateFileW(Widen(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (!file.Valid()) throw monitor::FileError("criar", temporary, FailureFromCode(GetLastError()));
        return std::make_unique<Win32TemporaryFile>(temporary, std::move(file), attributes);
    }

    std::string DecodeBatchText(const std::string& bytes) override { return platform::win32::AnsiToUtf8(bytes); }

    // The file system finds "X.txt" whatever the letter case on disk.
    std::string ResolveDataFile(const std::string& dataPath) override { return dataPath; }

    // A printer port, a shared printer or NUL may report an error after it took
    // every byte (setting the file's times on a device, closing a spooler
    // handle); the byte counts tell such a copy from one that never got there.
    monitor::FolderJudgement JudgeFolder(const std::string& /*folder*/) override { return {}; }

    monitor::CopyResult CopyNoOverwrite(const std::string& from, const std::string& to,
                                        const monitor::CopyOptions& /*options*/) override {
        const std::wstring source = Widen(from);
        const std::wstring destination = Widen(to);
        monitor::CopyResult result;
        // Held deny-write while the copy runs, as the merge holds the data
        // file: a producer that still has it open for writing has not
        // finished the label, and none can start writing meanwhile.
        UniqueHandle held(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!held.Valid()) {
            result.failure = FailureFromCode(GetLastError());
            result.sourceBusy = result.failure->kind == FileErrorKind::InUse;
            return result;
        }
        result.bytesTotal = SizeOf(source);
        CopyProgress progress;
        // Fail-if-exists: a label already waiting at a file destination is
        // never replaced by the next one.
        const BOOL copied =
            copy_(source.c_str(), destination.c_str(), &RecordCopyProgress, &progress, COPY_FILE_FAIL_IF_EXISTS);
        const DWORD error = copied ? ERROR_SUCCESS : GetLastError();
        if (progress.dataReported) result.bytesTotal = progress.total;
        if (copied) {
            result.bytesDelivered = result.bytesTotal;
            return result;
        }
        result.failure = FailureFromCode(error);
        result.bytesDelivered = progress.transferred;
        if (progress.reported && progress.destinationType == FILE_TYPE_DISK) {
            result.bytesDelivered = SettleFileDestination(destination, result.bytesTotal, result.bytesDelivered);
        }
        return result;
    }

    std::optional<FileFailure> RemoveFile(const std::string& path) override {
        if (DeleteFileW(Widen(path).c_str())) return std::nullopt;
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return std::nullopt;
        return FailureFromCode(code);
    }

    std::optional<monitor::FileStamp> Stamp(const std::string& path) override {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
        const auto size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        const auto written =
            (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
        return monitor::FileStamp{size, written, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0};
    }

private:
    // A failed copy to a file on a disk: what the destination holds decides,
    // not what was written to it. The copy created the file (nothing may be
    // overwritten), so it is ours to settle: a whole label stays and counts as
    // delivered; a partial one is removed, since it would be taken for a whole
    // label and would block every later copy; one the copy already removed
    // delivered nothing. A printer share that opens like a disk file has no
    // folder around it and keeps the counts the copy reported.
    static std::uint64_t SettleFileDestination(const std::wstring& destination, std::uint64_t total,
                                               std::uint64_t transferred) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (GetFileAttributesExW(destination.c_str(), GetFileExInfoStandard, &data)) {
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return transferred;
            const auto size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            if (total > 0 && size == total) return total;
            DeleteFileW(destination.c_str());
            return 0;
        }
        const std::size_t cut = destination.find_last_of(L"\\/");
        const bool inFolder = cut != std::wstring::npos && IsFolder(destination.substr(0, cut + 1));
        return inFolder ? 0 : transferred;
    }

    win32::CopyFileExFunction copy_;
};

}  // namespace

namespace win32 {

BOOL SystemCopyFileEx(LPCWSTR existing, LPCWSTR destination, LPPROGRESS_ROUTINE progress, LPVOID data, DWORD flags) {
    return CopyFileExW(existing, destination, progress, data, nullptr, flags);
}

std::unique_ptr<monitor::FileSystem> MakeFileSystem(CopyFileExFunction copy) {
    return std::make_unique<Win32FileSystem>(std::move(copy));
}

}  // namespace win32

std::unique_ptr<monitor::FileSystem> MakeNativeFileSystem() { return win32::MakeFileSystem(&win32::SystemCopyFileEx); }

}  // namespace platform::files
