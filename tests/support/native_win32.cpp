/*
 * Gives the tests Win32 means to prepare and inspect files: attributes, time stamps, a handle held
 * open and text in the ANSI code page. Paths are widened before they reach a wide-character call,
 * and a file that cannot be opened shows as false, 0 or nullptr. The FIFO, device link and tmpfs
 * helpers do nothing here and answer with the same false or nullptr.
 */
#include "native.h"

#include "platform/win32/text.h"

#include <windows.h>

namespace testing_support {

namespace {

using platform::win32::Widen;

bool AddAttribute(const std::string& path, DWORD attribute) {
    const std::wstring wide = Widen(path);
    const DWORD current = GetFileAttributesW(wide.c_str());
    // SetFileAttributesW replaces the whole set, so the new bit is added to those already there.
    // The failure value has every bit set and must be ruled out before the OR.
    return current != INVALID_FILE_ATTRIBUTES && SetFileAttributesW(wide.c_str(), current | attribute) != 0;
}

class Win32Handle final : public OpenHandle {
public:
    explicit Win32Handle(HANDLE handle) : handle_(handle) {}
    ~Win32Handle() override { CloseHandle(handle_); }

private:
    HANDLE handle_;
};

}  // namespace

bool SetHiddenAttribute(const std::string& path) { return AddAttribute(path, FILE_ATTRIBUTE_HIDDEN); }
bool SetSystemAttribute(const std::string& path) { return AddAttribute(path, FILE_ATTRIBUTE_SYSTEM); }
bool SetModifiedTime(const std::string& path, std::int64_t modified) {
    HANDLE file =
        CreateFileW(Widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const auto value = static_cast<std::uint64_t>(modified);
    // FILETIME holds the 64-bit count as two halves: 0x100000002 gives low 2 and high 1.
    FILETIME written{static_cast<DWORD>(value & 0xffffffffu), static_cast<DWORD>(value >> 32)};
    const bool set = SetFileTime(file, nullptr, nullptr, &written) != 0;
    CloseHandle(file);
    return set;
}

std::int64_t ChangeTime(const std::string& path) {
    // Backup semantics let a folder be opened as well as a file.
    HANDLE file =
        CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    FILE_BASIC_INFO basic{};
    const bool got = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0;
    CloseHandle(file);
    return got ? basic.ChangeTime.QuadPart : 0;
}

bool MakeFifo(const std::string&) { return false; }
bool MakeEndlessDeviceLink(const std::string&) { return false; }
std::string ToBatchFileBytes(const std::string& utf8) {
    const std::wstring wide = Widen(utf8);
    // The first call only measures. The length is passed explicitly, so no terminator is counted;
    // empty text measures 0 and yields an empty string.
    const int size =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

void SetReadOnly(const std::string& path) { AddAttribute(path, FILE_ATTRIBUTE_READONLY); }

std::unique_ptr<Mount> MountSmallTmpfs(const std::string&, unsigned) { return nullptr; }

std::unique_ptr<OpenHandle> HoldOpenForWriting(const std::string& path) {
    // Delete sharing is left out, so others cannot delete or rename the file while the returned
    // handle lives.
    HANDLE handle = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32Handle>(handle);
}

}  // namespace testing_support
