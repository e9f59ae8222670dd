// TTaskIcon over recording fakes: which writes reach the shell, with which record, and which callbacks fire which
// events.
#include "taskicon/task_icon.h"

#include "fakes.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace taskicon;
using namespace taskicon::fakes;
using Events = std::vector<std::string>;

// The szTip field that holds text and then zeros.
std::array<char, 64> TipField(std::string_view text) {
    // Value-initialising the array zeroes all 64 bytes, so comparing whole fields also checks that
    // nothing follows the text. The copy has no bound of its own, so text must not be longer than
    // 64 characters.
    std::array<char, 64> field{};
    std::copy(text.begin(), text.end(), field.begin());
    return field;
}

// n letters, A to Z over and over, so a cut at any length shows where it fell.
std::string Letters(std::size_t n) {
    // Letters(64) ends in 'L' (63 % 26 is 11) and Letters(63) in 'K', so a tip cut one character
    // too early or too late compares unequal.
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('A' + i % 26));
    return text;
}

// The component owns its four ports, so the fixture keeps plain pointers to the fakes for steering
// them and reading them back. Those pointers hold until the component is destroyed. No test needs
// a real window or taskbar: FakeWindow passes callbacks straight to the sink that the component's
// constructor registered.
class TaskIconTest : public ::testing::Test {
protected:
    TaskIconTest() {
        auto shellPort = std::make_unique<FakeShell>(log);
        auto windowPort = std::make_unique<FakeWindow>(log);
        auto iconPort = std::make_unique<FakeIcon>(log);
        auto cursorPort = std::make_unique<FakeCursor>(log);
        // The addresses are taken before the moves below, which leave the four local pointers
        // empty.
        shell = shellPort.get();
        window = windowPort.get();
        icon = iconPort.get();
        cursor = cursorPort.get();
        component = std::make_unique<TTaskIcon>(
            TaskIconPorts{std::move(shellPort), std::move(windowPort), std::move(iconPort), std::move(cursorPort)});
    }

    // Active with a picture, a tip and identifier 0, and a clean log.
    void Activate() {
        // The picture goes straight into the icon object and the tip is written while inactive, so
        // the add is the first shell call and carries both. Setting the picture through the fake
        // logs nothing.
        icon->SetPicture(Picture(1));
        component->SetToolTip("Etiquetas");
        component->SetActive(true);
        // A failed ASSERT returns from this helper only; the calling test would carry on.
        ASSERT_TRUE(component->Active());
        // Clearing also drops the recorded shell calls, so in the tests that use this helper
        // shellCalls[0] is the first call after activation, not the add.
        log.Clear();
    }

    // Keeps the shell's part of the log, in order. Building a record also logs window and icon
    // events, and SetIcon logs an assignment, which tests about shell traffic don't want to spell
    // out. Finding the prefix with rfind at position 0 is a starts-with test.
    Events ShellEvents() const {
        Events shellOnly;
        for (const auto& event : log.events) {
            if (event.rfind("shell:", 0) == 0) shellOnly.push_back(event);
        }
        return shellOnly;
    }

    // Handlers that write what fired into `fired`.
    void RecordEvents() {
        component->SetOnClick([this](TTaskIcon&) { fired.push_back("click"); });
        component->SetOnDblClick([this](TTaskIcon&) { fired.push_back("dblclick"); });
        component->SetOnRightClick([this](TTaskIcon&, TMouseButton, TShiftState, std::int32_t, std::int32_t) {
            fired.push_back("rightclick");
        });
    }

    // Must be declared before the component: members are destroyed in reverse order, and the fake
    // icon and window still write to the log from their destructors.
    CallLog log;
    Events fired;
    FakeShell* shell = nullptr;
    FakeWindow* window = nullptr;
    FakeIcon* icon = nullptr;
    FakeCursor* cursor = nullptr;
    // Declared last, so it is destroyed first, while the log and the `fired` list that its
    // handlers write to still exist.
    std::unique_ptr<TTaskIcon> component;
};

// Construction registers the message sink but asks for neither window nor icon handle, so a
// component that is never activated creates no window. The entry record is still all defaults,
// cbSize included, because it is first filled by an add.
TEST_F(TaskIconTest, New_IsInactiveAndEmptyWithZeroRecordAndNoWindow) {
    EXPECT_FALSE(component->Active());
    EXPECT_EQ(&component->Icon(), icon);
    EXPECT_TRUE(component->Icon().Empty());
    EXPECT_EQ(component->ToolTip(), "");
    EXPECT_EQ(component->TaskIconID(), 0u);
    EXPECT_FALSE(component->OnClick());
    EXPECT_FALSE(component->OnDblClick());
    EXPECT_FALSE(component->OnRightClick());
    EXPECT_EQ(component->EntryRecord(), IconData{});
    EXPECT_FALSE(component->HandleAllocated());
    EXPECT_TRUE(log.events.empty());
}

