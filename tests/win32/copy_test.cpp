// The Win32 copy to a destination: what a failure after some, all or no bytes means, file destinations put in place
// whole, the printing-only rule, the merged label's handle, and a destination that takes nothing, under Wine.
#include "driver.h"
#include "monitor/scan_cycle.h"
#include "monitor/windows_destinations.h"
#include "platform/win32/files.h"
#include "platform/win32/handles.h"
#include "platform/win32/printers.h"
#include "platform/win32/text.h"
#include "support/fakes.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using e2e::SilentPipe;
using platform::files::win32::CopySettings;
using platform::files::win32::MakeFileSystem;
using platform::files::win32::SystemWriteFile;
using platform::files::win32::WriteFunction;
using platform::win32::UniqueHandle;
using testing_support::TempFolder;

const std::string kLabel = "^XA^FO50,50^ADN,36,20^FDEtiqueta^FS^XZ\r\n";
const std::uint64_t kAll = kLabel.size();

bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The hidden file a new file destination is written into first.
std::string SendingName(const std::string& name) { return ".etiquetas-envio-" + name; }

// A destination's answer to the copy: it takes `taken` bytes of what it is given (really writing them through the
// handle), then fails with `error` (0: succeeds).
struct Answer {
    std::uint64_t taken = 0;
    DWORD error = 0;
};

WriteFunction Answering(const Answer& answer, int& calls) {
    return [answer, &calls](HANDLE file, const void* data, DWORD size, DWORD* written) -> BOOL {
        ++calls;
        const auto take = static_cast<DWORD>(std::min<std::uint64_t>(size, answer.taken));
        *written = 0;
        if (take > 0 && !SystemWriteFile(file, data, take, written)) return FALSE;
        if (answer.error == 0) return TRUE;
        SetLastError(answer.error);
        return FALSE;
    };
}

