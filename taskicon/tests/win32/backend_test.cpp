// TTaskIcon's Windows backend against the real notification area and real windows; under Wine it needs a display
// (xvfb-run).
#include "platform/win32/gui_handles.h"
#include "taskicon/task_icon.h"
#include "taskicon/win32/child_window.h"
#include "taskicon/win32/cursor.h"
#include "taskicon/win32/icon.h"
#include "taskicon/win32/make_task_icon.h"
#include "taskicon/win32/notify_shell.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace taskicon;
using namespace taskicon::win32;
using Events = std::vector<std::string>;

// Passes every call on to the real shell and writes down what it answered.
class RecordingShell final : public NotifyShell {
public:
    // A copy of the record as it was at the time of the call, so a test can still check an earlier
    // step after the component has changed its own.
    struct Call {
        NotifyMessage message;
        IconData record;
        bool result;
    };

    // The log belongs to the caller and must outlive this shell. That is how a test can still read
    // the final Delete after the component, which owns the shell, is gone.
    explicit RecordingShell(std::vector<Call>& calls) : calls_(calls) {}

    bool Notify(NotifyMessage message, const IconData& record) override {
        const bool result = real_.Notify(message, record);
        calls_.push_back({message, record, result});
        return result;
    }

private:
    Shell real_;
    std::vector<Call>& calls_;
};

// 0xAARRGGBB pixels with fully transparent, half transparent and opaque parts.
Image TestPicture(int width, int height) {
    // Rows are appended from the top down, so pixel (x, y) lands at index y * width + x, the order
    // the mask check further down relies on.
    Image image{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Column 0 is transparent, other columns are opaque on even rows and half transparent
            // on odd ones. Pixel (3, 1) gets alpha 0x80, red 21, green 13 and blue 0x40, which
            // makes 0x80150D40. Column 0 keeps its colour under alpha 0, so a comparison also
            // notices colour lost beneath transparent pixels.
            const std::uint32_t alpha = x == 0 ? 0x00 : (y % 2 == 0 ? 0xFF : 0x80);
            image.pixels.push_back(alpha << 24 | static_cast<std::uint32_t>(x * 7 % 256) << 16 |
                                   static_cast<std::uint32_t>(y * 13 % 256) << 8 | 0x40);
        }
    }
    return image;
}

HWND MakeFormWindow() {
    // A class name can be registered once per process, while each test makes its own form, so the
    // static runs this a single time. A failed registration shows up as a null window, which SetUp
    // asserts on.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"TaskIconTestForm";
        return RegisterClassExW(&windowClass) != 0;
    }();
    (void)registered;
    // Hidden, as the monitor's form is while it runs behind its tray icon.
    return CreateWindowExW(0, L"TaskIconTestForm", L"form", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// If the call fails, the zeroed buffer yields an empty string, which matches no expected class
// name.
std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// A broadcast reaches top-level windows, not children, so the component hears it through its
// separate watch window. The send returns after the windows have handled the message or timed out,
// so tests can check the result straight away, without a message loop.
void AnnounceNewTaskbar() {
    DWORD_PTR result = 0;
    SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 5000,
                        &result);
}

class Win32TaskIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        form.Reset(MakeFormWindow());
        ASSERT_TRUE(form) << "no window could be made: these tests need a display (run them inside xvfb-run)";
        ASSERT_NE(FindWindowW(L"Shell_TrayWnd", nullptr), nullptr) << "this session has no notification area";
        // The form is looked up when the port asks for it, not when the port is made, so a test
        // can replace the form and have the next child window attached to the new one.
        Make([this] {
            ++parentRequests;
            return form.Get();
        });
    }

    // Builds a component on the real ports and replaces the previous one. The error lambda and the
    // shell both refer to fixture members, so the component must not outlive the fixture.
    void Make(ParentWindow parent) {
        auto windowPort = std::make_unique<ChildWindow>(std::move(parent),
                                                        [this](std::exception_ptr error) { errors.push_back(error); });
        // Taken before ownership moves into the component, and valid just as long as that
        // component lives.
        window = windowPort.get();
        component =
            std::make_unique<TTaskIcon>(TaskIconPorts{std::make_unique<RecordingShell>(calls), std::move(windowPort),
                                                      std::make_unique<Icon>(), std::make_unique<Cursor>()});
        component->SetToolTip("Etiquetas");
        // The picture ends with this function, so this relies on SetIcon taking what it needs
        // before it returns.
        const Icon picture(TestPicture(16, 16));
        component->SetIcon(&picture);
    }

    void RecordEvents() {
        component->SetOnClick([this](TTaskIcon&) { fired.push_back("click"); });
        component->SetOnDblClick([this](TTaskIcon&) { fired.push_back("dblclick"); });
    }

    // Searches the form's children instead of asking the port, because ChildWindow::Handle() would
    // create the window. Before the first add this gives null.
    HWND Child() const { return FindWindowExW(form.Get(), nullptr, kWindowClass, nullptr); }

    // Asks the shell directly, past the component.
    static bool ShellDoes(NotifyMessage message, const IconData& record) { return Shell().Notify(message, record); }

    // Members are destroyed in reverse order, so the component goes first, while the form, the
    // call log and the error list it uses still exist. Keep the form above the component and the
    // component last.
    UniqueWindow form;
    int parentRequests = 0;
    std::vector<RecordingShell::Call> calls;
    std::vector<std::exception_ptr> errors;
    Events fired;
    ChildWindow* window = nullptr;
    std::unique_ptr<TTaskIcon> component;
};

