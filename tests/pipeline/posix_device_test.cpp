// The POSIX copy against printer drivers that cannot run here, modelled over the system calls as their sources
// document them, and against failures of the copy calls themselves.
#include "monitor/logo_merge.h"
#include "platform/files.h"
#include "platform/posix/files_posix.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace {

using platform::files::MakePosixFileSystem;
using platform::files::SystemCalls;
using testing_support::TempFolder;

constexpr std::uint32_t kBoundMs = 30000;

// The bytes one write hands over.
std::size_t Size(std::span<const std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    return size;
}

// A device model's own clock: time passes only while the copy waits (poll,
// sleep), so a wait of 30 s costs nothing and every run sees the same times.
class ModelledDevice : public SystemCalls {
public:
    std::uint64_t NowMs() override { return now; }
    void SleepMs(std::uint32_t ms) override {
        ++sleeps;
        Advance(ms);
    }
    virtual void Advance(std::uint64_t ms) { now += ms; }

    std::uint64_t now = 1000;
    int sleeps = 0;
};

// The USB printer class driver (usblp): a non-blocking write takes up to its
// 8 KiB buffer at once and returns the full count while the transfer runs
// on; another write meanwhile says EAGAIN; poll() reports POLLOUT once the
// transfer is done; close() cancels a transfer still in flight. It has no
// vectored write: the kernel hands it a writev's buffers one by one, so the
// first one starts a transfer and the next says EAGAIN.
class UsbPrinter final : public ModelledDevice {
public:
    explicit UsbPrinter(std::uint64_t bytesPerMs) : bytesPerMs_(bytesPerMs) {}

    ssize_t Write(int, std::span<const std::string_view> pieces) override {
        if (inFlight > 0) {
            errno = EAGAIN;
            return -1;
        }
        ++transfers;
        inFlight = std::min<std::uint64_t>(pieces.front().size(), 8192);
        return static_cast<ssize_t>(inFlight);
    }
    int Poll(int, short, int timeoutMs, short& revents) override {
        revents = 0;
        if (inFlight > 0 && bytesPerMs_ > 0) {
            const std::uint64_t needed = (inFlight + bytesPerMs_ - 1) / bytesPerMs_;
            Advance(std::min<std::uint64_t>(needed, static_cast<std::uint64_t>(timeoutMs)));
        } else if (inFlight > 0) {
            Advance(static_cast<std::uint64_t>(timeoutMs));
        }
        // Unplugged: the driver reports the hang-up beside whatever else.
        if (unpluggedAfter > 0 && printed >= unpluggedAfter) {
            revents = POLLOUT | POLLHUP;
            return 1;
        }
        if (inFlight > 0) return 0;
        revents = POLLOUT;
        return 1;
    }
    void Advance(std::uint64_t ms) override {
        ModelledDevice::Advance(ms);
        const std::uint64_t done = std::min(inFlight, ms * bytesPerMs_);
        inFlight -= done;
        printed += done;
    }
    int Close(int fd) override {
        cancelledAtClose += inFlight;
        inFlight = 0;
        return ::close(fd);
    }

    std::uint64_t inFlight = 0;
    std::uint64_t transfers = 0;
    std::uint64_t printed = 0;
    std::uint64_t cancelledAtClose = 0;
    std::uint64_t unpluggedAfter = 0;  // bytes printed before the cable is pulled; 0: never

private:
    std::uint64_t bytesPerMs_;
};

// The parallel port driver (lp) has no poll(): poll() says "ready" at once,
// while a non-blocking write to a busy printer says EAGAIN.
class ParallelPrinter final : public ModelledDevice {
public:
    explicit ParallelPrinter(std::uint64_t busyUntil) : busyUntil_(busyUntil) {}