struct OutcomeCase {
    const char* name;
    bool file;  // a new file in the test folder; otherwise the NUL device, a printer
    Answer answer;
    bool delivered;
    std::uint64_t bytesDelivered;
    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class CopyOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {
protected:
    TempFolder temp;
};

TEST_P(CopyOutcomeTest, FailureAfterEveryByteToAPrinterCountsAsDeliveredAndAnythingLessDoesNot) {
    const OutcomeCase& c = GetParam();
    temp.Write("job.txt", kLabel);
    int calls = 0;
    const auto files = MakeFileSystem(CopySettings{.write = Answering(c.answer, calls)});
    const std::string to = c.file ? temp.PathOf("out.prn") : "NUL";

    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), to, {});

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.bytesTotal, kAll);
    EXPECT_EQ(result.bytesDelivered, c.bytesDelivered);
    EXPECT_EQ(result.Delivered(), c.delivered);
    if (c.answer.error != 0) {
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->systemCode, static_cast<int>(c.answer.error));
        EXPECT_FALSE(result.failure->detail.empty());
    } else {
        EXPECT_FALSE(result.failure.has_value());
    }
    if (c.file) {
        // Only a whole label ever carries the destination's name, and no temporary file stays behind.
        EXPECT_EQ(temp.Exists("out.prn"), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(temp.Read("out.prn"), kLabel);
        }
        EXPECT_FALSE(temp.Exists(SendingName("out.prn")));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CopyOutcomeTest,
                         ::testing::Values(
                             // A printer port that takes nothing: retried next cycle.
                             OutcomeCase{"DeviceNoByte", false, {0, ERROR_NOT_READY}, false, 0},
                             // A port or spooler that took the whole label, then failed: the label
                             // is out, sending it again prints it twice.
                             OutcomeCase{"DeviceAllBytesThenError", false, {kAll, ERROR_INVALID_FUNCTION}, true, kAll},
                             // Cut off half way: printed again whole, never left half printed.
                             OutcomeCase{"DeviceSomeBytes", false, {kAll / 2, ERROR_SEM_TIMEOUT}, false, kAll / 2},
                             OutcomeCase{"DeviceEveryByte", false, {kAll, 0}, true, kAll},
                             OutcomeCase{"FileEveryByte", true, {kAll, 0}, true, kAll},
                             // A file that reported an error is not trusted to hold the label: it
                             // goes, and the next try writes it whole.
                             OutcomeCase{"FileWholeThenError", true, {kAll, ERROR_ACCESS_DENIED}, false, 0},
                             // A partial file would pass for a whole label and block every retry.
                             OutcomeCase{"FilePartIsRemoved", true, {kAll / 2, ERROR_DISK_FULL}, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a file destination already holds decides: only exactly the label counts as sent (a copy before a crash put
// it there), anything else stays untouched, and a hidden file a crash left mid-copy is cleared away.
struct ExistingCase {
    const char* name;
    std::string existing;       // at the destination; empty: nothing there
    std::string leftTemporary;  // the hidden file a crashed copy left; empty: none
    bool readOnly;
    bool delivered;
    bool alreadyThere;
    friend void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }
};

class FileDestinationTest : public ::testing::TestWithParam<ExistingCase> {
protected:
    TempFolder temp;
};

TEST_P(FileDestinationTest, OnlyAWholeLabelEverTakesTheNameAndNothingIsOverwritten) {
    const ExistingCase& c = GetParam();
    temp.Write("job.txt", kLabel);
    if (!c.existing.empty()) temp.Write("out.prn", c.existing);
    if (!c.leftTemporary.empty()) temp.Write(SendingName("out.prn"), c.leftTemporary);
    const std::wstring destination = testing_support::FromUtf8(temp.PathOf("out.prn")).wstring();
    if (c.readOnly) SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY);
    const auto files = MakeFileSystem({});

    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("out.prn"), {});

    EXPECT_EQ(result.Delivered(), c.delivered) << (result.failure ? result.failure->detail : std::string());
    EXPECT_EQ(result.alreadyThere, c.alreadyThere);
    if (!c.delivered) {
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->systemCode, ERROR_FILE_EXISTS);
        EXPECT_EQ(result.bytesDelivered, 0u);
    }
    EXPECT_EQ(temp.Read("out.prn"), c.existing.empty() ? kLabel : c.existing);
    EXPECT_FALSE(temp.Exists(SendingName("out.prn")));
    const DWORD attributes = GetFileAttributesW(destination.c_str());
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << "the label is put in place visible";
    SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileDestinationTest,
    ::testing::Values(ExistingCase{"Nothing", "", "", false, true, false},
                      ExistingCase{"LeftByACrashMidCopy", "", "^XA^FO50,50^AD", false, true, false},
                      ExistingCase{"TheSameLabel", kLabel, "", false, true, true},
                      ExistingCase{"TheSameLabelReadOnly", kLabel, "", true, true, true},
                      ExistingCase{"AnotherLabel", "^XA^FDoutra^XZ\r\n", "", false, false, false},
                      ExistingCase{"TheLabelCutShort", kLabel.substr(0, 20), "", false, false, false},
                      ExistingCase{"TheLabelAndMore", kLabel + kLabel, "", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed copy removes only the file it made: while it wrote, its folder was moved away and a folder of the same
// name put in its place, holding files under the destination's name and the temporary file's name. Those survive;
// the copy's own partial file, now in the moved folder, goes.
TEST(CopyFailure, APartialFileIsRemovedThroughItsHandleNeverByAPathThatNowLeadsElsewhere) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    temp.MakeFolder("out");
    const std::wstring out = testing_support::FromUtf8(temp.PathOf("out")).wstring();
    const std::wstring moved = testing_support::FromUtf8(temp.PathOf("out-moved")).wstring();
    bool swapped = false;
    const auto files =
        MakeFileSystem(CopySettings{.write = [&](HANDLE file, const void* data, DWORD size, DWORD* written) {
            if (!SystemWriteFile(file, data, size / 2, written)) return FALSE;
            swapped = MoveFileW(out.c_str(), moved.c_str()) && CreateDirectoryW(out.c_str(), nullptr);
            if (swapped) {
                temp.Write("out/a.prn", "someone else's label");
                temp.Write("out/" + SendingName("a.prn"), "someone else's file");
            }
            SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }});

    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("out/a.prn"), {});

    ASSERT_TRUE(swapped) << "the folder could not be swapped while the copy wrote: " << GetLastError();
    EXPECT_FALSE(result.Delivered());
    EXPECT_EQ(temp.Read("out/a.prn"), "someone else's label");
    EXPECT_EQ(temp.Read("out/" + SendingName("a.prn")), "someone else's file");
    EXPECT_FALSE(temp.Exists("out-moved/a.prn"));
    // Wine removes a file deleted through its handle by the name it was opened with, and only while that name still
    // leads to the same file: here it leaves the partial file in the moved folder rather than touch another.
    if (!UnderWine()) {
        EXPECT_FALSE(temp.Exists("out-moved/" + SendingName("a.prn"))) << "the copy's own partial file stayed";
    }
}

TEST(CopyFailure, NothingOpenedMeansNothingDelivered) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    const auto files = MakeFileSystem({});

    const monitor::CopyResult noFolder = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("none/x.prn"), {});
    ASSERT_TRUE(noFolder.failure.has_value());
    EXPECT_EQ(noFolder.failure->kind, monitor::FileErrorKind::NotFound);
    EXPECT_FALSE(noFolder.Delivered());
    EXPECT_FALSE(temp.Exists("none"));
}

