// The form library against real windows (Wine in a virtual display): docking, DPI, close, session end, the pump.
#include "app/monitor_form.h"
#include "platform/win32/forms/application.h"
#include "platform/win32/forms/controls.h"
#include "platform/win32/forms/dpi.h"
#include "platform/win32/forms/form.h"
#include "platform/win32/forms/timer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace forms = platform::win32::forms;

#ifndef WM_DPICHANGED
// The Windows headers define this message as a macro, and only when they target a Windows version
// that has it. The guard therefore supplies the number for lower targets and steps aside
// otherwise.
constexpr UINT WM_DPICHANGED = 0x02E0;
#endif

// One recorded message box call. The fields follow the order of the recording function's
// parameters, because that function fills them by position.
struct Box {
    HWND owner;
    std::wstring text;
    std::wstring title;
    UINT flags;
};

// A form shaped like the monitor's, with the boxes and the process end recorded instead of shown or done.
class FormTest : public ::testing::Test {
protected:
    // The lambdas capture this while the fixture is still being built. That works because the
    // members they touch are declared above application and so already exist when it is
    // constructed.
    FormTest()
        : application(
              forms::SystemCalls{[this](HWND owner, const std::wstring& text, const std::wstring& title, UINT flags) {
                                     boxes.push_back({owner, text, title, flags});
                                     events.push_back("box");
                                     return boxAnswer;
                                 },
                                 // Halt relies on the exit never returning, so it really ends
                                 // the process (only a death test gets here), leaving on
                                 // stderr what happened before it for the parent to check.
                                 [this](UINT code) {
                                     events.push_back("exit " + std::to_string(code));
                                     std::string said;
                                     for (const std::string& event : events) said += event + ";";
                                     std::fprintf(stderr, "events: %s\n", said.c_str());
                                     // ExitProcess is not the C runtime's own exit, so writing out
                                     // buffered text is not left to it.
                                     std::fflush(stderr);
                                     ::ExitProcess(code);
                                 }}) {
        application.ShowMainForm = false;
        forms::FormDesign design;
        design.className = L"FormsTestForm";
        design.caption = "Formulário de teste";
        // The design size is that of the outer window. The main panel's 414 by 121 is 16 and 39
        // smaller, which leaves room for the frame and the title bar.
        design.width = 430;
        design.height = 160;
        // Parents come first, since each control takes its parent by reference: the form, then the
        // main panel, then the three controls placed on that panel.
        form = std::make_unique<forms::Form>(application, design);
        main = std::make_unique<forms::Panel>(*form, forms::DesignRect{0, 0, 414, 121}, forms::Align::Client,
                                              forms::Bevel::None);
        edit = std::make_unique<forms::Edit>(*main, forms::DesignRect{8, 21, 390, 21}, "C:\\EtiquetasTermicas\\", true,
                                             forms::clBtnFace);
        button = std::make_unique<forms::Button>(*main, forms::DesignRect{133, 53, 147, 25}, "Botão", true);
        // The strip ends exactly at the panel's lower edge: 101 + 20 = 121. The docking test later
        // expects it to stay at that edge at other sizes.
        status = std::make_unique<forms::Panel>(*main, forms::DesignRect{0, 101, 414, 20}, forms::Align::Bottom,
                                                forms::Bevel::Lowered);
        // A font set on the control itself, so the DPI test can check that it is scaled separately
        // and keeps its weight.
        status->SetFont(forms::FontDesign{L"MS Sans Serif", 11, true});
    }

    // Controls are released before the panel and the form they were built on, and all the windows
    // are gone before the message queue is cleared below.
    ~FormTest() override {
        status.reset();
        button.reset();
        edit.reset();
        main.reset();
        form.reset();
        // A granted close leaves a quit message that would end the next test's loop.
        MSG message;
        // With WM_QUIT as both ends of the filter, other messages stay in the queue. The loop ends
        // when no quit message is left for this thread.
        while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }

