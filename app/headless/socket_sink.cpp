#include "app/headless/socket_sink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace headless {

namespace {

using monitor::FileErrorKind;
using monitor::FileFailure;

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Reset(); }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::uint64_t NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

int MsLeft(std::uint64_t deadline) {
    const std::uint64_t now = NowMs();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

std::string DurationText(std::uint32_t ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

FileFailure Failure(FileErrorKind kind, int code, std::string detail) { return {kind, code, std::move(detail)}; }

FileFailure SystemFailure(int error, const std::string& what) {
    const FileErrorKind kind = error == ETIMEDOUT ? FileErrorKind::TimedOut : FileErrorKind::Other;
    return Failure(kind, error, what + " (" + std::strerror(error) + ")");
}

std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

// Waits for `events` on the socket until the deadline; false when it passed.
// A signal ends the wait early and it goes on, so a stop asked meanwhile is
// seen after this job, as with any other copy.
bool WaitFor(int fd, short events, std::uint64_t deadline, int& error) {
    for (;;) {
        pollfd wanted{fd, events, 0};
        const int ready = ::poll(&wanted, 1, MsLeft(deadline));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return true;
        }
        if (ready == 0 && MsLeft(deadline) == 0) return false;
    }
}

// Tries each of the host's addresses in turn within one bound.
Socket Connect(const std::string& host, std::uint16_t port, std::uint32_t connectMs, SocketDelivery& delivery) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
        const int code = lookup == EAI_SYSTEM ? errno : lookup;
        delivery.address = host + ":" + std::to_string(port);
        delivery.failure = Failure(FileErrorKind::NotFound, code,
                                   "não foi possível encontrar o endereço da impressora " + host + " (" +
                                       (lookup == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(lookup)) + ")");
        return {};
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    const std::uint64_t deadline = NowMs() + connectMs;
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        delivery.address = AddressText(each->ai_addr);
        Socket socket(::socket(each->ai_family, each->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, each->ai_protocol));
        if (!socket.Valid()) {
            delivery.failure = SystemFailure(errno, "não foi possível abrir uma conexão para " + delivery.address);
            continue;
        }
        int error = 0;
        if (::connect(socket.Get(), each->ai_addr, each->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS || error == EINTR) {
                error = 0;
                if (!WaitFor(socket.Get(), POLLOUT, deadline, error)) {
                    delivery.failure =
                        Failure(FileErrorKind::TimedOut, ETIMEDOUT,
                                "a impressora em " + delivery.address + " não atendeu em " + DurationText(connectMs));
                    return {};
                }
                socklen_t size = sizeof error;
                if (error == 0 && ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            }
        }
        if (error == 0) {
            delivery.failure.reset();
            return socket;
        }
        delivery.failure = SystemFailure(error, error == ECONNREFUSED
                                                    ? "a impressora em " + delivery.address + " recusou a conexão"
                                                    : "não foi possível conectar à impressora em " + delivery.address);
        if (MsLeft(deadline) == 0) break;
    }
    return {};
}

// Writes all of `data`, waiting while the printer takes nothing, but never
// longer than the stall bound without a byte going through.
std::optional<FileFailure> SendAll(int fd, const char* data, std::size_t size, const SocketBounds& bounds,
                                   SocketDelivery& delivery) {
    std::uint64_t deadline = NowMs() + bounds.stallMs;
    while (size > 0) {
        // MSG_NOSIGNAL: a printer that closed gives EPIPE here, not a SIGPIPE.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            delivery.written += static_cast<std::uint64_t>(sent);
            deadline = NowMs() + bounds.stallMs;
            continue;
        }
        const int error = sent == 0 ? EIO : errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return SystemFailure(error, "a conexão com a impressora em " + delivery.address + " caiu durante o envio");
        }
        int waitError = 0;
        if (!WaitFor(fd, POLLOUT, deadline, waitError)) {
            return Failure(
                FileErrorKind::TimedOut, ETIMEDOUT,
                "a impressora em " + delivery.address + " não aceitou nenhum byte em " + DurationText(bounds.stallMs));
        }
        if (waitError != 0) return SystemFailure(waitError, "falha ao esperar pela impressora em " + delivery.address);
    }
    return std::nullopt;
}

// After the last byte: the sending side is closed, and the printer closing
// its side says it read everything. Whatever it sends back (a status) is
// read and dropped; a reset means it did not take the label.
std::optional<FileFailure> AwaitClose(int fd, const SocketBounds& bounds, const SocketDelivery& delivery) {
    if (::shutdown(fd, SHUT_WR) != 0) {
        return SystemFailure(errno, "a conexão com a impressora em " + delivery.address + " caiu no fim do envio");
    }
    const std::uint64_t deadline = NowMs() + bounds.closeMs;
    char discard[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, discard, sizeof discard, 0);
        if (got == 0) return std::nullopt;
        if (got > 0) continue;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return SystemFailure(error, "a impressora em " + delivery.address +
                                            " encerrou a conexão com um erro depois de receber os dados");
        }
        int waitError = 0;
        if (!WaitFor(fd, POLLIN, deadline, waitError)) {
            return Failure(FileErrorKind::TimedOut, ETIMEDOUT,
                           "a impressora em " + delivery.address + " recebeu os dados mas não encerrou a conexão em " +
                               DurationText(bounds.closeMs));
        }
        if (waitError != 0) return SystemFailure(waitError, "falha ao esperar pela impressora em " + delivery.address);
    }
}

}  // namespace

SocketDelivery SendToSocket(const std::string& host, std::uint16_t port, monitor::ReadStream& source,
                            const SocketBounds& bounds) {
    SocketDelivery delivery;
    Socket socket = Connect(host, port, bounds.connectMs, delivery);
    if (!socket.Valid()) return delivery;
    std::vector<char> buffer(std::size_t{256} * 1024);
    for (;;) {
        std::size_t got = 0;
        try {
            got = source.Read(buffer.data(), buffer.size());
        } catch (const monitor::FileError& error) {
            delivery.failure = error.Failure();
            delivery.failure->detail = "não foi possível ler '" + error.Path() + "' (" + error.Failure().detail + ")";
            return delivery;
        }
        if (got == 0) break;
        if (auto failure = SendAll(socket.Get(), buffer.data(), got, bounds, delivery)) {
            delivery.failure = std::move(failure);
            return delivery;
        }
    }
    delivery.failure = AwaitClose(socket.Get(), bounds, delivery);
    return delivery;
}

SocketDelivery ProbeSocket(const std::string& host, std::uint16_t port, std::uint32_t connectMs) {
    SocketDelivery delivery;
    Connect(host, port, connectMs, delivery);
    return delivery;
}

}  // namespace headless
