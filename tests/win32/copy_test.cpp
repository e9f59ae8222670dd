// The Win32 copy to a destination: what a failure after some, all or no bytes means, and real copies to devices under
// Wine.
#include "monitor/scan_cycle.h"
#include "platform/win32/files.h"
#include "platform/win32/text.h"
#include "support/fakes.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::files::win32::CopyFileExFunction;
using platform::files::win32::MakeFileSystem;
using platform::files::win32::SystemCopyFileEx;
using testing_support::TempFolder;

const std::string kLabel = "^XA^FO50,50^ADN,36,20^FDEtiqueta^FS^XZ\r\n";

LARGE_INTEGER Large(std::uint64_t value) {
    LARGE_INTEGER large{};
    large.QuadPart = static_cast<LONGLONG>(value);
    return large;
}

// What a destination does to the copy: writes `written` of the source's
// bytes to `sink`, reports them through the progress routine chunk by chunk,
// and then fails with `error` (0: succeeds).
struct Destination {
    std::string writtenTo;  // a file the bytes really go to, relative to the test folder; empty: none
    bool device = false;    // the destination is a character device (a printer port)
    std::uint64_t written = 0;
    DWORD error = 0;
    bool removesFileOnError = false;  // the copy cleans up its own partial file, as CopyFileExW may
    bool secondStream = false;        // the source has a second stream (a download's mark), which fails to copy
};

