// The window logic over a fake window: close rules, session end, tray, timer, and stop/resume.
#include "monitor/monitor_window.h"
#include "platform/files.h"
#include "support/fake_form.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using monitor::DialogResult;
using testing_support::FakeClock;
using testing_support::FakeForm;
using testing_support::TempFolder;
using Strings = std::vector<std::string>;

// FakeForm records a dialog as one event string of kind, title and text. The tests compare it
// whole, so a changed word in the window's texts has to be changed here too.
const std::string kExitDialog = "dialog:exit:Encerrar:Deseja encerrar o processo de impressão?";
const std::string kNoticeDialog =
    "dialog:notice:Processamento em segundo plano:Formulário será fechado mas o processo continuará em execução.";

// The window under test runs against a fake form and a fake clock but real files in a temporary
// folder. Tests call the handlers themselves, so a cycle runs just where a test calls TimerTimer,
// and time passes without real waiting.
class MonitorWindowTest : public ::testing::Test {
protected:
    // The form gets its path before FormCreate runs, as a form with its fields already filled
    // would. The "jobs" folder is not made here, so a test that ticks without DropJob starts with
    // no such folder.
    MonitorWindowTest() {
        form.path = temp.PathOf("jobs/");
        temp.MakeFolder("out");
        window.FormCreate();
    }

    // The batch file's redirection names the destination, so what the cycle copied for job "a" is
    // read back from out/a.prn. The text has no line end, which shows whether the copy was plain
    // or went through the logo merge.
    void DropJob(const std::string& name) {
        temp.MakeFolder("jobs");
        temp.Write("jobs/" + name + ".txt", "etiqueta " + name);
        temp.Write("jobs/" + name + ".bat",
                   testing_support::ToBatchFileBytes("> " + temp.PathOf("out/" + name + ".prn")));
    }

    // Declaration order matters: window is built last, from form, files and clock, and destroyed
    // first, so what it refers to outlives it. The temporary folder goes last.
    TempFolder temp;
    std::unique_ptr<monitor::FileSystem> files = platform::files::MakeNativeFileSystem();
    FakeClock clock;
    FakeForm form{clock};
    // The logo path is given but no logo file is written. Jobs are therefore copied byte for byte
    // unless a test creates Logomarca.prn itself.
    monitor::TMonitorImpressaoTermicaFrm window{form, *files, clock, nullptr, temp.PathOf("Logomarca.prn")};
};

// How far a session end got before the close is asked for.
enum class Session { Going, QueryGranted, EndCancelled, Ended };

