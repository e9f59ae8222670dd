// Window creation, the shared window procedure, fonts, docking and notification reflection.
#include "platform/win32/forms/control.h"

#include "platform/win32/forms/application.h"
#include "platform/win32/forms/dpi.h"
#include "platform/win32/forms/form.h"
#include "platform/win32/system.h"
#include "platform/win32/text.h"

#include <algorithm>
#include <map>
#include <utility>

namespace platform::win32::forms {

namespace {

using platform::win32::OwnModule;
using platform::win32::ThrowLastError;

// The window property that leads from a window to its control. A property,
// not GWLP_USERDATA: a superclassed system control is free to use the latter.
constexpr wchar_t kControlProperty[] = L"EtiquetasFormsControl";

// The control whose window CreateWindowExW is making right now. Its first
// message attaches it; every window here is made on the one user-interface
// thread.
thread_local Control* t_creating = nullptr;

// Classes stay registered for the life of the process; the value is the
// procedure that messages our code does not handle go on to.
WNDPROC RegisterOnce(const wchar_t* className, const wchar_t* systemClass, WNDPROC procedure) {
    static std::map<std::wstring, WNDPROC> registered;
    if (const auto found = registered.find(className); found != registered.end()) return found->second;

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    WNDPROC base = DefWindowProcW;
    if (systemClass) {
        // A superclass, as VCL makes TEdit from EDIT: the system control's
        // behaviour under our own class name. With the common-controls 6
        // manifest this finds the themed version of the class.
        if (!GetClassInfoExW(nullptr, systemClass, &windowClass)) ThrowLastError("GetClassInfoExW");
        base = windowClass.lpfnWndProc;
        windowClass.style &= ~static_cast<UINT>(CS_GLOBALCLASS);
    } else {
        windowClass.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    }
    windowClass.lpfnWndProc = procedure;
    windowClass.lpszClassName = className;
    platform::win32::RegisterWindowClass(windowClass);
    registered.emplace(className, base);
    return base;
}

}  // namespace

Control::Control(Container& parent, DesignRect bounds, Align align)
    : parent_(&parent), form_(parent.OwnerForm()), bounds_(bounds), align_(align) {
    parent.children_.push_back(this);
}

Control::Control(Form& self) : parent_(nullptr), form_(self) {}

Control::~Control() {
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    window_.Reset();
}

void Control::CreateHandle(const wchar_t* className, const wchar_t* systemClass, DWORD style, DWORD exStyle,
                           HWND parentWindow, RECT pixels) {
    baseProc_ = RegisterOnce(className, systemClass, &Control::Procedure);
    t_creating = this;
    const HWND window =
        CreateWindowExW(exStyle, className, L"", style, pixels.left, pixels.top, pixels.right - pixels.left,
                        pixels.bottom - pixels.top, parentWindow, nullptr, OwnModule(), nullptr);
    t_creating = nullptr;
    if (!window) ThrowLastError("CreateWindowExW");
    if (const HFONT font = FontHandle()) SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

Control* Control::FromHandle(HWND window) { return static_cast<Control*>(GetPropW(window, kControlProperty)); }

LRESULT CALLBACK Control::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Control* self = FromHandle(window);
    if (!self && t_creating) {
        self = std::exchange(t_creating, nullptr);
        SetPropW(window, kControlProperty, self);
        self->window_ = UniqueWindow(window);
    }
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    // While DestroyWindow runs the owner is already empty, but the system
    // still sends this window WM_DESTROY and friends.
    self->procedureWindow_ = window;

    if (message == WM_NCDESTROY) {
        // The system destroys child windows with their parent; from here on
        // the control has no window, and nothing may destroy this handle again.
        RemovePropW(window, kControlProperty);
        const LRESULT result = CallWindowProcW(self->baseProc_, window, message, wParam, lParam);
        if (self->window_.Get() == window) self->window_.Release();
        return result;
    }
    try {
        return self->WindowProc(message, wParam, lParam);
    } catch (...) {
        // Nothing may unwind into the system's code; VCL shows the error and
        // the event loop goes on.
        self->form_.App().ShowException(std::current_exception());
        return 0;
    }
}

LRESULT Control::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Our own classes draw their captions in the control's font; they name it
    // as the system's controls do, so that whoever measures a caption (tools,
    // tests, accessibility) measures it in the face it is drawn with.
    if (message == WM_GETFONT && baseProc_ == DefWindowProcW) return reinterpret_cast<LRESULT>(FontHandle());
    return DefaultProc(message, wParam, lParam);
}

