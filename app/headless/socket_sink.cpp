#include "app/headless/socket_sink.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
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

FileFailure Failure(FileErrorKind kind, int code, std::string detail) { return {kind, code, std::move(detail)}; }

FileFailure SystemFailure(int error, const std::string& what) {
    // A printer that refuses or cannot be reached will not be reached by the
    // next job of the same cycle either: its later jobs wait for the next one.
    const bool unreachable = error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
    const FileErrorKind kind = error == ETIMEDOUT ? FileErrorKind::TimedOut
                               : unreachable      ? FileErrorKind::Unreachable
                                                  : FileErrorKind::Other;
    return Failure(kind, error, what + " (" + std::strerror(error) + ")");
}

// The printer went away (a close or a reset) while bytes of the label were
// still unacknowledged: it did not take the whole label.
FileFailure ClosedEarly(int error, const std::string& address) {
    std::string detail = "a impressora em " + address + " encerrou a conexão antes de receber a etiqueta inteira";
    if (error != 0) detail += " (" + std::string(std::strerror(error)) + ")";
    return Failure(FileErrorKind::Other, error, detail);
}

// Waits for `events` until they come or the deadline passes, in slices that
// tell progress. The events that came; 0 once the deadline passed. A signal
// ends a slice early and the wait goes on, so a stop asked meanwhile is seen
// after this job, as with any other copy.
short Await(int fd, short events, std::uint64_t deadline, const Progress& progress, int& error) {
    for (;;) {
        pollfd wanted{fd, events, 0};
        const int ready = ::poll(&wanted, 1, std::min(MsLeft(deadline), kWaitSliceMs));
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return POLLERR;
        }
        Tell(progress);
        if (ready > 0) return wanted.revents;
        if (MsLeft(deadline) == 0) return 0;
    }
}

// Whether the connection was reset (or failed) under us. The pending error
// is read once only, and a reset connection's send queue is not emptied on
// every stack (gVisor keeps it), so the connection's own state tells too.
bool Broken(int fd, int& error) {
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) return true;
    tcp_info info{};
    socklen_t infoSize = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0 && info.tcpi_state == TCP_CLOSE) {
        error = ECONNRESET;
        return true;
    }
    error = 0;
    return false;
}

// The bytes written that the printer's TCP stack has not acknowledged yet;
// nothing where the system cannot tell.
std::optional<int> Unacknowledged(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
    return queued;
}