TEST_F(Win32TaskIconTest, Entry_AddModifyDeleteSucceedAndReallyChangeTheShell) {
    component->SetTaskIconID(3);
    component->SetActive(true);
    ASSERT_TRUE(component->Active());
    // The entry now exists: a second add of the same record is refused.
    EXPECT_FALSE(ShellDoes(NotifyMessage::Add, component->EntryRecord()));

    // Changing the hint or the icon of an active entry sends a Modify each, which gives the two
    // middle calls checked below. The second one carries a null icon.
    component->SetToolTip("Parado");
    component->SetIcon(nullptr);
    // Kept while the entry exists, to ask the shell about the same window and identifier after the
    // removal.
    const IconData added = component->EntryRecord();
    component->SetActive(false);

    EXPECT_FALSE(component->Active());
    // The direct questions through ShellDoes use a shell of their own and are not logged, so the
    // four are one add, two modifies and one delete.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].message, NotifyMessage::Add);
    EXPECT_EQ(calls[1].message, NotifyMessage::Modify);
    EXPECT_EQ(calls[2].message, NotifyMessage::Modify);
    EXPECT_EQ(calls[3].message, NotifyMessage::Delete);
    for (const auto& call : calls) EXPECT_TRUE(call.result);
    EXPECT_NE(calls[0].record.hIcon, 0u);
    EXPECT_EQ(calls[2].record.hIcon, 0u);
    // And now it is gone.
    EXPECT_FALSE(ShellDoes(NotifyMessage::Delete, added));
}

TEST_F(Win32TaskIconTest, Window_IsHiddenTTaskIconChildOfFormMadeOnFirstAdd) {
    EXPECT_FALSE(component->HandleAllocated());
    EXPECT_EQ(Child(), nullptr);
    EXPECT_EQ(parentRequests, 0);

    component->SetActive(true);

    const HWND child = Child();
    ASSERT_NE(child, nullptr);
    // The port asks for a parent just when it has no window yet, so one activation costs one
    // request however often the handle is needed.
    EXPECT_EQ(parentRequests, 1);
    EXPECT_EQ(reinterpret_cast<HWND>(component->EntryRecord().hWnd), child);
    EXPECT_EQ(GetParent(child), form.Get());
    EXPECT_EQ(ClassOf(child), L"TTaskIcon");
    EXPECT_FALSE(IsWindowVisible(child));
    EXPECT_TRUE(component->HandleAllocated());
}

TEST_F(Win32TaskIconTest, Window_WithoutParentRaisesAndAddsNothing) {
    // With a null parent, ChildWindow::Handle() throws before it creates a window. The error
    // passes out through SetActive, and the empty log shows that the shell was never asked.
    Make([] { return HWND{}; });

    EXPECT_THROW(component->SetActive(true), std::runtime_error);

    EXPECT_FALSE(component->Active());
    EXPECT_TRUE(calls.empty());
}

TEST_F(Win32TaskIconTest, Callback_SentToWindowFiresEventForOwnIdOnly) {
    component->SetTaskIconID(7);
    RecordEvents();
    std::vector<POINT> rightClicks;
    component->SetOnRightClick(
        [&](TTaskIcon& sender, TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
            EXPECT_EQ(&sender, component.get());
            EXPECT_EQ(button, mbRight);
            EXPECT_TRUE(shift.none());
            rightClicks.push_back({x, y});
        });
    component->SetActive(true);
    const HWND child = Child();
    ASSERT_NE(child, nullptr);

    // wParam carries the entry's identifier and lParam the mouse message. The window belongs to
    // this thread, so SendMessageW runs the window procedure directly and the handlers have
    // finished when it returns.
    EXPECT_EQ(SendMessageW(child, WM_USER, 7, WM_LBUTTONDBLCLK), 0);
    EXPECT_EQ(SendMessageW(child, WM_USER, 7, WM_LBUTTONUP), 0);
    // A foreign identifier fires no event but still gets 0, because the window procedure ends the
    // callback message whatever the component does with it.
    EXPECT_EQ(SendMessageW(child, WM_USER, 8, WM_LBUTTONDBLCLK), 0);
    EXPECT_EQ(fired, (Events{"dblclick", "click"}));

    // The callback message carries no coordinates, so the event's position is compared with the
    // cursor read just before. The pointer must stay still between the two.
    POINT cursor{};
    ASSERT_TRUE(GetCursorPos(&cursor));
    SendMessageW(child, WM_USER, 7, WM_RBUTTONUP);
    ASSERT_EQ(rightClicks.size(), 1u);
    EXPECT_EQ(rightClicks[0].x, cursor.x);
    EXPECT_EQ(rightClicks[0].y, cursor.y);
}