// The three properties are written while inactive and log nothing, so the event list compared
// below belongs wholly to the add.
TEST_F(TaskIconTest, Add_PassesEntryRecordFilledFromStateWindowFirst) {
    icon->SetPicture(Picture(1));
    component->SetToolTip("Etiquetas Termicas");
    component->SetTaskIconID(9);

    component->SetActive(true);

    EXPECT_EQ(log.events, (Events{"window:handle", "icon:handle", "shell:add"}));
    ASSERT_EQ(log.shellCalls.size(), 1u);
    const ShellCall& add = log.shellCalls[0];
    // The same address proves that the shell was handed the component's stored entry record and
    // not a temporary copy.
    EXPECT_EQ(add.address, &component->EntryRecord());
    EXPECT_EQ(add.record, component->EntryRecord());
    EXPECT_EQ(add.record.cbSize, sizeof(IconData));
    EXPECT_EQ(add.record.hWnd, FakeWindow::kHandle);
    EXPECT_EQ(add.record.uID, 9u);
    // 7 is the message, icon and tip flags together: 1 | 2 | 4.
    EXPECT_EQ(add.record.uFlags, 7u);
    EXPECT_EQ(add.record.uCallbackMessage, 0x0400u);
    EXPECT_NE(add.record.hIcon, 0u);
    // Asking again gives the same handle because the image has not changed since the add. The call
    // logs another "icon:handle", so it has to come after the check of the event list.
    EXPECT_EQ(add.record.hIcon, icon->Handle());
    EXPECT_EQ(add.record.szTip, TipField("Etiquetas Termicas"));
    EXPECT_TRUE(component->HandleAllocated());
}

TEST_F(TaskIconTest, Delete_PassesEntryRecordAgainWithoutAskingForWindow) {
    Activate();
    // A copy, because EntryRecord returns a reference to the live record; a reference would be
    // compared with itself in effect.
    const IconData added = component->EntryRecord();

    component->SetActive(false);

    // The complete log holds one event: a delete reuses the stored record instead of building one,
    // so neither the window nor the icon is asked for a handle.
    EXPECT_EQ(log.events, (Events{"shell:delete"}));
    ASSERT_EQ(log.shellCalls.size(), 1u);
    EXPECT_EQ(log.shellCalls[0].address, &component->EntryRecord());
    EXPECT_EQ(log.shellCalls[0].record, added);
}

// Writing Active: the shell calls made and the flag left, for the shell's answers.
struct ActiveCase {
    // Each case writes Active several times in a row. An answer is used up per shell call, not per
    // write, so a write that returns early takes none, and once the answers run out the fake shell
    // accepts.
    const char* name;
    std::vector<bool> writes;
    std::deque<bool> results;
    Events shellCalls;
    bool activeAfter;

    // GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
    // messages instead of the struct's raw bytes.
    friend void PrintTo(const ActiveCase& c, std::ostream* out) { *out << c.name; }
};

class TaskIconActiveTest : public TaskIconTest, public ::testing::WithParamInterface<ActiveCase> {};

TEST_P(TaskIconActiveTest, FlagChangesOnlyOnShellSuccess) {
    const ActiveCase& c = GetParam();
    // Setting the answers after construction is early enough, since the constructor makes no shell
    // call.
    shell->results = c.results;
    for (const bool value : c.writes) component->SetActive(value);
    EXPECT_EQ(ShellEvents(), c.shellCalls);
    EXPECT_EQ(component->Active(), c.activeAfter);
}

// In FailedDeleteLeavesActive the add takes the answer true and the delete takes false, so the
// flag stays true. That decides what the next write does: false differs from the flag and sends a
// second delete, while true equals it and returns without a call.
INSTANTIATE_TEST_SUITE_P(
    Active, TaskIconActiveTest,
    ::testing::Values(
        ActiveCase{"FalseWhileInactiveCallsNothing", {false}, {}, {}, false},
        ActiveCase{"TrueWhileActiveCallsNothing", {true, true}, {}, {"shell:add"}, true},
        ActiveCase{"AddThenDelete", {true, false}, {}, {"shell:add", "shell:delete"}, false},
        ActiveCase{"FailedAddLeavesInactive", {true}, {false}, {"shell:add"}, false},
        ActiveCase{"TrueAfterFailedAddTriesAgain", {true, true}, {false, true}, {"shell:add", "shell:add"}, true},
        ActiveCase{"FailedDeleteLeavesActive", {true, false}, {true, false}, {"shell:add", "shell:delete"}, true},
        ActiveCase{"FalseAfterFailedDeleteTriesAgain",
                   {true, false, false},
                   {true, false, true},
                   {"shell:add", "shell:delete", "shell:delete"},
                   false},
        ActiveCase{"TrueAfterFailedDeleteCallsNothing",
                   {true, false, true},
                   {true, false},
                   {"shell:add", "shell:delete"},
                   true}));

// A record that cannot be built: the error reaches the writer, nothing reaches the shell.
struct BuildErrorCase {
    // The failure is set up by breakPort and provoked by write. The expected calls stop at the
    // port that raised, so they also show how far the building of the record got.
    const char* name;
    bool activeFirst;
    std::function<void(FakeWindow&, FakeIcon&)> breakPort;
    std::function<void(TTaskIcon&)> write;
    Events calls;

