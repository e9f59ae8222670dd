#include "platform/files.h"

#include "monitor/windows_destinations.h"
#include "platform/win32/copy.h"
#include "platform/win32/files.h"
#include "platform/win32/folder_trust.h"
#include "platform/win32/handles.h"
#include "platform/win32/printers.h"
#include "platform/win32/text.h"

#include <windows.h>
#include <algorithm>
#include <cstdio>

namespace platform::files {

namespace win32 {

monitor::FileFailure FailureFromCode(DWORD code) {
    monitor::FileFailure failure;
    failure.systemCode = static_cast<int>(code);
    failure.detail = platform::win32::SystemMessage(code);
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NET_NAME: failure.kind = monitor::FileErrorKind::NotFound; break;
        // A host that does not answer (a print server switched off): its later jobs wait for the next cycle.
        case ERROR_BAD_NETPATH:
        case ERROR_NETNAME_DELETED:
        case ERROR_UNEXP_NET_ERR: failure.kind = monitor::FileErrorKind::Unreachable; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: failure.kind = monitor::FileErrorKind::AccessDenied; break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: failure.kind = monitor::FileErrorKind::InUse; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: failure.kind = monitor::FileErrorKind::NoSpace; break;
        default: failure.kind = monitor::FileErrorKind::Other; break;
    }
    return failure;
}

}  // namespace win32

namespace {

using monitor::FileErrorKind;
using monitor::FileFailure;
using platform::win32::Narrow;
using platform::win32::UniqueFind;
using platform::win32::UniqueHandle;
using platform::win32::Widen;
using win32::FailureFromCode;

// The volume-label attribute of old FAT listings; no header names it any more.
constexpr DWORD kVolumeLabelAttribute = 0x8;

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
UniqueHandle OpenDenyWrite(const std::string& path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    UniqueHandle file(
        CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr));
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

// A job file that is not the file itself: a link, or a name that opens another file.
monitor::FileError Refused(const std::string& path, std::string detail) {
    return monitor::FileError("abrir", path, monitor::RefusedFailure(monitor::Refusal::Link, std::move(detail)));
}

// What a reparse point that stands for another file is, in the words of the
// refusal.
std::string LinkKind(DWORD tag) {
    if (tag == IO_REPARSE_TAG_SYMLINK) return "um link simbólico";
    if (tag == IO_REPARSE_TAG_MOUNT_POINT) return "uma junção ou ponto de montagem";
    char text[64];
    std::snprintf(text, sizeof text, "um atalho para outro arquivo (ponto de nova análise 0x%08lX)",
                  static_cast<unsigned long>(tag));
    return text;
}

// A name surrogate (a symbolic link, a junction, a mount point) stands for
// another file, which whoever made the link chose: the monitor would read,
// and send on, a file it was never given.
monitor::FileError LinkRefusal(const std::string& path, DWORD tag) {
    return Refused(path, "é " + LinkKind(tag) +
                             "; um arquivo de trabalho precisa ser o próprio arquivo, não um link "
                             "para outro");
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

class Win32HeldFile final : public monitor::HeldFile {
public:
    Win32HeldFile(UniqueHandle file, std::string bytes) : file_(std::move(file)), bytes_(std::move(bytes)) {}
    const std::string& Bytes() const override { return bytes_; }

private:
    UniqueHandle file_;
    std::string bytes_;
};

struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

// The file index as the file system keeps it. kernel32's
// GetFileInformationByHandle would give it too, but it also asks the volume
// for its serial number on every call: one more round trip to the server for
// a job folder on a network share, and a call to the mount manager under
// Wine, which costs a hundred times the rest of a stamp. ntdll's own query
// asks only the file; the index alone tells files apart under one path,
// since the volume there changes only when another disk is put in its place.
FileIdentity IdentityOf(HANDLE file) {
    struct IoStatus {  // IO_STATUS_BLOCK
        void* status;
        ULONG_PTR information;
    };
    using Query = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
    constexpr int kFileInternalInformation = 6;  // FILE_INTERNAL_INFORMATION: the index, 8 bytes
    static const auto query = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")))
                     : nullptr;
    }();
    FileIdentity identity;
    IoStatus status{};
    LARGE_INTEGER index{};
    if (query != nullptr && query(file, &status, &index, sizeof index, kFileInternalInformation) >= 0) {
        identity.index = static_cast<std::uint64_t>(index.QuadPart);
        return identity;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info)) {
        identity.volume = info.dwVolumeSerialNumber;
        identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    return identity;
}

std::int64_t FileTimeValue(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// What tells this file from another under its name, read through an open handle: by name (Stamp) and through a
// job file's own read handle (StampNow) alike, so the two compare equal for the same, unwritten file. False with the
// thread's last error set by the call that failed.
bool StampOfHandle(HANDLE file, monitor::FileStamp& stamp) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) {
        return false;
    }
    stamp.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    stamp.modified = basic.LastWriteTime.QuadPart;
    stamp.regular = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    // The change time moves with every write and every change of attributes, and SetFileTime on the last write
    // time leaves it alone. FAT has none and reports 0.
    stamp.changed = basic.ChangeTime.QuadPart;
    stamp.links = standard.NumberOfLinks;
    // FAT makes the index up from where the entry stands in its folder, so there it may come back for a new file;
    // NTFS and ReFS keep it for the file's life.
    const FileIdentity identity = IdentityOf(file);
    stamp.volume = identity.volume;
    stamp.file = identity.index;
    return true;
}

