/*
 * Resolves a printer's host and port to socket addresses before a deadline, moves a label from its
 * source to a sink in blocks, and sleeps in slices. Waits are measured with MsLeft against a
 * MonotonicMs deadline and cut at kWaitSliceMs, with Tell called after each slice. Resolve first
 * takes the host as a numeric address; otherwise it shares a Lookup with a detached thread and
 * waits on it. Read, lookup and thread-start failures come back as FileFailure values with a
 * Portuguese detail.
 */
#include "app/headless/network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace headless {

namespace {

using monitor::FileErrorKind;
using monitor::FileFailure;

// One lookup, shared by the thread that does it and the one that waits: the
// last of the two to let go frees the answer.
struct Lookup {
    Lookup() = default;
    // A copy would hold the same found list and free it a second time.
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        if (found != nullptr) ::freeaddrinfo(found);
    }

    // Guards done, status, error and found, which the lookup thread writes and Resolve reads.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int status = 0;
    int error = 0;  // errno, for EAI_SYSTEM
    addrinfo* found = nullptr;
};

addrinfo Hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV because the service passed is a port in digits, so no service name is looked
    // up.
    hints.ai_flags = AI_NUMERICSERV | flags;
    return hints;
}

std::vector<Address> Addresses(const addrinfo* found) {
    std::vector<Address> addresses;
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        // A larger address would overrun storage in the memcpy, so it is skipped.
        if (each->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, each->ai_addr, each->ai_addrlen);
        address.size = each->ai_addrlen;
        address.family = each->ai_family;
        address.socketType = each->ai_socktype;
        address.protocol = each->ai_protocol;
        addresses.push_back(address);
    }
    return addresses;
}

Resolution LookupFailed(const std::string& host, int status, int error) {
    // EAI_SYSTEM means that the cause is in errno, so both text and code come from error; other
    // statuses have their own text.
    const std::string cause = status == EAI_SYSTEM ? std::strerror(error) : ::gai_strerror(status);
    return {{},
            // A name server that does not answer now is a printer that cannot
            // be reached now; a name that does not exist is not found.
            FileFailure{status == EAI_AGAIN ? FileErrorKind::Unreachable : FileErrorKind::NotFound,
                        status == EAI_SYSTEM ? error : status,
                        "não foi possível encontrar o endereço da impressora " + host + " (" + cause + ")"}};
}

}  // namespace

int MsLeft(std::uint64_t deadline) {
    const std::uint64_t now = MonotonicMs();
    // Compared before subtracting, since the unsigned difference would wrap once the deadline
    // passed. The cap keeps a far deadline within int.
    return now >= deadline ? 0 : static_cast<int>(std::min<std::uint64_t>(deadline - now, 0x7fffffff));
}

std::string DurationText(std::uint32_t ms) {
    // 30000 gives "30 s", while 1500 stays "1500 ms", so nothing is rounded.
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

void SleepTelling(std::uint32_t ms, const Progress& progress) {
    const std::uint64_t deadline = MonotonicMs() + ms;
    // Measured anew at each turn, so a poll cut short by a signal or a slow progress call does not
    // shift the end.
    for (int left = MsLeft(deadline); left > 0; left = MsLeft(deadline)) {
        ::poll(nullptr, 0, std::min(left, kWaitSliceMs));
        Tell(progress);
    }
}

Pumped PumpLabel(monitor::ReadStream& source, std::size_t blockSize, const DeliverBlock& deliver,
                 const Progress& progress) {
    // blockSize must not be 0: a read of no bytes would look like the end of the label.
    std::vector<char> buffer(blockSize);
    for (;;) {
        std::size_t got = 0;
        try {
            got = source.Read(buffer.data(), buffer.size());
        } catch (const monitor::FileError& error) {
            FileFailure failure = error.Failure();
            failure.detail = "não foi possível ler '" + error.Path() + "' (" + error.Failure().detail + ")";
            // true tells the caller that the data file failed and not the destination. Blocks
            // delivered before this are not taken back.
            return {std::move(failure), true};
        }
        // The end of the source is success; an empty source gets here without deliver being
        // called.
        if (got == 0) return {};
        if (auto failure = deliver(buffer.data(), got)) return {std::move(failure), false};
        Tell(progress);
    }
}

std::string Address::Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        // The port is stored in network byte order: bytes 0x23 0x8C give 9100.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

Resolution Resolve(const std::string& host, std::uint16_t port, std::uint64_t deadline, const Progress& progress) {
    const std::string service = std::to_string(port);
    {
        // An address written as one needs no lookup, and no thread.
        const addrinfo hints = Hints(AI_NUMERICHOST);
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
            const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
            // Addresses copies the list, which owned frees on return.
            return {Addresses(found), std::nullopt};
        }
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        // The lambda holds copies of host and service and a share of lookup, because Resolve may
        // return at its deadline while the thread still runs.
        std::thread([lookup, host, service] {
            const addrinfo hints = Hints(0);
            addrinfo* found = nullptr;
            const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
            // Taken before locking, which could change errno, and passed on through Lookup because
            // errno belongs to this thread.
            const int error = errno;
            const std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->status = status;
            lookup->error = error;
            lookup->found = status == 0 ? found : nullptr;
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return {{},
                FileFailure{FileErrorKind::Other, error.code().value(),
                            "não foi possível procurar o endereço da impressora " + host + " (" + error.what() + ")"}};
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->done) {
        const int left = MsLeft(deadline);
        if (left == 0) {
            // Returning drops only this side's share; the thread still writes its answer, which is
            // then freed with the Lookup.
            return {{},
                    FileFailure{FileErrorKind::TimedOut, ETIMEDOUT,
                                "o endereço da impressora " + host +
                                    " não foi encontrado a tempo (o servidor de nomes "
                                    "não respondeu)"}};
        }
        lookup->finished.wait_for(lock, std::chrono::milliseconds(std::min(left, kWaitSliceMs)));
        // Released so that progress, the caller's code, does not hold up the thread. A finish
        // announced in this gap is not missed, as done is tested again under the lock.
        lock.unlock();
        Tell(progress);
        lock.lock();
    }
    if (lookup->status != 0) return LookupFailed(host, lookup->status, lookup->error);
    return {Addresses(lookup->found), std::nullopt};
}

}  // namespace headless
