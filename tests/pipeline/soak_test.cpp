// Thousands of jobs through the real file layer with an injected clock.
#include "monitor/scan_cycle.h"
#include "platform/files.h"
#include "support/fakes.h"
#include "support/files_double.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

// Drops 2000 jobs into a temporary folder in batches, running one scan cycle after each batch, and
// goes on until all are dropped and the register is empty. Only then does it compare the recorded
// copies, the delivered bytes and the emptied job folder with what was dropped.
TEST(Soak, EveryJobIsDeliveredOnceInOrderWithExactBytesAndNoFileIsLeft) {
    constexpr int kJobs = 2000;
    constexpr int kPerCycle = 37;  // arrivals between two cycles

    testing_support::TempFolder temp;
    temp.MakeFolder("jobs");
    temp.MakeFolder("out");
    auto real = platform::files::MakeNativeFileSystem();
    testing_support::FaultInjectingFileSystem files(*real);
    testing_support::FakeClock clock(0xFFFF0000u);  // the tick counter wraps during the run
    testing_support::RecordingWindow window(temp.PathOf("jobs/"));
    monitor::LabelPipeline pipeline({window, window, window.timer, window, window, files, clock});

    // Zero padding keeps name order equal to drop order: job00009 sorts before job00010.
    auto name = [](int i) {
        char text[16];
        static_cast<void>(std::snprintf(text, sizeof text, "job%05d", i));  // always fits
        return std::string(text);
    };
    // Label bytes that differ per job, with CR, LF and NUL among them.
    auto data = [](int i) {
        std::string bytes = "^XA^FO50,50^FD" + std::to_string(i) + "^FS^XZ\r\n";
        // The NUL is added by count because a plain "\0" literal would append nothing. The next
        // byte cycles with i, so job 10 carries an extra LF and job 13 an extra CR.
        bytes += std::string(1, '\0') + static_cast<char>(i % 256) + "\n\r";
        return bytes;
    };

    int dropped = 0;
    while (dropped < kJobs || !pipeline.Register().Empty()) {
        // 54 full batches make 1998 jobs, so the 55th drops the last two.
        for (int k = 0; k < kPerCycle && dropped < kJobs; ++k, ++dropped) {
            temp.Write("jobs/" + name(dropped) + ".txt", data(dropped));
            temp.Write("jobs/" + name(dropped) + ".bat",
                       testing_support::ToBatchFileBytes("> " + temp.PathOf("out/" + name(dropped))));
        }
        pipeline.ProcessarDiretorio();
        // Stops at the first cycle with another status, rather than looping on a job that stays
        // registered.
        ASSERT_EQ(window.statusText, "Monitorando");
        clock.Advance(monitor::kTimerIntervalMs);
    }

    // With the total fixed, a match at each index leaves no room for a repeated or swapped copy.
    ASSERT_EQ(files.copies.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_EQ(files.copies[static_cast<std::size_t>(i)].to, temp.PathOf("out/" + name(i)));
        ASSERT_EQ(temp.Read("out/" + name(i)), data(i));
    }
    EXPECT_TRUE(std::filesystem::is_empty(testing_support::FromUtf8(temp.PathOf("jobs"))));
}

}  // namespace
