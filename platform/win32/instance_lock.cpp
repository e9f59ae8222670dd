#include "platform/instance_lock.h"

#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <cstdint>
#include <system_error>
#include <windows.h>

namespace platform::instance {

namespace {

// A named mutex lives exactly as long as some process holds a handle to it,
// so a monitor that crashed leaves nothing behind.
class MutexLock final : public FolderLock {
public:
    explicit MutexLock(platform::win32::UniqueHandle mutex) : mutex_(std::move(mutex)) {}

private:
    platform::win32::UniqueHandle mutex_;
};

}  // namespace

std::unique_ptr<FolderLock> TryLockJobFolder(const std::string& preparedFolderText) {
    // Windows ignores letter case in paths, so the name must too; the folder
    // is hashed (FNV-1a) because a backslash may not appear in the name.
    std::wstring folder = platform::win32::Widen(preparedFolderText);
    CharUpperBuffW(folder.data(), static_cast<DWORD>(folder.size()));
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t c : folder) hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
    const std::wstring name = L"Local\\EtiquetasTermicas-" + std::to_wstring(hash);

    platform::win32::UniqueHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    const DWORD error = GetLastError();
    if (!mutex.Valid()) {
        if (error == ERROR_ACCESS_DENIED) return nullptr;  // held by another user's monitor
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateMutexW");
    }
    if (error == ERROR_ALREADY_EXISTS) return nullptr;
    return std::make_unique<MutexLock>(std::move(mutex));
}

}  // namespace platform::instance