    ssize_t Write(int, std::span<const std::string_view> pieces) override {
        const std::size_t size = Size(pieces);
        ++tries;
        // A copy that never waits would spin here for ever: end it instead.
        if (tries > 1000000) {
            errno = EIO;
            return -1;
        }
        if (now < busyUntil_) {
            errno = EAGAIN;
            return -1;
        }
        printed += size;
        return static_cast<ssize_t>(size);
    }
    int Poll(int, short, int, short& revents) override {
        ++polls;
        revents = POLLOUT;
        return 1;
    }

    int tries = 0;
    int polls = 0;
    std::uint64_t printed = 0;

private:
    std::uint64_t busyUntil_;
};

// A serial printer: a terminal whose output queue empties at the printer's pace.
class SerialPrinter final : public ModelledDevice {
public:
    explicit SerialPrinter(std::uint64_t bytesPerMs) : bytesPerMs_(bytesPerMs) {}

    ssize_t Write(int, std::span<const std::string_view> pieces) override {
        const std::size_t size = Size(pieces);
        queued += size;
        return static_cast<ssize_t>(size);
    }
    bool IsTerminal(int) override { return true; }
    int QueuedOutput(int, int& bytes) override {
        bytes = static_cast<int>(queued);
        return 0;
    }
    void Advance(std::uint64_t ms) override {
        ModelledDevice::Advance(ms);
        queued -= std::min(queued, ms * bytesPerMs_);
    }
    int Close(int fd) override {
        lostAtClose += queued;
        return ::close(fd);
    }

    std::uint64_t queued = 0;
    std::uint64_t lostAtClose = 0;

private:
    std::uint64_t bytesPerMs_;
};

class PosixDeviceTest : public ::testing::Test {
protected:
    // The model stands in for the driver; /dev/null is the real character
    // device the copy opens and checks.
    monitor::CopyResult SendTo(const std::shared_ptr<SystemCalls>& device, std::size_t labelBytes) {
        temp.Write("job.txt", std::string(labelBytes, 'E'));
        return monitor::SendFile(*MakePosixFileSystem(kBoundMs, device), temp.PathOf("job.txt"), "/dev/null", {});
    }

    TempFolder temp;
};

struct UsbCase {
    const char* name;
    std::uint64_t bytesPerMs;  // 0: out of paper, nothing moves
    std::size_t labelBytes;
    bool delivered;
    std::uint64_t unpluggedAfter = 0;
    monitor::FileErrorKind failure = monitor::FileErrorKind::TimedOut;
    friend void PrintTo(const UsbCase& c, std::ostream* os) { *os << c.name; }
};

class UsbPrinterTest : public PosixDeviceTest, public ::testing::WithParamInterface<UsbCase> {};

