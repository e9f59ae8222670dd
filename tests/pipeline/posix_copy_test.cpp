// The POSIX copy to a destination: printer devices and pipes are written in place, files never overwritten or left half
// written, and nothing a job folder's writer swaps in is followed.
#include "monitor/logo_merge.h"
#include "platform/files.h"
#include "platform/posix/files_posix.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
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
    EXPECT_FALSE(monitor::SendFile(*files, temp.PathOf("job.txt"), "/dev/null", {}).failure);
    struct stat info {};
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(PosixCopyTest, AFullDeviceIsAFailedCopy) {
    temp.Write("job.txt", "etiqueta");
    const auto failure = monitor::SendFile(*files, temp.PathOf("job.txt"), "/dev/full", {}).failure;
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
    for (int i = 0; i < 200 && (failure = monitor::SendFile(*files, temp.PathOf("job.txt"), fifo, {}).failure); ++i) {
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
    EXPECT_TRUE(monitor::SendFile(*files, temp.PathOf("job.txt"), fifo, {}).failure);
}

TEST_F(PosixCopyTest, ACopyCutShortByAFullDiskLeavesNoPartialFile) {
    temp.MakeFolder("disco");
    const auto mount = testing_support::MountSmallTmpfs(temp.PathOf("disco"), 16);
    if (!mount) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root on Linux)";
    temp.Write("job.txt", std::string(std::size_t{64} * 1024, 'x'));
    const auto failure = monitor::SendFile(*files, temp.PathOf("job.txt"), temp.PathOf("disco/label.prn"), {}).failure;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, monitor::FileErrorKind::NoSpace);
    EXPECT_FALSE(temp.Exists("disco/label.prn"));
}

TEST_F(PosixCopyTest, AnEmptyOrFolderDestinationFails) {
    temp.Write("job.txt", "x");
    EXPECT_TRUE(monitor::SendFile(*files, temp.PathOf("job.txt"), "", {}).failure);
    EXPECT_TRUE(monitor::SendFile(*files, temp.PathOf("job.txt"), temp.Text(), {}).failure);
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
    const monitor::CopyResult result = monitor::SendFile(*quick, temp.PathOf("job.txt"), fifo, {});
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
        monitor::SendFile(*platform::files::MakePosixFileSystem(20000), temp.PathOf("job.txt"), fifo, {});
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
        const monitor::CopyResult result = monitor::SendFile(*files, source, temp.PathOf("label.prn"), {});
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
    const monitor::CopyResult result = monitor::SendFile(*files, temp.PathOf("job.txt"), temp.PathOf("label.prn"), {});
    ::close(writer);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.outcome, monitor::CopyOutcome::Busy);
    EXPECT_EQ(result.bytesDelivered, 0u);
    EXPECT_FALSE(temp.Exists("label.prn"));
}

TEST_F(PosixCopyTest, ACompleteCopyCountsEveryByte) {
    temp.Write("job.txt", std::string(200000, 'z'));
    const monitor::CopyResult result = monitor::SendFile(*files, temp.PathOf("job.txt"), temp.PathOf("label.prn"), {});
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(result.bytesTotal, 200000u);
    EXPECT_EQ(result.bytesDelivered, 200000u);
    EXPECT_EQ(temp.Read("label.prn").size(), 200000u);
}

// ---- files put in place whole ----

TEST_F(PosixCopyTest, ANewFileIsWrittenUnderAHiddenNameThenPutInPlace) {
    temp.Write("job.txt", "etiqueta inteira");
    const monitor::CopyResult result = monitor::SendFile(*files, temp.PathOf("job.txt"), temp.PathOf("label.prn"), {});
    EXPECT_FALSE(result.failure);
    EXPECT_NE(result.outcome, monitor::CopyOutcome::AlreadyThere);
    EXPECT_EQ(result.outcome, monitor::CopyOutcome::Sent);
    EXPECT_EQ(temp.Read("label.prn"), "etiqueta inteira");
    EXPECT_FALSE(temp.Exists(platform::files::SendingNameFor("label.prn")));
}

