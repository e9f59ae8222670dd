// The POSIX copy to a destination: printer devices and pipes are written in place, files never overwritten or left half written.
#include "platform/files.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::TempFolder;

class PosixCopyTest : public ::testing::Test {
protected:
    TempFolder temp;
    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
};

TEST_F(PosixCopyTest, ACharacterDeviceIsWrittenWithoutBeingReplaced) {
    temp.Write("job.txt", "etiqueta");
    EXPECT_FALSE(files->CopyNoOverwrite(temp.PathOf("job.txt"), "/dev/null").failure);
    struct stat info {};
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(PosixCopyTest, AFullDeviceIsAFailedCopy) {
    temp.Write("job.txt", "etiqueta");
    const auto failure = files->CopyNoOverwrite(temp.PathOf("job.txt"), "/dev/full").failure;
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
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
    });
    // The reader may not have opened its end yet; a copy that finds nobody fails, so try until it takes.
    std::optional<monitor::FileFailure> failure;
    for (int i = 0; i < 200 && (failure = files->CopyNoOverwrite(temp.PathOf("job.txt"), fifo).failure); ++i) {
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
    EXPECT_TRUE(files->CopyNoOverwrite(temp.PathOf("job.txt"), fifo).failure);
}

TEST_F(PosixCopyTest, ACopyCutShortByAFullDiskLeavesNoPartialFile) {
    temp.MakeFolder("disco");
    const auto mount = testing_support::MountSmallTmpfs(temp.PathOf("disco"), 16);
    if (!mount) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root on Linux)";
    temp.Write("job.txt", std::string(64 * 1024, 'x'));
    const auto failure = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("disco/label.prn")).failure;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, monitor::FileErrorKind::NoSpace);
    EXPECT_FALSE(temp.Exists("disco/label.prn"));
}

TEST_F(PosixCopyTest, AnEmptyOrFolderDestinationFails) {
    temp.Write("job.txt", "x");
    EXPECT_TRUE(files->CopyNoOverwrite(temp.PathOf("job.txt"), "").failure);
    EXPECT_TRUE(files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.Text()).failure);
}

}  // namespace