// No label is closed while its transfer is in flight: a copy either waited
// until the printer had every byte, or failed and is sent again whole.
TEST_P(UsbPrinterTest, NoLabelIsClosedInFlight) {
    const UsbCase& c = GetParam();
    const auto printer = std::make_shared<UsbPrinter>(c.bytesPerMs);
    printer->unpluggedAfter = c.unpluggedAfter;
    const monitor::CopyResult result = SendTo(printer, c.labelBytes);
    EXPECT_EQ(result.Delivered(), c.delivered);
    if (c.delivered) {
        EXPECT_FALSE(result.failure);
        EXPECT_EQ(printer->printed, c.labelBytes);
        EXPECT_EQ(printer->cancelledAtClose, 0u);
    } else {
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.failure->kind, c.failure);
        EXPECT_EQ(result.bytesDelivered, 0u) << "what the device still held was cancelled at close";
        if (c.failure == monitor::FileErrorKind::TimedOut) {
            EXPECT_GE(printer->now - 1000, kBoundMs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbPrinterTest,
    ::testing::Values(UsbCase{"SmallLabel", 100, 300, true}, UsbCase{"OneBufferFull", 10, 8192, true},
                      UsbCase{"SeveralBuffers", 50, 100000, true},
                      // 8 KiB at 1 byte/ms: 8.2 s for the last buffer, within the bound.
                      UsbCase{"SlowButMoving", 1, 8192, true}, UsbCase{"OutOfPaper", 0, 300, false},
                      // Pulled out with the last buffer in flight: poll reports the
                      // hang-up beside POLLOUT, and nobody can tell what printed.
                      UsbCase{"UnpluggedMidLabel", 10, 20000, false, 16384, monitor::FileErrorKind::Other}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PosixDeviceTest, AParallelPortThatIsBusyForAWhileCostsAFewTriesThenPrints) {
    const auto printer = std::make_shared<ParallelPrinter>(1000 + 20000);
    const monitor::CopyResult result = SendTo(printer, 5000);
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(printer->printed, 5000u);
    // Backing off to 200 ms between tries: about 5 tries a second of refusal.
    EXPECT_LE(printer->tries, 20 * 6 + 20);
}

TEST_F(PosixDeviceTest, AParallelPortThatNeverTakesDataFailsAtTheBoundAfterFewTries) {
    const auto printer = std::make_shared<ParallelPrinter>(UINT64_MAX);
    const monitor::CopyResult result = SendTo(printer, 5000);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::TimedOut);
    EXPECT_FALSE(result.Delivered());
    EXPECT_LE(printer->tries + printer->polls, 30 * 6 + 40);
}

TEST_F(PosixDeviceTest, ASerialPrinterIsClosedOnlyOnceItsQueueIsEmpty) {
    const auto printer = std::make_shared<SerialPrinter>(2);
    const monitor::CopyResult result = SendTo(printer, 20000);
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(printer->lostAtClose, 0u);
}

TEST_F(PosixDeviceTest, ASerialPrinterThatStopsSendingIsATimedOutCopy) {
    const auto printer = std::make_shared<SerialPrinter>(0);
    const monitor::CopyResult result = SendTo(printer, 100);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::TimedOut);
    EXPECT_FALSE(result.Delivered());
}

// A real terminal (a pseudo-terminal pair): the copy drains it and the other
// side reads the label whole.
TEST_F(PosixDeviceTest, ARealTerminalReceivesTheLabelWhole) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    // Held open for the whole test: while no descriptor of the terminal side
    // is open, a read of the other side ends with EIO.
    const int held = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    // Raw, so the terminal passes bytes as they are (no LF to CR LF).
    termios mode{};
    ASSERT_EQ(::tcgetattr(held, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(held, TCSANOW, &mode), 0);
    std::string label;
    for (int i = 0; i < 2000; ++i) label += "^XA^FO50,50^FDlinha " + std::to_string(i) + "^FS^XZ\r\n";
    temp.Write("job.txt", label);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        while (received.size() < label.size()) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
    });
    const monitor::CopyResult result =
        monitor::SendFile(*MakePosixFileSystem(kBoundMs), temp.PathOf("job.txt"), slave, {});
    if (result.failure) ::close(held);  // the reader then ends
    reader.join();
    if (!result.failure) ::close(held);
    ::close(master);
    EXPECT_FALSE(result.failure) << result.failure->detail;
    EXPECT_EQ(received, label);
}

// A pipe with little room: it takes a few bytes per write whatever it is
// handed, so each write may end inside any piece of a merged label (a run of
// lines, the logo, a line end).
class TricklingDevice final : public ModelledDevice {
public:
    explicit TricklingDevice(std::size_t most) : most_(most) {}
    ssize_t Write(int, std::span<const std::string_view> pieces) override {
        std::size_t taken = 0;
        for (const std::string_view piece : pieces) {
            const std::string_view part = piece.substr(0, most_ - taken);
            received.append(part);
            taken += part.size();
            if (taken == most_) break;
        }
        return static_cast<ssize_t>(taken);
    }
    std::string received;

private:
    std::size_t most_;
};