    friend void PrintTo(const BuildErrorCase& c, std::ostream* out) { *out << c.name; }
};

class TaskIconBuildErrorTest : public TaskIconTest, public ::testing::WithParamInterface<BuildErrorCase> {};

TEST_P(TaskIconBuildErrorTest, ErrorReachesWriterAndActiveStays) {
    const BuildErrorCase& c = GetParam();
    // Activation has to come before breakPort, or the add inside it would already fail.
    if (c.activeFirst) Activate();
    // The inactive cases start with an empty icon, and an empty icon answers 0 before it looks at
    // failToMakeHandle. Without a picture here, AddWithIconThatMakesNoHandle would not raise.
    icon->SetPicture(Picture(2));
    c.breakPort(*window, *icon);

    EXPECT_ANY_THROW(c.write(*component));

    // No "shell:" event appears in the expected lists, because the record is complete before
    // Notify is called. When the window fails, the icon is not asked either.
    EXPECT_EQ(log.events, c.calls);
    EXPECT_EQ(component->Active(), c.activeFirst);
}

// The window failure is tried only on an inactive component: the fake refuses to create a window,
// but one it has already created keeps answering. In the modify case the new tip is stored before
// the record is built, so the error leaves ToolTip changed although the shell was not told.
INSTANTIATE_TEST_SUITE_P(Record, TaskIconBuildErrorTest,
                         ::testing::Values(BuildErrorCase{"AddWithoutWindow",
                                                          false,
                                                          [](FakeWindow& w, FakeIcon&) { w.failToCreate = true; },
                                                          [](TTaskIcon& c) { c.SetActive(true); },
                                                          {"window:handle"}},
                                           BuildErrorCase{"AddWithIconThatMakesNoHandle",
                                                          false,
                                                          [](FakeWindow&, FakeIcon& i) { i.failToMakeHandle = true; },
                                                          [](TTaskIcon& c) { c.SetActive(true); },
                                                          {"window:handle", "icon:handle"}},
                                           BuildErrorCase{"ModifyWithIconThatMakesNoHandle",
                                                          true,
                                                          [](FakeWindow&, FakeIcon& i) { i.failToMakeHandle = true; },
                                                          [](TTaskIcon& c) { c.SetToolTip("Parado"); },
                                                          {"window:handle", "icon:handle"}}));

// Writes of Icon, ToolTip, TaskIconID and the events, inactive and active.
// The component starts with tip "Etiquetas", identifier 0 and picture 1;
// `other` is a separate icon object holding an equal picture.
struct WriteCase {
    // The same kind of write is listed for an inactive and an active component, which separates
    // storing a value from sending it.
    const char* name;
    bool active;
    std::function<void(TTaskIcon&, FakeIcon& other)> write;
    Events shellCalls;

    friend void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }
};

class TaskIconWriteTest : public TaskIconTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(TaskIconWriteTest, ModifiesOnlyActiveEntryOnRealChange) {
    const WriteCase& c = GetParam();
    // Lives in the test body and logs its own destruction at the end of it; the fixture's log is
    // still there to receive that.
    FakeIcon other(log, Picture(1));
    Activate();
    // The inactive cases are activated first and then switched off, so they start with the same
    // tip, identifier and picture as the active ones. The second Clear removes the delete this
    // causes.
    if (!c.active) {
        component->SetActive(false);
        log.Clear();
    }

    c.write(*component, other);

    EXPECT_EQ(ShellEvents(), c.shellCalls);
    EXPECT_EQ(component->Active(), c.active);
}

// The tests compare whole lists, so kModify stands for exactly one modify, and kNone for no shell
// call at all.
const Events kNone{};
const Events kModify{"shell:modify"};

