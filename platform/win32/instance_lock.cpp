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
    const auto failed = [&](DWORD error) {
        return std::system_error(static_cast<int>(error), std::system_category(),
                                 "Não foi possível abrir o arquivo de trava '" + path + "'");
    };
    // Read access is enough to hold it, and is what another user may still
    // have on a lock file that the first user's monitor created. In a folder
    // others may write, whoever planted a link under this name would have
    // OPEN_ALWAYS create or open the file it leads to (in the user's profile,
    // say): FILE_FLAG_OPEN_REPARSE_POINT opens the link itself instead, and
    // nothing is ever written through this handle.
    platform::win32::UniqueHandle file(CreateFileW(widePath.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                                                   FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return nullptr;
        throw failed(error);
    }
    // What was opened must be a plain file of its own: a symbolic link or a
    // junction is a reparse point, and a hard link planted under this name
    // is another name of somebody's file (one that holding it open would
    // lock against its owner).
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.Get(), &info)) throw failed(GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) throw failed(ERROR_CANT_RESOLVE_FILENAME);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw failed(ERROR_DIRECTORY);
    if (info.nNumberOfLinks != 1) throw failed(ERROR_TOO_MANY_LINKS);
    return std::make_unique<FileLock>(std::move(file));
}

}  // namespace platform::instance
