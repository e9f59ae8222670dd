// The runner's main loop in injected time: one wake-up per idle cycle, the
// automatic resume of a stall after a minute (told once per episode), the
// stop and resume asked by SIGUSR1, the stop's drain, and what the service
// manager hears of all that.
#include "app/headless/log.h"
#include "app/headless/runner.h"
#include "monitor/bounds.h"
#include "platform/files.h"
#include "support/fakes.h"
#include "support/file_lines.h"
#include "support/files_double.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

using testing_support::FakeClock;
using testing_support::TempFolder;
using Lines = std::vector<std::string>;

// Signals on demand; each wait moves the injected clock on by what was asked.
class FakeSignals final : public headless::SignalSource {
public:
    explicit FakeSignals(FakeClock& clock) : clock_(clock) {}
    bool Requested() const override { return stop || stopAndResume; }
    bool StopAsked() const override { return stop; }
    bool TakeStopAndResume() override { return std::exchange(stopAndResume, false); }
    void Wait(std::optional<std::uint32_t> ms) override {
        ++waits;
        if (!ms) {
            // Only a signal would end this wait: none will come in a test.
            ADD_FAILURE() << "the loop waits for a signal alone";
            stop = true;
            return;
        }
        // A signal due earlier ends the wait then, as a real one would.
        std::uint32_t step = std::max<std::uint32_t>(*ms, 1);
        if (signalAt && *signalAt - clock_.now < step) step = std::max<std::uint32_t>(*signalAt - clock_.now, 1);
        clock_.Advance(step);
        if (signalAt && clock_.now == *signalAt) signalAt.reset();
        if (onWait) onWait();
    }

    bool stop = false;
    bool stopAndResume = false;
    int waits = 0;
    std::optional<std::uint32_t> signalAt;  // tick at which a signal ends a wait
    std::function<void()> onWait;

private:
    FakeClock& clock_;
};

// The service manager's side, as one ordered list of what it heard. "ALIVE"
// entries carry the tick at which they came.
class RecordingService final : public headless::ServiceManager {
public:
    explicit RecordingService(FakeClock& clock) : clock_(clock) {}
    void Ready() override { heard.emplace_back("READY=1"); }
    void Status(std::string_view text) override { heard.push_back("STATUS=" + std::string(text)); }
    void Stopping() override { heard.emplace_back("STOPPING=1"); }
    void Reloading() override { heard.emplace_back("RELOADING=1"); }
    void Alive() override {
        heard.emplace_back("ALIVE");
        aliveAt.push_back(clock_.now);
    }
    std::optional<std::uint32_t> AliveEveryMs() const override { return aliveEvery; }

    // Everything but the pings.
    Lines States() const {
        Lines states;
        std::copy_if(heard.begin(), heard.end(), std::back_inserter(states),
                     [](const std::string& line) { return line != "ALIVE"; });
        return states;
    }
    // The longest stretch of injected time without a ping.
    std::uint32_t LongestSilence() const {
        std::uint32_t longest = 0;
        for (std::size_t i = 1; i < aliveAt.size(); ++i) longest = std::max(longest, aliveAt[i] - aliveAt[i - 1]);
        return longest;
    }

    Lines heard;
    std::vector<std::uint32_t> aliveAt;
    std::optional<std::uint32_t> aliveEvery;

private:
    FakeClock& clock_;
};

class RunnerTest : public ::testing::Test {
public:
    RunnerTest() {
        temp.MakeFolder("jobs");
        temp.MakeFolder("out");
        // A private job folder, whatever the umask: one account's desk.
        std::filesystem::permissions(temp.Native(), std::filesystem::perms(0755));
        std::filesystem::permissions(temp.Native() / "jobs", std::filesystem::perms(0700));
    }
    ~RunnerTest() override { static_cast<void>(std::fclose(logFile)); }  // a scratch file, read already

    std::uint32_t Elapsed() const { return clock.now - start; }
    void WriteBatch(const std::string& name) {
        temp.Write("jobs/" + name + ".bat", "copy /b x.txt > " + temp.PathOf("out/" + name + ".prn") + "\r\n");
    }
    // A job that stalls the cycle: with the logo present, its data file is
    // missing; FinishStallingJob() writes it.
    void StallingJob() {
        temp.Write("Logomarca.prn", "L");
        WriteBatch("a");
    }
    void FinishStallingJob() { temp.Write("jobs/a.txt", "etiqueta"); }
    Lines Log() { return testing_support::LinesWrittenTo(logFile); }
    // What the first cycle tells of the job folder.
    std::string FolderLine() {
        return "<6>A pasta de trabalhos " + temp.PathOf("jobs/") +
               " é particular: " + files.JudgeFolder(temp.PathOf("jobs/")).Reason() +
               ". Os trabalhos podem ir para qualquer destino.";
    }
    std::size_t Count(const std::string& prefix) {
        const Lines lines = Log();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }
    void Run() {
        headless::Runner runner(temp.PathOf("Logomarca.prn"), out, signals, files, clock, temp.PathOf("jobs/"),
                                service);
        runner.Run();
    }