// One row of the close table: the state before the close, the scripted dialog answers, and the
// exact events and result expected. A tag of 0 means running and 1 means stopped, the values the
// stop button writes.
struct CloseCase {
    const char* name;
    Session session;
    bool visible;
    int tag;
    std::vector<DialogResult> answers;
    Strings expectedEvents;
    bool canClose;
    friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class CloseRulesTest : public MonitorWindowTest, public ::testing::WithParamInterface<CloseCase> {};

// Visibility and tag are set straight on the form, without a click on the stop button. The
// expected results hold because the window judges running or stopped by the form's tag.
TEST_P(CloseRulesTest, DecideDialogHidingAndOutcome) {
    const CloseCase& c = GetParam();
    form.visible = c.visible;
    form.tag = c.tag;
    if (c.session != Session::Going) {
        // The query is granted in every state, without a dialog or hiding.
        form.events.clear();
        ASSERT_TRUE(window.ResponderConsultaFimSessao());
        EXPECT_TRUE(form.events.empty()) << ::testing::PrintToString(form.events);
        EXPECT_EQ(form.visible, c.visible);
        // A session end takes two steps: the query raises the flag, then RegistrarFimSessao
        // reports how it came out. False takes the flag back, true keeps it, and QueryGranted rows
        // stop between the two.
        if (c.session == Session::EndCancelled) window.RegistrarFimSessao(false);
        if (c.session == Session::Ended) window.RegistrarFimSessao(true);
    }
    EXPECT_EQ(window.SessionEnding(), c.session == Session::QueryGranted || c.session == Session::Ended);
    // Cleared again so that the expected events cover the close request alone, not the setup
    // before it.
    form.events.clear();
    form.answers.assign(c.answers.begin(), c.answers.end());

    EXPECT_EQ(window.FormCloseQuery(), c.canClose);
    EXPECT_EQ(form.events, c.expectedEvents);
}

// Without a session end, a visible window always asks or tells first, and a hidden one never does.
// A dialog that ends in Other counts as No, so a failed box does not end the program.
// HiddenRunning still records "hide" although the window is hidden already.
INSTANTIATE_TEST_SUITE_P(
    Table, CloseRulesTest,
    ::testing::Values(
        CloseCase{"SessionEndingVisibleRunning", Session::QueryGranted, true, 0, {}, {}, true},
        CloseCase{"SessionEndingVisibleStopped", Session::QueryGranted, true, 1, {}, {}, true},
        CloseCase{"SessionEndingHiddenRunning", Session::QueryGranted, false, 0, {}, {}, true},
        CloseCase{"SessionEndingHiddenStopped", Session::QueryGranted, false, 1, {}, {}, true},
        // A cancelled session end brings the usual dialog back; a real one
        // keeps the flag, so any later close is granted.
        CloseCase{"SessionEndCancelledVisibleRunning",
                  Session::EndCancelled,
                  true,
                  0,
                  {DialogResult::Ok},
                  {kNoticeDialog, "hide"},
                  false},
        CloseCase{"SessionEndCancelledHiddenStopped", Session::EndCancelled, false, 1, {}, {}, true},
        CloseCase{"SessionEndedVisibleRunning", Session::Ended, true, 0, {}, {}, true},
        CloseCase{"VisibleStoppedYes", Session::Going, true, 1, {DialogResult::Yes}, {kExitDialog}, true},
        CloseCase{"VisibleStoppedNo", Session::Going, true, 1, {DialogResult::No}, {kExitDialog}, false},
        CloseCase{"VisibleStoppedBoxFailed", Session::Going, true, 1, {DialogResult::Other}, {kExitDialog}, false},
        CloseCase{"VisibleRunning", Session::Going, true, 0, {DialogResult::Ok}, {kNoticeDialog, "hide"}, false},
        CloseCase{"HiddenStopped", Session::Going, false, 1, {}, {}, true},
        CloseCase{"HiddenRunning", Session::Going, false, 0, {}, {"hide"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The second double click arrives while the window is visible and must still call show, hence two
// events.
TEST_F(MonitorWindowTest, TrayDoubleClick_ShowsTheWindow) {
    window.TaskIconDblClick();
    EXPECT_TRUE(form.visible);
    window.TaskIconDblClick();
    EXPECT_EQ(form.Occurrences("show"), 2);
}

// The callback runs inside FormDestroy, at the moment the tray entry is removed, and notes whether
// the pipeline still exists then. Checking after the call could not tell the order, since both are
// gone by that time.
TEST_F(MonitorWindowTest, FormDestroy_RemovesTheTrayEntryBeforeReleasingTheLists) {
    bool listsAliveWhenTrayWent = false;
    form.onDeactivateTray = [&] { listsAliveWhenTrayWent = window.Pipeline() != nullptr; };
    window.FormDestroy();
    EXPECT_TRUE(listsAliveWhenTrayWent);
    EXPECT_EQ(window.Pipeline(), nullptr);
}

TEST_F(MonitorWindowTest, TimerTick_RunsOneScanCycleOnTheWindow) {
    DropJob("a");
    window.TimerTimer();
    EXPECT_EQ(form.statusText, "Monitorando");
    EXPECT_TRUE(form.buttonEnabled);
    EXPECT_TRUE(form.timerEnabled);
    EXPECT_EQ(form.path, temp.PathOf("jobs/"));
    EXPECT_EQ(temp.Read("out/a.prn"), "etiqueta a");
}

// The timer goes off before anything else, so no cycle can start during the stop, and the button
// stays off until the tag and caption have changed. With nothing registered there is neither a
// deleting text nor a wait.
TEST_F(MonitorWindowTest, Stop_WithAnEmptyRegisterGoesStraightToParado) {
    window.TimerTimer();
    form.events.clear();
    window.btnPararProcessoClick();
    EXPECT_EQ(form.events, (Strings{"timer:off", "button:off", "tag:1", "caption:Iniciar processamento", "button:on",
                                    "text:Parado", "color:red"}));
}

TEST_F(MonitorWindowTest, Stop_OneSecondAfterTheLastJobWaitsIdleThenDeletesItsFiles) {
    DropJob("a");
    window.TimerTimer();
    ASSERT_EQ(window.Pipeline()->Register().Count(), 1u);
    clock.Advance(1000);
    const std::uint32_t clickedAt = clock.now;
    form.events.clear();

    window.btnPararProcessoClick();

    // The job is 1000 ms old at the click, and 1000 + 14001 = 15001, the first millisecond past 15
    // seconds. The stop does this in one wait, not in repeated short ones.
    EXPECT_EQ(form.waited, (std::vector<std::uint32_t>{14001}));
    EXPECT_EQ(clock.now - clickedAt, 14001u);
    EXPECT_EQ(form.Occurrences("text:Excluindo arquivos já impressos."), 2);
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_FALSE(temp.Exists("jobs/a.txt"));
    EXPECT_TRUE(window.Pipeline()->Register().Empty());
    // Only the two ends of the sequence are pinned: the last five events here and the first two
    // below. What the drain writes in between may vary.
    const Strings tail(form.events.end() - 5, form.events.end());
    EXPECT_EQ(tail, (Strings{"tag:1", "caption:Iniciar processamento", "button:on", "text:Parado", "color:red"}));
    EXPECT_EQ(form.events[0], "timer:off");
    EXPECT_EQ(form.events[1], "button:off");
}

// Job a is 5000 ms old at the click and b is new. By the 15001 ms age of the test above, a needs
// 10001 ms more; b is then 10001 ms old and needs another 5000. Two waits show that a is not kept
// until b is old enough.
TEST_F(MonitorWindowTest, Drain_PurgesEachJobAsSoonAsItIsOldEnough) {
    DropJob("a");
    window.TimerTimer();
    clock.Advance(5000);
    DropJob("b");
    window.TimerTimer();

    window.btnPararProcessoClick();

    ASSERT_EQ(form.waited.size(), 2u);
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_FALSE(temp.Exists("jobs/b.bat"));
}

TEST_F(MonitorWindowTest, CloseDuringTheDrain_IsJudgedAsRunningAndTheDrainGoesOn) {
    DropJob("a");
    window.TimerTimer();
    form.visible = true;
    form.onWait = [&] {
        form.onWait = nullptr;
        // This close request comes from inside btnPararProcessoClick, while the drain waits. The
        // tag turns 1 only at the end of the stop, so the request gets the running rule: notice,
        // hide, refuse.
        EXPECT_FALSE(window.FormCloseQuery());
        // Moves the clock beyond the 15 seconds the job has to reach, so the drain can purge it
        // and finish.
        clock.Advance(20000);
    };
    window.btnPararProcessoClick();
    EXPECT_EQ(form.Occurrences(kNoticeDialog), 1);
    EXPECT_FALSE(form.visible);
    EXPECT_EQ(form.statusText, "Parado");
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));

    // Stopped now: the shown window asks before it ends the program.
    window.TaskIconDblClick();
    form.answers = {DialogResult::No};
    EXPECT_FALSE(window.FormCloseQuery());
    form.answers = {DialogResult::Yes};
    EXPECT_TRUE(window.FormCloseQuery());
    EXPECT_EQ(form.Occurrences(kExitDialog), 2);
}

// The first click stops with an empty register, and the second is the resume under test. The timer
// comes back on last, after the tag, caption and status are in place, and no deleting text or wait
// appears among the events.
TEST_F(MonitorWindowTest, Resume_ShowsMonitorandoAndRestartsTheTimerWithoutAPurge) {
    window.btnPararProcessoClick();
    form.events.clear();
    window.btnPararProcessoClick();
    EXPECT_EQ(form.events,
              (Strings{"tag:0", "caption:Interromper processamento", "text:Monitorando", "color:blue", "timer:on"}));
}

TEST_F(MonitorWindowTest, StopAndResume_AreTheWayOutOfAStall) {
    // With the logo present a missing data file stalls the cycle.
    temp.MakeFolder("jobs");
    temp.Write("Logomarca.prn", "L");
    temp.Write("jobs/a.bat", testing_support::ToBatchFileBytes("> " + temp.PathOf("out/a.prn")));
    window.TimerTimer();
    // A stall switches the timer off but leaves the button usable; otherwise the user could not
    // get out of it.
    ASSERT_FALSE(form.timerEnabled);
    ASSERT_TRUE(form.buttonEnabled);

    window.btnPararProcessoClick();
    EXPECT_EQ(form.tag, 1);
    window.btnPararProcessoClick();
    EXPECT_EQ(form.tag, 0);
    EXPECT_TRUE(form.timerEnabled);

    temp.Write("jobs/a.txt", "x");
    window.TimerTimer();
    // The CR LF comes from the merge, which ends each line that way once a logo file exists.
    // Without Logomarca.prn the same job would arrive as plain "x".
    EXPECT_EQ(temp.Read("out/a.prn"), "x\r\n");
}

// The first stop has already purged job a from the register, and no cycle has run since the
// resume. The last click therefore finds nothing to wait for. The recorded waits are cleared
// because the first stop did wait.
TEST_F(MonitorWindowTest, ClickAfterAResumeBeforeTheNextCycle_StopsWithAnEmptyRegister) {
    DropJob("a");
    window.TimerTimer();
    window.btnPararProcessoClick();
    window.btnPararProcessoClick();
    form.events.clear();
    form.waited.clear();
    window.btnPararProcessoClick();
    EXPECT_TRUE(form.waited.empty());
    EXPECT_EQ(form.Occurrences("text:Excluindo arquivos já impressos."), 0);
    EXPECT_EQ(form.statusText, "Parado");
}

// The tray entry carries what the status line says when it matters: a red
// status marks the icon and fills the tooltip, "Monitorando" clears both.
class TrayLookTest : public MonitorWindowTest {
protected:
    // Built from the status text at the moment of the call, so it has to be taken while that
    // status still stands.
    std::string Attention() const { return "look:attention:" + monitor::TrayToolTip(form.statusText); }
    // The tray's writes since the last call.
    Strings TakeTray() {
        // A moved-from vector has no guaranteed content, so the explicit clear is what makes the
        // next call start empty.
        Strings taken = std::move(form.tray);
        form.tray.clear();
        return taken;
    }
};

// A failed copy leaves the job's files in place and the timer's cycle going, so the same job
// succeeds on a later tick once its folder exists. Each tick here ends with "retry", while a look
// is written only when it changes.
TEST_F(TrayLookTest, FailedCopyMarksTheEntryUntilAJobGoesThroughAndMonitorandoClearsIt) {
    temp.MakeFolder("jobs");
    temp.Write("jobs/a.txt", "etiqueta a");
    // A destination in a folder that does not exist yet: the copy fails.
    temp.Write("jobs/a.bat", testing_support::ToBatchFileBytes("> " + temp.PathOf("later/a.prn")));

    window.TimerTimer();
    ASSERT_EQ(form.statusColor, monitor::StatusColor::Red) << form.statusText;
    EXPECT_EQ(TakeTray(), (Strings{Attention(), "retry"}));

    // The same failure again: the entry is already marked, nothing flickers.
    window.TimerTimer();
    EXPECT_EQ(TakeTray(), (Strings{"retry"}));

    temp.MakeFolder("later");
    window.TimerTimer();
    ASSERT_EQ(form.statusText, "Monitorando");
    EXPECT_EQ(TakeTray(), (Strings{"look:normal:", "retry"}));
    EXPECT_EQ(temp.Read("later/a.prn"), "etiqueta a");
}

TEST_F(TrayLookTest, StallStopAndResumeEachShowOnTheEntry) {
    window.TimerTimer();
    EXPECT_EQ(TakeTray(), (Strings{"retry"})) << "a good first cycle leaves the design's look";

    temp.Write("jobs/a.bat", "");
    temp.Write("jobs/a.txt", "x");
    window.TimerTimer();
    ASSERT_EQ(form.statusColor, monitor::StatusColor::Red);
    // Kept before the stop below replaces the status text with "Parado".
    const std::string stalled = Attention();
    EXPECT_EQ(TakeTray(), (Strings{stalled, "retry"}));

    window.btnPararProcessoClick();
    // Stop and resume run no cycle, so no "retry" follows their look.
    EXPECT_EQ(TakeTray(), (Strings{"look:attention:Parado"}));

    window.btnPararProcessoClick();
    EXPECT_EQ(TakeTray(), (Strings{"look:normal:"}));
}

// A notice (the earlier run ended without its own end) stands where "Monitorando" would, in red and on the tray
// entry, until the user has had the window open and hides it again; a failure still shows as it comes.
TEST_F(TrayLookTest, ANoticeStandsInPlaceOfMonitorandoUntilTheUserHasSeenTheWindow) {
    const std::string notice = "A execução anterior do monitor terminou de forma inesperada; veja o registro.";
    window.ShowNotice(notice);
    EXPECT_EQ(form.statusText, notice);
    EXPECT_EQ(form.statusColor, monitor::StatusColor::Red);
    // ShowNotice marks the entry at once, without waiting for a cycle, which is why there is no
    // "retry" yet.
    EXPECT_EQ(TakeTray(), (Strings{Attention()}));

    form.events.clear();
    window.TimerTimer();
    EXPECT_EQ(form.statusText, notice) << "a quiet cycle leaves the notice";
    EXPECT_EQ(form.statusColor, monitor::StatusColor::Red);
    EXPECT_EQ(TakeTray(), (Strings{"retry"}));
    // The cycle's own texts are blue, as always: only the notice is red.
    const auto& events = form.events;
    const auto red = std::find(events.begin(), events.end(), "color:red");
    // The cycle first writes its own blue texts and puts the notice back afterwards, so blue has
    // to come before red.
    EXPECT_EQ(std::find(events.begin(), events.end(), "color:blue") < red, true);
    EXPECT_EQ(std::count(events.begin(), events.end(), "color:red"), 1);
    // A status is written as text and then colour, so the event just before the red must be the
    // notice. The check on begin keeps the step back inside the list when red comes first or the
    // list is empty.
    EXPECT_EQ(red != events.begin() ? *(red - 1) : "", "text:" + notice);

    // A destination in a folder that does not exist yet: the copy fails.
    temp.Write("jobs/a.txt", "etiqueta a");
    temp.Write("jobs/a.bat", testing_support::ToBatchFileBytes("> " + temp.PathOf("later/a.prn")));
    window.TimerTimer();
    EXPECT_NE(form.statusText, notice) << "a failure shows over the notice";
    EXPECT_EQ(form.statusColor, monitor::StatusColor::Red);
    temp.MakeFolder("later");
    window.TimerTimer();
    EXPECT_EQ(temp.Read("later/a.prn"), "etiqueta a");
    EXPECT_EQ(form.statusText, notice) << "and the notice comes back once it is mended";

    // Closing a window that was never shown is no sign of having read it.
    window.FormCloseQuery();
    window.TimerTimer();
    EXPECT_EQ(form.statusText, notice);

    // Opened and closed while a failure stood, the window showed no notice.
    temp.Write("jobs/b.txt", "etiqueta b");
    // A second folder name is needed because "later" exists by now and a copy into it would
    // succeed.
    temp.Write("jobs/b.bat", testing_support::ToBatchFileBytes("> " + temp.PathOf("later2/b.prn")));
    window.TimerTimer();
    ASSERT_NE(form.statusText, notice);
    window.TaskIconDblClick();
    window.FormCloseQuery();
    temp.MakeFolder("later2");
    window.TimerTimer();
    EXPECT_EQ(form.statusText, notice) << "a notice never shown is still unread";

    window.TaskIconDblClick();
    window.TimerTimer();
    EXPECT_EQ(form.statusText, notice) << "while the window is open the notice is there to read";
    window.FormCloseQuery();
    // Drops what was written so far, so the last check sees the final cycle alone. That cycle, the
    // first after the notice was shown in an open window and hidden, brings "Monitorando" back.
    TakeTray();
    window.TimerTimer();
    EXPECT_EQ(form.statusText, "Monitorando");
    EXPECT_EQ(form.statusColor, monitor::StatusColor::Blue);
    EXPECT_EQ(TakeTray(), (Strings{"look:normal:", "retry"}));
}

// Neither a cycle nor an opened window is needed here: the stop overwrites the notice, and the
// resume writes "Monitorando" instead of restoring it.
TEST_F(TrayLookTest, TheStopResumeButtonDismissesANotice) {
    window.ShowNotice("aviso");
    window.btnPararProcessoClick();
    EXPECT_EQ(form.statusText, "Parado");
    window.btnPararProcessoClick();
    EXPECT_EQ(form.statusText, "Monitorando");
    EXPECT_EQ(form.statusColor, monitor::StatusColor::Blue);
}

// A tick can still arrive after FormDestroy has released the pipeline; it must do nothing to the
// tray. The list is not cleared first, so FormDestroy must leave it empty as well.
TEST_F(TrayLookTest, NoRetryOnceTheWindowIsDestroyed) {
    window.FormDestroy();
    window.TimerTimer();
    EXPECT_TRUE(form.tray.empty());
}

struct ToolTipCase {
    const char* name;
    std::string status;
    std::string tip;
    friend void PrintTo(const ToolTipCase& c, std::ostream* os) { *os << c.name; }
};

// Takes a string and not a char, so a letter of two bytes such as "ã" is repeated whole.
std::string Repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

class TrayToolTipTest : public ::testing::TestWithParam<ToolTipCase> {};

TEST_P(TrayToolTipTest, FitsIn63CharactersEndingInDotsWhenCut) {
    EXPECT_EQ(monitor::TrayToolTip(GetParam().status), GetParam().tip);
}

// A longer text keeps 60 characters and gains three dots, which makes 63 again. Characters are
// counted, not bytes: 60 accented letters and the dots take 123 bytes. In NoBlankBeforeTheDots the
// cut leaves 59 letters and a blank; the blank is dropped, so the tip has 62 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayToolTipTest,
    ::testing::Values(ToolTipCase{"Short", "Parado", "Parado"},
                      ToolTipCase{"Exactly63", Repeat("x", 63), Repeat("x", 63)},
                      ToolTipCase{"SixtyFourIsCut", Repeat("x", 64), Repeat("x", 60) + "..."},
                      // Accented letters are one character each, though two bytes.
                      ToolTipCase{"Accents63", Repeat("ã", 63), Repeat("ã", 63)},
                      ToolTipCase{"AccentsCutOnACharacter", Repeat("ã", 70), Repeat("ã", 60) + "..."},
                      ToolTipCase{"NoBlankBeforeTheDots", Repeat("x", 59) + "  abcdef", Repeat("x", 59) + "..."},
                      ToolTipCase{"StallText",
                                  "Processamento interrompido no arquivo 20261216-0001.bat: arquivo de lote vazio.",
                                  "Processamento interrompido no arquivo 20261216-0001.bat: arq..."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