// What counts as a change differs by property. Tips are compared byte by byte after the cut, so a
// change of case is a change. Icons are compared by object address, not by pixels: another object
// with an equal image still causes a modify, while the component's own icon object causes none. A
// null icon differs from the owned object, so it is sent too.
INSTANTIATE_TEST_SUITE_P(
    Writes, TaskIconWriteTest,
    ::testing::Values(
        WriteCase{"InactiveToolTip", false, [](TTaskIcon& c, FakeIcon&) { c.SetToolTip("Parado"); }, kNone},
        WriteCase{"InactiveTaskIconID", false, [](TTaskIcon& c, FakeIcon&) { c.SetTaskIconID(5); }, kNone},
        WriteCase{"InactiveIcon", false, [](TTaskIcon& c, FakeIcon& o) { c.SetIcon(&o); }, kNone},
        WriteCase{"InactiveNoIcon", false, [](TTaskIcon& c, FakeIcon&) { c.SetIcon(nullptr); }, kNone},
        WriteCase{"SameToolTip", true, [](TTaskIcon& c, FakeIcon&) { c.SetToolTip("Etiquetas"); }, kNone},
        WriteCase{"OtherToolTip", true, [](TTaskIcon& c, FakeIcon&) { c.SetToolTip("Parado"); }, kModify},
        WriteCase{"ToolTipDifferingOnlyInCase", true, [](TTaskIcon& c, FakeIcon&) { c.SetToolTip("ETIQUETAS"); },
                  kModify},
        WriteCase{"ToolTipDifferingOnlyBeyond64", true,
                  [](TTaskIcon& c, FakeIcon&) {
                      // Two writes but one modify: the first is cut from 67 to 64 characters and
                      // differs from "Etiquetas"; the second is cut to the same 64 characters and
                      // returns early.
                      c.SetToolTip(Letters(64) + "abc");
                      c.SetToolTip(Letters(64) + "xyz");
                  },
                  kModify},
        WriteCase{"SameTaskIconID", true, [](TTaskIcon& c, FakeIcon&) { c.SetTaskIconID(0); }, kNone},
        WriteCase{"OtherTaskIconID", true, [](TTaskIcon& c, FakeIcon&) { c.SetTaskIconID(5); }, kModify},
        WriteCase{"OwnIcon", true, [](TTaskIcon& c, FakeIcon&) { c.SetIcon(&c.Icon()); }, kNone},
        WriteCase{"OtherIconWithEqualImage", true, [](TTaskIcon& c, FakeIcon& o) { c.SetIcon(&o); }, kModify},
        WriteCase{"NoIcon", true, [](TTaskIcon& c, FakeIcon&) { c.SetIcon(nullptr); }, kModify},
        WriteCase{"Handlers", true,
                  [](TTaskIcon& c, FakeIcon&) {
                      c.SetOnClick([](TTaskIcon&) {});
                      c.SetOnDblClick([](TTaskIcon&) {});
                      c.SetOnRightClick([](TTaskIcon&, TMouseButton, TShiftState, std::int32_t, std::int32_t) {});
                  },
                  kNone}));

// While the entry is active, the current identifier and the one in the entry record can differ.
// Modifies and the callback filter use the current one; a delete uses the record of the last add.
TEST_F(TaskIconTest, TaskIconID_ChangeWhileActiveModifiesNewIdButDeletesAddedOne) {
    Activate();
    RecordEvents();

    component->SetTaskIconID(5);

    ASSERT_EQ(ShellEvents(), (Events{"shell:modify"}));
    // Refers into the log, so it must not be used after the log.Clear() further down.
    const ShellCall& modify = log.shellCalls[0];
    // A modify is built in a local record, which leaves the entry record, and the identifier 0 in
    // it, untouched.
    EXPECT_NE(modify.address, &component->EntryRecord());
    EXPECT_EQ(modify.record.uID, 5u);
    EXPECT_EQ(modify.record.hWnd, FakeWindow::kHandle);
    EXPECT_EQ(modify.record.uFlags, 7u);
    EXPECT_EQ(modify.record.uCallbackMessage, 0x0400u);
    EXPECT_EQ(modify.record.hIcon, icon->Handle());
    EXPECT_EQ(modify.record.szTip, TipField("Etiquetas"));
    EXPECT_EQ(component->EntryRecord().uID, 0u);

    // Identifier 0 no longer matches the current 5, so both events are dropped, although the entry
    // was added as 0.
    window->Callback(0, 0x0202);
    window->Callback(0, 0x0203);
    EXPECT_TRUE(fired.empty());
    window->Callback(5, 0x0203);
    EXPECT_EQ(fired, (Events{"dblclick"}));

    log.Clear();
    component->SetActive(false);
    ASSERT_EQ(ShellEvents(), (Events{"shell:delete"}));
    EXPECT_EQ(log.shellCalls[0].record.uID, 0u);
    EXPECT_EQ(log.shellCalls[0].address, &component->EntryRecord());
}

// ToolTip as stored, and as the next add puts it into szTip.
struct ToolTipCase {
    // The stored text and the sent text are given separately because they are cut at different
    // places: at 64 characters when written, and at 63 or the first NUL when a record is built.
    const char* name;
    std::string written;
    std::string stored;
    std::string inTipField;

    friend void PrintTo(const ToolTipCase& c, std::ostream* out) { *out << c.name; }
};

class TaskIconToolTipTest : public TaskIconTest, public ::testing::WithParamInterface<ToolTipCase> {};

TEST_P(TaskIconToolTipTest, StoredCutTo64AndSentCutTo63) {
    const ToolTipCase& c = GetParam();
    component->SetToolTip(c.written);
    component->SetActive(true);

    EXPECT_EQ(component->ToolTip(), c.stored);
    ASSERT_EQ(log.shellCalls.size(), 1u);
    EXPECT_EQ(log.shellCalls[0].record.szTip, TipField(c.inTipField));
}