    TempFolder temp;
    std::unique_ptr<monitor::FileSystem> realFiles = platform::files::MakeNativeFileSystem();
    testing_support::FaultInjectingFileSystem files{*realFiles};
    FakeClock clock;
    const std::uint32_t start = clock.now;
    FakeSignals signals{clock};
    RecordingService service{clock};
    std::FILE* logFile = std::tmpfile();
    headless::RunnerOutput out{fileno(logFile), true, false};
};

TEST_F(RunnerTest, AnIdleRunnerWakesOncePerCycleAndLogsNothing) {
    signals.onWait = [&] { signals.stop = Elapsed() >= 60000; };
    Run();
    EXPECT_LE(signals.waits, 31);  // 30 cycles in a minute, and the last wait
    EXPECT_EQ(Log(), (Lines{FolderLine(), "<6>Monitorando", "<6>Parado"}));
}

TEST_F(RunnerTest, AStallResumesByItselfAfterAMinuteAndTheJobGoesOut) {
    StallingJob();
    std::optional<std::uint32_t> sentAt;
    signals.onWait = [&] {
        if (Elapsed() >= 10000 && !temp.Exists("jobs/a.txt")) FinishStallingJob();  // the producer finished late
        if (!sentAt && temp.Exists("out/a.prn")) sentAt = Elapsed();
        signals.stop = Elapsed() >= 120000;
    };
    Run();

    ASSERT_TRUE(sentAt);
    // The first cycle stalls at 2 s; the resume comes a minute later, its
    // cycle 2 s after that.
    EXPECT_GE(*sentAt, 64000u);
    EXPECT_LT(*sentAt, 68000u);
    EXPECT_EQ(temp.Read("out/a.prn"), "etiqueta\r\n");
    EXPECT_EQ(Count("<3>Processamento interrompido no arquivo a.bat"), 1u);
    EXPECT_EQ(
        Count("<6>Retomando o processamento após 60 s parado. Causa: Processamento interrompido no arquivo a.bat"), 1u);
    EXPECT_EQ(Count("<6>Enviado: a.bat"), 1u);
    EXPECT_EQ(Log().back(), "<6>Parado");
}

TEST_F(RunnerTest, AJobThatStallsAgainAndAgainIsToldOncePerEpisode) {
    StallingJob();
    signals.onWait = [&] { signals.stop = Elapsed() >= 10 * 60000; };
    Run();

    EXPECT_EQ(Count("<3>Processamento interrompido"), 1u);
    EXPECT_EQ(Count("<6>Retomando"), 1u);
    // Stalled, the loop wakes for the resume and its cycle, not to poll.
    EXPECT_LE(signals.waits, 25);
    EXPECT_EQ(Log().size(), 4u) << "the folder's judgement, the stall, its resume and Parado";
}

TEST_F(RunnerTest, StopAndResumeAskedBySignalGetsAStalledJobGoingAtOnce) {
    StallingJob();
    std::optional<std::uint32_t> sentAt;
    signals.signalAt = start + 5000;
    signals.onWait = [&] {
        if (Elapsed() == 5000) {
            FinishStallingJob();
            signals.stopAndResume = true;
        }
        if (!sentAt && temp.Exists("out/a.prn")) sentAt = Elapsed();
        signals.stop = Elapsed() >= 40000;
    };
    Run();

    ASSERT_TRUE(sentAt);
    EXPECT_LT(*sentAt, 10000u);
    const Lines log = Log();
    const auto asked = std::find(log.begin(), log.end(), "<6>Interrompendo e reiniciando o processamento (SIGUSR1).");
    ASSERT_NE(asked, log.end());
    ASSERT_GE(log.end() - asked, 3);
    EXPECT_EQ(asked[1], "<6>Parado");
    EXPECT_EQ(asked[2], "<6>Monitorando");
    EXPECT_EQ(Count("<6>Retomando"), 0u);
}

