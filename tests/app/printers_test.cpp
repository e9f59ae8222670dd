// The runner's printers against the real things that run here: loopback
// listeners (127.0.0.x and ::1 only) as network printers, FIFOs as devices,
// a private cupsd, and the real POSIX file layer behind the destination map.
#include "app/headless/cups_sink.h"
#include "app/headless/destination_check.h"
#include "app/headless/destination_map.h"
#include "app/headless/log.h"
#include "app/headless/printing_file_system.h"
#include "app/headless/runner.h"
#include "app/headless/service_manager.h"
#include "monitor/logo_merge.h"
#include "app/headless/socket_sink.h"
#include "platform/clock.h"
#include "platform/posix/files_posix.h"
#include "support/native.h"
#include "support/saved_environment.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using headless::CupsBounds;
using headless::PrinterTarget;
using headless::PrintingFileSystem;
using headless::SocketBounds;
using monitor::CopyOptions;
using monitor::FileErrorKind;
using testing_support::TempFolder;

// Whatever a test waits for in real time gets this long on a loaded machine.
constexpr auto kGenerous = std::chrono::seconds(60);

// Bytes that differ from one position to the next, so a lost, doubled or
// shifted block shows.
std::string Label(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

class StringStream final : public monitor::ReadStream {
public:
    explicit StringStream(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min(size, bytes_.size() - at_);
        std::copy_n(bytes_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }
    monitor::FileStamp StampNow() override { return {}; }
    std::intptr_t NativeHandle() const override { return -1; }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// The label, with something done before a given read: before the first
// (the connection is up by then), or once the last byte was handed over.
class StagedStream final : public monitor::ReadStream {
public:
    StagedStream(std::string bytes, std::function<void(std::size_t reads, bool atEnd)> stage)
        : inner_(std::move(bytes)), stage_(std::move(stage)) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        const std::size_t got = inner_.Read(buffer, size);
        stage_(reads_++, got == 0);
        return got;
    }
    monitor::FileStamp StampNow() override { return {}; }
    std::intptr_t NativeHandle() const override { return -1; }

private:
    StringStream inner_;
    std::function<void(std::size_t, bool)> stage_;
    std::size_t reads_ = 0;
};

// Binds to the loopback address of the family, or to `ipv4`, on `port` (0:
// one the kernel picks). The port bound, 0 on failure.
std::uint16_t Bind(int fd, int family, const char* ipv4 = "127.0.0.1", std::uint16_t port = 0) {
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(port);
        size = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        if (::inet_pton(AF_INET, ipv4, &v4->sin_addr) != 1) return 0;
        v4->sin_port = htons(port);
        size = sizeof *v4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A network printer on a loopback address, serving one connection after the
// other on its own thread until destroyed.
class Printer {
public:
    enum class Behaviour {
        Receive,             // reads until the sender closes, then closes
        CloseMidLabel,       // the first connection: reads a little, then resets it; later ones: Receive
        CloseBeforeReading,  // closes each connection at once, before a byte came
        NeverRead,           // accepts and holds the connection without reading
        ReadButNeverClose,   // reads everything and keeps its side open
        TalkAfterEnd,        // reads everything, then keeps sending without closing
        ReadSlowly           // reads a little at a time, then closes once the sender has
    };

    explicit Printer(Behaviour behaviour, int family = AF_INET, const char* ipv4 = "127.0.0.1", std::uint16_t port = 0)
        : behaviour_(behaviour) {
        listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (behaviour == Behaviour::NeverRead || behaviour == Behaviour::ReadSlowly) {
            // A small window, inherited by the accepted connection: the
            // sender's buffers fill, and acknowledgements come as it reads.
            const int size = 4096;
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        port_ = Bind(listener_, family, ipv4, port);
        if (port_ == 0 || ::listen(listener_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~Printer() {
        if (thread_.joinable()) {
            static_cast<void>(::write(wake_[1], "x", 1));
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    std::uint16_t Port() const { return port_; }
    // What each connection carried, once it was over.
    std::vector<std::string> Connections() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }
    // Every byte received so far, over all connections.
    std::size_t BytesReceived() const { return bytes_.load(); }
    std::size_t ConnectionsClosed() const { return closed_.load(); }

private:
    // Until the test ends: false once it asked to.
    bool WaitFor(int fd, int timeoutMs = -1) const {
        pollfd both[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (::poll(both, 2, timeoutMs) < 0 && errno == EINTR) {
        }
        return (both[1].revents & POLLIN) == 0;
    }

    void Serve() {
        for (int served = 0;; ++served) {
            if (!WaitFor(listener_)) return;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            const bool cut = behaviour_ == Behaviour::CloseMidLabel && served == 0;
            std::string received;
            if (behaviour_ == Behaviour::NeverRead) WaitFor(wake_[0]);
            if (behaviour_ != Behaviour::NeverRead && behaviour_ != Behaviour::CloseBeforeReading) {
                received = Receive(connection, cut);
            }
            if (cut) {
                // Unread data at close makes the kernel reset the connection,
                // as a printer that fails mid-label does.
                const linger reset{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            {
                // Recorded before the close, which tells the sender it is done.
                const std::lock_guard<std::mutex> lock(mutex_);
                connections_.push_back(std::move(received));
            }
            ::close(connection);
            ++closed_;
        }
    }

    std::string Receive(int connection, bool cut) {
        std::string received;
        char buffer[65536];
        const bool slow = behaviour_ == Behaviour::ReadSlowly;
        for (;;) {
            if (!WaitFor(connection)) return received;
            const std::size_t want = cut ? 1000 - received.size() : slow ? 8192 : sizeof buffer;
            const ssize_t got = ::recv(connection, buffer, want, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
            bytes_ += static_cast<std::size_t>(got);
            if (cut && received.size() >= 1000) return received;
            if (slow && !WaitFor(wake_[0], 50)) return received;
        }
        if (behaviour_ == Behaviour::ReadButNeverClose) WaitFor(wake_[0]);
        if (behaviour_ == Behaviour::TalkAfterEnd) Talk(connection);
        return received;
    }

    // Sends as fast as the other side reads, until the test ends or the
    // sender goes away.
    void Talk(int connection) const {
        const std::string chatter(65536, 'S');
        for (;;) {
            pollfd both[2] = {{connection, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(both, 2, -1) < 0 && errno != EINTR) return;
            if ((both[1].revents & POLLIN) != 0) return;
            if (::send(connection, chatter.data(), chatter.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN && errno != EINTR) {
                return;
            }
        }
    }

    Behaviour behaviour_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> connections_;
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::size_t> closed_{0};
};

// A port where nothing listens: bound, so nobody else takes it meanwhile,
// but never listening, so a connection is refused.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(Bind(fd_, AF_INET)) {}
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t Port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
};

// A listening port nobody serves: a connection waits in its backlog, where
// the test takes it (or finds none) once the code under test returned.
class Backlog {
public:
    Backlog() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(Bind(fd_, AF_INET)) {
        if (port_ == 0 || ::listen(fd_, 4) != 0) ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
    }
    ~Backlog() { ::close(fd_); }
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;
    std::uint16_t Port() const { return port_; }

    // What a connection already closed by its sender carried; nothing when
    // none came within `waitMs` (a connection made is there at once on the
    // loopback; the wait only covers a slow machine).
    std::optional<std::string> TakeConnection(int waitMs) const {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0) return std::nullopt;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return std::nullopt;
        std::string received;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(connection);
        return received;
    }

private:
    int fd_;
    std::uint16_t port_;
};

// An address that does not answer: a listener whose backlog is full (one
// connection waits there, never accepted) drops every new connection's
// first packet, so a connection to it hangs until its bound.
class DeadAddress {
public:
    DeadAddress(const char* ipv4, std::uint16_t port)
        : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        bound_ = Bind(listener_, AF_INET, ipv4, port) == port && ::listen(listener_, 0) == 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, ipv4, &address.sin_addr);
        address.sin_port = htons(port);
        bound_ = bound_ && ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~DeadAddress() {
        ::close(filler_);
        ::close(listener_);
    }
    DeadAddress(const DeadAddress&) = delete;
    DeadAddress& operator=(const DeadAddress&) = delete;
    bool Ready() const { return bound_; }

private:
    int listener_;
    int filler_;
    bool bound_ = false;
};

bool HasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = Bind(fd, AF_INET6) != 0;
    ::close(fd);
    return bound;
}

// ---- socket:// ----

struct Loopback {
    int family;
    const char* host;
    const char* addressPrefix;
};

class SocketDelivery : public ::testing::TestWithParam<Loopback> {};

TEST_P(SocketDelivery, ThePrinterReceivesExactlyTheLabelAndTheAddressUsedIsTold) {
    const Loopback& loopback = GetParam();
    if (loopback.family == AF_INET6 && !HasIpv6Loopback()) GTEST_SKIP() << "no ::1 here";
    Printer printer(Printer::Behaviour::Receive, loopback.family);
    const std::string label = Label(3 * 1024 * 1024 + 7);
    StringStream source(label);

    const auto delivery = headless::SendToSocket(loopback.host, printer.Port(), source, SocketBounds{}, {});

    ASSERT_FALSE(delivery.failure) << delivery.failure->detail;
    EXPECT_FALSE(delivery.warning) << *delivery.warning;
    EXPECT_EQ(delivery.written, label.size());
    EXPECT_EQ(delivery.address, loopback.addressPrefix + std::to_string(printer.Port()));
    // The sender waited for the printer's close, so the printer is done.
    const auto connections = printer.Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0] == label) << connections[0].size() << " bytes arrived of " << label.size();
}

INSTANTIATE_TEST_SUITE_P(Printers, SocketDelivery,
                         ::testing::Values(Loopback{AF_INET, "127.0.0.1", "127.0.0.1:"},
                                           Loopback{AF_INET6, "::1", "[::1]:"}));

struct Fault {
    const char* name;
    Printer::Behaviour behaviour;  // unused for the refused port
    bool refused;
    std::size_t labelSize;
    FileErrorKind kind;
    const char* told;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class SocketFaults : public ::testing::TestWithParam<Fault> {};

// Short bounds stand in for the 30 s ones: what is tested is that the wait
// ends as a failure, not how long it took.
TEST_P(SocketFaults, AreFailedCopiesThatSayWhatThePrinterDid) {
    const Fault& fault = GetParam();
    std::unique_ptr<Printer> printer;
    std::unique_ptr<RefusingPort> refusing;
    std::uint16_t port = 0;
    if (fault.refused) {
        refusing = std::make_unique<RefusingPort>();
        port = refusing->Port();
    } else {
        printer = std::make_unique<Printer>(fault.behaviour);
        port = printer->Port();
    }
    // The connection is up when the label is first read: a printer that
    // closes at once has done so before a byte goes out.
    StagedStream source(Label(fault.labelSize), [&](std::size_t reads, bool) {
        const auto end = std::chrono::steady_clock::now() + kGenerous;
        while (reads == 0 && printer && fault.behaviour == Printer::Behaviour::CloseBeforeReading &&
               printer->ConnectionsClosed() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    int told = 0;

    const auto delivery =
        headless::SendToSocket("127.0.0.1", port, source, SocketBounds{10000, 300, 300}, [&] { ++told; });

    ASSERT_TRUE(delivery.failure) << fault.name;
    EXPECT_EQ(delivery.failure->kind, fault.kind) << delivery.failure->detail;
    EXPECT_NE(delivery.failure->detail.find(fault.told), std::string::npos) << delivery.failure->detail;
    EXPECT_NE(delivery.failure->detail.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << delivery.failure->detail;
    EXPECT_FALSE(delivery.warning);
    EXPECT_GT(told, 0) << "every wait tells the watchdog the runner still works";
}

INSTANTIATE_TEST_SUITE_P(
    Printers, SocketFaults,
    ::testing::Values(Fault{"refused", Printer::Behaviour::Receive, true, 5000, FileErrorKind::Unreachable,
                            "recusou a conexão"},
                      Fault{"never reads", Printer::Behaviour::NeverRead, false, 16 << 20, FileErrorKind::TimedOut,
                            "não aceitou nenhum byte"},
                      Fault{"never reads a short label", Printer::Behaviour::NeverRead, false, 200000,
                            FileErrorKind::TimedOut, "não confirmou o recebimento"},
                      Fault{"closes mid-label", Printer::Behaviour::CloseMidLabel, false, 16 << 20,
                            FileErrorKind::Other, "encerrou a conexão antes de receber a etiqueta inteira"},
                      Fault{"closes before reading", Printer::Behaviour::CloseBeforeReading, false, 5000,
                            FileErrorKind::Other, "encerrou a conexão antes de receber a etiqueta inteira"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

struct Ending {
    const char* name;
    Printer::Behaviour behaviour;
    const char* told;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class SocketEndings : public ::testing::TestWithParam<Ending> {};

// A printer that acknowledged every byte has the label: one that then holds
// the connection open, or keeps talking, would print it twice if it were
// sent again.
TEST_P(SocketEndings, APrinterThatAcknowledgedEverythingHasTheLabelWhateverItDoesNext) {
    const Ending& ending = GetParam();
    auto printer = std::make_unique<Printer>(ending.behaviour);
    const std::uint16_t port = printer->Port();
    const std::string label = Label(200000);
    StringStream source(label);
    int told = 0;

    auto sending = std::async(std::launch::async, [&] {
        return headless::SendToSocket("127.0.0.1", port, source, SocketBounds{10000, 10000, 300}, [&] { ++told; });
    });
    if (sending.wait_for(kGenerous) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting for the printer after " << kGenerous.count() << " s: the bound never ran out";
        printer.reset();  // its end lets the sender go
    }
    const auto delivery = sending.get();

    ASSERT_FALSE(delivery.failure) << delivery.failure->detail;
    EXPECT_EQ(delivery.written, label.size());
    ASSERT_TRUE(delivery.warning);
    EXPECT_NE(delivery.warning->find(ending.told), std::string::npos) << *delivery.warning;
    EXPECT_NE(delivery.warning->find("127.0.0.1:" + std::to_string(port)), std::string::npos) << *delivery.warning;
    EXPECT_GT(told, 0);
    if (printer) {
        EXPECT_EQ(printer->BytesReceived(), label.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Printers, SocketEndings,
                         ::testing::Values(Ending{"HoldsTheConnectionOpen", Printer::Behaviour::ReadButNeverClose,
                                                  "não encerrou a conexão em 300 ms"},
                                           Ending{"KeepsTalkingAfterOurEnd", Printer::Behaviour::TalkAfterEnd,
                                                  "continuou enviando dados por 300 ms"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's names come from a hosts file of the test's own, bind-mounted
// over /etc/hosts in a mount namespace of this thread alone (needs root).
// The name resolves to two loopback addresses; the first one the resolver
// gives hangs (a full backlog), the second is the printer.
TEST(SocketAddresses, ATimeoutOnTheFirstAddressLeavesTheNextItsTry) {
    const TempFolder temp;
    temp.Write("hosts", "127.0.0.1 localhost\n127.0.0.1 impressora-dupla\n127.0.0.2 impressora-dupla\n");
    std::string skipped;
    std::string failed;
    std::optional<headless::SocketDelivery> delivery;
    std::string printerAddress;
    std::vector<std::string> received;
    const std::string label = Label(5000);
    std::thread resolving([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(temp.PathOf("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            skipped = std::string("no private /etc/hosts here (") + std::strerror(errno) + ")";
            return;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::vector<std::string> order;
        if (::getaddrinfo("impressora-dupla", nullptr, &hints, &found) == 0) {
            for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(each->ai_addr)->sin_addr, text, sizeof text);
                order.emplace_back(text);
            }
            ::freeaddrinfo(found);
        }
        if (order.size() != 2) {
            failed = "the hosts file gave " + std::to_string(order.size()) + " addresses";
            return;
        }
        // The same port on both; a port another socket holds on the first
        // address is tried again with another.
        for (int attempt = 0; attempt < 20 && !delivery; ++attempt) {
            Printer printer(Printer::Behaviour::Receive, AF_INET, order[1].c_str());
            const DeadAddress dead(order[0].c_str(), printer.Port());
            if (!dead.Ready()) continue;
            StringStream source(label);
            delivery = headless::SendToSocket("impressora-dupla", printer.Port(), source,
                                              SocketBounds{6000, 10000, 10000}, {});
            printerAddress = order[1] + ":" + std::to_string(printer.Port());
            received = printer.Connections();
        }
    });
    resolving.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(delivery) << "no port free on both addresses";
    ASSERT_FALSE(delivery->failure) << delivery->failure->detail;
    EXPECT_EQ(delivery->address, printerAddress);
    EXPECT_EQ(received, std::vector<std::string>{label});
}

TEST(SocketProbe, ConnectsWithoutSendingAByte) {
    const Backlog printer;
    EXPECT_FALSE(headless::ProbeTarget({PrinterTarget::Kind::Socket, "x", "", "127.0.0.1", printer.Port(), ""}, 10000));
    EXPECT_EQ(printer.TakeConnection(10000), std::string());

    const RefusingPort refusing;
    const auto refused =
        headless::ProbeTarget({PrinterTarget::Kind::Socket, "x", "", "127.0.0.1", refusing.Port(), ""}, 10000);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("recusou"), std::string::npos) << *refused;
}

// ---- The map in front of the real file layer ----

class PrintingFiles : public ::testing::Test {
protected:
    PrintingFiles() {
        temp.MakeFolder("jobs");
        temp.MakeFolder("cwd");
        temp.Write("jobs/a.txt", label);
        std::filesystem::current_path(temp.Native() / "cwd", ignored);
    }
    ~PrintingFiles() override { std::filesystem::current_path(home, ignored); }

    void Map(const std::string& text) {
        auto reading = headless::ParseDestinationMap(text, temp.PathOf("config/destinos.conf"));
        ASSERT_TRUE(reading.map) << reading.error;
        files.ReplaceMap(std::move(*reading.map));
    }
    monitor::CopyResult Copy(const std::string& destination, const CopyOptions& options = {}) {
        return monitor::SendFile(files, temp.PathOf("jobs/a.txt"), destination, options);
    }
    bool WorkingFolderEmpty() const { return std::filesystem::is_empty(temp.Native() / "cwd"); }

    std::error_code ignored;
    const std::filesystem::path home = std::filesystem::current_path();
    TempFolder temp;
    const std::string label = Label(200000);
    std::unique_ptr<monitor::FileSystem> real = platform::files::MakePosixFileSystem(300);
    PrintingFileSystem files{*real, {}, SocketBounds{10000, 300, 300}, CupsBounds{10000, 300, 300}};
};

// Each was a file of that name in the working folder, and "sent".
TEST_F(PrintingFiles, AnUnmappedWindowsDestinationFailsNamingTheMapAndCreatesNothing) {
    Map("ZEBRA = cups:Zebra\n");
    for (const std::string destination : {"LPT1", "lpt2:", "PRN", "COM1", "\\\\servidor\\Zebra", "C:\\saida.prn",
                                          "etiquetas\\saida.prn", "\\\\.\\COM12"}) {
        const auto copy = Copy(destination);
        EXPECT_FALSE(copy.Delivered()) << destination;
        ASSERT_TRUE(copy.failure) << destination;
        EXPECT_EQ(copy.failure->kind, FileErrorKind::Refused);
        EXPECT_NE(copy.failure->detail.find("'" + destination + "'"), std::string::npos) << copy.failure->detail;
        EXPECT_NE(copy.failure->detail.find(temp.PathOf("config/destinos.conf")), std::string::npos)
            << copy.failure->detail;
        EXPECT_TRUE(WorkingFolderEmpty()) << destination;
    }
}

TEST_F(PrintingFiles, NulTakesTheLabelAndSendsItNowhere) {
    for (const std::string destination : {"NUL", "nul:"}) {
        const auto copy = Copy(destination);
        EXPECT_TRUE(copy.Delivered()) << destination;
        EXPECT_FALSE(copy.failure);
        EXPECT_EQ(copy.bytesTotal, label.size());
        EXPECT_TRUE(WorkingFolderEmpty());
    }
}

TEST_F(PrintingFiles, AMappedDestinationPrintsOnItsNetworkPrinter_TheWholeLabelAgainAfterACut) {
    Printer printer(Printer::Behaviour::CloseMidLabel);
    Map("\\\\servidor\\Zebra = socket://127.0.0.1:" + std::to_string(printer.Port()) + "\n");
    const auto cut = Copy("\\\\SERVIDOR\\zebra");
    EXPECT_FALSE(cut.Delivered());
    EXPECT_LT(cut.bytesDelivered, label.size());

    const auto again = Copy("\\\\servidor\\Zebra");
    ASSERT_TRUE(again.Delivered()) << again.failure->detail;
    EXPECT_EQ(again.bytesTotal, label.size());
    EXPECT_EQ(again.note, "socket://127.0.0.1:" + std::to_string(printer.Port()) +
                              " em 127.0.0.1:" + std::to_string(printer.Port()));
    const auto connections = printer.Connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].size(), 1000u);
    EXPECT_TRUE(connections[1] == label) << connections[1].size();
    EXPECT_TRUE(WorkingFolderEmpty());
}

// Sent once: the next cycle would print it a second time.
TEST_F(PrintingFiles, ANetworkPrinterThatHoldsTheConnectionOpenHasTheLabel_TheLogSaysSo) {
    Printer printer(Printer::Behaviour::ReadButNeverClose);
    Map("LPT1 = socket://127.0.0.1:" + std::to_string(printer.Port()));
    const auto copy = Copy("LPT1");
    ASSERT_TRUE(copy.Delivered()) << copy.failure->detail;
    EXPECT_EQ(copy.outcome, monitor::CopyOutcome::SentWithWarning);
    EXPECT_EQ(copy.bytesDelivered, label.size());
    ASSERT_TRUE(copy.failure);
    EXPECT_NE(copy.failure->detail.find("a impressora em 127.0.0.1:" + std::to_string(printer.Port()) +
                                        " confirmou o recebimento da etiqueta inteira mas não encerrou a conexão"),
              std::string::npos)
        << copy.failure->detail;
}

// systemd's watchdog, through a notify socket of the test's own, hears from
// a copy to a printer that reads slowly for several of its intervals: the
// copy reports progress and the runner's report turns it into WATCHDOG=1.
TEST_F(PrintingFiles, ACopyToASlowPrinterKeepsTheWatchdogFed) {
    const testing_support::SavedEnvironment environment({"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"});
    const std::string socketPath = temp.PathOf("notify");
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << socketPath;
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "1000000", 1);
    ::unsetenv("WATCHDOG_PID");
    class NoLog final : public monitor::DiagnosticLog {
    public:
        void Write(monitor::LogLevel, std::string_view text) override { ADD_FAILURE() << text; }
    } log;
    const auto manager = headless::MakeSystemdNotifier(log);
    const auto clock = platform::clock::MakeNativeClock();
    headless::ProgressReport report(*clock, *manager);
    Printer printer(Printer::Behaviour::ReadSlowly);
    temp.Write("jobs/a.txt", Label(std::size_t{640} * 1024));  // 8 KiB every 50 ms: about 4 s
    Map("LPT1 = socket://127.0.0.1:" + std::to_string(printer.Port()));

    const auto started = std::chrono::steady_clock::now();
    const auto copy = Copy("LPT1", CopyOptions{.progress = [&] { report(); }});
    const auto lasted = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(copy.Delivered()) << copy.failure->detail;
    ASSERT_GE(lasted, std::chrono::seconds(3)) << "the printer's pace makes the copy last several intervals";
    int pings = 0;
    char message[256];
    for (ssize_t size; (size = ::recv(notify, message, sizeof message, 0)) >= 0;) {
        if (std::string(message, static_cast<std::size_t>(size)) == "WATCHDOG=1") ++pings;
    }
    ::close(notify);
    EXPECT_GE(pings, 2) << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count() << " ms";
}

TEST_F(PrintingFiles, TheMergedLabelGoesOutRatherThanTheDataFile) {
    Printer printer(Printer::Behaviour::Receive);
    Map("LPT1 = socket://127.0.0.1:" + std::to_string(printer.Port()));
    temp.Write("Logomarca.prn", "^GFA,LOGO");
    temp.Write("jobs/a.txt", "^XA\n{{{ESPKORVELLOGO}}}\n^XZ");
    monitor::LogoMerge merge(files, temp.PathOf("Logomarca.prn"));
    const auto label = merge.InserirLogomarca(temp.PathOf("jobs/a.txt"), *files.Stamp(temp.PathOf("jobs/a.txt")));
    const auto copy = files.CopyNoOverwrite(label, "LPT1", {});
    ASSERT_TRUE(copy.Delivered()) << copy.failure->detail;
    EXPECT_EQ(printer.Connections(), std::vector<std::string>{"^XA\r\n^GFA,LOGO\r\n^XZ\r\n"});
}

TEST_F(PrintingFiles, ADataFileAProducerStillWritesWaitsWithoutConnecting) {
    const Backlog printer;
    Map("LPT1 = socket://127.0.0.1:" + std::to_string(printer.Port()) + "\nLPT2 = cups:Zebra\n");
    const auto writer = testing_support::HoldOpenForWriting(temp.PathOf("jobs/a.txt"));
    ASSERT_TRUE(writer);
    for (const std::string destination : {"LPT1", "LPT2", "NUL"}) {
        EXPECT_EQ(Copy(destination).outcome, monitor::CopyOutcome::Busy) << destination;
    }
    EXPECT_FALSE(printer.TakeConnection(0));
}

TEST_F(PrintingFiles, AMappedDeviceThatIsMissingOrAPlainFileIsNeverWritten) {
    temp.Write("arquivo.prn", "antes");
    Map("LPT1 = " + temp.PathOf("lp0") + "\nLPT2 = " + temp.PathOf("arquivo.prn") + "\n");

    const auto missing = Copy("LPT1");
    EXPECT_FALSE(missing.Delivered());
    EXPECT_EQ(missing.failure->kind, FileErrorKind::NotFound);
    EXPECT_FALSE(temp.Exists("lp0"));

    const auto plain = Copy("LPT2");
    EXPECT_FALSE(plain.Delivered());
    EXPECT_EQ(plain.failure->kind, FileErrorKind::Refused);
    EXPECT_EQ(temp.Read("arquivo.prn"), "antes");
}

// A mapped printer may be named through a link (/dev/serial/by-id/..., the
// stable name of a USB serial printer): the map is its owner's word, so the
// link is followed at each copy, and the check of the map agrees. From a
// shared folder too.
TEST_F(PrintingFiles, AMappedFifoReceivesTheLabelNamedAsItIsOrThroughALink) {
    ASSERT_EQ(::mkfifo(temp.PathOf("lp0").c_str(), 0600), 0);
    temp.MakeFolder("by-id");
    ASSERT_EQ(::symlink(temp.PathOf("lp0").c_str(), temp.PathOf("by-id/usb-impressora").c_str()), 0);
    for (const std::string& named : {temp.PathOf("lp0"), temp.PathOf("by-id/usb-impressora")}) {
        SCOPED_TRACE(named);
        Map("lpt1 = " + named);
        std::ostringstream checked;
        EXPECT_EQ(headless::CheckDestinations(files.Map(), checked), 0) << checked.str();
        // The printer's end is open before the copy starts, as a driver's is.
        const int fd = ::open(temp.PathOf("lp0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fcntl(fd, F_SETFL, 0);
        std::string received;
        std::thread reader([&] {
            // A read before any writer came would end at once; poll() waits
            // for the first writer's bytes or its close.
            pollfd data{fd, POLLIN, 0};
            while (::poll(&data, 1, -1) < 0 && errno == EINTR) {
            }
            char buffer[65536];
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
                received.append(buffer, static_cast<std::size_t>(got));
            }
        });
        const auto copy = Copy("LPT1:", CopyOptions{.printingOnly = true});
        // A copy that never opened the FIFO: a writer that comes and goes ends the reader.
        if (!copy.Delivered()) ::close(::open(temp.PathOf("lp0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        reader.join();
        ::close(fd);
        ASSERT_TRUE(copy.Delivered()) << copy.failure->detail;
        EXPECT_EQ(copy.note.rfind(named, 0), 0u) << copy.note;
        EXPECT_TRUE(received == label) << received.size();
    }
}

// A job from a shared folder names whatever its writer wishes, and the
// user's own FIFO or terminal takes its bytes as a printer would (a
// terminal's escape sequences set its title, its clipboard, clear it). Only
// what the owner's map names is opened; nothing else is, not even to look.
TEST_F(PrintingFiles, FromASharedFolderOnlyTheOwnersMappedPrintersAreOpened) {
    const CopyOptions printingOnly{.printingOnly = true};
    ASSERT_EQ(::mkfifo(temp.PathOf("fila").c_str(), 0600), 0);
    // A reader that waits for a writer: poll tells whether one ever came.
    const int fifo = ::open(temp.PathOf("fila").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string terminalPath = ::ptsname(terminal);  // NOLINT(concurrency-mt-unsafe)
    Printer printer(Printer::Behaviour::Receive);
    Map("LPT1 = socket://127.0.0.1:" + std::to_string(printer.Port()) + "\n");

    for (const std::string& destination :
         {temp.PathOf("fila"), terminalPath, std::string("/dev/null"), temp.PathOf("cwd/saida.prn"),
          std::string("saida.prn"), std::string("LPT2"), std::string("\\\\servidor\\Zebra")}) {
        const auto copy = Copy(destination, printingOnly);
        EXPECT_FALSE(copy.Delivered()) << destination;
        ASSERT_TRUE(copy.failure) << destination;
        EXPECT_EQ(copy.failure->kind, FileErrorKind::Refused) << destination;
        for (const std::string& part :
             {"'" + destination + "' não está no mapa", temp.PathOf("config/destinos.conf")}) {
            EXPECT_NE(copy.failure->detail.find(part), std::string::npos) << copy.failure->detail;
        }
    }
    pollfd events[2] = {{fifo, POLLIN, 0}, {terminal, POLLIN, 0}};
    EXPECT_EQ(::poll(events, 2, 0), 0) << "the FIFO or the terminal was opened: " << events[0].revents << " "
                                       << events[1].revents;
    EXPECT_TRUE(WorkingFolderEmpty());
    EXPECT_FALSE(temp.Exists("cwd/saida.prn"));
    ::close(fifo);
    ::close(terminal);

    // The owner's printer, and NUL, which opens nothing.
    const auto mapped = Copy("lpt1:", printingOnly);
    ASSERT_TRUE(mapped.Delivered()) << mapped.failure->detail;
    EXPECT_TRUE(Copy("NUL", printingOnly).Delivered());
    EXPECT_EQ(printer.Connections(), std::vector<std::string>{label});
}

TEST_F(PrintingFiles, OtherDestinationsAreThePlainCopyAsBefore) {
    const auto copy = Copy(temp.PathOf("saida.prn"));
    ASSERT_TRUE(copy.Delivered()) << copy.failure->detail;
    EXPECT_TRUE(copy.note.empty());
    EXPECT_TRUE(temp.Read("saida.prn") == label);
    // Never overwritten: the same label again waits until the first was
    // taken (another program may not have read it yet), another file stays
    // as it is.
    EXPECT_FALSE(Copy(temp.PathOf("saida.prn")).Delivered());
    EXPECT_TRUE(temp.Read("saida.prn") == label);
    temp.Write("outra.prn", "outra etiqueta");
    EXPECT_FALSE(Copy(temp.PathOf("outra.prn")).Delivered());
    EXPECT_EQ(temp.Read("outra.prn"), "outra etiqueta");
}

TEST_F(PrintingFiles, AMapReadAgainTakesEffectForTheNextCopy) {
    Printer printer(Printer::Behaviour::Receive);
    EXPECT_FALSE(Copy("LPT1").Delivered());
    Map("LPT1 = socket://127.0.0.1:" + std::to_string(printer.Port()));
    EXPECT_TRUE(Copy("LPT1").Delivered());
    Map("");
    EXPECT_FALSE(Copy("LPT1").Delivered());
    EXPECT_EQ(printer.Connections().size(), 1u);
}

// ---- --testar-destinos ----

TEST(DestinationCheck, TellsEachTargetAndFailsWhenOneIsUnusable) {
    TempFolder temp;
    ASSERT_EQ(::mkfifo(temp.PathOf("lp0").c_str(), 0600), 0);
    temp.Write("arquivo.prn", "");
    const Backlog printer;
    const RefusingPort refusing;
    const std::string text = "LPT1 = " + temp.PathOf("lp0") + "\nLPT2 = " + temp.PathOf("lp9") +
                             "\nLPT3 = " + temp.PathOf("arquivo.prn") +
                             "\n\\\\srv\\Zebra = socket://127.0.0.1:" + std::to_string(printer.Port()) +
                             "\nCOM1 = socket://127.0.0.1:" + std::to_string(refusing.Port()) + "\n";
    const auto reading = headless::ParseDestinationMap(text, "m");
    ASSERT_TRUE(reading.map) << reading.error;
    std::ostringstream out;

    EXPECT_EQ(headless::CheckDestinations(*reading.map, out), 1);

    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << out.str();
    EXPECT_EQ(lines[0], "LPT1 -> " + temp.PathOf("lp0") + ": OK");
    EXPECT_EQ(lines[1].rfind("LPT2 -> " + temp.PathOf("lp9") + ": FALHA: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("não é um dispositivo nem um FIFO"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "\\\\srv\\Zebra -> socket://127.0.0.1:" + std::to_string(printer.Port()) + ": OK");
    EXPECT_NE(lines[4].find("FALHA: a impressora em 127.0.0.1:"), std::string::npos) << lines[4];
}

TEST(DestinationCheck, AnEmptyMapIsUsable) {
    std::ostringstream out;
    const auto reading = headless::ParseDestinationMap("# nada\n", "/x/destinos.conf");
    EXPECT_EQ(headless::CheckDestinations(*reading.map, out), 0);
    EXPECT_EQ(out.str(), "Nenhum destino mapeado em /x/destinos.conf.\n");
}

// ---- cups: ----

// A cupsd of the test's own: its configuration, spool and logs in a scratch
// folder, listening on a free port of 127.0.0.1, its backends run as lp (as
// the system's own), so it needs root. Its queues are raw, through CUPS's
// socket backend, added with lpadmin.
class PrivateCupsd {
public:
    PrivateCupsd() {
        if (::geteuid() != 0) {
            unavailable_ = "cupsd runs its backends as lp: needs root";
            return;
        }
        if (::access("/usr/sbin/cupsd", X_OK) != 0 || ::access("/usr/lib/cups/backend/socket", X_OK) != 0) {
            unavailable_ = "cupsd and CUPS's socket backend are needed (scripts/setup.sh installs cups)";
            return;
        }
        // The backends, as lp, reach the spool.
        std::filesystem::permissions(root_.Native(), std::filesystem::perms(0755));
        for (const char* folder : {"conf", "spool", "spool/tmp", "cache", "state", "log"}) root_.MakeFolder(folder);
        port_ = FreePort();
        root_.Write("conf/cupsd.conf", "Listen 127.0.0.1:" + std::to_string(port_) +
                                           "\nLogLevel debug\nBrowsing No\nWebInterface No\n"
                                           "<Location />\nOrder Allow,Deny\nAllow 127.0.0.1\n</Location>\n"
                                           "<Policy default>\n<Limit All>\nOrder Deny,Allow\n</Limit>\n</Policy>\n");
        const std::string at = root_.Native().string();
        root_.Write("conf/cups-files.conf", "ServerRoot " + at + "/conf\nStateDir " + at + "/state\nCacheDir " + at +
                                                "/cache\nRequestRoot " + at + "/spool\nTempDir " + at +
                                                "/spool/tmp\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n" +
                                                "ErrorLog " + at + "/log/error_log\nAccessLog " + at +
                                                "/log/access_log\nPageLog " + at +
                                                "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\n");
        pid_ = Spawn({"/usr/sbin/cupsd", "-f", "-c", at + "/conf/cupsd.conf", "-s", at + "/conf/cups-files.conf"},
                     at + "/log/cupsd.out");
        const auto end = std::chrono::steady_clock::now() + kGenerous;
        while (!Answers() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!Answers()) ADD_FAILURE() << "cupsd never answered on " << Server() << "\n" << ErrorLog();
        // libcups keeps its server per thread: this one's, for the test's own requests.
        cupsSetServer(Server().c_str());
    }
    ~PrivateCupsd() {
        cupsSetServer(nullptr);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + kGenerous;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    // Why there is none here; empty when it runs.
    const std::string& Unavailable() const { return unavailable_; }
    std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
    void Pause() const { ::kill(pid_, SIGSTOP); }
    void Resume() const { ::kill(pid_, SIGCONT); }

    // A raw queue, accepting jobs and enabled.
    void AddQueue(const std::string& name, const std::string& uri, const std::vector<std::string>& options = {}) {
        std::vector<std::string> command = {"/usr/sbin/lpadmin", "-h", Server(), "-p", name, "-E", "-v", uri};
        for (const std::string& option : options) {
            command.emplace_back("-o");
            command.push_back(option);
        }
        const pid_t pid = Spawn(command, root_.Native().string() + "/log/lpadmin.out");
        int status = -1;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "lpadmin for " << name << ": " << root_.Read("log/lpadmin.out");
    }

    std::string ErrorLog() const {
        const std::string log = root_.Exists("log/error_log") ? root_.Read("log/error_log") : "";
        return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
    }

    // A job's name as the scheduler keeps it.
    static std::string JobName(int jobId) {
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d",
                         jobId);
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
        std::string name;
        if (ipp_attribute_t* found = ippFindAttribute(response, "job-name", IPP_TAG_NAME)) {
            name = ippGetString(found, 0, nullptr);
        }
        ippDelete(response);
        return name;
    }

private:
    static std::uint16_t FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::uint16_t port = Bind(fd, AF_INET);
        ::close(fd);
        return port;
    }

    bool Answers() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return answered;
    }

    // Starts a program in a session of its own, its output to `output`.
    static pid_t Spawn(const std::vector<std::string>& command, const std::string& output) {
        std::vector<char*> argv;
        argv.reserve(command.size() + 1);
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    TempFolder root_;
    std::string unavailable_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

class CupsJobs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cupsd.Unavailable().empty()) GTEST_SKIP() << cupsd.Unavailable();
        ASSERT_NE(cups.functions, nullptr) << cups.error;
    }

    // Sends on a thread of its own (with the private scheduler as its
    // server), so a call that never returns fails the test instead of
    // hanging it; `unstick` lets such a call go.
    headless::CupsDelivery Send(const std::string& queue, const std::string& name, monitor::ReadStream& source,
                                const CupsBounds& bounds, const std::function<void()>& unstick = {}) {
        auto sending = std::async(std::launch::async, [&] {
            cupsSetServer(cupsd.Server().c_str());
            auto delivery = headless::SendToCups(*cups.functions, queue, name, source, bounds, [&] { ++told; });
            cupsSetServer(nullptr);
            return delivery;
        });
        if (sending.wait_for(kGenerous) != std::future_status::ready) {
            ADD_FAILURE() << "the scheduler was waited for longer than " << kGenerous.count()
                          << " s: a wait without a bound";
            if (unstick) unstick();
        }
        return sending.get();
    }

    PrivateCupsd cupsd;
    // The sink's own way in: the library this test links, found by dlopen.
    const headless::CupsLibrary cups = headless::LoadCups();
    std::atomic<int> told{0};
};

TEST_F(CupsJobs, AJobGoesOutWholeUnderAnInertName) {
    Printer printer(Printer::Behaviour::Receive);
    ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("Zebra", "socket://127.0.0.1:" + std::to_string(printer.Port())));
    const std::string label = Label(100000);
    const std::string name = "a\x1b]0;titulo\x07\xe2\x80\xae.txt";
    StringStream source(label);

    const auto delivery = Send("Zebra", name, source, CupsBounds{10000, 10000, 60000});

    ASSERT_FALSE(delivery.failure) << delivery.failure->detail << "\n" << cupsd.ErrorLog();
    EXPECT_FALSE(delivery.warning);
    // Followed until CUPS reported it done: nothing to tell.
    EXPECT_FALSE(delivery.jobProblem) << *delivery.jobProblem;
    EXPECT_EQ(delivery.sent, label.size());
    EXPECT_EQ(printer.Connections(), std::vector<std::string>{label});
    EXPECT_EQ(PrivateCupsd::JobName(delivery.jobId), headless::InertText(name));
}

// A scheduler stopped (SIGSTOP) while the document is still going in takes no
// more bytes: the copy gives up at the bound (lowered to 1 s) and fails,
// having told progress meanwhile.
TEST_F(CupsJobs, ASchedulerThatStallsMidDocumentFailsTheCopyAtTheBound) {
    Printer printer(Printer::Behaviour::Receive);
    ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("Zebra", "socket://127.0.0.1:" + std::to_string(printer.Port())));
    // More than every buffer between here and the scheduler holds.
    const std::string label(std::size_t{64} << 20, 'x');
    StagedStream source(label, [&](std::size_t reads, bool) {
        if (reads == 2) cupsd.Pause();
    });

    const auto delivery = Send("Zebra", "a.txt", source, CupsBounds{10000, 1000, 1000}, [&] { cupsd.Resume(); });
    cupsd.Resume();

    ASSERT_TRUE(delivery.failure);
    EXPECT_EQ(delivery.failure->kind, FileErrorKind::TimedOut) << delivery.failure->detail;
    EXPECT_NE(delivery.failure->detail.find("não respondeu em 1 s"), std::string::npos) << delivery.failure->detail;
    EXPECT_NE(delivery.jobId, 0);
    EXPECT_LT(delivery.sent, label.size());
    EXPECT_GT(told.load(), 0);
}

// Stopped once the scheduler had every byte of the document, it never
// confirms its end within the bound. The job may be printing: it counts as
// sent with a warning and is never cancelled, so it prints once the
// scheduler goes on.
TEST_F(CupsJobs, AJobWhoseWholeDocumentTheSchedulerHasIsNeverCancelled) {
    Printer printer(Printer::Behaviour::Receive);
    ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("Zebra", "socket://127.0.0.1:" + std::to_string(printer.Port())));
    const std::string label = Label(20000);
    StagedStream source(label, [&](std::size_t, bool atEnd) {
        if (atEnd) cupsd.Pause();
    });

    const auto delivery = Send("Zebra", "a.txt", source, CupsBounds{10000, 1000, 1000}, [&] { cupsd.Resume(); });
    cupsd.Resume();

    ASSERT_FALSE(delivery.failure) << delivery.failure->detail;
    ASSERT_TRUE(delivery.warning);
    EXPECT_NE(delivery.warning->find("não confirmou o fim do documento do trabalho " + std::to_string(delivery.jobId)),
              std::string::npos)
        << *delivery.warning;
    EXPECT_EQ(delivery.sent, label.size());
    const auto end = std::chrono::steady_clock::now() + kGenerous;
    while (printer.Connections().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(printer.Connections(), std::vector<std::string>{label}) << cupsd.ErrorLog();
}

// The scheduler keeps each document whole on its disk before it prints: a
// label from a sparse data file (1 TiB that cost its writer nothing) is
// refused before a job is made, and the queue's printer gets nothing; a label
// the disk has room for goes out as ever.
TEST_F(CupsJobs, ALabelThatWouldFillTheSpoolDiskIsRefusedBeforeAJobIsMade) {
    Printer printer(Printer::Behaviour::Receive);
    ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("Zebra", "socket://127.0.0.1:" + std::to_string(printer.Port())));
    TempFolder temp;
    temp.Write("sparse.txt", "");
    std::error_code error;
    std::filesystem::resize_file(temp.Native() / "sparse.txt", std::uint64_t{1} << 40, error);
    ASSERT_FALSE(error) << error.message();
    const std::string label = Label(20000);
    temp.Write("small.txt", label);
    std::unique_ptr<monitor::FileSystem> real = platform::files::MakePosixFileSystem(300);
    CupsBounds bounds{10000, 10000, 60000};
    bounds.spoolFolder = temp.PathOf("");
    PrintingFileSystem files{*real, {}, {}, bounds};
    auto reading = headless::ParseDestinationMap("ZEBRA = cups:Zebra\n", temp.PathOf("destinos.conf"));
    ASSERT_TRUE(reading.map) << reading.error;
    files.ReplaceMap(std::move(*reading.map));
    const auto send = [&](const std::string& file) {
        return std::async(std::launch::async,
                          [&] {
                              cupsSetServer(cupsd.Server().c_str());
                              auto copy = monitor::SendFile(files, temp.PathOf(file), "ZEBRA");
                              cupsSetServer(nullptr);
                              return copy;
                          })
            .get();
    };

    const monitor::CopyResult refused = send("sparse.txt");
    ASSERT_TRUE(refused.failure);
    EXPECT_FALSE(refused.Delivered());
    EXPECT_EQ(refused.failure->refusal, monitor::Refusal::DiskSpace) << refused.failure->detail;
    EXPECT_NE(refused.failure->detail.find("do spooler do CUPS (" + temp.PathOf("") + ")"), std::string::npos)
        << refused.failure->detail;
    EXPECT_EQ(refused.bytesDelivered, 0u);

    const monitor::CopyResult sent = send("small.txt");
    EXPECT_TRUE(sent.Delivered()) << (sent.failure ? sent.failure->detail : "");
    const auto end = std::chrono::steady_clock::now() + kGenerous;
    while (printer.Connections().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(printer.Connections(), std::vector<std::string>{label}) << "the refused label reached the printer";
}

struct Refusal {
    const char* name;
    const char* policy;  // printer-error-policy
    const char* told;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class CupsRefusals : public CupsJobs, public ::testing::WithParamInterface<Refusal> {};

// The queue's printer cannot be reached (a port nobody listens on; the
// socket backend gives up after its second try, 5 s later), and CUPS,
// by the queue's error policy, aborts the job or stops the queue with the
// job in it. The job was accepted, so the copy counts as sent, but what
// CUPS did is told while the job is followed (its bound raised here).
TEST_P(CupsRefusals, AJobCupsGivesUpOnIsTold) {
    const Refusal& refusal = GetParam();
    const RefusingPort nobody;
    ASSERT_NO_FATAL_FAILURE(cupsd.AddQueue("Zebra",
                                           "socket://127.0.0.1:" + std::to_string(nobody.Port()) + "/?contimeout=1",
                                           {std::string("printer-error-policy=") + refusal.policy}));
    StringStream source(Label(1000));

    const auto delivery = Send("Zebra", "a.txt", source, CupsBounds{10000, 10000, 60000});

    ASSERT_FALSE(delivery.failure) << delivery.failure->detail;
    ASSERT_TRUE(delivery.jobProblem) << "nothing told of the job\n" << cupsd.ErrorLog();
    EXPECT_NE(delivery.jobProblem->find(refusal.told), std::string::npos) << *delivery.jobProblem;
    EXPECT_NE(delivery.jobProblem->find("trabalho " + std::to_string(delivery.jobId)), std::string::npos)
        << *delivery.jobProblem;
}

INSTANTIATE_TEST_SUITE_P(Printers, CupsRefusals,
                         ::testing::Values(Refusal{"Aborted", "abort-job", "o CUPS abortou o trabalho"},
                                           Refusal{"QueueStopped", "stop-printer", "a fila Zebra do CUPS está parada"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