// Tries the host's addresses in turn within one bound, shared so that an
// address that does not answer leaves the ones after it their part.
Socket ConnectAny(const std::string& host, const std::vector<Address>& addresses, std::uint64_t deadline,
                  const Progress& progress, SocketDelivery& delivery) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const Address& address = addresses[i];
        delivery.address = address.Text();
        const int share = MsLeft(deadline) / static_cast<int>(addresses.size() - i);
        const std::uint64_t until = MonotonicMs() + static_cast<std::uint64_t>(share);
        Socket socket(::socket(address.family, address.socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol));
        if (!socket.Valid()) {
            delivery.failure = SystemFailure(errno, "não foi possível abrir uma conexão para " + delivery.address);
            continue;
        }
        int error = 0;
        if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0) {
            error = errno;
            if (error == EINPROGRESS || error == EINTR) {
                error = 0;
                if (Await(socket.Get(), POLLOUT, until, progress, error) == 0) {
                    delivery.failure = Failure(FileErrorKind::TimedOut, ETIMEDOUT,
                                               "a impressora em " + delivery.address + " não atendeu em " +
                                                   DurationText(static_cast<std::uint32_t>(share)));
                    continue;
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
    }
    if (addresses.size() > 1 && delivery.failure) {
        delivery.failure->detail +=
            "; nenhum dos " + std::to_string(addresses.size()) + " endereços de " + host + " atendeu";
    }
    return {};
}

// Reads and drops what the printer sent (a status it volunteers). Its end
// of the connection before our last byte was written and acknowledged is a
// failure.
std::optional<FileFailure> DropIncoming(int fd, bool allWritten, const SocketDelivery& delivery) {
    char discard[16384];
    const ssize_t got = ::recv(fd, discard, sizeof discard, 0);
    if (got > 0) return std::nullopt;
    const int error = got == 0 ? 0 : errno;
    if (got < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) return std::nullopt;
    // The acknowledgement of our last byte comes before the printer's close
    // in the same segment at the latest: when nothing is left unacknowledged
    // now, the close came after the whole label.
    int broken = 0;
    if (got == 0 && allWritten && !Broken(fd, broken) && Unacknowledged(fd) == 0) return std::nullopt;
    return ClosedEarly(error != 0 ? error : broken, delivery.address);
}

// Writes all of `data`, waiting while the printer takes nothing, but never
// longer than the stall bound without a byte going through.
std::optional<FileFailure> SendAll(int fd, const char* data, std::size_t size, const SocketBounds& bounds,
                                   const Progress& progress, SocketDelivery& delivery) {
    std::uint64_t deadline = MonotonicMs() + bounds.stallMs;
    while (size > 0) {
        // MSG_NOSIGNAL: a printer that closed gives EPIPE here, not a SIGPIPE.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            delivery.written += static_cast<std::uint64_t>(sent);
            deadline = MonotonicMs() + bounds.stallMs;
            Tell(progress);
            continue;
        }
        const int error = sent == 0 ? EIO : errno;
        if (error == EINTR) continue;
        if (error == EPIPE || error == ECONNRESET) return ClosedEarly(error, delivery.address);
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return SystemFailure(error, "a conexão com a impressora em " + delivery.address + " caiu durante o envio");
        }
        int waitError = 0;
        const short events = Await(fd, POLLOUT | POLLIN, deadline, progress, waitError);
        if (events == 0) {
            return Failure(
                FileErrorKind::TimedOut, ETIMEDOUT,
                "a impressora em " + delivery.address + " não aceitou nenhum byte em " + DurationText(bounds.stallMs));
        }
        if (waitError != 0) return SystemFailure(waitError, "falha ao esperar pela impressora em " + delivery.address);
        // A printer that talks while it takes the label is read, or it could
        // stop reading until we do.
        if ((events & POLLIN) != 0) {
            if (auto closed = DropIncoming(fd, false, delivery)) return closed;
        } else if ((events & (POLLERR | POLLHUP)) != 0 && (events & POLLOUT) == 0) {
            int broken = 0;
            Broken(fd, broken);
            return ClosedEarly(broken != 0 ? broken : ECONNRESET, delivery.address);
        }
    }
    return std::nullopt;
}

// After the last byte was written: the printer's TCP stack acknowledges them
// all, or the stall bound runs out without a byte acknowledged. Nothing
// wakes a wait when an acknowledgement comes, so it looks again soon, then
// less often.
// `acknowledged` tells that the printer's stack confirmed every byte, which
// nothing after it can take back.
std::optional<FileFailure> AwaitAcknowledged(int fd, const SocketBounds& bounds, const Progress& progress,
                                             const SocketDelivery& delivery, bool& acknowledged) {
    std::uint64_t deadline = MonotonicMs() + bounds.stallMs;
    std::optional<int> before;
    int slice = 1;
    for (;;) {
        // Looked at before a reset: a printer that read its label and reset
        // the connection at once has the label all the same.
        const auto queued = Unacknowledged(fd);
        if (queued && *queued == 0) {
            acknowledged = true;
            return std::nullopt;
        }
        int error = 0;
        if (Broken(fd, error)) return ClosedEarly(error, delivery.address);
        // Where the system cannot tell, the printer's close says it.
        if (!queued) return std::nullopt;
        if (before && *queued < *before) {
            deadline = MonotonicMs() + bounds.stallMs;
            Tell(progress);
        }
        before = queued;
        if (MsLeft(deadline) == 0) {
            return Failure(FileErrorKind::TimedOut, ETIMEDOUT,
                           "a impressora em " + delivery.address + " não confirmou o recebimento dos últimos " +
                               std::to_string(*queued) + " bytes em " + DurationText(bounds.stallMs));
        }
        pollfd incoming{fd, POLLIN, 0};
        const int ready = ::poll(&incoming, 1, std::min(MsLeft(deadline), slice));
        Tell(progress);
        if (ready > 0 && (incoming.revents & POLLIN) != 0) {
            if (auto closed = DropIncoming(fd, true, delivery)) return closed;
        } else if (ready > 0) {
            if (Unacknowledged(fd) == 0) {
                acknowledged = true;
                return std::nullopt;
            }
            Broken(fd, error);
            return ClosedEarly(error != 0 ? error : ECONNRESET, delivery.address);
        }
        slice = std::min(slice * 2, kWaitSliceMs);
    }
}