// The destination map is read again there: by the signal's resume only,
// once per signal, and not by the automatic resume of a stall.
TEST_F(RunnerTest, TheHookRunsAtEachStopAndResumeAskedBySignal) {
    StallingJob();
    int hooked = 0;
    signals.signalAt = start + 5000;
    signals.onWait = [&] {
        if (Elapsed() == 5000) signals.stopAndResume = true;
        if (Elapsed() >= 120000 && hooked == 1 && !signals.stopAndResume) signals.stopAndResume = true;
        signals.stop = Elapsed() >= 180000;
    };
    headless::Runner runner(temp.PathOf("Logomarca.prn"), out, signals, files, clock, temp.PathOf("jobs/"), service);
    runner.OnStopAndResumeAsked([&] {
        ++hooked;
        // Before the stop: nothing was printed of it yet.
        EXPECT_EQ(Log().back(), "<6>Interrompendo e reiniciando o processamento (SIGUSR1).");
    });
    runner.Run();

    EXPECT_EQ(hooked, 2);
    EXPECT_GE(Count("<6>Retomando"), 1u);
}

// The destination map may have been changed again after the first signal's
// stop began: a SIGUSR1 that comes while that stop drains is applied once it
// is over, not dropped.
TEST_F(RunnerTest, AStopAndResumeAskedDuringADrainIsAppliedAfterIt) {
    temp.Write("jobs/a.txt", "etiqueta");
    WriteBatch("a");  // sent at about 2 s: the drain lasts until it is 15 s old
    int hooked = 0;
    signals.signalAt = start + 5000;
    signals.onWait = [&] {
        if (Elapsed() == 5000) {
            signals.stopAndResume = true;
            signals.signalAt = start + 8000;
        } else if (Elapsed() == 8000) {
            EXPECT_TRUE(temp.Exists("jobs/a.bat")) << "the drain is still waiting for a.bat";
            signals.stopAndResume = true;
        }
        signals.stop = Elapsed() >= 60000;
    };
    headless::Runner runner(temp.PathOf("Logomarca.prn"), out, signals, files, clock, temp.PathOf("jobs/"), service);
    runner.OnStopAndResumeAsked([&] { ++hooked; });
    runner.Run();

    EXPECT_EQ(hooked, 2);
    EXPECT_EQ(Count("<6>Interrompendo e reiniciando o processamento (SIGUSR1)."), 2u);
    EXPECT_EQ(service.States(), (Lines{"READY=1", "STATUS=Iniciando", "STATUS=Monitorando", "RELOADING=1",
                                       "STATUS=Parado", "STATUS=Monitorando", "READY=1", "RELOADING=1", "STATUS=Parado",
                                       "STATUS=Monitorando", "READY=1", "STOPPING=1", "STATUS=Parado"}));
}

// A copy reports progress as often as it likes (every chunk, every turn of
// a wait); a watching manager hears of it at most once per report interval,
// and at least as often as it asks to be told.
TEST_F(RunnerTest, ProgressReachesAWatchingManagerAtMostOncePerInterval) {
    const struct {
        std::optional<std::uint32_t> aliveEvery;
        std::size_t told;  // over 10 s of a copy
    } cases[] = {{60000, 10000 / monitor::kProgressReportEveryMs}, {600, 17}, {std::nullopt, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aliveEvery ? std::to_string(*c.aliveEvery) : "not watched");
        RecordingService watching(clock);
        watching.aliveEvery = c.aliveEvery;
        headless::ProgressReport report(clock, watching);
        for (int step = 0; step < 100; ++step) {
            report();
            report();
            clock.Advance(100);
        }
        EXPECT_EQ(watching.aliveAt.size(), c.told);
    }
}

// Each ping wakes the manager: an idle runner, which scans every 2 s, pings
// once per half the manager's interval, not at every scan, and never lets a
// whole interval pass.
TEST_F(RunnerTest, AnIdleRunnerPingsAWatchingManagerOncePerHalfItsInterval) {
    service.aliveEvery = 20000;
    signals.onWait = [&] { signals.stop = Elapsed() >= 10 * 60000; };
    Run();

    const auto idle = std::count_if(service.aliveAt.begin(), service.aliveAt.end(),
                                    [&](std::uint32_t at) { return at - start < 10 * 60000; });
    EXPECT_GE(idle, 10 * 60000 / 20000);
    EXPECT_LE(idle, 10 * 60000 / 10000 + 1);
    EXPECT_LE(service.LongestSilence(), 20000u);
}

