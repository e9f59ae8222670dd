// End to end in real time under Wine: each scenario starts the window program and drives its windows as Windows and
// a user would.
//
// Usage: monitor_e2e --program=PATH.exe --screenshot=PATH.png [gtest options]
// Paths may be Unix paths; under Wine they are reached through drive Z:.
#include "driver.h"

#include "app/crash_report.h"
#include "app/monitor_form.h"
#include "monitor/status_texts.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log_file.h"
#include "platform/win32/files.h"
#include "platform/win32/forms/application.h"
#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::Clock;
using e2e::TextOf;
using platform::win32::Narrow;
using platform::win32::Widen;

// Set once in main before any test runs; the fixture takes the program's path from it and the
// drawing test the screenshot's.
e2e::DriverOptions g_options;

// Compared with the dialog in full, so a change of the program's wording has to be made here too.
constexpr char kNotice[] = "Formulário será fechado mas o processo continuará em execução.";
constexpr char kNoticeTitle[] = "Processamento em segundo plano";

// A job whose destination is left alone until the monitor opens it: the pipe's only instance would otherwise go to
// the removal that TestJob::Drop makes first.
bool DropWithoutTouching(const e2e::TestJob& job) {
    // The data file comes first: a scan that falls between the two writes must not find a batch
    // file naming data that is not there yet. If the data cannot be written, no batch file is
    // made.
    return e2e::WriteAll(job.Data(), job.data) &&
           e2e::WriteAll(job.Batch(), "copy /b " + Narrow(job.name) + ".txt > " + Narrow(job.destination) + "\r\n");
}

// The program started in a folder of its own with no autostart value, its windows found; it ends with the scenario.
class MonitorProgram : public ::testing::Test {
protected:
    // The order counts. The job folder is emptied and the autostart value deleted before the
    // start, so that the program meets no earlier scenario's job and a value found later was
    // written by this run.
    void SetUp() override {
        ASSERT_FALSE(g_options.program.empty()) << "--program= is missing";
        work = e2e::MakeWorkFolder(L"monitor-e2e-");
        e2e::CleanJobFolder();
        valueName = e2e::FileNameOf(g_options.program);
        e2e::DeleteRunValue(valueName);
        e2e::LetWineDrawTitleBars();
        StartProgram();
    }

    // SetUp calls this, and so does the test that kills its program: it replaces the process
    // object and finds the windows again, as the old handles mean nothing for the new process.
    void StartProgram() {
        program = std::make_unique<e2e::ProgramProcess>(g_options.program, work);
        ASSERT_TRUE(program->Started()) << "CreateProcessW failed: " << program->StartError();
        // The wait also ends when the process does, so a program that dies at its start is
        // reported at once and not after 60 seconds. Its death is checked before the missing
        // windows, being the more telling cause.
        const bool found =
            e2e::WaitUntil([&] { return e2e::FindProgramWindows(program->Id(), w) || !program->Running(); }, 60s);
        ASSERT_TRUE(program->Running()) << "the program ended with status " << *program->WaitForExit(0ms);
        ASSERT_TRUE(found) << "no " << Narrow(e2e::kFormClass)
                           << " window with its controls and tray component appeared; the program's "
                           << e2e::DescribeWindowsOf(program->Id());
        // Later than the making of the window, so a time measured from here is shorter than the
        // one the program's timer has run.
        formFound = Clock::now();
    }