// Seventy goes from 70 to 64 to 63 characters. NulInside passes the length 5, since a string made
// from the bare literal would end at the NUL; all five bytes are stored, and the sent length is
// the smallest of 5, 63 and 2, giving "ab". Without a NUL, find returns npos, the largest size_t,
// which never wins the minimum. The byte 0xE3 is copied as it is, without conversion.
INSTANTIATE_TEST_SUITE_P(ToolTip, TaskIconToolTipTest,
                         ::testing::Values(ToolTipCase{"Empty", "", "", ""},
                                           ToolTipCase{"Short", "Monitorando", "Monitorando", "Monitorando"},
                                           ToolTipCase{"Seventy", Letters(70), Letters(64), Letters(63)},
                                           ToolTipCase{"SixtyFour", Letters(64), Letters(64), Letters(63)},
                                           ToolTipCase{"SixtyThree", Letters(63), Letters(63), Letters(63)},
                                           ToolTipCase{"NulInside", std::string("ab\0cd", 5), std::string("ab\0cd", 5),
                                                       "ab"},
                                           ToolTipCase{"AnsiBytes", "Impress\xe3o", "Impress\xe3o", "Impress\xe3o"}));

TEST_F(TaskIconTest, Icon_WriteWhileInactiveCopiesImageAndNextAddShowsIt) {
    FakeIcon other(log, Picture(2));

    component->SetIcon(&other);

    // The write copies the image into the existing icon object, so references obtained through
    // Icon() stay good.
    EXPECT_EQ(&component->Icon(), icon);
    EXPECT_EQ(component->Icon().Picture(), Picture(2));
    EXPECT_EQ(other.Picture(), Picture(2));
    EXPECT_TRUE(ShellEvents().empty());

    component->SetActive(true);
    ASSERT_EQ(log.shellCalls.size(), 1u);
    EXPECT_NE(log.shellCalls[0].record.hIcon, 0u);
    EXPECT_EQ(log.shellCalls[0].record.hIcon, icon->Handle());
}

// Emptying the icon does not remove the entry: the write sends one modify whose icon handle is 0,
// and the component stays active.
TEST_F(TaskIconTest, Icon_NoIconEmptiesItAndEntryGetsNullHandle) {
    Activate();

    component->SetIcon(nullptr);

    EXPECT_TRUE(component->Icon().Empty());
    ASSERT_EQ(log.shellCalls.size(), 1u);
    EXPECT_EQ(log.shellCalls[0].record.hIcon, 0u);
}

TEST_F(TaskIconTest, Icon_DirectChangeReachesEntryOnlyWithNextModify) {
    Activate();
    // Changing the identifier serves only to cause a modify, whose record gives the handle the
    // shell was last sent.
    component->SetTaskIconID(1);
    const IconHandle shown = log.shellCalls.back().record.hIcon;
    log.Clear();

    // The component is not told when its icon object is changed directly. The new image waits
    // until some other write makes the component build a record.
    component->Icon().SetPicture(Picture(3));
    EXPECT_TRUE(ShellEvents().empty());

    component->SetToolTip("Parado");
    ASSERT_EQ(log.shellCalls.size(), 1u);
    // Replacing the picture resets the fake's handle, and the next request takes a new number, so
    // an unequal handle shows that the new image was sent.
    EXPECT_NE(log.shellCalls[0].record.hIcon, shown);
    EXPECT_EQ(log.shellCalls[0].record.hIcon, icon->Handle());
}

// One callback to a component with identifier 7 and every handler assigned.
struct CallbackCase {
    // The component in these cases is never activated: callbacks are filtered by identifier and
    // mouse event, not by Active.
    const char* name;
    std::uintptr_t wParam;
    std::uintptr_t lParam;
    Events fired;

    friend void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.name; }
};

class TaskIconCallbackTest : public TaskIconTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(TaskIconCallbackTest, FiresEventOnlyForOwnIdAndItsMouseEvent) {
    const CallbackCase& c = GetParam();
    component->SetTaskIconID(7);
    RecordEvents();

    window->Callback(c.wParam, c.lParam);

    EXPECT_EQ(fired, c.fired);
    // The cursor is read for a right click and for nothing else, so the log holds either that one
    // read or no event.
    const bool right = c.fired == Events{"rightclick"};
    EXPECT_EQ(log.events, right ? Events{"cursor:read"} : Events{});
}

// Both values are compared whole. 0x10202 has 0x0202 in its low 16 bits and 0x10007 has 7 there,
// and neither fires; cutting them to 16 bits would turn both into matches.
INSTANTIATE_TEST_SUITE_P(
    Callback, TaskIconCallbackTest,
    ::testing::Values(CallbackCase{"LeftButtonUp", 7, 0x0202, {"click"}},
                      CallbackCase{"LeftDoubleClick", 7, 0x0203, {"dblclick"}},
                      CallbackCase{"RightButtonUp", 7, 0x0205, {"rightclick"}},
                      CallbackCase{"MouseMove", 7, 0x0200, {}}, CallbackCase{"LeftButtonDown", 7, 0x0201, {}},
                      CallbackCase{"RightButtonDown", 7, 0x0204, {}}, CallbackCase{"RightDoubleClick", 7, 0x0206, {}},
                      CallbackCase{"MiddleButtonUp", 7, 0x0208, {}}, CallbackCase{"LParamWithHighBits", 7, 0x10202, {}},
                      CallbackCase{"OtherId", 8, 0x0202, {}}, CallbackCase{"ZeroId", 0, 0x0203, {}},
                      CallbackCase{"IdWithHighBits", 0x10007, 0x0203, {}}));