    // Gives a child's rectangle in its parent's client coordinates, so it can be compared with
    // design places and client rectangles. GetWindowRect answers in screen coordinates, and
    // MapWindowPoints converts the RECT as two points, its upper left and lower right corners.
    static RECT InParent(HWND child) {
        RECT rect{};
        GetWindowRect(child, &rect);
        MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
        return rect;
    }

    // Asks the window which font it really uses. A negative height is the character height in
    // pixels without internal leading. If the window reports no font, GetObjectW fills nothing in
    // and the result stays 0.
    static LONG FontHeight(HWND window) {
        LOGFONTW font{};
        GetObjectW(reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)), sizeof font, &font);
        return font.lfHeight;
    }

    // These three must stay above application: its system calls write to them and read them, and
    // members are destroyed in reverse order, so they also outlive it.
    std::vector<Box> boxes;
    std::vector<std::string> events;
    // What the recorded box returns to its caller, as if the user had pressed that button.
    int boxAnswer = IDOK;
    forms::Application application;
    std::unique_ptr<forms::Form> form;
    std::unique_ptr<forms::Panel> main;
    std::unique_ptr<forms::Edit> edit;
    std::unique_ptr<forms::Button> button;
    std::unique_ptr<forms::Panel> status;
};

TEST_F(FormTest, DockedPanelsFollowTheClientAreaAndOtherControlsKeepTheirPlace) {
    const int dpi = form->CurrentDpi();
    // The sizes cover the design size, a larger window and a smaller one, so docking is checked
    // both when growing and when shrinking.
    for (const SIZE outer : {SIZE{430, 160}, SIZE{700, 400}, SIZE{300, 120}}) {
        SetWindowPos(form->Handle(), nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT client{};
        GetClientRect(form->Handle(), &client);
        const RECT whole = InParent(main->Handle());
        // A client rectangle always starts at 0,0, so its right and bottom are also its width and
        // height.
        EXPECT_EQ(whole.right - whole.left, client.right) << outer.cx;
        EXPECT_EQ(whole.bottom - whole.top, client.bottom) << outer.cy;
        const RECT bottom = InParent(status->Handle());
        EXPECT_EQ(bottom.left, 0);
        EXPECT_EQ(bottom.right, client.right);
        EXPECT_EQ(bottom.bottom, client.bottom);
        // The expected thickness goes through Scale, so the test holds at whatever DPI the display
        // starts with: 20 stays 20 at 96 and becomes 30 at 144.
        EXPECT_EQ(bottom.bottom - bottom.top, forms::Scale(20, dpi));
        const RECT fixed = InParent(button->Handle());
        EXPECT_EQ(fixed.left, forms::Scale(133, dpi));
        EXPECT_EQ(fixed.top, forms::Scale(53, dpi));
    }
}

TEST_F(FormTest, AChangeOfDpiScalesPlacesAndFontsAndTakesTheSuggestedRectangle) {
    // The design size times 1.5, the ratio of 144 to 96: 430 becomes 645 and 160 becomes 240. The
    // position is arbitrary, so finding it later proves that the rectangle was taken over.
    RECT suggested{50, 60, 50 + 645, 60 + 240};
    SendMessageW(form->Handle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));

    EXPECT_EQ(form->CurrentDpi(), 144);
    RECT outer{};
    GetWindowRect(form->Handle(), &outer);
    EXPECT_EQ(outer.left, 50);
    EXPECT_EQ(outer.right - outer.left, 645);
    EXPECT_EQ(outer.bottom - outer.top, 240);
    const RECT placed = InParent(edit->Handle());
    // Expected values come from the design rectangle, not from the previous pixels: 8 * 1.5 = 12,
    // and the width 390 * 1.5 = 585.
    EXPECT_EQ(placed.left, 12);
    EXPECT_EQ(placed.top, 32);  // 21 * 1.5, rounded
    EXPECT_EQ(placed.right - placed.left, 585);
    EXPECT_EQ(FontHeight(edit->Handle()), -17);  // 11 pixels * 1.5, rounded
    RECT client{};
    GetClientRect(form->Handle(), &client);
    // The strip is now 20 * 1.5 = 30 high. Its parent fills the form's client area, so both
    // coordinates share one origin.
    EXPECT_EQ(InParent(status->Handle()).top, client.bottom - 30);

    LOGFONTW own{};
    GetObjectW(status->FontHandle(), sizeof own, &own);
    EXPECT_EQ(own.lfHeight, -17);
    EXPECT_EQ(own.lfWeight, FW_BOLD) << "the status line keeps its own bold font";
}