// A job file held open deny-write while it is read front to back.
class Win32ReadStream final : public monitor::ReadStream {
public:
    Win32ReadStream(UniqueHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        DWORD got = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
        if (!ReadFile(file_.Get(), buffer, chunk, &got, nullptr)) {
            throw monitor::FileError("ler", path_, FailureFromCode(GetLastError()));
        }
        return got;
    }
    monitor::FileStamp StampNow() override {
        monitor::FileStamp stamp;
        if (!StampOfHandle(file_.Get(), stamp)) throw monitor::FileError("ler", path_, FailureFromCode(GetLastError()));
        return stamp;
    }
    std::intptr_t NativeHandle() const override { return reinterpret_cast<std::intptr_t>(file_.Get()); }

private:
    UniqueHandle file_;
    std::string path_;
};

class Win32FileSystem final : public monitor::FileSystem {
public:
    explicit Win32FileSystem(win32::CopySettings settings) : copies_(std::move(settings)) {}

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
        UniqueHandle file = win32::OpenJobFile(path);
        RequireDiskFile(file.Get(), path);
        return std::make_unique<Win32ReadStream>(std::move(file), path);
    }

    std::unique_ptr<monitor::HeldFile> ReadAndHold(const std::string& path, std::uint64_t maxBytes) override {
        UniqueHandle file = win32::OpenJobFile(path);
        RequireDiskFile(file.Get(), path);
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.Get(), &size)) throw monitor::FileError("ler", path, FailureFromCode(GetLastError()));
        // The deny-write open keeps the size as it is while the file is read.
        if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
            throw monitor::FileError(
                "ler", path,
                monitor::RefusedFailure(monitor::Refusal::TooLarge,
                                        monitor::TooLargeText(static_cast<std::uint64_t>(size.QuadPart), maxBytes),
                                        ERROR_FILE_TOO_LARGE));
        }
        std::string bytes = ReadHandle(file.Get(), path);
        if (bytes.size() < static_cast<std::uint64_t>(size.QuadPart)) {
            throw monitor::FileError("ler", path, FailureFromCode(ERROR_HANDLE_EOF));
        }
        return std::make_unique<Win32HeldFile>(std::move(file), std::move(bytes));
    }

    std::string DecodeBatchText(const std::string& bytes) override { return platform::win32::AnsiToUtf8(bytes); }

    // The file system finds "X.txt" whatever the letter case on disk.
    std::string ResolveDataFile(const std::string& dataPath) override { return dataPath; }

    monitor::FolderJudgement JudgeFolder(const std::string& folder) override {
        monitor::FolderJudgement judgement = win32::JudgeFolderAt(folder);
        // The judgement opens the folder by its path: it is of the pinned
        // one only while the path still leads there once it is made.
        if (pinned_.Valid() && folder == pinnedText_ && PinnedFolderMoved()) {
            return monitor::FolderJudgement(
                true, "a pasta " + folder + " foi trocada por outra enquanto era examinada; ela é julgada de novo");
        }
        return judgement;
    }

    monitor::CopyResult CopyNoOverwrite(const std::shared_ptr<monitor::LabelSource>& label, const std::string& to,
                                        const monitor::CopyOptions& options) override {
        if (options.printingOnly) {
            // Decided on the text alone: opening \\host\name would already
            // connect to that host as the user.
            const platform::win32::PrinterList printers = platform::win32::InstalledPrinters();
            if (!monitor::SharedFolderMayPrintTo(to, printers.names, platform::win32::SamePrinterName)) {
                std::string detail =
                    "a pasta de trabalhos é compartilhada com outras contas, então só se envia a portas de impressora "
                    "(LPT1 a LPT9, COM1 a COM9, PRN), a NUL e às impressoras instaladas ou conectadas para este "
                    "usuário; '" +
                    to + "' não é uma delas, e nada foi aberto nem criado";
                if (printers.error != 0) {
                    detail += " (a lista de impressoras não pôde ser lida: " +
                              platform::win32::SystemMessage(printers.error) + ", código " +
                              std::to_string(printers.error) + ")";
                }
                return monitor::CopyResult::Failed(
                    monitor::RefusedFailure(monitor::Refusal::SharedFolder, std::move(detail)));
            }
        }
        return copies_.Copy(label, to, options);
    }

    std::optional<FileFailure> RemoveFile(const std::string& path) override {
        if (DeleteFileW(Widen(path).c_str())) return std::nullopt;
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return std::nullopt;
        return FailureFromCode(code);
    }

    std::optional<FileFailure> RemoveFileIfSame(const std::string& path, const monitor::FileStamp& expected) override {
        // The file is deleted through the handle its identity was read from,
        // so a file renamed over the name after the look is never the one
        // deleted. FILE_FLAG_OPEN_REPARSE_POINT: a link is itself, not the
        // file it names. No write sharing: a producer writing its next label
        // under the name right now makes this fail, rather than lose it.
        UniqueHandle file(CreateFileW(Widen(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.Valid()) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
            return FailureFromCode(code);
        }
        monitor::FileStamp now;
        if (!StampOfHandle(file.Get(), now)) return FailureFromCode(GetLastError());
        // The same file, not written since: a producer that rewrites it in
        // place keeps its index, and only the times and size tell. Where the
        // file system keeps no file index, those are all there is to go by.
        const bool written = now.size != expected.size || now.modified != expected.modified ||
                             (expected.changed != 0 && now.changed != expected.changed);
        const bool same =
            !written && (expected.file == 0 || (now.file == expected.file && now.volume == expected.volume));
        if (!same) {
            return monitor::RefusedFailure(monitor::Refusal::NotTheFileSent,
                                           "'" + path + "' já não é o arquivo enviado; fica onde está");
        }
        // The name goes when the last handle to the file closes, as with DeleteFileW.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        if (!SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition)) {
            return FailureFromCode(GetLastError());
        }
        return std::nullopt;
    }

    std::optional<FileFailure> PinFolder(const std::string& folder) override {
        pinned_ = UniqueHandle();
        pinnedText_.clear();
        UniqueHandle opened = OpenFolder(folder);
        if (!opened.Valid()) return FailureFromCode(GetLastError());
        pinnedId_ = IdentityOf(opened.Get());
        pinned_ = std::move(opened);
        pinnedText_ = folder;
        return std::nullopt;
    }

    bool PinnedFolderMoved() override {
        if (!pinned_.Valid()) return false;
        const UniqueHandle now = OpenFolder(pinnedText_);
        if (!now.Valid()) return true;
        const FileIdentity identity = IdentityOf(now.Get());
        return identity.index != pinnedId_.index || identity.volume != pinnedId_.volume;
    }

    std::optional<monitor::FileStamp> Stamp(const std::string& path) override {
        const std::wstring wide = Widen(path);
        // Opened for its attributes only, which no share mode refuses: a
        // writer that shares nothing still lets us look, and we never stand
        // in the way of its writing, renaming or deleting. Backup semantics
        // open a folder as well.
        UniqueHandle file(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        monitor::FileStamp stamp;
        if (file.Valid() && StampOfHandle(file.Get(), stamp)) return stamp;
        // Some objects cannot be opened even for their attributes (a file
        // being deleted, a redirector that refuses the call): what the folder
        // listing knows still tells most rewrites.
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
        stamp = monitor::FileStamp{};
        stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        stamp.modified = FileTimeValue(data.ftLastWriteTime);
        stamp.regular = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        return stamp;
    }

private:
    // A folder opened for its identity only. Every sharing is allowed: the
    // pin must not keep the folder's owner from renaming or removing it, and
    // a folder put in its place is told by its file ID, not kept out.
    static UniqueHandle OpenFolder(const std::string& folder) {
        return UniqueHandle(CreateFileW(Widen(folder).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    }

    win32::CopyEngine copies_;
    // The job folder the cycle works in, kept open so that its file ID tells
    // whether its path still leads there.
    UniqueHandle pinned_;
    std::string pinnedText_;
    FileIdentity pinnedId_;
};

}  // namespace

namespace win32 {

BOOL SystemAttributeTagQuery(HANDLE file, FILE_ATTRIBUTE_TAG_INFO& info) {
    return GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info);
}

UniqueHandle OpenJobFile(const std::string& path, const AttributeTagQuery& query) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of the file it
    // names, so what the handle says is about this very name.
    UniqueHandle file = OpenDenyWrite(path, FILE_FLAG_OPEN_REPARSE_POINT);
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!query(file.Get(), info)) throw monitor::FileError("abrir", path, FailureFromCode(GetLastError()));
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return file;
    if (IsReparseTagNameSurrogate(info.ReparseTag)) throw LinkRefusal(path, info.ReparseTag);
    // Other reparse points hold the file's own data (a cloud placeholder, a
    // deduplicated or compressed file), which only an ordinary open reads.
    // The first handle, which shares no deletion, keeps this name on this
    // file meanwhile; the file IDs make sure of it.
    UniqueHandle data = OpenDenyWrite(path);
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    if (!GetFileInformationByHandle(file.Get(), &first) || !GetFileInformationByHandle(data.Get(), &second)) {
        throw monitor::FileError("abrir", path, FailureFromCode(GetLastError()));
    }
    if (first.dwVolumeSerialNumber != second.dwVolumeSerialNumber || first.nFileIndexHigh != second.nFileIndexHigh ||
        first.nFileIndexLow != second.nFileIndexLow) {
        throw Refused(path, "leva a outro arquivo ao ser aberto; um arquivo de trabalho precisa ser o próprio arquivo");
    }
    return data;
}

BOOL SystemWriteFile(HANDLE file, const void* data, DWORD size, DWORD* written) {
    return WriteFile(file, data, size, written, nullptr);
}

BOOL SystemCloseHandle(HANDLE file) { return CloseHandle(file); }

BOOL SystemFreeSpace(const std::wstring& folder, ULARGE_INTEGER* available, ULARGE_INTEGER* total) {
    return GetDiskFreeSpaceExW(folder.empty() ? nullptr : folder.c_str(), available, total, nullptr);
}

bool WaitWithoutMessages(HANDLE done, DWORD milliseconds, const std::function<void()>& /*cancel*/) {
    return WaitForSingleObject(done, milliseconds) == WAIT_OBJECT_0;
}

std::unique_ptr<monitor::FileSystem> MakeFileSystem(CopySettings settings) {
    return std::make_unique<Win32FileSystem>(std::move(settings));
}

}  // namespace win32

std::unique_ptr<monitor::FileSystem> MakeNativeFileSystem() { return win32::MakeFileSystem({}); }

}  // namespace platform::files