// The five messages give four events: the button-down 0x0201 is ignored, and each button-up fires
// a click of its own, also the one right after the double click. No timer or state joins them.
TEST_F(TaskIconTest, Callback_DoubleClickSequenceFiresEveryClickUnmerged) {
    RecordEvents();
    for (const std::uintptr_t message : {0x0201, 0x0202, 0x0203, 0x0202, 0x0202}) window->Callback(0, message);
    EXPECT_EQ(fired, (Events{"click", "dblclick", "click", "click"}));
}

TEST_F(TaskIconTest, Callback_RightClickPassesSenderRightButtonEmptyShiftAndCursorNow) {
    struct Call {
        TTaskIcon* sender;
        TMouseButton button;
        TShiftState shift;
        std::int32_t x;
        std::int32_t y;
    };
    std::vector<Call> calls;
    component->SetOnRightClick(
        [&](TTaskIcon& sender, TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
            calls.push_back({&sender, button, shift, x, y});
        });

    // The position is changed between the two callbacks to show that it is read anew for each
    // click. Negative values are valid screen coordinates on Windows, where a monitor can lie to
    // the left of or above the primary one.
    cursor->position = ScreenPoint{-1280, 1000};
    window->Callback(0, 0x0205);
    cursor->position = ScreenPoint{5, -7};
    window->Callback(0, 0x0205);

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].sender, component.get());
    EXPECT_EQ(calls[0].button, mbRight);
    EXPECT_TRUE(calls[0].shift.none());
    EXPECT_EQ(calls[0].x, -1280);
    EXPECT_EQ(calls[0].y, 1000);
    EXPECT_EQ(calls[1].x, 5);
    EXPECT_EQ(calls[1].y, -7);
    EXPECT_EQ(log.events, (Events{"cursor:read", "cursor:read"}));
}

TEST_F(TaskIconTest, Callback_RightClickWithUnreadableCursorFiresAtOrigin) {
    std::vector<std::pair<std::int32_t, std::int32_t>> at;
    component->SetOnRightClick(
        [&](TTaskIcon&, TMouseButton, TShiftState, std::int32_t x, std::int32_t y) { at.emplace_back(x, y); });
    // An empty position makes the component fall back to a default ScreenPoint, which is 0, 0.
    cursor->position.reset();

    window->Callback(0, 0x0205);

    EXPECT_EQ(at, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 0}}));
}

// The handler is checked before the cursor is read, so an unassigned right click costs no cursor
// call. A click handler does not stand in for the missing right-click handler.
TEST_F(TaskIconTest, Callback_UnassignedHandlersFireNothingAndReadNoCursor) {
    for (const std::uintptr_t message : {0x0202, 0x0203, 0x0205}) window->Callback(0, message);

    component->SetOnClick([this](TTaskIcon&) { fired.push_back("click"); });
    window->Callback(0, 0x0205);

    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(log.events.empty());
}

TEST_F(TaskIconTest, Callback_HandlerThatClearsItselfFinishesSafely) {
    // The captured text lives in the handler's own storage; clearing the
    // handler while it runs must not free it under its feet.
    std::string seen;
    // At 100 characters the text is past the small-string buffer of the common standard libraries,
    // so it sits in heap memory that is freed with the handler holding it.
    const std::string payload(100, 'p');
    component->SetOnDblClick([payload, &seen](TTaskIcon& sender) {
        // Clears the stored handler first and reads the captured text afterwards. This works
        // because the component runs a copy of the std::function, which has its own copy of
        // payload.
        sender.SetOnDblClick(nullptr);
        seen = payload;
    });
    component->SetOnRightClick(
        [payload, &seen](TTaskIcon& sender, TMouseButton, TShiftState, std::int32_t, std::int32_t) {
            sender.SetOnRightClick(nullptr);
            seen += payload;
        });

    window->Callback(0, 0x0203);
    // The handler is gone by now, so this callback finds nothing to run.
    window->Callback(0, 0x0203);
    window->Callback(0, 0x0205);

    EXPECT_EQ(seen, payload + payload);
}

// The shell announces a new taskbar: the entry is added again while active or
// while an add is pending (the program came up before the taskbar at logon).
struct TaskbarCase {
    // The answers serve the writes of Active first, and what is left goes to the add that the new
    // taskbar causes.
    const char* name;
    std::vector<bool> writes;
    std::deque<bool> results;
    Events calls;
    bool activeAfter;
    bool pendingAfter;

    friend void PrintTo(const TaskbarCase& c, std::ostream* out) { *out << c.name; }
};

class TaskIconTaskbarTest : public TaskIconTest, public ::testing::WithParamInterface<TaskbarCase> {};

// The complete trace of one add, accepted or refused alike, since the fake shell logs the call
// before it answers.
const Events kAdd = {"window:handle", "icon:handle", "shell:add"};