TEST_F(FormTest, ACloseRequestAsksTheCloseQueryAndOnlyAGrantEndsTheLoop) {
    int asked = 0;
    bool grant = false;
    form->OnCloseQuery = [&] {
        ++asked;
        return grant;
    };
    SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(application.Terminated());
    EXPECT_TRUE(IsWindow(form->Handle())) << "a refused close leaves the window";

    grant = true;
    SendMessageW(form->Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);  // the title bar's close button, Alt+F4
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(application.Terminated());
    // Were the granted close not to end the loop, this call would wait for messages and the test
    // would hang.
    application.Run();  // returns at once
    EXPECT_TRUE(IsWindow(form->Handle())) << "the shutdown, not the close, destroys the window";
}

TEST_F(FormTest, TheSessionEndQueryIsAnsweredByItsHandler) {
    for (const bool answer : {true, false}) {
        form->OnQueryEndSession = [&] { return answer; };
        EXPECT_EQ(SendMessageW(form->Handle(), WM_QUERYENDSESSION, 0, 0), answer ? 1 : 0);
    }
    EXPECT_TRUE(IsWindow(form->Handle()));
    // The query alone must neither open a box nor end the process, because the session may still
    // be kept by another program.
    EXPECT_TRUE(events.empty());
}

TEST_F(FormTest, ACancelledSessionEndOnlyTellsTheHandler) {
    form->OnEndSession = [&](bool ends) { events.push_back(ends ? "ends" : "cancelled"); };
    SendMessageW(form->Handle(), WM_ENDSESSION, FALSE, 0);
    // Comparing the whole list also shows that no box was opened after the handler was told.
    EXPECT_EQ(events, std::vector<std::string>{"cancelled"});
    EXPECT_TRUE(IsWindow(form->Handle()));
}

TEST_F(FormTest, ARealSessionEndShutsDownThenEndsTheProcessWith0) {
    // The statement runs in a child process, so its events never reach this process's vector and
    // are compared through the child's stderr. The expected text fixes the order: the handler is
    // told, the form is hidden, OnDestroy runs while the controls still exist, and the exit comes
    // last with code 0.
    EXPECT_EXIT(
        {
            form->Show();
            form->OnEndSession = [&](bool ends) { events.push_back(ends ? "ends" : "cancelled"); };
            form->OnDestroy = [&] {
                events.push_back(IsWindowVisible(form->Handle()) ? "destroy while visible" : "destroy");
                events.push_back(IsWindow(button->Handle()) ? "controls alive" : "controls gone");
            };
            SendMessageW(form->Handle(), WM_ENDSESSION, TRUE, 0);
            std::fprintf(stderr, "Halt returned\n");
        },
        ::testing::ExitedWithCode(0), "events: ends;destroy;controls alive;exit 0;");
}

TEST_F(FormTest, AnExitThatReturnsAbortsRatherThanResumeOverFreedForms) {
    // This second application has an exit function that does nothing, so Halt gets control back
    // from it. The death test passes only if the child then ends abnormally; the empty pattern
    // accepts whatever it prints.
    forms::Application returning(forms::SystemCalls{{}, [](UINT) {}});
    EXPECT_DEATH(returning.Halt(0), "");
}

