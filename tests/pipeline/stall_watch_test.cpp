// The automatic resume of a stalled monitor: due a minute after the stall,
// announced once per episode, with the tick counter's wrap.
#include "monitor/stall_watch.h"

#include <gtest/gtest.h>

namespace {

using monitor::StallWatch;

// This text and the next differ in file and cause, so the watch can tell one stall from another by
// its text alone.
constexpr const char* kEmpty = "Processamento interrompido no arquivo a.bat: arquivo de lote vazio.";
constexpr const char* kInUse = "Processamento interrompido no arquivo b.bat: arquivo em uso.";

TEST(StallWatchTest, ACycleThatDidNotStallNeverResumes) {
    StallWatch watch;
    watch.CycleEnded(false, "Monitorando", 1000);
    EXPECT_FALSE(watch.Stalled());
    // Ten times the resume delay has passed, so only the missing stall can keep this false.
    EXPECT_FALSE(watch.ResumeDue(1000 + 10 * monitor::kStallResumeMs));
}

struct DueCase {
    const char* name;
    std::uint32_t stalledAt;
    std::uint32_t elapsed;
    bool due;
    std::uint32_t left;
};

class StallWatchDueTest : public ::testing::TestWithParam<DueCase> {};

// Each case stalls once at `stalledAt` and then asks at a single later tick. The minute is
// inclusive: at 59999 ms one millisecond is left, and at 60000 ms the resume is due.
TEST_P(StallWatchDueTest, IsDueExactlyAMinuteAfterTheStall) {
    const DueCase& c = GetParam();
    StallWatch watch;
    watch.CycleEnded(true, kEmpty, c.stalledAt);
    // The unsigned sum may wrap. From 0xFFFFF000, which is 4096 ticks before the wrap, 60000 ms
    // later the counter reads 55904, less than at the stall. Comparing the two ticks directly
    // would therefore fail; their unsigned difference is still 60000.
    const std::uint32_t now = c.stalledAt + c.elapsed;
    EXPECT_EQ(watch.ResumeDue(now), c.due);
    // Past the minute the rest stays at 0, as in `LongAfter`; a plain unsigned subtraction would
    // give a huge number there.
    EXPECT_EQ(watch.MsUntilResume(now), c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, StallWatchDueTest,
                         ::testing::Values(DueCase{"AtTheStall", 5000, 0, false, 60000},
                                           DueCase{"OneMillisecondShort", 5000, 59999, false, 1},
                                           DueCase{"AtTheMinute", 5000, 60000, true, 0},
                                           DueCase{"LongAfter", 5000, 3600000, true, 0},
                                           DueCase{"AcrossTheTickCountersWrap", 0xFFFFF000u, 59999, false, 1},
                                           DueCase{"AtTheMinuteAcrossTheWrap", 0xFFFFF000u, 60000, true, 0}),
                         [](const ::testing::TestParamInfo<DueCase>& info) { return std::string(info.param.name); });

TEST(StallWatchTest, TheResumeNamesTheStallAndItsJob) {
    StallWatch watch;
    watch.CycleEnded(true, kEmpty, 0);
    const auto line = watch.TakeResume();
    ASSERT_TRUE(line);
    // `TakeResume` is given no time, so the 60 s is the fixed delay and not a measured one.
    EXPECT_EQ(*line, std::string("Retomando o processamento após 60 s parado. Causa: ") + kEmpty);
    EXPECT_FALSE(watch.Stalled());
}

// One stalled job, resumed every minute for an hour: one line, not sixty.
TEST(StallWatchTest, AJobThatStallsAgainAtOnceIsAnnouncedOncePerEpisode) {
    StallWatch watch;
    std::uint32_t now = 0;
    int announced = 0;
    for (int minute = 0; minute < 60; ++minute) {
        watch.CycleEnded(true, kEmpty, now);
        // In minute 0 nothing has been announced yet; from minute 1 on the same text has already
        // had its line.
        EXPECT_EQ(watch.RepeatingAnnouncedStall(), minute > 0);
        now += monitor::kStallResumeMs;
        ASSERT_TRUE(watch.ResumeDue(now));
        // Called in every round, because taking the resume also ends the stall; an empty result
        // only means there is nothing to announce.
        if (watch.TakeResume()) ++announced;
        now += 2000;  // the next cycle after the resume
    }
    EXPECT_EQ(announced, 1);
}

struct EpisodeCase {
    const char* name;
    // What happens between the first announced resume and the next stall.
    void (*between)(StallWatch&);
    const char* nextStall;
    bool announcedAgain;
};

class StallWatchEpisodeTest : public ::testing::TestWithParam<EpisodeCase> {};

TEST_P(StallWatchEpisodeTest, ANewEpisodeIsAnnouncedAgain) {
    const EpisodeCase& c = GetParam();
    StallWatch watch;
    watch.CycleEnded(true, kEmpty, 0);
    ASSERT_TRUE(watch.TakeResume());
    c.between(watch);
    // Tick 70000 lies after the clean cycle that one case reports at 62000, so time runs forward
    // in every case.
    watch.CycleEnded(true, c.nextStall, 70000);
    // Asked while the second stall is still pending, since `TakeResume` on the next line ends it.
    EXPECT_EQ(watch.RepeatingAnnouncedStall(), !c.announcedAgain);
    EXPECT_EQ(watch.TakeResume().has_value(), c.announcedAgain);
}

// An episode ends with a different stall text, a cycle that did not stall, or `Reset`. The two
// cases with an empty `between` differ only in the text, which shows that the text by itself
// decides there.
INSTANTIATE_TEST_SUITE_P(
    Cases, StallWatchEpisodeTest,
    ::testing::Values(EpisodeCase{"SameStallAtOnce", [](StallWatch&) {}, kEmpty, false},
                      EpisodeCase{"AnotherCause", [](StallWatch&) {}, kInUse, true},
                      EpisodeCase{"AfterACycleThatWentThrough",
                                  [](StallWatch& w) { w.CycleEnded(false, "Monitorando", 62000); }, kEmpty, true},
                      EpisodeCase{"AfterAResumeByHand", [](StallWatch& w) { w.Reset(); }, kEmpty, true}),
    [](const ::testing::TestParamInfo<EpisodeCase>& info) { return std::string(info.param.name); });

TEST(StallWatchTest, AResumeByHandEndsTheWait) {
    StallWatch watch;
    watch.CycleEnded(true, kEmpty, 0);
    watch.Reset();
    EXPECT_FALSE(watch.ResumeDue(monitor::kStallResumeMs));
}

}  // namespace
