// The POSIX copy to a destination: printer devices and pipes are written in place, files never overwritten or left half
// written.
#include "platform/files.h"
#include "platform/posix/files_posix.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using testing_support::TempFolder;

class PosixCopyTest : public ::testing::Test {
protected:
    TempFolder temp;
    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
};

TEST_F(PosixCopyTest, ACharacterDeviceIsWrittenWithoutBeingReplaced) {
    temp.Write("job.txt", "etiqueta");
    EXPECT_FALSE(files->CopyNoOverwrite(temp.PathOf("job.txt"), "/dev/null", {}).failure);
    struct stat info {};
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(PosixCopyTest, AFullDeviceIsAFailedCopy) {
    temp.Write("job.txt", "etiqueta");
    const auto failure = files->CopyNoOverwrite(temp.PathOf("job.txt"), "/dev/full", {}).failure;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, monitor::FileErrorKind::NoSpace);
}

TEST_F(PosixCopyTest, APipeWithAReaderReceivesTheBytes) {
    temp.Write("job.txt", "etiqueta pela fila");
    const std::string fifo = temp.PathOf("impressora");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char buffer[256];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
    });
    // The reader may not have opened its end yet; a copy that finds nobody fails, so try until it takes.
    std::optional<monitor::FileFailure> failure;
    for (int i = 0; i < 200 && (failure = files->CopyNoOverwrite(temp.PathOf("job.txt"), fifo, {}).failure); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (failure) ::close(::open(fifo.c_str(), O_WRONLY));  // releases the reader, so the test ends
    reader.join();
    EXPECT_FALSE(failure);
    EXPECT_EQ(received, "etiqueta pela fila");
}

TEST_F(PosixCopyTest, APipeWithoutAReaderFailsAtOnceInsteadOfHanging) {
    temp.Write("job.txt", "x");
    const std::string fifo = temp.PathOf("ninguem");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(files->CopyNoOverwrite(temp.PathOf("job.txt"), fifo, {}).failure);
}

TEST_F(PosixCopyTest, ACopyCutShortByAFullDiskLeavesNoPartialFile) {
    temp.MakeFolder("disco");
    const auto mount = testing_support::MountSmallTmpfs(temp.PathOf("disco"), 16);
    if (!mount) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root on Linux)";
    temp.Write("job.txt", std::string(std::size_t{64} * 1024, 'x'));
    const auto failure = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("disco/label.prn"), {}).failure;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, monitor::FileErrorKind::NoSpace);
    EXPECT_FALSE(temp.Exists("disco/label.prn"));
}

TEST_F(PosixCopyTest, AnEmptyOrFolderDestinationFails) {
    temp.Write("job.txt", "x");
    EXPECT_TRUE(files->CopyNoOverwrite(temp.PathOf("job.txt"), "", {}).failure);
    EXPECT_TRUE(files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.Text(), {}).failure);
}

// A reader that holds the pipe open and never reads: the pipe fills, and the
// copy must give up after its bound instead of blocking the monitor for ever.
TEST_F(PosixCopyTest, APipeWhoseReaderStopsReadingIsATimedOutCopy) {
    const std::string label(1 << 20, 'x');  // far more than a pipe holds
    temp.Write("job.txt", label);
    const std::string fifo = temp.PathOf("parada");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto quick = platform::files::MakePosixFileSystem(300);

    const auto start = std::chrono::steady_clock::now();
    const monitor::CopyResult result = quick->CopyNoOverwrite(temp.PathOf("job.txt"), fifo, {});
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(reader);

    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::TimedOut);
    EXPECT_EQ(result.failure->systemCode, ETIMEDOUT);
    EXPECT_NE(result.failure->detail.find("300 ms"), std::string::npos) << result.failure->detail;
    EXPECT_GT(result.bytesDelivered, 0u);
    EXPECT_LT(result.bytesDelivered, label.size());
    EXPECT_FALSE(result.Delivered());
    EXPECT_LT(took, std::chrono::seconds(10));
}

// SIGPIPE keeps its default action here (it would end the test program): the
// copy itself must turn a reader that went away into a failed copy.
TEST_F(PosixCopyTest, APipeWhoseReaderQuitsIsAFailedCopyNotADeadProcess) {
    ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    temp.Write("job.txt", std::string(1 << 20, 'x'));
    const std::string fifo = temp.PathOf("fechada");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(reader);
    });
    const monitor::CopyResult result =
        platform::files::MakePosixFileSystem(20000)->CopyNoOverwrite(temp.PathOf("job.txt"), fifo, {});
    quitter.join();
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->systemCode, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
}

TEST_F(PosixCopyTest, ADataFileThatIsNoRegularFileIsRefusedWithoutWaitingForIt) {
    const std::string fifo = temp.PathOf("job.txt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody ever writes it
    temp.MakeFolder("pasta.txt");
    for (const std::string& source : {fifo, temp.PathOf("pasta.txt")}) {
        SCOPED_TRACE(source);
        const monitor::CopyResult result = files->CopyNoOverwrite(source, temp.PathOf("label.prn"), {});
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::NotRegularFile);
        EXPECT_FALSE(temp.Exists("label.prn"));
    }
}

TEST_F(PosixCopyTest, ADataFileHeldByAWriterIsLeftForLater) {
    temp.Write("job.txt", "meia etiqueta");
    const int writer = ::open(temp.PathOf("job.txt").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("label.prn"), {});
    ::close(writer);
    ASSERT_TRUE(result.failure);
    EXPECT_TRUE(result.sourceBusy);
    EXPECT_EQ(result.bytesDelivered, 0u);
    EXPECT_FALSE(temp.Exists("label.prn"));
}

TEST_F(PosixCopyTest, ACompleteCopyCountsEveryByte) {
    temp.Write("job.txt", std::string(200000, 'z'));
    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("label.prn"), {});
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(result.bytesTotal, 200000u);
    EXPECT_EQ(result.bytesDelivered, 200000u);
    EXPECT_EQ(temp.Read("label.prn").size(), 200000u);
}

}  // namespace