TEST_F(FormTest, AnErrorEscapingAHandlerIsShownAndTheProgramGoesOn) {
    // Told before the box opens: on an unattended machine it may stay open for hours.
    application.OnException = [this](const std::string& message) { events.push_back("told " + message); };
    button->OnClick = [] { throw std::runtime_error("falha na impressão"); };
    // BM_CLICK is sent, not posted, so the handler has thrown and the error has been dealt with
    // before this call returns.
    SendMessageW(button->Handle(), BM_CLICK, 0, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"told falha na impressão", "box"}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"falha na impressão");
    EXPECT_EQ(boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONSTOP));
    // The owner is the form, although the failing button sits on a panel inside it.
    EXPECT_EQ(boxes[0].owner, form->Handle());

    // A second click through the same path shows that message handling still works after the
    // exception.
    int clicks = 0;
    button->OnClick = [&] { ++clicks; };
    SendMessageW(button->Handle(), BM_CLICK, 0, 0);
    EXPECT_EQ(clicks, 1);
}

TEST_F(FormTest, TheFirstShowingCentresLaterOnesKeepThePlace) {
    form->Show();
    RECT outer{};
    GetWindowRect(form->Handle(), &outer);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    // The clamp to 0 keeps the upper left corner on a screen smaller than the window. On a screen
    // 1024 wide, a window 430 wide would start at (1024 - 430) / 2 = 297.
    EXPECT_EQ(outer.left, std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2));
    EXPECT_EQ(outer.top, std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 2));

    // SWP_NOSIZE makes the two zeros ignored, so only the position changes.
    SetWindowPos(form->Handle(), nullptr, 7, 9, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    form->Show();  // already visible: only to the front
    form->Hide();
    EXPECT_FALSE(form->Visible());
    form->Show();
    EXPECT_TRUE(form->Visible());
    GetWindowRect(form->Handle(), &outer);
    EXPECT_EQ(outer.left, 7);
    EXPECT_EQ(outer.top, 9);
}

TEST_F(FormTest, TabMovesBetweenTheEditAndTheButtonWhileTheButtonIsEnabled) {
    // The search has to enter the panel that holds both controls, and it wraps round, which is why
    // the button leads back to the edit.
    EXPECT_EQ(GetNextDlgTabItem(form->Handle(), edit->Handle(), FALSE), button->Handle());
    EXPECT_EQ(GetNextDlgTabItem(form->Handle(), button->Handle(), FALSE), edit->Handle());
    button->SetEnabled(false);
    // With the button disabled, the wrapped search finds no other stop and returns to the edit it
    // started from.
    EXPECT_EQ(GetNextDlgTabItem(form->Handle(), edit->Handle(), FALSE), edit->Handle());
}

TEST_F(FormTest, CaptionsAreTheWindowTextsInUtf8) {
    status->SetCaption("Excluindo arquivos já impressos.");
    wchar_t text[64] = {};
    GetWindowTextW(status->Handle(), text, 64);
    EXPECT_STREQ(text, L"Excluindo arquivos já impressos.");
    EXPECT_EQ(status->Caption(), "Excluindo arquivos já impressos.");
    EXPECT_EQ(form->Caption(), "Formulário de teste");
    EXPECT_TRUE(edit->ReadOnly());
}

TEST_F(FormTest, TheEventPumpHandlesEverythingPendingAndWaitingEndsEarly) {
    int timerTicks = 0;
    // The interval of a minute keeps a real tick out of this short test, so a count above 0 could
    // only come from the message posted below.
    forms::Timer timer(*form, 60000, false);
    timer.OnTimer = [&] { ++timerTicks; };
    int clicks = 0;
    button->OnClick = [&] { ++clicks; };

    for (int i = 0; i < 3; ++i)
        PostMessageW(main->Handle(), WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(button->Handle()));
    // A tick still queued for a timer that was switched off does nothing.
    PostMessageW(form->Handle(), WM_TIMER, 1, 0);
    // One call has to empty the queue: all three clicks are expected after it, not just the first.
    application.ProcessMessages();
    EXPECT_EQ(clicks, 3);
    EXPECT_EQ(timerTicks, 0);

    PostMessageW(main->Handle(), WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(button->Handle()));
    const auto start = std::chrono::steady_clock::now();
    application.WaitForEvents(20000);
    // The click is already queued, so the wait should end almost at once. Five seconds leaves room
    // for a slow machine yet stays far below the full 20.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the wait did not end early";
    EXPECT_EQ(clicks, 4);
}

