// The tray icon component's two windows on Windows and their window procedure.
#include "taskicon/win32/child_window.h"

#include "platform/win32/system.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace taskicon::win32 {

namespace {

using platform::win32::OwnModule;
using platform::win32::ThrowLastError;

// The message number Explorer broadcasts after it has built a new taskbar,
// for example when it restarts after a crash. 0 if it cannot be registered,
// which no message ever matches below.
UINT TaskbarCreatedMessage() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

void RegisterWindowClass(const wchar_t* name, WNDPROC procedure) {
    WNDCLASSEXW windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.lpszClassName = name;
    platform::win32::RegisterWindowClass(windowClass);
}

}  // namespace

ChildWindow::ChildWindow(ParentWindow parent, ErrorHandler onError)
    : parent_(std::move(parent)), onError_(std::move(onError)) {}

ChildWindow::~ChildWindow() {
    sink_ = nullptr;
    window_.Reset();
    taskbarWatch_.Reset();
}

WindowHandle ChildWindow::Handle() {
    if (!window_) {
        const HWND parent = parent_ ? parent_() : nullptr;
        if (!parent) throw std::runtime_error("the tray icon's window needs a parent window");

        // Classes stay registered for the life of the process: any number of
        // components share them.
        static const bool registered = [] {
            RegisterWindowClass(kWindowClass, &ChildWindow::Procedure);
            RegisterWindowClass(kTaskbarWatchClass, &ChildWindow::Procedure);
            return true;
        }();
        (void)registered;

        // Hidden and of no size: the window only receives messages, and a
        // child of a hidden parent still gets them.
        UniqueWindow child(
            CreateWindowExW(0, kWindowClass, L"", WS_CHILD, 0, 0, 0, 0, parent, nullptr, OwnModule(), this));
        if (!child) ThrowLastError("CreateWindowExW(TTaskIcon)");
        // A tool window never gets a taskbar button, even if someone shows it.
        UniqueWindow watch(CreateWindowExW(WS_EX_TOOLWINDOW, kTaskbarWatchClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                           nullptr, OwnModule(), this));
        if (!watch) ThrowLastError("CreateWindowExW(TTaskIconTaskbarWatch)");
        // An elevated program does not receive Explorer's broadcast unless it
        // lets this one message in past the integrity level filter.
        if (const UINT taskbarCreated = TaskbarCreatedMessage()) {
            ChangeWindowMessageFilterEx(watch.Get(), taskbarCreated, MSGFLT_ALLOW, nullptr);
        }
        window_ = std::move(child);
        taskbarWatch_ = std::move(watch);
    }
    return reinterpret_cast<WindowHandle>(window_.Get());
}

LRESULT CALLBACK ChildWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ChildWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && self->Dispatch(window, message, wParam, lParam)) return 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

// True when the message ends here, with result 0.
bool ChildWindow::Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCDESTROY) {
        // Destroying the parent destroys this window too; forget it so that
        // nothing later destroys a handle the system may have given to
        // another window, and so the next request makes a new one.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        if (window == window_.Get()) window_.Release();
        if (window == taskbarWatch_.Get()) taskbarWatch_.Release();
        return false;
    }
    if (message == kCallbackMessage && window == window_.Get()) {
        Deliver([=](WindowMessageSink& sink) {
            sink.WMTaskIconCallback(static_cast<std::uintptr_t>(wParam), static_cast<std::uintptr_t>(lParam));
        });
        return true;
    }
    if (message != 0 && message == TaskbarCreatedMessage()) {
        Deliver([](WindowMessageSink& sink) { sink.WMTaskbarCreated(); });
        return true;
    }
    return false;
}

template <typename Call>
void ChildWindow::Deliver(Call call) {
    if (!sink_) return;
    try {
        call(*sink_);
    } catch (...) {
        if (onError_) {
            try {
                onError_(std::current_exception());
            } catch (...) {
                // The handler of last resort failed as well; there is nobody left to tell.
            }
        } else {
            try {
                throw;
            } catch (const std::exception& error) {
                OutputDebugStringA((std::string("TTaskIcon: ") + error.what() + "\n").c_str());
            } catch (...) {
                OutputDebugStringA("TTaskIcon: an event handler failed\n");
            }
        }
    }
}

}  // namespace taskicon::win32