    // Runs even when SetUp failed half-way, hence the checks for a program that was never started
    // or a window that was never found.
    void TearDown() override {
        // A clean end, so that the next scenario's copy is not turned away as a second one.
        if (program && program->Running() && w.form) {
            // TRUE says that the session really ends, which closes the program without a question.
            // The time limit keeps a hung window from holding up the whole run.
            SendMessageTimeoutW(w.form, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
            program->WaitForExit(20s);
        }
        program.reset();
    }

    // The status alone is not enough: the button is off during a scan cycle, and tests click it
    // right after this. A fatal failure in a helper like this one leaves the helper, not the test
    // that called it.
    void WaitForMonitoring() {
        ASSERT_TRUE(e2e::WaitUntil([&] { return TextOf(w.status) == "Monitorando" && IsWindowEnabled(w.button); }, 20s))
            << "status " << TextOf(w.status);
    }

    void ShowFromTray() {
        e2e::DoubleClickTrayIcon(w.tray);
        // The other process shows the window in its own time, so its visibility is polled.
        ASSERT_TRUE(e2e::WaitUntil([&] { return IsWindowVisible(w.form) != FALSE; }, 5s)) << "the window stays hidden";
    }

    // The label is both the data and the name of the output: Job("durante") carries the bytes
    // "durante" and goes to out\durante.prn in the work folder. The job's own name is e2e each
    // time, so two such jobs share the names of their batch and data files and have to follow one
    // another.
    e2e::TestJob Job(const std::string& label) const {
        return e2e::TestJob{L"e2e", label, work + L"\\out\\" + Widen(label) + L".prn"};
    }

    // Drops the job and waits until the destination holds its bytes.
    void Send(const e2e::TestJob& job) {
        DWORD error = 0;
        ASSERT_TRUE(job.Drop(&error)) << "cannot write the job: " << error;
        // Delivery says nothing about the purge: the batch and data files may still be in the job
        // folder when this returns.
        EXPECT_TRUE(e2e::WaitUntil([&] { return job.Delivered(); }, 20s)) << job.data << " not delivered";
    }

    // A close of the visible running window: the background notice, then hidden.
    void CloseAndAcceptNotice() {
        // Posted, because a sent WM_CLOSE would return only when its handler is done, and with the
        // notice open inside that handler nobody would be left to press its button.
        PostMessageW(w.form, WM_CLOSE, 0, 0);
        HWND dialog = nullptr;
        // The lambda stores the handle it finds, so the dialog that ended the wait is the one
        // inspected and answered below.
        ASSERT_TRUE(e2e::WaitUntil([&] { return (dialog = e2e::OpenDialog(program->Id())) != nullptr; }, 10s))
            << "no background notice";
        const e2e::DialogContents contents = e2e::Inspect(dialog);
        EXPECT_EQ(contents.title, kNoticeTitle);
        EXPECT_EQ(contents.texts, std::vector<std::string>{kNotice});
        ASSERT_EQ(contents.buttons.size(), 1u);
        EXPECT_EQ(contents.buttons.front().first, IDOK);
        EXPECT_EQ(GetWindow(dialog, GW_OWNER), w.form);
        EXPECT_TRUE(IsWindowVisible(w.form)) << "hidden only once the notice is closed";
        // What a press of the button sends to its dialog: the button's id in the low word, the
        // notification code in the high one.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        EXPECT_TRUE(e2e::WaitUntil([&] { return !IsWindowVisible(w.form); }, 5s)) << "the window stays visible";
        // A hidden window does not prove that the close has been dealt with to its end; the two
        // checks below are about the state after that.
        e2e::WaitUntilIdle(w.form);
        EXPECT_TRUE(program->Running());
        // The tray component is the user's way back to the hidden window, so a close into the
        // background must leave it in place.
        EXPECT_NE(e2e::ChildOfClass(w.form, L"TTaskIcon"), nullptr);
    }

    // A close of the stopped window: the exit confirmation, answered with `button`.
    void CloseAndAnswer(int button) {
        // Posted for the same reason as the close of the running window: the question has to be
        // answered from here while it is open.
        PostMessageW(w.form, WM_CLOSE, 0, 0);
        HWND dialog = nullptr;
        ASSERT_TRUE(e2e::WaitUntil([&] { return (dialog = e2e::OpenDialog(program->Id())) != nullptr; }, 10s))
            << "no exit confirmation";
        const e2e::DialogContents contents = e2e::Inspect(dialog);
        EXPECT_EQ(contents.title, "Encerrar");
        EXPECT_EQ(contents.texts, std::vector<std::string>{"Deseja encerrar o processo de impressão?"});
        std::vector<int> ids;
        for (const auto& entry : contents.buttons) ids.push_back(entry.first);
        // The order in which the buttons are listed is not under test. Sorted, IDYES (6) comes
        // before IDNO (7).
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<int>{IDYES, IDNO}));
        // The default button is the one drawn as such: Enter presses it.
        const HWND no = GetDlgItem(dialog, IDNO);
        const HWND yes = GetDlgItem(dialog, IDYES);
        // A button's type is a number in the low bits of its style and not a flag of its own, so
        // it is masked out and compared as a whole.
        EXPECT_EQ(GetWindowLongW(no, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON) << "No is the default";
        EXPECT_EQ(GetWindowLongW(yes, GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
        // Nothing is awaited here, because the two answers lead to different ends: after No the
        // program runs on, after Yes it exits. The caller checks its own.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    }

    // BM_CLICK is posted: the stop drains inside the click's handler.
    void StopAndWaitForParado() {
        PostMessageW(w.button, BM_CLICK, 0, 0);
        // The long limit leaves room for a job just sent, whose files must be purged before the
        // stop is complete.
        EXPECT_TRUE(e2e::WaitUntil([&] { return TextOf(w.status) == "Parado"; }, 30s)) << "status " << TextOf(w.status);
        EXPECT_EQ(TextOf(w.button), "Iniciar processamento");
        EXPECT_TRUE(IsWindowEnabled(w.button));
    }

    // Only waits and checks; the caller must have asked the program to end before.
    void ExpectEndedWithStatusZero() {
        // Empty when the time runs out, so the fatal check has to come before the status is read.
        const auto status = program->WaitForExit(20s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, 0u);
        EXPECT_TRUE(e2e::TopLevelWindows(e2e::kFormClass, 0).empty());
        EXPECT_TRUE(e2e::RunValue(valueName).has_value()) << "the autostart value stays";
    }

    std::wstring work;
    std::wstring valueName;
    std::unique_ptr<e2e::ProgramProcess> program;
    // Handles of the program started last; StartProgram fills them again after a restart.
    e2e::ProgramWindows w;
    Clock::time_point formFound;
};

TEST_F(MonitorProgram, StartsHiddenInTheDesignsFirstStateBehindItsTrayEntry) {
    EXPECT_FALSE(IsWindowVisible(w.form));
    EXPECT_EQ(TextOf(w.status), "Iniciando");
    // The caption already offers the stop, but there is nothing to stop until the first scan cycle
    // has run, so the button starts disabled.
    EXPECT_FALSE(IsWindowEnabled(w.button));
    EXPECT_EQ(TextOf(w.button), "Interromper processamento");
    EXPECT_EQ(TextOf(w.form), e2e::kFormCaption);
    EXPECT_EQ(TextOf(w.label), "Caminho:");
    EXPECT_EQ(TextOf(w.edit), "C:\\EtiquetasTermicas\\");
    EXPECT_NE(GetWindowLongPtrW(w.edit, GWL_STYLE) & ES_READONLY, 0);
    const LONG_PTR style = GetWindowLongPtrW(w.form, GWL_STYLE);
    EXPECT_NE(style & WS_SYSMENU, 0);
    EXPECT_NE(style & WS_THICKFRAME, 0);
    // Masked with both bits at once: the result is 0 only if neither box is there.
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
    EXPECT_TRUE(e2e::TrayEntryExists(w.tray));
}

TEST_F(MonitorProgram, WritesItsOwnPathAsTheAutostartValue) {
    const auto value = e2e::RunValue(valueName);
    ASSERT_TRUE(value.has_value()) << Narrow(valueName) << " is not under HKCU\\" << Narrow(e2e::kRunKey);
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
    const std::wstring image = e2e::AutostartData(e2e::ImagePath(program->Handle()));
    // Windows paths do not distinguish case, and the system may report the image in another
    // spelling than the one the program wrote.
    EXPECT_EQ(_wcsicmp(value->text.c_str(), image.c_str()), 0) << Narrow(value->text) << " vs " << Narrow(image);
    // REG_SZ data counts its terminating NUL: a text of 10 characters takes (10 + 1) * 2 = 22
    // bytes with the two-byte wchar_t of Windows.
    EXPECT_EQ(value->bytes, (value->text.size() + 1) * sizeof(wchar_t)) << "the value keeps its terminating NUL";
}

TEST_F(MonitorProgram, ASecondCopyEndsAtOnceAndLeavesTheFirstRunning) {
    e2e::ProgramProcess second(g_options.program, work);
    ASSERT_TRUE(second.Started()) << "CreateProcessW failed: " << second.StartError();
    // Being turned away is an orderly end, hence status 0. The fixture's own copy already holds
    // its place, as SetUp returns only once its windows are there.
    const auto status = second.WaitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the second copy kept running";
    EXPECT_EQ(*status, 0u);
    // One window in all: the second copy has left none behind and has not taken the first one's
    // away.
    EXPECT_EQ(e2e::TopLevelWindows(e2e::kFormClass, 0).size(), 1u);
    EXPECT_TRUE(program->Running());
}

TEST_F(MonitorProgram, TheFirstScanCycleComesAfterTheTimersIntervalAndLeavesTheWindowHidden) {
    WaitForMonitoring();
    // The timer's 2000 ms run from the window's creation, a moment before it was found.
    EXPECT_GE(Clock::now() - formFound, 1000ms);
    EXPECT_FALSE(IsWindowVisible(w.form));
}

TEST_F(MonitorProgram, ATrayDoubleClickShowsTheWindowCentredAsDesigned) {
    WaitForMonitoring();
    ShowFromTray();
    const int dpi = e2e::ScreenDpi();
    {
        SCOPED_TRACE("centred on the screen");
        const RECT outer = e2e::WindowRect(w.form);
        // The design is given at 96 DPI and scaled with MulDiv, which rounds to the nearest: at
        // 144 DPI 430 becomes 645 and 160 becomes 240.
        EXPECT_EQ(outer.right - outer.left, MulDiv(430, dpi, 96));
        EXPECT_EQ(outer.bottom - outer.top, MulDiv(160, dpi, 96));
        // On a screen 1024 wide at 96 DPI this is (1024 - 430) / 2 = 297. The lower limit of 0
        // keeps the title bar's corner on a screen smaller than the window.
        EXPECT_EQ(outer.left, std::max<long>(0, (GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left)) / 2));
        EXPECT_EQ(outer.top, std::max<long>(0, (GetSystemMetrics(SM_CYSCREEN) - (outer.bottom - outer.top)) / 2));
    }
    {
        SCOPED_TRACE("layout at the screen's DPI");
        // Scales the edges and takes the size from them. At 144 DPI the button's left edge 133
        // becomes 200 and its right edge 280 becomes 420, a width of 220, where scaling the width
        // 147 by itself would give 221.
        const auto at = [&](int left, int top, int width, int height) {
            return e2e::Describe(RECT{MulDiv(left, dpi, 96), MulDiv(top, dpi, 96), MulDiv(left + width, dpi, 96),
                                      MulDiv(top + height, dpi, 96)});
        };
        RECT client{};
        GetClientRect(w.form, &client);
        EXPECT_EQ(e2e::Describe(e2e::RectInParent(w.main)), e2e::Describe(client)) << "pnlPrincipal fills the client";
        EXPECT_EQ(e2e::Describe(e2e::RectInParent(w.label)), at(8, 8, 44, 13));
        EXPECT_EQ(e2e::Describe(e2e::RectInParent(w.edit)), at(8, 21, 390, 21));
        EXPECT_EQ(e2e::Describe(e2e::RectInParent(w.button)), at(133, 53, 147, 25));
        // Measured up from the client area's bottom, because the height of the client area depends
        // on the system's caption and borders and not on the design alone.
        const int statusHeight = MulDiv(20, dpi, 96);
        EXPECT_EQ(e2e::Describe(e2e::RectInParent(w.status)),
                  e2e::Describe(RECT{0, client.bottom - statusHeight, client.right, client.bottom}))
            << "pnlStatus docked at the bottom at full width";
        // The tab order: the edit, then the button; the panels take no focus.
        EXPECT_EQ(GetNextDlgTabItem(w.form, w.edit, FALSE), w.button);
        // From the button the order wraps round to the edit, which shows that no third control
        // takes part in it.
        EXPECT_EQ(GetNextDlgTabItem(w.form, w.button, FALSE), w.edit);
    }
    {
        SCOPED_TRACE("as drawn on the screen");
        std::this_thread::sleep_for(500ms);  // let the window paint
        const RECT outer = e2e::WindowRect(w.form);
        const e2e::Picture picture = e2e::Capture(outer);
        if (!g_options.screenshot.empty()) {
            EXPECT_TRUE(e2e::WritePng(g_options.screenshot, picture)) << Narrow(g_options.screenshot);
        }
        // The picture starts at the window's top left corner, so screen coordinates are moved by
        // it: a panel at 300 in a window at 297 lies at 3 in the picture.
        RECT status = e2e::WindowRect(w.status);
        OffsetRect(&status, -outer.left, -outer.top);
        // A small minimum and not an exact count, since the number of blue pixels depends on the
        // font and its smoothing.
        EXPECT_GT(e2e::CountColour(picture, status, 0x0000FF), 20) << "the status text is drawn in blue";
        RECT edit = e2e::WindowRect(w.edit);
        OffsetRect(&edit, -outer.left, -outer.top);
        // Leaves out three pixels on each side, so that the field's border is not counted as
        // background.
        InflateRect(&edit, -3, -3);
        const int area = (edit.right - edit.left) * (edit.bottom - edit.top);
        // More than half is enough, because the path's own letters cover part of the field.
        // GetSysColor gives blue in the high byte, the reverse of the order used for the picture,
        // hence the conversion.
        EXPECT_GT(e2e::CountColour(picture, edit, e2e::Rgb(GetSysColor(COLOR_BTNFACE))), area / 2)
            << "the read-only path field has the face colour";
    }
}

TEST_F(MonitorProgram, ClosingTheRunningWindowHidesItBehindANoticeWhileJobsGoOut) {
    WaitForMonitoring();
    ShowFromTray();
    // Sent while the window closes, its notice is open and the session-end messages come.
    const e2e::TestJob job = Job("durante");
    DWORD error = 0;
    // Dropped but not waited for; whether it arrived is asked at the very end, after the closes
    // and the session messages.
    ASSERT_TRUE(job.Drop(&error)) << "cannot write the job: " << error;
    {
        SCOPED_TRACE("close while visible");
        // Moved by the user: later showings keep this place.
        SetWindowPos(w.form, nullptr, 10, 12, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        CloseAndAcceptNotice();
    }
    {
        SCOPED_TRACE("close while hidden: nothing to say");
        PostMessageW(w.form, WM_CLOSE, 0, 0);
        // To show that no dialog opens, the close must first have been handled and a dialog then
        // given time to appear. Checked at once, the test would pass whatever the program does.
        e2e::WaitUntilIdle(w.form);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(e2e::OpenDialog(program->Id()), nullptr);
        EXPECT_FALSE(IsWindowVisible(w.form));
        EXPECT_TRUE(program->Running());
    }
    {
        SCOPED_TRACE("shown again where the user left it");
        ShowFromTray();
        const RECT outer = e2e::WindowRect(w.form);
        EXPECT_EQ(outer.left, 10);
        EXPECT_EQ(outer.top, 12);
    }
    {
        SCOPED_TRACE("a session end query, then a cancelled end");
        DWORD_PTR answer = 0;
        // Sent with a time limit: the program has to answer from its handler, without asking the
        // user anything first. An answer of 1 agrees to the session's end.
        ASSERT_TRUE(SendMessageTimeoutW(w.form, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer));
        EXPECT_EQ(answer, 1u);
        std::this_thread::sleep_for(500ms);
        if (const HWND dialog = e2e::OpenDialog(program->Id())) {
            const e2e::DialogContents contents = e2e::Inspect(dialog);
            ADD_FAILURE() << "a dialog opened: " << contents.title << ": "
                          << (contents.texts.empty() ? "" : contents.texts.front());
        }
        EXPECT_TRUE(IsWindowVisible(w.form)) << "the query does not hide the window";
        // FALSE as the first parameter tells that the session does not end after all. The program
        // must have given nothing up at the query, which the ordinary close after this confirms.
        ASSERT_TRUE(SendMessageTimeoutW(w.form, WM_ENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer));
        EXPECT_TRUE(program->Running());
        CloseAndAcceptNotice();
    }
    {
        SCOPED_TRACE("the job");
        EXPECT_TRUE(e2e::WaitUntil([&] { return job.Delivered(); }, 20s)) << "not delivered";
        // The purge comes some time after delivery, so it gets the longer limit.
        EXPECT_TRUE(e2e::WaitUntil([&] { return job.Purged(); }, 45s)) << "not purged";
    }
}

TEST_F(MonitorProgram, ARealSessionEndEndsItWithStatusZeroAndKeepsTheAutostartValue) {
    WaitForMonitoring();
    // The result is not looked at, as the process may end while it handles the message; its exit
    // status is what counts.
    SendMessageTimeoutW(w.form, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
    ExpectEndedWithStatusZero();
}

// A run that dies (killed here, as a fault or a power cut ends it) is told by the next start, in the log and in red on
// the status line; a session's end is an orderly end and leaves nothing to tell.
TEST_F(MonitorProgram, TheStartAfterARunThatDiedSaysSoAndASessionEndLeavesNothingToTell) {
    WaitForMonitoring();
    const std::string folder = platform::logging::DefaultLogFolder();
    const std::wstring mark = Widen(folder + std::string(app::win32::kRunMarkerName));
    // There while the program runs. The next start can tell of a death only because this file was
    // left behind.
    ASSERT_TRUE(e2e::Exists(mark));
    // Ends the process without running any of its own clean-up, so the mark stays. The 9 is just
    // the exit status it gets.
    ASSERT_TRUE(TerminateProcess(program->Handle(), 9));
    // TerminateProcess only sets the end going. A new copy started before the old one is gone
    // could be turned away as a second one.
    ASSERT_TRUE(program->WaitForExit(20s).has_value());

    StartProgram();
    const std::string notice(app::win32::kUnendedRunStatus);
    // The notice stands where "Monitorando" would, so WaitForMonitoring would run out of time
    // here; the enabled button shows that the cycle is over.
    EXPECT_TRUE(e2e::WaitUntil([&] { return TextOf(w.status) == notice && IsWindowEnabled(w.button); }, 20s))
        << "status " << TextOf(w.status);
    const std::string log = e2e::ReadAll(Widen(folder + std::string(platform::logging::kLogFileName)));
    // Matched up to the opening bracket, since the start time that follows differs in each run.
    EXPECT_NE(log.find("AVISO A execução anterior do monitor (iniciada em "), std::string::npos) << log;

    SendMessageTimeoutW(w.form, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
    ExpectEndedWithStatusZero();
    EXPECT_FALSE(e2e::Exists(mark)) << "a session's end is no death";
}

// A printer that takes nothing (here a pipe whose server never reads) holds the copy, not the program: the tray entry
// still opens the window, the session's end is answered at once, and the program ends as always, its job neither
// recorded nor purged, to be sent whole at the next start.
TEST_F(MonitorProgram, ASessionEndDuringACopyThatHangsEndsTheProgramWithStatusZero) {
    WaitForMonitoring();
    // The process id keeps the pipe's name apart from that of another run on the same machine.
    e2e::SilentPipe pipe(L"\\\\.\\pipe\\etiquetas-e2e-" + std::to_wstring(GetCurrentProcessId()));
    ASSERT_TRUE(pipe.Valid());
    // 4u << 20 is 4 MiB. The data must be more than the pipe buffers, or the copy would finish
    // without anyone reading.
    const e2e::TestJob job{L"e2e", std::string(4u << 20, 'Z'), Widen(pipe.Path())};
    ASSERT_TRUE(DropWithoutTouching(job));
    // From here on the copy has its destination open; a check made earlier would meet an idle
    // program and prove nothing.
    ASSERT_TRUE(e2e::WaitUntil([&] { return pipe.Connected(); }, 20s)) << "the copy never opened the pipe";
    {
        SCOPED_TRACE("the window is served while the copy hangs");
        ShowFromTray();
        EXPECT_EQ(TextOf(w.status), "Imprimindo arquivos.");
        EXPECT_FALSE(IsWindowEnabled(w.button)) << "the button stays off during the cycle";
        // Asked last on purpose: if the copy still holds the pipe now, the window was shown and
        // its texts were read while it hung.
        EXPECT_FALSE(pipe.ClientGone()) << "the copy ended before the session did";
    }
    {
        SCOPED_TRACE("the session ends");
        DWORD_PTR answer = 0;
        ASSERT_TRUE(SendMessageTimeoutW(w.form, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer))
            << "the query went unanswered";
        EXPECT_EQ(answer, 1u);
        SendMessageTimeoutW(w.form, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
        ExpectEndedWithStatusZero();
    }
    EXPECT_TRUE(pipe.ClientGone());
    EXPECT_TRUE(e2e::Exists(job.Batch()) && e2e::Exists(job.Data())) << "the job's files went";
    const std::string log =
        e2e::ReadAll(Widen(platform::logging::DefaultLogFolder() + std::string(platform::logging::kLogFileName)));
    // The job's line would be there if the cancelled copy had been taken for a finished one, and
    // the job's files would then be due for purging.
    EXPECT_EQ(log.find("Enviado: e2e.bat -> " + pipe.Path()), std::string::npos)
        << "the cancelled copy was logged as sent";
}

TEST_F(MonitorProgram, AStopRightAfterAJobWaitsForItsPurgeAndAResumeSendsAgain) {
    WaitForMonitoring();
    ShowFromTray();
    {
        SCOPED_TRACE("a stop right after a job waits until its files are purged");
        const e2e::TestJob job = Job("primeira");
        // Returns as soon as the bytes have arrived, before the files are purged, so the stop
        // below meets a job that is not finished with.
        Send(job);
        // Not left to StopAndWaitForParado, which would pass over the state in between that is
        // checked next.
        PostMessageW(w.button, BM_CLICK, 0, 0);
        EXPECT_TRUE(e2e::WaitUntil(
            [&] { return TextOf(w.status) == "Excluindo arquivos já impressos." && !IsWindowEnabled(w.button); }, 5s))
            << "status " << TextOf(w.status);
        // Still there although the status speaks of deleting: the stop waits for the files' time
        // and does not bring it forward.
        EXPECT_TRUE(e2e::Exists(job.Batch())) << "purged before its time";
        EXPECT_TRUE(e2e::WaitUntil([&] { return TextOf(w.status) == "Parado"; }, 30s)) << "status " << TextOf(w.status);
        EXPECT_EQ(TextOf(w.button), "Iniciar processamento");
        EXPECT_TRUE(IsWindowEnabled(w.button));
        EXPECT_TRUE(job.Purged());
    }
    {
        SCOPED_TRACE("a resume sends jobs again");
        PostMessageW(w.button, BM_CLICK, 0, 0);
        EXPECT_TRUE(e2e::WaitUntil(
            [&] { return TextOf(w.status) == "Monitorando" && TextOf(w.button) == "Interromper processamento"; }, 5s));
        // Another label means another output file, so the first job's output cannot pass for this
        // one's.
        Send(Job("segunda"));
        StopAndWaitForParado();
    }
}

TEST_F(MonitorProgram, ClosingTheStoppedWindowAsksAndOnlyYesEndsIt) {
    WaitForMonitoring();
    ShowFromTray();
    StopAndWaitForParado();
    {
        SCOPED_TRACE("No keeps the program");
        CloseAndAnswer(IDNO);
        // The answer was posted, so the dialog has to be seen closing before the program is
        // checked for still being there.
        EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::OpenDialog(program->Id()) == nullptr; }, 5s));
        e2e::WaitUntilIdle(w.form);
        EXPECT_TRUE(program->Running());
        EXPECT_TRUE(IsWindowVisible(w.form));
    }
    {
        SCOPED_TRACE("Yes ends it");
        CloseAndAnswer(IDYES);
        ExpectEndedWithStatusZero();
        // The shell names an entry by window and id: one the program removed cannot be removed a second time.
        NOTIFYICONDATAW entry{};
        // The shell uses the size to tell which layout of the structure it is given.
        entry.cbSize = sizeof entry;
        entry.hWnd = w.tray;
        entry.uID = 0;
        EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &entry)) << "the tray entry was left behind";
    }
}

#ifndef WM_DPICHANGED
// Headers set for an older Windows leave the name out; the number of the message is fixed.
constexpr UINT WM_DPICHANGED = 0x02E0;
#endif

// How much of a caption does not fit: empty when all of it does.
struct CaptionFit {
    SIZE text{};
    RECT room{};
    // Gives text and not a bool, so that a failed comparison with "" prints the sizes. A caption
    // exactly as large as its room still fits; one of 100x13 in a room 98 wide gives "100x13 in"
    // and the room.
    std::string Overflow() const {
        if (text.cx <= room.right - room.left && text.cy <= room.bottom - room.top) return {};
        return std::to_string(text.cx) + "x" + std::to_string(text.cy) + " in " + e2e::Describe(room);
    }
};

// The caption's extent in the font the control answers WM_GETFONT with, against the part of its client area the
// caption is drawn in: inside a panel's bevel, a button's edges, an edit's margins.
CaptionFit MeasureCaption(HWND control, const std::string& caption, int dpi) {
    CaptionFit fit;
    GetClientRect(control, &fit.room);
    const std::wstring kind = e2e::ClassOf(control);
    // What is left of the client area depends on the control. A class not named here, such as the
    // label's, keeps all of it.
    if (kind == L"TPanel") {
        // The bevel grows with the DPI: one unit is 1 pixel at 96 and, rounded up from 1.5, 2
        // pixels at 144.
        InflateRect(&fit.room, -MulDiv(1, dpi, 96), -MulDiv(1, dpi, 96));
    } else if (kind == L"TButton") {
        // Negative amounts shrink the rectangle on both sides: with an edge of 2 pixels, 4 go from
        // the left and 4 from the right.
        InflateRect(&fit.room, -2 * GetSystemMetrics(SM_CXEDGE), -2 * GetSystemMetrics(SM_CYEDGE));
    } else if (kind == L"TEdit") {
        // One result holds both margins, the left in the low word and the right in the high word.
        const LRESULT margins = SendMessageW(control, EM_GETMARGINS, 0, 0);
        fit.room.left += LOWORD(margins);
        fit.room.right -= HIWORD(margins);
    }
    const HDC dc = GetDC(control);
    const auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    // A control that answers WM_GETFONT with null draws in the system font, so that one is
    // measured in its place.
    const HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(SYSTEM_FONT));
    const std::wstring text = Widen(caption);
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &fit.text);
    // The font belongs to the control, so it is taken out of the context again and not deleted.
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return fit;
}