// The wait for a copy's thread: events that come meanwhile are handled as they come, the wait ends when the object
// is signalled, and an object that is never signalled ends it at its bound.
TEST_F(FormTest, AWaitServingHandlesEventsUntilItsObjectIsSignalledOrItsBound) {
    int clicks = 0;
    // A manual-reset event that starts unsignalled. Once set it stays set, whichever wait sees it,
    // until ResetEvent clears it.
    const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(done, nullptr);
    button->OnClick = [&] {
        // The second click comes while the wait is on; the object is signalled from there.
        if (++clicks == 2) SetEvent(done);
    };
    for (int i = 0; i < 2; ++i)
        PostMessageW(main->Handle(), WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), reinterpret_cast<LPARAM>(button->Handle()));

    // Only the second click's handler signals the object, so a wait that did not dispatch messages
    // would run to its bound and return false.
    EXPECT_TRUE(application.WaitServing(done, 60000)) << "the events were not handled while waiting";
    EXPECT_EQ(clicks, 2);

    // Without this the event would still be signalled and the next wait would succeed at once
    // instead of reaching its 50 milliseconds.
    ResetEvent(done);
    EXPECT_FALSE(application.WaitServing(done, 50));
    CloseHandle(done);
}

// Set when the bound below had to end a loop that should have ended by itself.
bool g_loopOverran = false;

// A timer callback gets no user data, so it reports through a global. The quit message it posts
// goes to the thread running the loop, as the callback is called from that loop's dispatch.
VOID CALLBACK EndOverranLoop(HWND, UINT, UINT_PTR, DWORD) {
    g_loopOverran = true;
    PostQuitMessage(0);
}

TEST_F(FormTest, TheEventPumpStopsAtTheQuitMessageAndTheLoopSeesIt) {
    PostQuitMessage(0);
    application.ProcessMessages();
    EXPECT_TRUE(application.Terminated()) << "the pump took the quit message without telling the loop";

    // A loop that missed the quit would wait for messages for ever; a
    // thread timer ends it after a bound so that the fault shows as a failure.
    g_loopOverran = false;
    // Without a window the system chooses the timer's id, so the returned value is the one
    // KillTimer needs.
    const UINT_PTR bound = SetTimer(nullptr, 0, 5000, EndOverranLoop);
    ASSERT_NE(bound, 0u) << "SetTimer: " << GetLastError();
    application.Run();
    KillTimer(nullptr, bound);
    EXPECT_FALSE(g_loopOverran) << "the loop waited for messages after the pump had seen the quit message";
}

// Needs no fixture: both functions under test are plain mappings and no window is opened.
TEST(MonitorDialogs, EachDialogHasItsFlagsAndEachButtonItsResult) {
    EXPECT_EQ(app::DialogFlags(monitor::DialogKind::ExitConfirmation), 0x134u);
    EXPECT_EQ(app::DialogFlags(monitor::DialogKind::BackgroundNotice), 0x40u);
    // Cancel and a box that failed to open both map to Other, so neither can be taken for a Yes,
    // Ok or No.
    const struct {
        int pressed;
        monitor::DialogResult result;
    } cases[] = {
        {IDYES, monitor::DialogResult::Yes},      {IDOK, monitor::DialogResult::Ok}, {IDNO, monitor::DialogResult::No},
        {IDCANCEL, monitor::DialogResult::Other}, {0, monitor::DialogResult::Other},  // the box could not open
    };
    for (const auto& c : cases) EXPECT_EQ(app::ToDialogResult(c.pressed), c.result) << c.pressed;
}

}  // namespace