TEST(CopyToDevice, NulAndTheDeviceNamesTakeTheWholeLabel) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    const auto files = MakeFileSystem({});
    for (const std::string& device : {std::string("NUL"), std::string("\\\\.\\NUL"), temp.PathOf("NUL")}) {
        SCOPED_TRACE(device);
        const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), device, {});
        EXPECT_TRUE(result.Delivered()) << (result.failure ? result.failure->detail : std::string());
        EXPECT_EQ(result.bytesTotal, kAll);
        EXPECT_EQ(result.bytesDelivered, kAll);
    }
}

std::wstring PipeName(const wchar_t* what) {
    return L"\\\\.\\pipe\\etiquetas-copy-test-" + std::wstring(what) + L"-" + std::to_wstring(GetCurrentProcessId());
}

// A shared job folder comes from whoever can write there: only a printer may be named, and anything else is refused
// before anything is opened or created.
TEST(PrintingOnly, OnlyPrintersAreWrittenAndAnythingElseIsRefusedUntouched) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    const auto files = MakeFileSystem({});
    const monitor::CopyOptions printingOnly{.printingOnly = true};

    const monitor::CopyResult printer = files->CopyNoOverwrite(temp.PathOf("job.txt"), "NUL", printingOnly);
    EXPECT_TRUE(printer.Delivered()) << (printer.failure ? printer.failure->detail : std::string());

    SilentPipe pipe(PipeName(L"refused"));
    ASSERT_TRUE(pipe.Valid());
    // A host nobody set up is refused on its text alone: no connection is tried.
    const std::vector<std::string> refused{temp.PathOf("new.prn"), "\\\\?\\" + temp.PathOf("long.prn"), pipe.Path(),
                                           "new-relative.prn", "\\\\etiquetas-host-que-ninguem-conectou\\Zebra"};
    for (const std::string& destination : refused) {
        SCOPED_TRACE(destination);
        const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), destination, printingOnly);
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::Refused);
        EXPECT_NE(result.failure->detail.find("compartilhada"), std::string::npos) << result.failure->detail;
        EXPECT_FALSE(result.Delivered());
    }
    EXPECT_FALSE(temp.Exists("new.prn"));
    EXPECT_FALSE(temp.Exists("long.prn"));
    EXPECT_FALSE(temp.Exists(SendingName("new.prn")));
    EXPECT_FALSE(std::filesystem::exists("new-relative.prn"));
    EXPECT_FALSE(pipe.Connected()) << "the pipe was opened";
}

// The printers a shared folder may reach: listed without error (Wine has none), and named as Windows compares names.
TEST(PrintingOnly, InstalledPrintersAreListedAndTheirNamesComparedAsWindowsDoes) {
    const platform::win32::PrinterList printers = platform::win32::InstalledPrinters();
    EXPECT_EQ(printers.error, 0u);
    for (const std::string& name : printers.names) EXPECT_FALSE(name.empty());
    EXPECT_TRUE(platform::win32::SamePrinterName("\\\\servidor\\Impressão Balcão", "\\\\SERVIDOR\\IMPRESSÃO BALCÃO"));
    EXPECT_FALSE(platform::win32::SamePrinterName("\\\\servidor\\Impressao", "\\\\servidor\\Impressão"));
    EXPECT_TRUE(monitor::SharedFolderMayPrintTo("\\\\Servidor\\zebra", {"\\\\servidor\\Zebra"},
                                                platform::win32::SamePrinterName));
}

