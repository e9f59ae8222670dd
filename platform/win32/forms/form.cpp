// The top-level form window and the messages it answers itself.
#include "platform/win32/forms/form.h"

#include "platform/win32/forms/application.h"
#include "platform/win32/forms/dpi.h"
#include "platform/win32/forms/timer.h"

#include <algorithm>

namespace platform::win32::forms {

namespace {

// Sizeable frame; system menu and close button, no minimise or maximise button.
constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = WS_EX_CONTROLPARENT;

#ifndef WM_DPICHANGED
// SDK headers define this message as a macro only for newer target versions; the constant lets the
// case in WindowProc compile either way.
constexpr UINT WM_DPICHANGED = 0x02E0;
#endif

// A null window gives false, which covers GetFocus when no window of this thread has the focus.
// The ancestor itself counts as a match.
bool IsDescendant(HWND ancestor, HWND window) { return window && (window == ancestor || IsChild(ancestor, window)); }

}  // namespace

Form::Form(Application& application, const FormDesign& design)
    : Container(*this), application_(application), dpi_(SystemDpi()) {
    SetFont(design.font);
    CreateHandle(design.className.c_str(), nullptr, kFormStyle, kFormExStyle, nullptr,
                 RECT{0, 0, Scale(design.width, dpi_), Scale(design.height, dpi_)});
    SetCaption(design.caption);
    // The window now sits on a monitor; per-monitor DPI may differ from the
    // system-wide value used to make it.
    if (const int dpi = WindowDpi(Handle()); dpi != dpi_) {
        // dpi_ changes before the controls are told. A design width of 400 made at 96 DPI becomes
        // 600 on a 144-DPI monitor.
        dpi_ = dpi;
        ApplyDpi(dpi);
        SetWindowPos(Handle(), nullptr, 0, 0, Scale(design.width, dpi), Scale(design.height, dpi),
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    }
    // Registration comes last: if an earlier step throws, the destructor does not run and the
    // application would keep a reference to a dead form.
    application_.AddForm(*this);
}

Form::~Form() {
    application_.RemoveForm(*this);
    // Does nothing if the shutdown has already released the form.
    Release();
}

bool Form::Visible() const { return Handle() && IsWindowVisible(Handle()); }

void Form::Show() {
    if (!Handle()) return;
    // Centring happens while the window is still hidden, so it does not visibly jump.
    if (!shownBefore_) {
        shownBefore_ = true;
        CentreOnScreen();
    }
    if (!Visible()) {
        ShowWindow(Handle(), SW_SHOW);
    } else {
        SetWindowPos(Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    }
    SetForegroundWindow(Handle());
}

void Form::Hide() {
    if (Visible()) ShowWindow(Handle(), SW_HIDE);
}

void Form::CentreOnScreen() {
    RECT outer{};
    GetWindowRect(Handle(), &outer);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    // A window larger than the primary screen would get a negative position; zero keeps its title
    // bar and system menu reachable. On a 1280-pixel screen a width of 800 gives 240, and 1400
    // gives 0 instead of -60.
    const int left = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    const int top = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);
    SetWindowPos(Handle(), nullptr, left, top, 0, 0, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
}

void Form::SetIcons(UniqueIcon big, UniqueIcon small) {
    bigIcon_ = std::move(big);
    smallIcon_ = std::move(small);
    // WM_SETICON does not hand over ownership, so the members must hold the icons while the window
    // uses them. The destructor destroys the window in Release, before the members go.
    SendMessageW(Handle(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_.Get()));
    SendMessageW(Handle(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_.Get()));
}

bool Form::CloseQuery() { return OnCloseQuery ? OnCloseQuery() : true; }

void Form::Close() {
    if (!CloseQuery()) return;
    if (application_.MainForm() == this) {
        application_.Terminate();
    } else {
        // A secondary form is only hidden; its window and controls remain for the next Show.
        Hide();
    }
}

void Form::Release() {
    if (released_) return;
    // Set before any handler runs, so a Release called from within OnDestroy returns at once.
    released_ = true;
    if (!Handle()) return;
    Hide();
    if (OnDestroy) {
        // A failing handler is reported and the teardown goes on. Release also runs from the
        // destructor, where an escaping exception would end the process.
        try {
            OnDestroy();
        } catch (...) {
            application_.ShowException(std::current_exception());
        }
    }
    // The timers die with the window.
    for (auto& [id, timer] : timers_) timer->enabled_ = false;
    // With enabled_ already false, a Timer destroyed later skips KillTimer and only removes its
    // map entry.
    window_.Reset();
}

unsigned Form::AddTimer(Timer& timer) {
    // Ids count upwards and are not handed out again after removal, so a late WM_TIMER cannot
    // reach a newer timer. The map does not own the timers; each one removes itself in its
    // destructor.
    const unsigned id = nextTimerId_++;
    timers_.emplace(id, &timer);
    return id;
}

void Form::RemoveTimer(unsigned id) { timers_.erase(id); }

void Form::RestoreFocus() {
    // The remembered control may have been destroyed, disabled or hidden since, so it is checked
    // again before use.
    if (savedFocus_ && IsDescendant(Handle(), savedFocus_) && IsWindowEnabled(savedFocus_) &&
        IsWindowVisible(savedFocus_)) {
        SetFocus(savedFocus_);
        return;
    }
    // Otherwise the first tab stop takes the focus, or the form itself if there is none.
    const HWND first = GetNextDlgTabItem(Handle(), nullptr, FALSE);
    SetFocus(first ? first : Handle());
}

LRESULT Form::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            // Never the default handling, which would destroy the window.
            Close();
            return 0;
        // This only answers the question; nothing shuts down until WM_ENDSESSION confirms it.
        case WM_QUERYENDSESSION: return (OnQueryEndSession ? OnQueryEndSession() : CloseQuery()) ? 1 : 0;
        case WM_ENDSESSION: {
            // Zero means the session goes on after all, for instance because another program
            // refused.
            const bool sessionEnds = wParam != 0;
            if (OnEndSession) {
                // An exception is caught here so that the Halt below is still reached.
                try {
                    OnEndSession(sessionEnds);
                } catch (...) {
                    application_.ShowException(std::current_exception());
                }
            }
            // Windows may end the process as soon as this message returns, so
            // the shutdown happens now, also when the message arrived inside
            // a nested loop (a scan cycle's pump, a dialog).
            if (sessionEnds && application_.MainForm() == this) application_.Halt(0);
            return 0;
        }
        case WM_TIMER:
            // An id that is no longer in the map falls through to the base class.
            if (const auto found = timers_.find(static_cast<unsigned>(wParam)); found != timers_.end()) {
                found->second->Tick();
                return 0;
            }
            break;
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) {
                const HWND focus = GetFocus();
                // If the form itself has the focus, the control remembered earlier is kept.
                if (IsDescendant(Handle(), focus) && focus != Handle()) savedFocus_ = focus;
            } else {
                RestoreFocus();
            }
            // The default handling would set the focus to the form window and undo RestoreFocus.
            return 0;
        case WM_DPICHANGED: {
            dpi_ = HIWORD(wParam);
            ApplyDpi(dpi_);
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            // The system's suggested rectangle is taken as it is, which keeps the window on the
            // new monitor and avoids a further DPI change.
            SetWindowPos(Handle(), nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SYSCOLORCHANGE:
            // The system sends this message to top-level windows only, so the form has its child
            // controls redrawn in the new colours.
            RedrawWindow(Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
            break;
        default: break;
    }
    return Container::WindowProc(message, wParam, lParam);
}

}  // namespace platform::win32::forms
