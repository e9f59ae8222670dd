#include "platform/instance_lock.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::instance {

namespace {

// A name in Linux's abstract socket namespace: it exists exactly as long as
// the socket is open, leaves nothing on disk and goes with the process.
class AbstractSocketLock final : public FolderLock {
public:
    explicit AbstractSocketLock(int fd) : fd_(fd) {}
    ~AbstractSocketLock() override { ::close(fd_); }
    AbstractSocketLock(const AbstractSocketLock&) = delete;
    AbstractSocketLock& operator=(const AbstractSocketLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::unique_ptr<FolderLock> TryLockJobFolder(const std::string& preparedFolderText) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) throw std::system_error(errno, std::generic_category(), "socket");

    // The folder text is hashed (FNV-1a, the same in every build) so that a
    // folder of any length fits the socket name.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : preparedFolderText) hash = (hash ^ c) * 1099511628211ull;
    const std::string name = "etiquetas-termicas/" + std::to_string(hash);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == -1) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) return nullptr;
        throw std::system_error(error, std::generic_category(), "bind");
    }
    return std::make_unique<AbstractSocketLock>(fd);
}

}  // namespace platform::instance
