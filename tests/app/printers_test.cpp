// The runner's printers against the real things that run here: loopback
// listeners (127.0.0.1 and ::1 only) as network printers, FIFOs as devices,
// and the real POSIX file layer behind the destination map.
#include "app/headless/destination_check.h"
#include "app/headless/destination_map.h"
#include "app/headless/printing_file_system.h"
#include "monitor/logo_merge.h"
#include "app/headless/socket_sink.h"
#include "platform/posix/files_posix.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using headless::PrinterTarget;
using headless::PrintingFileSystem;
using headless::SocketBounds;
using monitor::CopyOptions;
using monitor::FileErrorKind;
using testing_support::TempFolder;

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

// A network printer on a loopback address, serving one connection after the
// other on its own thread until destroyed.
class Printer {
public:
    enum class Behaviour {
        Receive,           // reads until the sender closes, then closes
        CloseMidLabel,     // the first connection: reads a little, then resets it; later ones: Receive
        NeverRead,         // accepts and holds the connection without reading
        ReadButNeverClose  // reads everything and keeps its side open
    };

    explicit Printer(Behaviour behaviour, int family = AF_INET) : behaviour_(behaviour) {
        listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (behaviour == Behaviour::NeverRead) {
            // A small window, inherited by the accepted connection: the
            // sender's buffers fill after a few hundred KiB.
            const int size = 4096;
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        port_ = BindLoopback(listener_, family);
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

    // Binds to the loopback address of the family on a port the kernel picks.
    static std::uint16_t BindLoopback(int fd, int family) {
        sockaddr_storage address{};
        socklen_t size = 0;
        if (family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            size = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *v4;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return 0;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
        return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }

    std::uint16_t Port() const { return port_; }
    std::vector<std::string> Connections() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

private:
    // Until the test ends: false once it asked to.
    bool WaitFor(int fd) const {
        pollfd both[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (::poll(both, 2, -1) < 0 && errno == EINTR) {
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
            char buffer[65536];
            bool open = true;
            while (open && behaviour_ != Behaviour::NeverRead) {
                if (!WaitFor(connection)) break;
                const ssize_t got = ::recv(connection, buffer, cut ? 1000 - received.size() : sizeof buffer, 0);
                if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
                open = got > 0 && !(cut && received.size() >= 1000);
                if (got == 0 && behaviour_ == Behaviour::ReadButNeverClose) WaitFor(wake_[0]);
            }
            if (behaviour_ == Behaviour::NeverRead) WaitFor(wake_[0]);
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
        }
    }

    Behaviour behaviour_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> connections_;
};

// A port where nothing listens: bound, so nobody else takes it meanwhile,
// but never listening, so a connection is refused.
class RefusingPort {
public:
    RefusingPort()
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(Printer::BindLoopback(fd_, AF_INET)) {}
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
    Backlog() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(Printer::BindLoopback(fd_, AF_INET)) {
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

bool HasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = Printer::BindLoopback(fd, AF_INET6) != 0;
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

    const auto delivery = headless::SendToSocket(loopback.host, printer.Port(), source, SocketBounds{});

    ASSERT_FALSE(delivery.failure) << delivery.failure->detail;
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
    FileErrorKind kind;
    const char* told;
};

class SocketFaults : public ::testing::TestWithParam<Fault> {};

// Short bounds stand in for the 30 s ones: what is tested is that the wait
// ends as a failure, not how long it took.
TEST_P(SocketFaults, AreFailedCopiesNamingThePrinterAddress) {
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
    const std::string label = Label(fault.behaviour == Printer::Behaviour::ReadButNeverClose ? 5000 : 16 << 20);
    StringStream source(label);

    const auto delivery = headless::SendToSocket("127.0.0.1", port, source, SocketBounds{10000, 300, 300});

    ASSERT_TRUE(delivery.failure) << fault.name;
    EXPECT_EQ(delivery.failure->kind, fault.kind) << delivery.failure->detail;
    EXPECT_NE(delivery.failure->detail.find(fault.told), std::string::npos) << delivery.failure->detail;
    EXPECT_NE(delivery.failure->detail.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << delivery.failure->detail;
}

INSTANTIATE_TEST_SUITE_P(
    Printers, SocketFaults,
    ::testing::Values(
        Fault{"refused", Printer::Behaviour::Receive, true, FileErrorKind::Other, "recusou a conexão"},
        Fault{"never reads", Printer::Behaviour::NeverRead, false, FileErrorKind::TimedOut, "não aceitou nenhum byte"},
        Fault{"reads, never closes", Printer::Behaviour::ReadButNeverClose, false, FileErrorKind::TimedOut,
              "não encerrou a conexão"},
        Fault{"closes mid-label", Printer::Behaviour::CloseMidLabel, false, FileErrorKind::Other, "127.0.0.1"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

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
    monitor::CopyResult Copy(const std::string& destination, CopyOptions options = {}) {
        return monitor::SendFile(files, temp.PathOf("jobs/a.txt"), destination, options);
    }
    bool WorkingFolderEmpty() const { return std::filesystem::is_empty(temp.Native() / "cwd"); }

    std::error_code ignored;
    const std::filesystem::path home = std::filesystem::current_path();
    TempFolder temp;
    const std::string label = Label(200000);
    std::unique_ptr<monitor::FileSystem> real = platform::files::MakePosixFileSystem(300);
    PrintingFileSystem files{*real, {}, SocketBounds{10000, 300, 300}, 300};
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

TEST_F(PrintingFiles, AMappedFifoReceivesTheLabel) {
    ASSERT_EQ(::mkfifo(temp.PathOf("lp0").c_str(), 0600), 0);
    Map("lpt1 = " + temp.PathOf("lp0"));
    // The printer's end is open before the copy starts, as a driver's is.
    const int fd = ::open(temp.PathOf("lp0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, 0);
    std::string received;
    std::thread reader([&] {
        // A read before any writer came would end at once; poll() waits for
        // the first writer's bytes or its close.
        pollfd data{fd, POLLIN, 0};
        while (::poll(&data, 1, -1) < 0 && errno == EINTR) {
        }
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
    });
    const auto copy = Copy("LPT1:");
    // A copy that never opened the FIFO: a writer that comes and goes ends the reader.
    if (!copy.Delivered()) ::close(::open(temp.PathOf("lp0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    reader.join();
    ::close(fd);
    ASSERT_TRUE(copy.Delivered()) << copy.failure->detail;
    EXPECT_EQ(copy.note, temp.PathOf("lp0"));
    EXPECT_TRUE(received == label) << received.size();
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

}  // namespace