// The merged label goes out through the handle the merge wrote it with: the name the copy is given is not opened.
TEST(MergedLabel, IsSentThroughItsOwnHandleNotByItsName) {
    TempFolder temp;
    temp.Write("job.txt", "the producer's bytes");
    temp.Write("elsewhere.txt", "what the name leads to now");
    const auto files = MakeFileSystem({});
    const auto merged = files->BeginRewrite(temp.PathOf("job.txt"), temp.PathOf(".etiquetas-tmp-job"));
    merged->Write(kLabel);
    merged->Finish();

    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("elsewhere.txt"), temp.PathOf("out.prn"),
                                                              monitor::CopyOptions{.merged = merged.get()});

    EXPECT_TRUE(result.Delivered()) << (result.failure ? result.failure->detail : std::string());
    EXPECT_EQ(result.bytesTotal, kAll);
    EXPECT_EQ(temp.Read("out.prn"), kLabel);
    EXPECT_EQ(temp.Read("job.txt"), "the producer's bytes");
}

// A destination that takes nothing (a pipe whose server never reads, a printer share whose server stopped
// answering): the copy is cancelled once it made no progress for the bound, while the asking thread kept being
// called back to serve its messages.
TEST(StalledDestination, IsCancelledAfterTheBoundWithoutProgressAndTheAskingThreadIsNeverBlocked) {
    TempFolder temp;
    // More than any pipe buffer takes.
    temp.Write("job.txt", std::string(4u << 20, 'Z'));
    SilentPipe pipe(PipeName(L"stall"));
    ASSERT_TRUE(pipe.Valid());
    int waits = 0;
    const auto files = MakeFileSystem(
        CopySettings{.wait =
                         [&](HANDLE done, DWORD milliseconds, const std::function<void()>& cancel) {
                             ++waits;
                             return platform::files::win32::WaitWithoutMessages(done, milliseconds, cancel);
                         },
                     .noProgressLimitMs = 500});

    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), pipe.Path(), {});

    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::TimedOut);
    EXPECT_NE(result.failure->detail.find("0,5 s"), std::string::npos) << result.failure->detail;
    EXPECT_FALSE(result.Delivered());
    EXPECT_TRUE(pipe.Connected());
    EXPECT_TRUE(pipe.ClientGone()) << "the copy still holds the pipe";
    EXPECT_GT(waits, 1) << "the asking thread waited in one piece";
}

// The bound is on progress, not on the whole copy: a slow destination that keeps taking bytes is never cut off.
TEST(StalledDestination, ASlowDestinationThatKeepsTakingIsNotCutOff) {
    TempFolder temp;
    const std::string label(64u << 10, 'L');
    temp.Write("job.txt", label);
    int calls = 0;
    const auto files =
        MakeFileSystem(CopySettings{.write =
                                        [&](HANDLE file, const void* data, DWORD size, DWORD* written) {
                                            ++calls;
                                            Sleep(20);
                                            return SystemWriteFile(file, data, std::min<DWORD>(size, 1024), written);
                                        },
                                    .noProgressLimitMs = 400});

    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("out.prn"), {});

    EXPECT_TRUE(result.Delivered()) << (result.failure ? result.failure->detail : std::string());
    EXPECT_EQ(calls, 64);
    EXPECT_EQ(temp.Read("out.prn"), label);
}

// A session that ends while a copy waits: the window program calls the cancel it was given, which returns once the
// copy let go; the copy is a failed one, so its job is not recorded.
TEST(StalledDestination, ACancelFromTheWaitEndsTheCopyAsAFailure) {
    TempFolder temp;
    temp.Write("job.txt", std::string(4u << 20, 'Z'));
    SilentPipe pipe(PipeName(L"session"));
    ASSERT_TRUE(pipe.Valid());
    int waits = 0;
    bool goneAfterCancel = false;
    const auto files =
        MakeFileSystem(CopySettings{.wait = [&](HANDLE done, DWORD milliseconds, const std::function<void()>& cancel) {
            if (++waits == 3) {
                cancel();
                goneAfterCancel = pipe.ClientGone();
            }
            return platform::files::win32::WaitWithoutMessages(done, milliseconds, cancel);
        }});

    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), pipe.Path(), {});

    EXPECT_TRUE(goneAfterCancel) << "the cancel returned while the copy still held the pipe";
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_FALSE(result.Delivered());
    EXPECT_EQ(waits, 3) << "the copy ended at the cancel, not at the no-progress bound";
}