// A try cut off by a crash leaves at most the hidden file, which the next try
// of the job replaces; a try cut off after the label was put in place leaves
// the very bytes the retry would send, and that job counts as sent. The same
// bytes left there by another job (a fixed file name another program has not
// taken yet) are no proof: that label waits until the file is taken.
TEST_F(PosixCopyTest, ARetryAfterACrashFindsItsOwnLabelAlreadyThereButNotAnotherJobs) {
    temp.Write("job.txt", "etiqueta inteira");
    temp.Write("job.bat", "> label.prn");
    monitor::CopyOptions job;
    job.jobTag = temp.PathOf("job.bat") + "|1:2:3";
    job.jobChanged = files->Stamp(temp.PathOf("job.bat"))->changed;
    const std::string hidden = platform::files::SendingNameFor("label.prn");
    temp.Write(hidden, "etiq");  // cut off mid-copy
    monitor::CopyResult result = monitor::SendFile(*files, temp.PathOf("job.txt"), temp.PathOf("label.prn"), job);
    EXPECT_EQ(result.outcome, monitor::CopyOutcome::Sent);
    EXPECT_FALSE(temp.Exists(hidden));
    EXPECT_EQ(temp.Read("label.prn"), "etiqueta inteira");

    // Without tags on the file system nothing proves whose a file is.
    if (::getxattr(temp.PathOf("label.prn").c_str(), "user.etiquetas-trabalho", nullptr, 0) < 0) {
        GTEST_SKIP() << "this file system keeps no tags on files";
    }
    struct stat before {};
    ASSERT_EQ(::stat(temp.PathOf("label.prn").c_str(), &before), 0);
    result = monitor::SendFile(*files, temp.PathOf("job.txt"), temp.PathOf("label.prn"), job);
    EXPECT_EQ(result.outcome, monitor::CopyOutcome::AlreadyThere);
    EXPECT_EQ(result.bytesDelivered, 16u);
    struct stat after {};
    ASSERT_EQ(::stat(temp.PathOf("label.prn").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "nothing is written when the label is already there";

    // The next job with the same label, written after the first was sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    temp.Write("next.bat", "> label.prn");
    monitor::CopyOptions next;
    next.jobTag = temp.PathOf("next.bat") + "|1:4:5";
    next.jobChanged = files->Stamp(temp.PathOf("next.bat"))->changed;
    for (const auto& options : {next, monitor::CopyOptions{}}) {
        result = monitor::SendFile(*files, temp.PathOf("job.txt"), temp.PathOf("label.prn"), options);
        EXPECT_EQ(result.outcome, monitor::CopyOutcome::Failed);
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.failure->systemCode, EEXIST);
    }
}

// Only exactly the same bytes count: a file that differs in one byte, is
// shorter, or is a link to the same bytes stays as it is, and the copy fails.
TEST_F(PosixCopyTest, AnyOtherExistingFileIsNeverOverwritten) {
    temp.Write("job.txt", "etiqueta inteira");
    temp.Write("same.prn", "etiqueta inteira");
    const struct {
        const char* name;
        std::string existing;  // empty: a link to same.prn
    } cases[] = {{"one byte differs", "etiqueta inteirA"}, {"shorter", "etiqueta"}, {"link", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = temp.PathOf("label.prn");
        std::filesystem::remove(target);
        if (c.existing.empty()) {
            ASSERT_EQ(::symlink(temp.PathOf("same.prn").c_str(), target.c_str()), 0);
        } else {
            temp.Write("label.prn", c.existing);
        }
        const monitor::CopyResult result = monitor::SendFile(*files, temp.PathOf("job.txt"), target, {});
        ASSERT_TRUE(result.failure);
        EXPECT_FALSE(result.Delivered());
        EXPECT_NE(result.outcome, monitor::CopyOutcome::AlreadyThere);
        EXPECT_EQ(temp.Read("label.prn"), c.existing.empty() ? "etiqueta inteira" : c.existing);
        EXPECT_EQ(temp.Read("same.prn"), "etiqueta inteira");
    }
}

// Where the file system can neither rename without replacing nor link (FAT,
// some network file systems), the file is created under its own name, and
// the result says so.
class NoPlacement final : public platform::files::SystemCalls {
public:
    int RenameNoReplace(int, const char*, const char*) override {
        errno = EINVAL;
        return -1;
    }
    int Link(int, const char*, const char*) override {
        errno = EPERM;
        return -1;
    }
};

TEST_F(PosixCopyTest, WithoutAWayToPlaceAFileTheCopyWritesItInPlaceAndSaysSo) {
    temp.Write("job.txt", "etiqueta");
    temp.Write("other.prn", "anterior");
    const auto direct = platform::files::MakePosixFileSystem(30000, std::make_shared<NoPlacement>());
    for (const char* name : {"a.prn", "b.prn"}) {
        const monitor::CopyResult result = monitor::SendFile(*direct, temp.PathOf("job.txt"), temp.PathOf(name), {});
        EXPECT_FALSE(result.failure);
        EXPECT_EQ(result.outcome, monitor::CopyOutcome::SentInPlace);
        EXPECT_EQ(temp.Read(name), "etiqueta");
        EXPECT_FALSE(temp.Exists(platform::files::SendingNameFor(name)));
    }
    EXPECT_TRUE(monitor::SendFile(*direct, temp.PathOf("job.txt"), temp.PathOf("other.prn"), {}).failure);
    EXPECT_EQ(temp.Read("other.prn"), "anterior");
}

// ---- what a job folder's writer may swap in ----

// The real calls, with one moment put in: once a kernel copy into the file
// named `swapWhileWriting` has sent some bytes, `swap` runs and the copy fails.
class SwapDuringCopy final : public platform::files::SystemCalls {
public:
    ssize_t CopyRange(int from, off_t* offset, int to, std::size_t size) override {
        char target[4096] = {};
        const std::string fd = "/proc/self/fd/" + std::to_string(to);
        const ssize_t length = ::readlink(fd.c_str(), target, sizeof target - 1);
        const std::string name =
            std::filesystem::path(std::string(target, static_cast<std::size_t>(std::max<ssize_t>(length, 0))))
                .filename()
                .string();
        if (name != swapWhileWriting || swapped) return SystemCalls::CopyRange(from, offset, to, size);
        if (SystemCalls::CopyRange(from, offset, to, std::min<std::size_t>(size, 10)) <= 0) return -1;
        swapped = true;
        swap();
        errno = EIO;
        return -1;
    }
    int RenameNoReplace(int folder, const char* from, const char* to) override {
        if (!placementWorks) errno = EINVAL;
        return placementWorks ? SystemCalls::RenameNoReplace(folder, from, to) : -1;
    }
    int Link(int folder, const char* from, const char* to) override {
        if (!placementWorks) errno = EPERM;
        return placementWorks ? SystemCalls::Link(folder, from, to) : -1;
    }

    std::string swapWhileWriting;
    bool swapped = false;
    bool placementWorks = true;
    std::function<void()> swap;
};

// A failed copy removes what it created through the folder it created it in,
// and only while the name still holds that very file: swapping the folder for
// a link to another one that holds a file of the same name leaves that file
// alone.
TEST_F(PosixCopyTest, AFailedCopyNeverRemovesAFileInAFolderSwappedIn) {
    for (const bool placementWorks : {true, false}) {
        SCOPED_TRACE(placementWorks ? "hidden file put in place" : "file written in place");
        const TempFolder scratch;
        scratch.Write("job.txt", std::string(100000, 'x'));
        scratch.MakeFolder("a");
        scratch.MakeFolder("b");
        scratch.Write("b/label.prn", "de outra pessoa");
        scratch.Write("b/" + platform::files::SendingNameFor("label.prn"), "de outra pessoa");
        const auto calls = std::make_shared<SwapDuringCopy>();
        calls->placementWorks = placementWorks;
        calls->swapWhileWriting = placementWorks ? platform::files::SendingNameFor("label.prn") : "label.prn";
        calls->swap = [&] {
            std::filesystem::rename(scratch.PathOf("a"), scratch.PathOf("a.movida"));
            std::filesystem::create_directory_symlink(scratch.PathOf("b"), scratch.PathOf("a"));
        };
        const monitor::CopyResult result =
            monitor::SendFile(*platform::files::MakePosixFileSystem(30000, calls), scratch.PathOf("job.txt"),
                              scratch.PathOf("a/label.prn"), {});
        ASSERT_TRUE(result.failure);
        EXPECT_TRUE(calls->swapped);
        EXPECT_EQ(scratch.Read("b/label.prn"), "de outra pessoa");
        EXPECT_EQ(scratch.Read("b/" + platform::files::SendingNameFor("label.prn")), "de outra pessoa");
        EXPECT_TRUE(std::filesystem::is_empty(scratch.PathOf("a.movida"))) << "the partial file was left behind";
    }
}

// A name swapped between a FIFO and a link to a file while copies run: the
// link is never followed, so the file never changes.
TEST_F(PosixCopyTest, ADeviceNameSwappedForALinkNeverWritesTheFileItNames) {
    const std::string victim = temp.PathOf("victim");
    temp.Write("victim", "conteúdo da vítima");
    const std::string printer = temp.PathOf("impressora");
    const std::string other = temp.PathOf("troca");
    ASSERT_EQ(::mkfifo(printer.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(victim.c_str(), other.c_str()), 0);
    const int reader = ::open(printer.c_str(), O_RDWR | O_NONBLOCK);  // a reader that never goes away
    ASSERT_GE(reader, 0);
    temp.Write("job.txt", "XXXX");

    std::atomic<bool> running{true};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (running) {
            if (::renameat2(AT_FDCWD, printer.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            char buffer[4096];
            while (::read(reader, buffer, sizeof buffer) > 0) {
            }
        }
    });
    int copies = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        (void)monitor::SendFile(*files, temp.PathOf("job.txt"), printer, {});
        ++copies;
    }
    running = false;
    swapper.join();
    ::close(reader);
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(copies, 0);
    EXPECT_EQ(temp.Read("victim"), "conteúdo da vítima");
}

// A data file that is a link would send whatever it names (another user's
// secret) to a destination anyone may read: refused, naming the link, with
// nothing created.
TEST_F(PosixCopyTest, AJobFileOrALogoThatIsALinkIsRefusedNamingIt) {
    temp.Write("secret", "segredo");
    const std::string link = temp.PathOf("job.txt");
    ASSERT_EQ(::symlink(temp.PathOf("secret").c_str(), link.c_str()), 0);

    const monitor::CopyResult result = monitor::SendFile(*files, link, temp.PathOf("label.prn"), {});
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::Refused);
    EXPECT_NE(result.failure->detail.find(link), std::string::npos) << result.failure->detail;
    EXPECT_FALSE(temp.Exists("label.prn"));

    try {
        files->OpenRead(link);
        ADD_FAILURE() << "a batch file that is a link was opened";
    } catch (const monitor::FileError& error) {
        EXPECT_EQ(error.Failure().kind, monitor::FileErrorKind::Refused);
        EXPECT_NE(error.Failure().detail.find(link), std::string::npos);
    }
    // Nor is a logo: it would splice the file it names into every label.
    try {
        files->ReadAndHold(link, 1024);
        ADD_FAILURE() << "a logo that is a link was read";
    } catch (const monitor::FileError& error) {
        EXPECT_EQ(error.Failure().refusal, monitor::Refusal::Link);
        EXPECT_NE(error.Failure().detail.find(link), std::string::npos);
    }
}

// The label goes out from the data file that was opened, through its
// descriptor: the name being given to another file meanwhile changes nothing.
TEST_F(PosixCopyTest, TheLabelIsSentFromTheOpenedDataFileNotItsPath) {
    temp.Write("job.txt", "dados");
    temp.Write("Logomarca.prn", "LOGO");
    monitor::LogoMerge merge(*files, temp.PathOf("Logomarca.prn"));
    for (const bool logo : {false, true}) {
        SCOPED_TRACE(logo ? "com logotipo" : "sem logotipo");
        temp.Write("job.txt", "{{{ESPKORVELLOGO}}}\n");
        const auto label = logo ? merge.InserirLogomarca(temp.PathOf("job.txt"), *files->Stamp(temp.PathOf("job.txt")))
                                : monitor::LogoMerge(*files, temp.PathOf("nenhum"))
                                      .InserirLogomarca(temp.PathOf("job.txt"), *files->Stamp(temp.PathOf("job.txt")));
        temp.Write("outro", "trocado");
        std::filesystem::rename(temp.PathOf("outro"), temp.PathOf("job.txt"));
        std::filesystem::remove(temp.PathOf("label.prn"));
        const monitor::CopyResult result = files->CopyNoOverwrite(label, temp.PathOf("label.prn"), {});
        EXPECT_EQ(result.outcome, monitor::CopyOutcome::Sent);
        EXPECT_EQ(temp.Read("label.prn"), logo ? "LOGO\r\n" : "{{{ESPKORVELLOGO}}}\n");
    }
}

// A shared job folder prints, and only prints: a new file is refused with
// nothing created, an existing FIFO with a reader receives the label.
TEST_F(PosixCopyTest, APrintingOnlyCopyWritesOnlyAnExistingDeviceOrFifo) {
    temp.MakeFolder("shared");
    ASSERT_EQ(::chmod(temp.PathOf("shared").c_str(), 0777), 0);
    temp.Write("shared/job.txt", "etiqueta");
    temp.Write("shared/existing.prn", "etiqueta");
    monitor::CopyOptions printingOnly;
    printingOnly.printingOnly = true;
    for (const char* name : {"new.prn", "existing.prn"}) {
        SCOPED_TRACE(name);
        const monitor::CopyResult result = monitor::SendFile(*files, temp.PathOf("shared/job.txt"),
                                                             temp.PathOf(std::string("shared/") + name), printingOnly);
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::Refused);
        EXPECT_FALSE(result.Delivered());
    }
    EXPECT_FALSE(temp.Exists("shared/new.prn"));
    EXPECT_FALSE(temp.Exists("shared/" + platform::files::SendingNameFor("new.prn")));

    const std::string fifo = temp.PathOf("shared/impressora");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const monitor::CopyResult result = monitor::SendFile(*files, temp.PathOf("shared/job.txt"), fifo, printingOnly);
    char buffer[64] = {};
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "etiqueta");
}

}  // namespace