// A data file with a logo, its label merged as a job's is, and the bytes that
// merge gives.
class MergedLabelTest : public PosixDeviceTest {
protected:
    void WriteJob(int lfOnlyEvery) {
        std::string data;
        for (int i = 0; data.size() < 200000; ++i) {
            data += i % 50 == 7 ? std::string(monitor::kLogoMarker) : "^FO50," + std::to_string(i) + "^FDx^FS";
            data += i % lfOnlyEvery == 3 ? "\n" : "\r\n";
        }
        temp.Write("job.txt", data);
        temp.Write("Logomarca.prn", std::string("~DG\r\nLOGO\0\n", 11));
        const auto files = platform::files::MakeNativeFileSystem();
        const auto label = Open(*files);
        std::vector<char> buffer(4096);
        expected.clear();
        while (const std::size_t got = label->Read(buffer.data(), buffer.size())) expected.append(buffer.data(), got);
    }
    std::shared_ptr<monitor::LabelSource> Open(monitor::FileSystem& files) {
        merges.push_back(std::make_unique<monitor::LogoMerge>(files, temp.PathOf("Logomarca.prn")));
        return merges.back()->InserirLogomarca(temp.PathOf("job.txt"), files.Stamp(temp.PathOf("job.txt")).value());
    }

    std::string expected;
    std::vector<std::unique_ptr<monitor::LogoMerge>> merges;
};

TEST_F(MergedLabelTest, AMergedLabelTakenAFewBytesAtATimeArrivesAsMerged) {
    WriteJob(97);
    // A pipe with a reader, so the copy opens it; the model takes the writes.
    const std::string pipe = temp.PathOf("printer.fifo");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (const std::size_t most : {std::size_t{1}, std::size_t{5}, std::size_t{4099}}) {
        SCOPED_TRACE(most);
        const auto device = std::make_shared<TricklingDevice>(most);
        const auto files = MakePosixFileSystem(kBoundMs, device);
        const monitor::CopyResult result = files->CopyNoOverwrite(Open(*files), pipe, {});
        EXPECT_TRUE(result.Delivered());
        EXPECT_EQ(result.bytesDelivered, expected.size());
        EXPECT_TRUE(device->received == expected) << "the pipe received other bytes than the merge gives";
    }
    ::close(reader);
}

// Lines that each need their line end rewritten make many small pieces; a
// USB printer still gets full transfers, not one per piece.
TEST_F(MergedLabelTest, AUsbPrinterGetsAMergedLabelInFullTransfers) {
    WriteJob(1);
    const auto printer = std::make_shared<UsbPrinter>(64);
    const auto files = MakePosixFileSystem(kBoundMs, printer);
    const monitor::CopyResult result = files->CopyNoOverwrite(Open(*files), "/dev/null", {});
    EXPECT_TRUE(result.Delivered());
    EXPECT_EQ(printer->printed, expected.size());
    EXPECT_LE(printer->transfers, expected.size() / 8192 + expected.size() / 65536 + 2);
}

// ---- the copy calls: copy_file_range and the plain read that stands in for it ----

// The real calls, with one failure put in: copy_file_range copies `copyFirst`
// bytes for real (all when negative), then answers `copyError` (0 for an
// early end), and pread ends the source early after `readUntil` bytes.
class FaultyCopy final : public SystemCalls {
public:
    ssize_t CopyRange(int from, off_t* offset, int to, std::size_t size) override {
        ++copyCalls;
        if (interruptOnce) {
            interruptOnce = false;
            errno = EINTR;
            return -1;
        }
        if (copyFirst < 0) return SystemCalls::CopyRange(from, offset, to, size);
        const auto left = static_cast<std::size_t>(copyFirst - copied);
        if (left > 0) {
            const ssize_t done = SystemCalls::CopyRange(from, offset, to, std::min(size, left));
            if (done > 0) copied += done;
            return done;
        }
        if (copyError == 0) return 0;
        errno = copyError;
        return -1;
    }
    ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t offset) override {
        if (readUntil >= 0 && offset >= readUntil) return 0;
        if (readUntil >= 0) size = std::min(size, static_cast<std::size_t>(readUntil - offset));
        return SystemCalls::ReadAt(fd, buffer, size, offset);
    }

    ssize_t copyFirst = 0;
    int copyError = 0;
    bool interruptOnce = false;
    off_t readUntil = -1;
    ssize_t copied = 0;
    int copyCalls = 0;
};