// The pipeline over the real file layer: a job for a device is sent once,
// registered, and its files go with the purge; later cycles never send it
// again.
class DeviceJobTest : public ::testing::Test {
protected:
    // The same pipeline from the first call on, as the window keeps it.
    void RunCycles(monitor::FileSystem& files, int cycles) {
        if (!pipeline) {
            pipeline = std::make_unique<monitor::LabelPipeline>(
                monitor::PipelinePorts{window, window, window.timer, window, window, files, clock, &log},
                temp.PathOf("Logomarca.prn"));
        }
        for (int i = 0; i < cycles; ++i) {
            pipeline->ProcessarDiretorio();
            clock.Advance(monitor::kTimerIntervalMs);
        }
        registered = pipeline->Register().Count();
    }

    void DropJob(const std::string& destination) {
        temp.MakeFolder("jobs");
        temp.Write("jobs/a.txt", kLabel);
        temp.Write("jobs/a.bat", testing_support::ToBatchFileBytes("copy a.txt > " + destination));
    }

    TempFolder temp;
    testing_support::RecordingWindow window{temp.PathOf("jobs/")};
    testing_support::FakeClock clock;
    testing_support::CollectingLog log;
    std::size_t registered = 0;
    std::unique_ptr<monitor::LabelPipeline> pipeline;
};

TEST_F(DeviceJobTest, JobForNulIsSentExactlyOnceAndPurged) {
    DropJob("NUL");
    int copies = 0;
    const auto files = MakeFileSystem(CopySettings{.write = Answering({kAll, 0}, copies)});

    RunCycles(*files, 3);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(registered, 1u);

    clock.Advance(monitor::kRetentionMs);
    RunCycles(*files, 1);
    EXPECT_EQ(copies, 1);
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_FALSE(temp.Exists("jobs/a.txt"));
}

// A port that reports an error after it took the whole label printed it:
// sending it again every cycle would print it for ever.
TEST_F(DeviceJobTest, DeviceThatFailsAfterTakingTheLabelIsNotSentAgain) {
    DropJob("NUL");
    int copies = 0;
    const auto files = MakeFileSystem(CopySettings{.write = Answering({kAll, ERROR_GEN_FAILURE}, copies)});

    RunCycles(*files, 3);

    EXPECT_EQ(copies, 1);
    EXPECT_EQ(registered, 1u);
    const std::string message = platform::win32::SystemMessage(ERROR_GEN_FAILURE);
    bool logged = false;
    for (const std::string& line : log.lines) logged = logged || line.find(message) != std::string::npos;
    EXPECT_TRUE(logged) << "the late error is logged with the system's message";
}

// A crash after the label was put in place but before its job was recorded: the retry finds exactly its bytes
// there, writes nothing, and the job is sent and purged instead of failing for ever on "file exists".
TEST_F(DeviceJobTest, JobWhoseFileAlreadyHoldsTheLabelCountsAsSentAndIsPurged) {
    temp.MakeFolder("out");
    temp.Write("out/a.prn", kLabel);
    DropJob(temp.PathOf("out/a.prn"));
    int writes = 0;
    const auto files = MakeFileSystem(CopySettings{.write = Answering({kAll, 0}, writes)});

    RunCycles(*files, 2);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(registered, 1u);
    bool logged = false;
    for (const std::string& line : log.lines) logged = logged || line.find("nada foi gravado") != std::string::npos;
    EXPECT_TRUE(logged) << "the log says nothing was written";

    clock.Advance(monitor::kRetentionMs);
    RunCycles(*files, 1);
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_EQ(temp.Read("out/a.prn"), kLabel);
}

}  // namespace
