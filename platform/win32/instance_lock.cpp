#include "platform/instance_lock.h"

#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>
#include <system_error>

namespace platform::instance {

namespace {

// An open handle that shares nothing: every other open of the file, from
// this session, another user's or another machine on a shared folder, fails
// with a sharing violation until the handle goes, also when the process ends
// without closing it. The file itself stays behind; only the open counts.
class FileLock final : public FolderLock {
public:
    explicit FileLock(platform::win32::UniqueHandle file) : file_(std::move(file)) {}

private:
    platform::win32::UniqueHandle file_;
};

}  // namespace

std::unique_ptr<FolderLock> TryLockJobFolder(const std::string& preparedFolderText) {
    const std::string path = preparedFolderText + std::string(kLockFileName);
    const std::wstring widePath = platform::win32::Widen(path);
    // Read access is enough to hold it, and is what another user may still
    // have on a lock file that the first user's monitor created.
    platform::win32::UniqueHandle file(
        CreateFileW(widePath.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file.Valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return nullptr;
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "Não foi possível abrir o arquivo de trava '" + path + "'");
    }
    return std::make_unique<FileLock>(std::move(file));
}

}  // namespace platform::instance