struct CopyFault {
    const char* name;
    ssize_t copyFirst;
    int copyError;
    bool interruptOnce;
    off_t readUntil;
    bool delivered;
    friend void PrintTo(const CopyFault& c, std::ostream* os) { *os << c.name; }
};

class CopyFaultTest : public PosixDeviceTest, public ::testing::WithParamInterface<CopyFault> {};

// Whatever the kernel copy will not do before its first byte, a plain read
// and write does; a copy that lost bytes on the way is never delivered, and
// leaves nothing at the destination.
TEST_P(CopyFaultTest, TheLabelArrivesWholeOrNotAtAll) {
    const CopyFault& c = GetParam();
    std::string label;
    for (int i = 0; label.size() < 300000; ++i) label += "linha " + std::to_string(i) + "\r\n";
    temp.Write("job.txt", label);
    const auto calls = std::make_shared<FaultyCopy>();
    calls->copyFirst = c.copyFirst;
    calls->copyError = c.copyError;
    calls->interruptOnce = c.interruptOnce;
    calls->readUntil = c.readUntil;
    temp.MakeFolder("out");

    const monitor::CopyResult result = monitor::SendFile(*MakePosixFileSystem(kBoundMs, calls), temp.PathOf("job.txt"),
                                                         temp.PathOf("out/label.prn"), {});

    EXPECT_EQ(result.Delivered(), c.delivered);
    EXPECT_EQ(result.bytesTotal, label.size());
    EXPECT_GE(calls->copyCalls, 1) << "the kernel copy was not tried first";
    if (c.delivered) {
        EXPECT_FALSE(result.failure) << result.failure->detail;
        EXPECT_EQ(temp.Read("out/label.prn"), label);
        EXPECT_EQ(result.bytesDelivered, label.size());
    } else {
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.bytesDelivered, 0u);
        EXPECT_FALSE(temp.Exists("out/label.prn"));
    }
    EXPECT_FALSE(temp.Exists("out/" + platform::files::SendingNameFor("label.prn")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyFaultTest,
    ::testing::Values(CopyFault{"Eperm", 0, EPERM, false, -1, true}, CopyFault{"Enoent", 0, ENOENT, false, -1, true},
                      CopyFault{"Eacces", 0, EACCES, false, -1, true}, CopyFault{"Ebadf", 0, EBADF, false, -1, true},
                      CopyFault{"Etxtbsy", 0, ETXTBSY, false, -1, true}, CopyFault{"Exdev", 0, EXDEV, false, -1, true},
                      CopyFault{"Enosys", 0, ENOSYS, false, -1, true}, CopyFault{"Einval", 0, EINVAL, false, -1, true},
                      CopyFault{"Eopnotsupp", 0, EOPNOTSUPP, false, -1, true},
                      CopyFault{"Eio", 0, EIO, false, -1, true},
                      CopyFault{"InterruptedThenWhole", -1, 0, true, -1, true},
                      CopyFault{"EndsAtOnce", 0, 0, false, -1, true},
                      CopyFault{"EndsEarlyAfterSomeBytes", 70000, 0, false, -1, true},
                      CopyFault{"FailsAfterSomeBytes", 70000, EIO, false, -1, false},
                      CopyFault{"FullDiskAfterSomeBytes", 70000, ENOSPC, false, -1, false},
                      CopyFault{"SourceEndsEarly", 0, EXDEV, false, 100000, false},
                      CopyFault{"SourceEndsEarlyAfterKernelBytes", 70000, 0, false, 100000, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