TEST_P(TaskIconTaskbarTest, AddsEntryAgainWhileActiveOrPending) {
    const TaskbarCase& c = GetParam();
    shell->results = c.results;
    for (const bool value : c.writes) component->SetActive(value);
    log.Clear();

    window->TaskbarCreated();

    EXPECT_EQ(log.events, c.calls);
    EXPECT_EQ(component->Active(), c.activeAfter);
    EXPECT_EQ(component->AddPending(), c.pendingAfter);
}

// In AfterRefusedAddWithdrawn the write of false sends no delete, as the entry was never active,
// but it still clears the pending flag, so the new taskbar gets nothing. ActiveAndReaddRefused
// ends with both flags true: a refused add does not clear Active, and the entry is still wanted.
INSTANTIATE_TEST_SUITE_P(
    TaskbarCreated, TaskIconTaskbarTest,
    ::testing::Values(TaskbarCase{"NeverActivated", {}, {}, {}, false, false},
                      TaskbarCase{"AfterRefusedAdd", {true}, {false, true}, kAdd, true, false},
                      TaskbarCase{"AfterRefusedAddRefusedAgain", {true}, {false, false}, kAdd, false, true},
                      TaskbarCase{"AfterRefusedAddWithdrawn", {true, false}, {false}, {}, false, false},
                      TaskbarCase{"AfterDelete", {true, false}, {}, {}, false, false},
                      TaskbarCase{"Active", {true}, {true, true}, kAdd, true, false},
                      TaskbarCase{"ActiveAndReaddRefused", {true}, {true, false}, kAdd, true, true}));

// RetryAdd: the owner's way to try a wanted entry again (the monitor window
// calls it after every scan cycle).
struct RetryCase {
    // `before` brings the component into the state that RetryAdd then meets; its own calls are
    // cleared from the log, but the answers they used up are gone.
    const char* name;
    std::function<void(TTaskIcon&, FakeWindow&)> before;
    std::deque<bool> results;  // from the first shell call the case makes
    bool added;
    Events calls;
    bool activeAfter;
    bool pendingAfter;

    friend void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }
};

class TaskIconRetryTest : public TaskIconTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(TaskIconRetryTest, AddsOnlyAPendingEntry) {
    const RetryCase& c = GetParam();
    shell->results = c.results;
    c.before(*component, *window);
    log.Clear();

    EXPECT_EQ(component->RetryAdd(), c.added);

    EXPECT_EQ(log.events, c.calls);
    EXPECT_EQ(component->Active(), c.activeAfter);
    EXPECT_EQ(component->AddPending(), c.pendingAfter);
}

// RetryAdd looks at the pending flag alone, so an active entry whose add succeeded gives false and
// no call. In AfterNewTaskbarRefusedEntry the three answers go to the first add, the refused add
// on the new taskbar and the retry.
INSTANTIATE_TEST_SUITE_P(
    RetryAdd, TaskIconRetryTest,
    ::testing::Values(RetryCase{"NeverActivated", [](TTaskIcon&, FakeWindow&) {}, {}, false, {}, false, false},
                      RetryCase{
                          "Active", [](TTaskIcon& c, FakeWindow&) { c.SetActive(true); }, {}, false, {}, true, false},
                      RetryCase{"AfterRefusedAdd",
                                [](TTaskIcon& c, FakeWindow&) { c.SetActive(true); },
                                {false, true},
                                true,
                                kAdd,
                                true,
                                false},
                      RetryCase{"AfterRefusedAddRefusedAgain",
                                [](TTaskIcon& c, FakeWindow&) { c.SetActive(true); },
                                {false, false},
                                false,
                                kAdd,
                                false,
                                true},
                      RetryCase{"AfterRefusedAddWithdrawn",
                                [](TTaskIcon& c, FakeWindow&) {
                                    c.SetActive(true);
                                    // Active is already false, so no delete is sent; the write
                                    // only withdraws the pending add.
                                    c.SetActive(false);
                                },
                                {false},
                                false,
                                {},
                                false,
                                false},
                      RetryCase{"AfterNewTaskbarRefusedEntry",
                                [](TTaskIcon& c, FakeWindow& w) {
                                    c.SetActive(true);
                                    w.TaskbarCreated();
                                },
                                {true, false, true},
                                true,
                                kAdd,
                                true,
                                false},
                      RetryCase{"AfterBuildError",
                                [](TTaskIcon& c, FakeWindow& w) {
                                    // The pending flag is set before the record is built, so the
                                    // exception leaves the add pending. The window is repaired
                                    // before RetryAdd, which would otherwise raise again. The
                                    // shell was never reached, so no answer is needed for the
                                    // failed try.
                                    w.failToCreate = true;
                                    EXPECT_ANY_THROW(c.SetActive(true));
                                    w.failToCreate = false;
                                },
                                {},
                                true,
                                kAdd,
                                true,
                                false}));