// The printer has every byte. Our sending side is closed, and the printer
// closing its side says it is done; what it sends meanwhile (a status) is
// read and dropped, within the same bound. A printer that keeps the
// connection open (or keeps talking) past the bound still has the label:
// sending it again would print it twice.
void AwaitClose(int fd, const SocketBounds& bounds, const Progress& progress, bool acknowledged,
                SocketDelivery& delivery) {
    const std::string afterData =
        "a impressora em " + delivery.address + " encerrou a conexão com um erro depois de receber os dados";
    // Once every byte was acknowledged an error (a reset) changes nothing the
    // printer has: a warning, never a second label.
    const auto ended = [&](int error, const std::string& what) {
        FileFailure failure = SystemFailure(error, what);
        if (acknowledged) {
            delivery.warning = failure.detail +
                               ", depois de confirmar o recebimento da etiqueta inteira; a etiqueta "
                               "conta como enviada";
        } else {
            delivery.failure = std::move(failure);
        }
    };
    if (::shutdown(fd, SHUT_WR) != 0) {
        ended(errno, afterData);
        return;
    }
    const std::uint64_t deadline = MonotonicMs() + bounds.closeMs;
    bool talked = false;
    std::vector<char> discard(65536);
    for (;;) {
        const ssize_t got = ::recv(fd, discard.data(), discard.size(), 0);
        if (got == 0) return;
        int error = errno;
        if (got > 0) {
            talked = true;
            Tell(progress);
            if (MsLeft(deadline) > 0) continue;
            error = EAGAIN;
        }
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            ended(error, afterData);
            return;
        }
        int waitError = 0;
        if (MsLeft(deadline) == 0 || Await(fd, POLLIN, deadline, progress, waitError) == 0) {
            delivery.warning =
                "a impressora em " + delivery.address + " confirmou o recebimento da etiqueta inteira mas " +
                (talked ? "continuou enviando dados por " + DurationText(bounds.closeMs) + " sem encerrar a conexão"
                        : "não encerrou a conexão em " + DurationText(bounds.closeMs)) +
                "; a etiqueta conta como enviada";
            return;
        }
        if (waitError != 0) {
            ended(waitError, "falha ao esperar pela impressora em " + delivery.address);
            return;
        }
    }
}

Socket Connect(const std::string& host, std::uint16_t port, std::uint32_t connectMs, const Progress& progress,
               SocketDelivery& delivery) {
    const std::uint64_t deadline = MonotonicMs() + connectMs;
    Resolution found = Resolve(host, port, deadline, progress);
    if (found.failure) {
        delivery.address = host + ":" + std::to_string(port);
        delivery.failure = std::move(found.failure);
        return {};
    }
    return ConnectAny(host, found.addresses, deadline, progress, delivery);
}

}  // namespace

SocketDelivery SendToSocket(const std::string& host, std::uint16_t port, monitor::ReadStream& source,
                            const SocketBounds& bounds, const Progress& progress) {
    SocketDelivery delivery;
    Socket socket = Connect(host, port, bounds.connectMs, progress, delivery);
    if (!socket.Valid()) return delivery;
    Pumped pumped = PumpLabel(
        source, std::size_t{256} * 1024,
        [&](const char* data, std::size_t size) {
            return SendAll(socket.Get(), data, size, bounds, progress, delivery);
        },
        progress);
    if (pumped.failure) {
        delivery.failure = std::move(pumped.failure);
        return delivery;
    }
    bool acknowledged = false;
    if (auto failure = AwaitAcknowledged(socket.Get(), bounds, progress, delivery, acknowledged)) {
        delivery.failure = std::move(failure);
        return delivery;
    }
    AwaitClose(socket.Get(), bounds, progress, acknowledged, delivery);
    return delivery;
}

SocketDelivery ProbeSocket(const std::string& host, std::uint16_t port, std::uint32_t connectMs,
                           const Progress& progress) {
    SocketDelivery delivery;
    Connect(host, port, connectMs, progress, delivery);
    return delivery;
}

}  // namespace headless