CopyFileExFunction Simulate(const TempFolder& temp, const Destination& d, int& calls) {
    return [&temp, d, &calls](LPCWSTR existing, LPCWSTR, LPPROGRESS_ROUTINE progress, LPVOID data,
                              DWORD flags) -> BOOL {
        ++calls;
        EXPECT_EQ(flags & COPY_FILE_FAIL_IF_EXISTS, static_cast<DWORD>(COPY_FILE_FAIL_IF_EXISTS));
        WIN32_FILE_ATTRIBUTE_DATA source{};
        EXPECT_TRUE(GetFileAttributesExW(existing, GetFileExInfoStandard, &source));
        const std::uint64_t total = source.nFileSizeLow;

        HANDLE sink = INVALID_HANDLE_VALUE;
        if (d.device) {
            sink = CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        } else if (!d.writtenTo.empty()) {
            sink = CreateFileW(testing_support::FromUtf8(temp.PathOf(d.writtenTo)).c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, 0, nullptr);
        }
        EXPECT_NE(sink, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        WriteFile(sink, kLabel.data(), static_cast<DWORD>(d.written), &done, nullptr);
        progress(Large(total), Large(0), Large(total), Large(0), 1, CALLBACK_STREAM_SWITCH, nullptr, sink, data);
        const std::uint64_t all = total + (d.secondStream ? 26 : 0);
        if (d.written > 0) {
            progress(Large(all), Large(d.written), Large(total), Large(d.written), 1, CALLBACK_CHUNK_FINISHED, nullptr,
                     sink, data);
        }
        if (d.secondStream) {
            progress(Large(all), Large(d.written), Large(26), Large(0), 2, CALLBACK_STREAM_SWITCH, nullptr, sink, data);
        }
        CloseHandle(sink);
        if (d.error == 0) return TRUE;
        if (d.removesFileOnError && !d.writtenTo.empty()) {
            DeleteFileW(testing_support::FromUtf8(temp.PathOf(d.writtenTo)).c_str());
        }
        SetLastError(d.error);
        return FALSE;
    };
}

struct OutcomeCase {
    const char* name;
    Destination destination;
    bool delivered;
    std::uint64_t bytesDelivered;
    bool fileLeft;  // the file destination is still there afterwards
    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class CopyOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {
protected:
    TempFolder temp;
};

const std::uint64_t kAll = kLabel.size();

TEST_P(CopyOutcomeTest, FailureAfterEveryByteCountsAsDeliveredAndAnythingLessDoesNot) {
    const OutcomeCase& c = GetParam();
    temp.Write("job.txt", kLabel);
    int calls = 0;
    const auto files = MakeFileSystem(Simulate(temp, c.destination, calls));
    const std::string to = c.destination.writtenTo.empty() ? "LPT1" : temp.PathOf(c.destination.writtenTo);

    const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), to, {});

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.bytesTotal, kAll);
    EXPECT_EQ(result.bytesDelivered, c.bytesDelivered);
    EXPECT_EQ(result.Delivered(), c.delivered);
    if (c.destination.error != 0) {
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->systemCode, static_cast<int>(c.destination.error));
        EXPECT_FALSE(result.failure->detail.empty());
    } else {
        EXPECT_FALSE(result.failure.has_value());
    }
    if (!c.destination.writtenTo.empty()) {
        EXPECT_EQ(temp.Exists(c.destination.writtenTo), c.fileLeft);
        if (c.fileLeft) {
            EXPECT_EQ(temp.Read(c.destination.writtenTo), kLabel);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CopyOutcomeTest,
    ::testing::Values(
        // A printer port that takes nothing: retried next cycle.
        OutcomeCase{"DeviceNoByte", {"", true, 0, ERROR_NOT_READY}, false, 0, false},
        // A port or spooler that took the whole label, then failed closing or
        // setting times: the label is out, sending it again prints it twice.
        OutcomeCase{"DeviceAllBytesThenError", {"", true, kAll, ERROR_INVALID_FUNCTION}, true, kAll, false},
        // Cut off half way: printed again whole, never left half printed.
        OutcomeCase{"DeviceSomeBytes", {"", true, kAll / 2, ERROR_SEM_TIMEOUT}, false, kAll / 2, false},
        OutcomeCase{"DeviceEveryByte", {"", true, kAll, 0}, true, kAll, false},
        // Only the file's data is the label; a stream beside it means nothing to a printer.
        OutcomeCase{"DeviceDataWholeOtherStreamFails",
                    {"", true, kAll, ERROR_INVALID_FUNCTION, false, true},
                    true,
                    kAll,
                    false},
        // A file destination: the file itself tells what arrived.
        OutcomeCase{"FileWholeThenError", {"out.prn", false, kAll, ERROR_ACCESS_DENIED}, true, kAll, true},
        OutcomeCase{
            "FileWholeButRemovedByTheCopy", {"out.prn", false, kAll, ERROR_ACCESS_DENIED, true}, false, 0, false},
        // A partial file would pass for a whole label and block every retry.
        OutcomeCase{"FilePartIsRemoved", {"out.prn", false, kAll / 2, ERROR_DISK_FULL}, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CopyFailure, NothingOpenedMeansNothingDelivered) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    temp.Write("taken.prn", "older label");
    const auto files = MakeFileSystem(&SystemCopyFileEx);

    const monitor::CopyResult existing = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("taken.prn"), {});
    ASSERT_TRUE(existing.failure.has_value());
    EXPECT_EQ(existing.failure->systemCode, ERROR_FILE_EXISTS);
    EXPECT_EQ(existing.bytesDelivered, 0u);
    EXPECT_FALSE(existing.Delivered());
    EXPECT_EQ(temp.Read("taken.prn"), "older label");

    const monitor::CopyResult noFolder = files->CopyNoOverwrite(temp.PathOf("job.txt"), temp.PathOf("none/x.prn"), {});
    ASSERT_TRUE(noFolder.failure.has_value());
    EXPECT_EQ(noFolder.failure->kind, monitor::FileErrorKind::NotFound);
    EXPECT_FALSE(noFolder.Delivered());
}

TEST(CopyToDevice, NulAndTheDeviceNamesTakeTheWholeLabel) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    const auto files = MakeFileSystem(&SystemCopyFileEx);
    for (const std::string& device : {std::string("NUL"), std::string("\\\\.\\NUL"), temp.PathOf("NUL")}) {
        SCOPED_TRACE(device);
        const monitor::CopyResult result = files->CopyNoOverwrite(temp.PathOf("job.txt"), device, {});
        EXPECT_TRUE(result.Delivered()) << (result.failure ? result.failure->detail : std::string());
        EXPECT_EQ(result.bytesTotal, kAll);
        EXPECT_EQ(result.bytesDelivered, kAll);
    }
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
    const auto files =
        MakeFileSystem([&](LPCWSTR from, LPCWSTR to, LPPROGRESS_ROUTINE progress, LPVOID data, DWORD flags) {
            ++copies;
            return SystemCopyFileEx(from, to, progress, data, flags);
        });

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
    DropJob("LPT1");
    int copies = 0;
    const auto files = MakeFileSystem(Simulate(temp, Destination{"", true, kAll, ERROR_GEN_FAILURE}, copies));

    RunCycles(*files, 3);

    EXPECT_EQ(copies, 1);
    EXPECT_EQ(registered, 1u);
    const std::string message = platform::win32::SystemMessage(ERROR_GEN_FAILURE);
    bool logged = false;
    for (const std::string& line : log.lines) logged = logged || line.find(message) != std::string::npos;
    EXPECT_TRUE(logged) << "the late error is logged with the system's message";
}

}  // namespace