TEST_F(Win32TaskIconTest, Callback_HandlerErrorGoesToErrorHandlerNotIntoSystem) {
    component->SetOnDblClick([](TTaskIcon&) { throw std::runtime_error("handler failed"); });
    component->SetActive(true);

    // Identifier 0 is the one a component has when none was set. Deliver catches the exception and
    // hands it to the handler from Make, so the window procedure still returns 0.
    EXPECT_EQ(SendMessageW(Child(), WM_USER, 0, WM_LBUTTONDBLCLK), 0);

    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(errors[0]), std::runtime_error);
}

TEST_F(Win32TaskIconTest, TaskbarCreated_BroadcastAddsLostEntryAgain) {
    component->SetActive(true);
    ASSERT_TRUE(component->Active());
    // What a restarted shell looks like from here: our entry is gone.
    ASSERT_TRUE(ShellDoes(NotifyMessage::Delete, component->EntryRecord()));
    calls.clear();

    AnnounceNewTaskbar();

    // Exactly one add: the child and the watch window share a window procedure, but the broadcast
    // reaches just the watch window.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, NotifyMessage::Add);
    EXPECT_TRUE(calls[0].result);
    EXPECT_TRUE(component->Active());
    component->SetActive(false);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].result);
}

// At logon the program may come up before the taskbar: its first add is
// refused. Here the shell really refuses it, because an entry with the same
// window and identifier is already there; once that one goes, the shell is
// "ready" and the wanted entry is added by either way back.
TEST_F(Win32TaskIconTest, RefusedFirstAdd_IsAddedOnANewTaskbarOrARetry) {
    const std::vector<std::pair<const char*, std::function<void(TTaskIcon&)>>> ways = {
        {"TaskbarCreated", [](TTaskIcon&) { AnnounceNewTaskbar(); }},
        {"RetryAdd", [](TTaskIcon& c) { EXPECT_TRUE(c.RetryAdd()); }},
    };
    // Both ways run on the same component, so each round has to end inactive with its entry
    // removed, or the next blocker would be refused.
    for (const auto& [name, bringBack] : ways) {
        SCOPED_TRACE(name);
        IconData blocker{};
        blocker.cbSize = kIconDataSize;
        // Asking for the handle here creates the window early, so the blocker and the component
        // use the same one. The blocker's identifier stays 0, the component's own, and that pair
        // is what makes the shell see a duplicate.
        blocker.hWnd = window->Handle();
        blocker.uFlags = kNifMessage;
        blocker.uCallbackMessage = kCallbackMessage;
        ASSERT_TRUE(ShellDoes(NotifyMessage::Add, blocker));
        calls.clear();

        // A refused add does not throw: the component stays inactive but remembers that the entry
        // is wanted, which AddPending reports.
        component->SetActive(true);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].result);
        EXPECT_FALSE(component->Active());
        EXPECT_TRUE(component->AddPending());
        EXPECT_FALSE(component->RetryAdd()) << "still refused while the shell is not ready";

        ASSERT_TRUE(ShellDoes(NotifyMessage::Delete, blocker));
        bringBack(*component);

        EXPECT_TRUE(component->Active());
        EXPECT_FALSE(component->AddPending());
        // The failed retry was logged too, so the successful add is looked for at the end of the
        // log, not at a fixed index.
        EXPECT_TRUE(calls.back().result);
        EXPECT_FALSE(ShellDoes(NotifyMessage::Add, component->EntryRecord())) << "the entry is in the shell now";
        component->SetActive(false);
        ASSERT_FALSE(component->Active());
    }
}

TEST_F(Win32TaskIconTest, TaskbarCreated_WhileInactiveAddsNothing) {
    // Going active once creates the watch window, which outlives the deactivation. Without this
    // step the broadcast would reach nothing and the test would prove nothing.
    component->SetActive(true);
    component->SetActive(false);
    calls.clear();

    AnnounceNewTaskbar();

    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(component->Active());
}