TEST_F(RunnerTest, AStopPurgesTheSentJobsFirst) {
    temp.Write("jobs/a.txt", "etiqueta");
    WriteBatch("a");
    signals.onWait = [&] { signals.stop = temp.Exists("out/a.prn"); };
    Run();

    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_FALSE(temp.Exists("jobs/a.txt"));
    EXPECT_GE(Elapsed(), 15000u);
    EXPECT_EQ(Log().back(), "<6>Parado");
}

TEST_F(RunnerTest, TheServiceManagerHearsReadyThenEachStateOnceThenTheStop) {
    signals.onWait = [&] { signals.stop = Elapsed() >= 60000; };
    Run();

    // Thirty idle cycles, each passing through four texts, tell one state.
    EXPECT_EQ(service.States(),
              (Lines{"READY=1", "STATUS=Iniciando", "STATUS=Monitorando", "STOPPING=1", "STATUS=Parado"}));
}

TEST_F(RunnerTest, AFailedJobIsTheStatusUntilItGoesOut) {
    temp.Write("jobs/a.txt", "etiqueta");
    temp.Write("jobs/a.bat", "copy /b a.txt > " + temp.PathOf("missing/a.prn") + "\r\n");
    signals.onWait = [&] {
        if (Elapsed() >= 10000 && !temp.Exists("missing")) temp.MakeFolder("missing");
        signals.stop = temp.Exists("missing/a.prn");
    };
    Run();

    EXPECT_EQ(service.States(), (Lines{"READY=1", "STATUS=Iniciando", "STATUS=Falha ao imprimir o arquivo a.bat.",
                                       "STATUS=Monitorando", "STOPPING=1", "STATUS=Parado"}));
}

TEST_F(RunnerTest, StopAndResumeBySignalIsAReloadThatEndsReady) {
    signals.signalAt = start + 5000;
    signals.onWait = [&] {
        if (Elapsed() == 5000) signals.stopAndResume = true;
        signals.stop = Elapsed() >= 20000;
    };
    Run();

    EXPECT_EQ(service.States(),
              (Lines{"READY=1", "STATUS=Iniciando", "STATUS=Monitorando", "RELOADING=1", "STATUS=Parado",
                     "STATUS=Monitorando", "READY=1", "STOPPING=1", "STATUS=Parado"}));
}

TEST_F(RunnerTest, EveryJobOfALongQueueIsPrecededByAPing) {
    for (const std::string name : {"a", "b", "c", "d"}) {
        temp.Write("jobs/" + name + ".txt", "etiqueta");
        WriteBatch(name);
    }
    files.afterCopy = [&](const std::string&, const std::string&) { service.heard.emplace_back("COPY"); };
    signals.onWait = [&] { signals.stop = temp.Exists("out/d.prn"); };
    Run();

    // A slow printer takes its time per job, so no two copies may come
    // without a ping between them.
    ASSERT_EQ(std::count(service.heard.begin(), service.heard.end(), "COPY"), 4);
    bool pinged = false;
    for (const std::string& heard : service.heard) {
        if (heard == "ALIVE") pinged = true;
        if (heard != "COPY") continue;
        EXPECT_TRUE(pinged) << "a copy with no ping since the one before";
        pinged = false;
    }
}

// A watching manager hears from the runner in time also where the loop would
// otherwise sleep long: stalled (a minute until the automatic resume) and in
// the drain (up to 15 s).
struct WatchCase {
    const char* name;
    void (*setUp)(RunnerTest& test);
};

// Named in the test's listing by its case, not by its bytes.
void PrintTo(const WatchCase& watch, std::ostream* out) { *out << watch.name; }

class WatchedRunnerTest : public RunnerTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchedRunnerTest, PingsInTime) {
    service.aliveEvery = 4000;
    GetParam().setUp(*this);
    Run();

    EXPECT_GE(Elapsed(), 15000u) << "the case ran long enough to show it";
    EXPECT_LE(service.LongestSilence(), 4000u + monitor::kWaitBeforeJobMs);
}

INSTANTIATE_TEST_SUITE_P(Waits, WatchedRunnerTest,
                         ::testing::Values(WatchCase{"Stalled",
                                                     [](RunnerTest& t) {
                                                         t.StallingJob();
                                                         t.signals.onWait = [&t] {
                                                             t.signals.stop = t.Elapsed() >= 5 * 60000;
                                                         };
                                                     }},
                                           WatchCase{"Draining",
                                                     [](RunnerTest& t) {
                                                         t.temp.Write("jobs/a.txt", "etiqueta");
                                                         t.WriteBatch("a");
                                                         t.signals.onWait = [&t] {
                                                             t.signals.stop = t.temp.Exists("out/a.prn");
                                                         };
                                                     }}),
                         [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

}  // namespace