TEST_F(TaskIconTest, RetryAdd_FirstAddRefusedLaterAcceptedShowsStateWrittenMeanwhile) {
    icon->SetPicture(Picture(1));
    // One refusal is queued; after it the fake accepts, which lets the retry succeed.
    shell->results = {false};
    component->SetActive(true);
    ASSERT_FALSE(component->Active());

    // Written while the shell has no entry: stored, nothing sent.
    component->SetToolTip("Parado");
    const FakeIcon attention(log, Picture(2));
    component->SetIcon(&attention);
    // The log has not been cleared since the start, so the refused add being alone in it shows
    // that the two writes sent nothing.
    EXPECT_EQ(ShellEvents(), (Events{"shell:add"}));
    log.Clear();

    ASSERT_TRUE(component->RetryAdd());

    ASSERT_EQ(log.shellCalls.size(), 1u);
    const ShellCall& add = log.shellCalls[0];
    EXPECT_EQ(add.message, NotifyMessage::Add);
    EXPECT_EQ(add.address, &component->EntryRecord());
    // The retry builds a new record instead of resending the refused one, so the tip and icon
    // written in between arrive with the add and need no modify after it.
    EXPECT_EQ(add.record.szTip, TipField("Parado"));
    EXPECT_EQ(add.record.hIcon, icon->Handle());
    EXPECT_EQ(icon->Picture(), Picture(2));
    EXPECT_TRUE(component->Active());

    // Once added, the entry is modified and deleted like any other.
    log.Clear();
    component->SetToolTip("");
    component->SetActive(false);
    EXPECT_EQ(ShellEvents(), (Events{"shell:modify", "shell:delete"}));
    EXPECT_FALSE(component->Active());
}

TEST_F(TaskIconTest, TaskbarCreated_ReaddsFromCurrentStateAndDeleteNamesThatEntry) {
    Activate();
    // Both writes are modifies, so until the taskbar event the entry record still carries
    // identifier 0 and the old tip.
    component->SetTaskIconID(5);
    component->SetToolTip("Parado");
    log.Clear();

    window->TaskbarCreated();

    ASSERT_EQ(log.shellCalls.size(), 1u);
    const ShellCall& add = log.shellCalls[0];
    EXPECT_EQ(add.message, NotifyMessage::Add);
    EXPECT_EQ(add.address, &component->EntryRecord());
    EXPECT_EQ(add.record.uID, 5u);
    EXPECT_EQ(add.record.szTip, TipField("Parado"));
    EXPECT_EQ(add.record.hIcon, icon->Handle());

    log.Clear();
    component->SetActive(false);
    ASSERT_EQ(log.shellCalls.size(), 1u);
    // The second add replaced the entry record, so the delete now names 5. Without the new taskbar
    // it would still name 0, as after a plain change of identifier.
    EXPECT_EQ(log.shellCalls[0].record.uID, 5u);
}

TEST_F(TaskIconTest, TaskbarCreated_BuildErrorKeepsEntryRecordAndActive) {
    Activate();
    const IconData added = component->EntryRecord();
    // Makes the current state differ from the entry record, so a record overwritten by the failed
    // add would be noticed below.
    component->SetTaskIconID(5);
    icon->SetPicture(Picture(4));
    icon->failToMakeHandle = true;

    // The error passes out through the message sink to whoever delivered the announcement. It is
    // raised before the new record is assigned, which is why the old one survives whole.
    EXPECT_ANY_THROW(window->TaskbarCreated());

    EXPECT_TRUE(component->Active());
    EXPECT_EQ(component->EntryRecord(), added);
}

// Destroying the component: the entry goes before the icon object, the window last.
struct DestroyCase {
    // The answers cover the activation first and then the delete made by the destructor.
    const char* name;
    bool activate;
    std::deque<bool> results;
    Events calls;

    friend void PrintTo(const DestroyCase& c, std::ostream* out) { *out << c.name; }
};

class TaskIconDestroyTest : public TaskIconTest, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(TaskIconDestroyTest, DeletesEntryBeforeFreeingIcon) {
    const DestroyCase& c = GetParam();
    shell->results = c.results;
    if (c.activate) component->SetActive(true);
    log.Clear();

    // From here on the fixture's pointers to the fakes dangle; the log belongs to the fixture and
    // can still be read.
    component.reset();

    EXPECT_EQ(log.events, c.calls);
}

// The icon is freed after the delete, so the shell is not left with an entry whose handle is
// already gone. In ActiveWithRefusedDelete the answer true goes to the add and false to the
// delete; the destructor does not repeat the delete and frees the icon and the window just the
// same.
INSTANTIATE_TEST_SUITE_P(Destroy, TaskIconDestroyTest,
                         ::testing::Values(DestroyCase{"Inactive", false, {}, {"icon:freed", "window:destroyed"}},
                                           DestroyCase{
                                               "Active", true, {}, {"shell:delete", "icon:freed", "window:destroyed"}},
                                           DestroyCase{"ActiveWithRefusedDelete",
                                                       true,
                                                       {true, false},
                                                       {"shell:delete", "icon:freed", "window:destroyed"}}));

}  // namespace
