// The tray icon component's window on Windows: a hidden child of the parent's window, class "TTaskIcon", that hands the
// shell's messages to the component.
#pragma once

#include "platform/win32/gui_handles.h"
#include "taskicon/ports.h"

#include <windows.h>

#include <exception>
#include <functional>

namespace taskicon::win32 {

using platform::win32::UniqueBitmap;
using platform::win32::UniqueIcon;
using platform::win32::UniqueWindow;

// Gives the parent's window, creating it first when it does not exist yet;
// nullptr when there is none.
using ParentWindow = std::function<HWND()>;

// Receives an error that an event handler raised. A window procedure must not
// let it unwind into the system's code, which cannot pass it on.
using ErrorHandler = std::function<void(std::exception_ptr)>;

inline constexpr wchar_t kWindowClass[] = L"TTaskIcon";
inline constexpr wchar_t kTaskbarWatchClass[] = L"TTaskIconTaskbarWatch";

// Two windows, both made on the first request for the handle. The child is
// the one the shell's callbacks go to. The shell announces a new taskbar
// ("TaskbarCreated") by a broadcast that reaches top-level windows only, so a
// hidden top-level window of the second class listens for it.
class ChildWindow final : public ComponentWindow {
public:
    // With no error handler, an error from an event handler is written to the
    // debugger output and dropped.
    explicit ChildWindow(ParentWindow parent, ErrorHandler onError = {});
    ~ChildWindow() override;
    ChildWindow(const ChildWindow&) = delete;
    ChildWindow& operator=(const ChildWindow&) = delete;

    WindowHandle Handle() override;
    bool HandleAllocated() const override { return static_cast<bool>(window_); }
    void SetMessageSink(WindowMessageSink* sink) override { sink_ = sink; }

    HWND Window() const { return window_.Get(); }
    HWND TaskbarWatch() const { return taskbarWatch_.Get(); }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    template <typename Call>
    void Deliver(Call call);

    ParentWindow parent_;
    ErrorHandler onError_;
    WindowMessageSink* sink_ = nullptr;
    UniqueWindow window_;
    UniqueWindow taskbarWatch_;
};

}  // namespace taskicon::win32