LRESULT Control::DefaultProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcW(baseProc_, procedureWindow_, message, wParam, lParam);
}

bool Control::Reflect(UINT, WPARAM, LPARAM, LRESULT&) { return false; }

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::string Control::Caption() const { return Handle() ? Narrow(WindowText(Handle())) : std::string(); }

void Control::SetCaption(std::string_view text) {
    if (Handle()) SetWindowTextW(Handle(), Widen(text).c_str());
}

bool Control::Enabled() const { return Handle() && IsWindowEnabled(Handle()); }

void Control::SetEnabled(bool enabled) {
    if (!Handle() || enabled == Enabled()) return;
    const bool hadFocus = GetFocus() == Handle();
    EnableWindow(Handle(), enabled ? TRUE : FALSE);
    // A disabled window keeps the focus but takes no keys; the next control
    // in the tab order gets it instead, as in a dialog.
    if (hadFocus && !enabled) {
        if (const HWND next = GetNextDlgTabItem(form_.Handle(), Handle(), FALSE); next && next != Handle()) {
            SetFocus(next);
        } else {
            SetFocus(form_.Handle());
        }
    }
}

int Control::Dpi() const { return form_.CurrentDpi(); }

void Control::SetFont(FontDesign font) {
    ownFontDesign_ = std::move(font);
    ownFont_ = MakeFont(*ownFontDesign_, Dpi());
    if (Handle()) {
        SendMessageW(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(ownFont_.Get()), TRUE);
        InvalidateRect(Handle(), nullptr, TRUE);
    }
}

HFONT Control::FontHandle() const {
    if (ownFontDesign_) return ownFont_.Get();
    return parent_ ? parent_->FontHandle() : ownFont_.Get();
}

void Control::SetFontColor(Color color) {
    if (color == fontColor_) return;
    fontColor_ = color;
    if (Handle()) InvalidateRect(Handle(), nullptr, TRUE);
}

void Control::ApplyDpi(int dpi) {
    if (ownFontDesign_) ownFont_ = MakeFont(*ownFontDesign_, dpi);
    if (Handle()) {
        SendMessageW(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(FontHandle()), FALSE);
        if (align_ == Align::None) PlaceInParent();
        InvalidateRect(Handle(), nullptr, TRUE);
    }
}

void Control::PlaceInParent() {
    const int dpi = Dpi();
    SetWindowPos(Handle(), nullptr, Scale(bounds_.left, dpi), Scale(bounds_.top, dpi), Scale(bounds_.width, dpi),
                 Scale(bounds_.height, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
}

void Container::Realign() {
    if (!Handle()) return;
    RECT free{};
    GetClientRect(Handle(), &free);
    const int dpi = Dpi();
    // VCL's order: the edges are taken first, the client area gets what is left.
    for (Control* child : children_) {
        if (child->align_ != Align::Bottom || !child->Handle()) continue;
        const int height = Scale(child->bounds_.height, dpi);
        free.bottom -= height;
        SetWindowPos(child->Handle(), nullptr, free.left, free.bottom, free.right - free.left, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    for (Control* child : children_) {
        if (child->align_ != Align::Client || !child->Handle()) continue;
        SetWindowPos(child->Handle(), nullptr, free.left, free.top, free.right - free.left,
                     std::max(0L, free.bottom - free.top), SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

LRESULT Container::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SIZE: Realign(); break;
        case WM_COMMAND:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN: {
            const HWND from = reinterpret_cast<HWND>(lParam);
            Control* child = from ? FromHandle(from) : nullptr;
            LRESULT result = 0;
            if (child && child != this && child->Reflect(message, wParam, lParam, result)) return result;
            break;
        }
        default: break;
    }
    return Control::WindowProc(message, wParam, lParam);
}

void Container::ApplyDpi(int dpi) {
    Control::ApplyDpi(dpi);
    for (Control* child : children_) child->ApplyDpi(dpi);
    Realign();
}

}  // namespace platform::win32::forms