TEST_F(Win32TaskIconTest, Destroy_DeletesEntryAndBothWindows) {
    component->SetActive(true);
    const HWND child = Child();
    // The handles and the record are read now because the port, and with it the window pointer,
    // dies with the component.
    const HWND watch = window->TaskbarWatch();
    ASSERT_TRUE(IsWindow(child));
    ASSERT_TRUE(IsWindow(watch));
    const IconData added = component->EntryRecord();

    component.reset();

    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().message, NotifyMessage::Delete);
    EXPECT_TRUE(calls.back().result);
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(watch));
    EXPECT_FALSE(ShellDoes(NotifyMessage::Delete, added));
}

TEST_F(Win32TaskIconTest, Window_DestroyedWithItsParentIsForgottenAndMadeAgain) {
    component->SetActive(true);
    component->SetActive(false);
    // Release gives up ownership first, so the form is not destroyed a second time. Destroying it
    // takes the child along, and the child's WM_NCDESTROY makes the port drop its handle.
    DestroyWindow(form.Release());

    EXPECT_FALSE(component->HandleAllocated());

    form.Reset(MakeFormWindow());
    component->SetActive(true);
    EXPECT_TRUE(component->Active());
    EXPECT_EQ(GetParent(reinterpret_cast<HWND>(component->EntryRecord().hWnd)), form.Get());
}

TEST_F(Win32TaskIconTest, MakeTaskIcon_GivesComponentWhoseDoubleClickReachesForm) {
    // Child() returns the first match under the form, so the fixture's component is removed before
    // another one uses the same parent. The new one does not write to the call log.
    component.reset();
    auto taskIcon = MakeTaskIcon([this] { return form.Get(); });
    int doubleClicks = 0;
    taskIcon->SetOnDblClick([&](TTaskIcon&) { ++doubleClicks; });
    taskIcon->SetActive(true);
    ASSERT_TRUE(taskIcon->Active());

    SendMessageW(Child(), WM_USER, 0, WM_LBUTTONDBLCLK);

    EXPECT_EQ(doubleClicks, 1);
    taskIcon->SetActive(false);
    EXPECT_FALSE(taskIcon->Active());
}

// Images of several shapes: odd widths pad the mask's rows.
class Win32IconTest : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(Win32IconTest, ImageBecomesIconWithMaskAndReadsBackUnchanged) {
    const auto [width, height] = GetParam();
    const Image picture = TestPicture(width, height);
    Icon icon(picture);

    const IconHandle handle = icon.Handle();
    ASSERT_NE(handle, 0u);
    // Asking again returns the same handle. The icon object must stay alive while the test uses
    // it.
    EXPECT_EQ(icon.Handle(), handle);
    const auto hicon = reinterpret_cast<HICON>(handle);
    EXPECT_EQ(ReadIconImage(hicon), picture);

    // The mask, read as 32 bits, is white exactly where alpha is 0.
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(hicon, &info));
    // GetIconInfo hands out new bitmaps that the caller must delete, hence the owners.
    const UniqueBitmap color(info.hbmColor);
    const UniqueBitmap mask(info.hbmMask);
    BITMAPINFO format{};
    // The negative height asks for rows from the top down, as in Image. At 32 bits a row needs no
    // padding, so a 17 by 3 icon fills exactly 51 entries.
    format.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<std::uint32_t> maskPixels(picture.pixels.size());
    const HDC screen = GetDC(nullptr);
    ASSERT_EQ(GetDIBits(screen, mask.Get(), 0, height, maskPixels.data(), &format, DIB_RGB_COLORS), height);
    ReleaseDC(nullptr, screen);
    for (std::size_t i = 0; i < maskPixels.size(); ++i) {
        // The top byte is unused in this format and is masked off. In the 17 by 3 picture, pixel
        // 17 starts row 1 with alpha 0 and must be white, while pixel 18 has alpha 0x80 and must
        // be black: half transparent does not count as masked.
        EXPECT_EQ((maskPixels[i] & 0xFFFFFFu) != 0, (picture.pixels[i] >> 24) == 0) << "pixel " << i;
    }
}

// The 1 by 1 picture consists of column 0 alone, so it is the fully transparent case. Width 17
// needs 17 mask bits, which do not fill whole bytes.
INSTANTIATE_TEST_SUITE_P(Shapes, Win32IconTest,
                         ::testing::Values(std::pair{1, 1}, std::pair{17, 3}, std::pair{16, 16}, std::pair{64, 64}));

TEST(Win32Icon, EmptyGivesNullHandleAndBadImageIsRefused) {
    Icon icon;
    EXPECT_EQ(icon.Handle(), 0u);
    icon.SetPicture(TestPicture(4, 4));
    EXPECT_NE(icon.Handle(), 0u);
    icon.Assign(nullptr);
    EXPECT_EQ(icon.Handle(), 0u);
    // A 4 by 4 image needs 16 pixels and this one has a single pixel, so the size check has to
    // refuse it.
    EXPECT_THROW(icon.SetPicture(Image{4, 4, {0xFF000000u}}), std::invalid_argument);
}

}  // namespace