// The program's own window, made in this process: a font handle only means something in the process that made it,
// so the captions are measured here, in the faces and sizes the program draws them with.
TEST(MonitorWindowCaptions, EveryCaptionFitsItsControlAt96And144Dpi) {
    // Declared first, as are the file system and the clock, because the form is given references
    // to them and must be destroyed before they are.
    platform::win32::forms::Application application;
    application.ShowMainForm = false;
    const auto files = platform::files::MakeNativeFileSystem();
    const auto clock = platform::clock::MakeNativeClock();
    app::MonitorForm form(application, *files, *clock, app::ProgramIcons{});
    e2e::ProgramWindows w;
    ASSERT_TRUE(e2e::FindProgramWindows(GetCurrentProcessId(), w));

    // The fixed texts alone: a failure message carries a file name, so its width has no limit that
    // could be checked here.
    const std::vector<std::string> statusTexts{std::string(monitor::status::kIniciando),
                                               std::string(monitor::status::kExcluindo),
                                               std::string(monitor::status::kIniciandoVarredura),
                                               std::string(monitor::status::kCarregando),
                                               std::string(monitor::status::kImprimindo),
                                               std::string(monitor::status::kMonitorando),
                                               std::string(monitor::status::kParado)};
    for (const int dpi : {96, 144}) {
        SCOPED_TRACE("at " + std::to_string(dpi) + " DPI");
        // Plays the part Windows has when the DPI changes: it proposes a rectangle for the window
        // along with the new value. SendMessageW returns only after the handler, so the pointer to
        // this local stays valid as long as it is needed.
        RECT suggested = e2e::WindowRect(w.form);
        suggested.right = suggested.left + MulDiv(430, dpi, 96);
        suggested.bottom = suggested.top + MulDiv(160, dpi, 96);
        SendMessageW(w.form, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
        // Shows that the layout has followed: at 144 DPI the edit must be 585 wide. Otherwise both
        // rounds would measure the same layout and the second would prove nothing.
        ASSERT_EQ(e2e::WindowRect(w.edit).right - e2e::WindowRect(w.edit).left, MulDiv(390, dpi, 96));

        EXPECT_EQ(MeasureCaption(w.label, TextOf(w.label), dpi).Overflow(), "") << "lblCaminho " << TextOf(w.label);
        EXPECT_EQ(MeasureCaption(w.edit, TextOf(w.edit), dpi).Overflow(), "") << "edtCaminho " << TextOf(w.edit);
        // The caption to measure is passed in, so the button need not be brought into its stopped
        // state for the second one.
        for (const char* caption : {"Interromper processamento", "Iniciar processamento"}) {
            EXPECT_EQ(MeasureCaption(w.button, caption, dpi).Overflow(), "") << "btnPararProcesso " << caption;
        }
        for (const std::string& text : statusTexts) {
            form.SetStatusText(text);
            EXPECT_EQ(MeasureCaption(w.status, text, dpi).Overflow(), "") << "pnlStatus " << text;
        }
    }
}

// The window and the pipeline in this process, with the no-progress bound lowered: a copy to a pipe whose server
// never reads is cancelled at the bound and is a failed job, while the window thread went on answering.
TEST(MonitorWindowCopy, AStalledCopyFailsAtTheBoundWhileTheWindowKeepsAnswering) {
    e2e::CleanJobFolder();
    e2e::SilentPipe pipe(L"\\\\.\\pipe\\etiquetas-e2e-window-" + std::to_wstring(GetCurrentProcessId()));
    ASSERT_TRUE(pipe.Valid());
    const e2e::TestJob job{L"e2e", std::string(4u << 20, 'Z'), Widen(pipe.Path())};
    ASSERT_TRUE(DropWithoutTouching(job));

    // Message boxes are answered with OK at once and the second call does nothing, so that no
    // dialog waits for a user on the test's own thread.
    platform::win32::forms::Application application(platform::win32::forms::SystemCalls{
        [](HWND, const std::wstring&, const std::wstring&, UINT) { return IDOK; }, [](UINT) {}});
    application.ShowMainForm = false;
    // The file layer needs the window for its waits, and the window needs the file layer to be
    // built; this pointer joins them afterwards. It must be set before the first copy, which
    // starts no earlier than the event loop.
    app::MonitorForm* window = nullptr;
    // The copy's wait is handed to the window, which goes on serving its messages meanwhile. The
    // limit of 20 seconds lies between two others: the observer's tries take up to 2 + 5 seconds
    // and must fit before it, and the observer's wait for the failure text, 60 seconds, must
    // outlast it.
    const auto files = platform::files::win32::MakeFileSystem(
        {.wait = [&](HANDLE done, DWORD milliseconds,
                     const std::function<void()>& cancel) { return window->WaitForCopy(done, milliseconds, cancel); },
         .noProgressLimitMs = 20000});
    const auto clock = platform::clock::MakeNativeClock();
    app::MonitorForm form(application, *files, *clock, app::ProgramIcons{});
    window = &form;
    e2e::ProgramWindows w;
    ASSERT_TRUE(e2e::FindProgramWindows(GetCurrentProcessId(), w));

    // What another thread saw of the window while the copy hung; it ends the event loop when done.
    struct Seen {
        bool connected = false;
        bool answeredDuringCopy = false;
        bool shownDuringCopy = false;
        bool stillCopying = false;
        std::string status;
    } seen;
    // Taken here, since inside the observer the same call would give the observer's own id.
    const DWORD windowThread = GetCurrentThreadId();
    // The window's thread is busy with the event loop and the copy, so the window has to be tried
    // from another one.
    std::thread observer([&] {
        seen.connected = e2e::WaitUntil([&] { return pipe.Connected(); }, 30s);
        if (seen.connected) {
            DWORD_PTR length = 0;
            // A message sent from another thread is answered only when the window's thread attends
            // to its messages. A result other than 0 means that it did; the length itself is not
            // used.
            seen.answeredDuringCopy =
                SendMessageTimeoutW(w.status, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length) != 0;
            e2e::DoubleClickTrayIcon(w.tray);
            seen.shownDuringCopy = e2e::WaitUntil([&] { return IsWindowVisible(w.form) != FALSE; }, 5s);
            // Read after both tries and before the wait for the failure, so it vouches that they
            // were made while the copy still hung.
            seen.stillCopying = !pipe.ClientGone();
            // With position 0, rfind tests for a prefix; the file's name follows and is checked in
            // full at the end.
            e2e::WaitUntil([&] { return TextOf(w.status).rfind("Falha ao imprimir", 0) == 0; }, 60s);
        }
        seen.status = TextOf(w.status);
        // Reached on both paths, even when the copy never opened the pipe. Without it the event
        // loop would not end and the test would hang instead of failing.
        PostThreadMessageW(windowThread, WM_QUIT, 0, 0);
    });
    application.Run();
    // After the join all that the observer wrote to seen is complete and visible here, so the
    // fields need no lock.
    observer.join();

    ASSERT_TRUE(seen.connected) << "the copy never opened the pipe";
    EXPECT_TRUE(seen.answeredDuringCopy) << "the window thread did not answer while the copy hung";
    EXPECT_TRUE(seen.shownDuringCopy) << "the tray entry did not open the window while the copy hung";
    EXPECT_TRUE(seen.stillCopying) << "the copy ended before the window was tried";
    EXPECT_EQ(seen.status, "Falha ao imprimir o arquivo e2e.bat.");
    EXPECT_TRUE(pipe.ClientGone()) << "the cancelled copy still holds the pipe";
    EXPECT_TRUE(e2e::Exists(job.Batch()) && e2e::Exists(job.Data())) << "a failed job keeps its files";
    // A failed job stays in the folder by design and would be picked up by whatever program is
    // started next.
    e2e::CleanJobFolder();
}

}  // namespace

int main(int argc, char** argv) {
    // Goes first because it takes the gtest options out of argv, which leaves ParseOptions with
    // the program's own.
    testing::InitGoogleTest(&argc, argv);
    g_options = e2e::ParseOptions(argc, argv);
    return RUN_ALL_TESTS();
}
