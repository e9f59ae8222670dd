// Panel, label, edit and button: painting, styles and the notifications they take back from their parent.
#include "platform/win32/forms/controls.h"

#include "platform/win32/forms/dpi.h"
#include "platform/win32/forms/form.h"

#include <algorithm>
#include <string>

namespace platform::win32::forms {

namespace {

// Builds four child controls from 96-DPI design rectangles and keeps them fitted to the DPI in
// use. Panel and Label offer every message to PaintMessage first and paint themselves, while Edit
// and Button wrap system controls and answer colour and click notifications in Reflect. Captions
// live in the window text and are read back whenever they are measured or drawn, so a window must
// exist, and hold its new text, before it is fitted. Label and Button refit after a text or DPI
// change, starting from the design bounds each time.
RECT Pixels(const DesignRect& bounds, int dpi) {
    const int left = Scale(bounds.left, dpi);
    const int top = Scale(bounds.top, dpi);
    // The size is scaled by itself, not as the difference of two scaled edges, so equal design
    // widths stay equal at any position. At 120 DPI, left 10 and width 75 give 13 and 94, so the
    // right edge is 107, whereas scaling the edge 85 directly would give 106.
    return RECT{left, top, left + Scale(bounds.width, dpi), top + Scale(bounds.height, dpi)};
}

// Our own painted controls draw everything in WM_PAINT; erasing first would
// only make them flicker.
bool PaintMessage(UINT message, WPARAM wParam, HWND window, void (*paint)(void*, HDC), void* self, LRESULT& result) {
    // A true return means the message is finished and result holds the answer; on false the caller
    // must pass it to its base class.
    switch (message) {
        case WM_ERASEBKGND: result = 1; return true;
        case WM_PAINT: {
            PAINTSTRUCT paintStruct{};
            if (const HDC dc = BeginPaint(window, &paintStruct)) {
                paint(self, dc);
                EndPaint(window, &paintStruct);
            }
            result = 0;
            return true;
        }
        case WM_PRINTCLIENT:
            // WM_PRINTCLIENT brings the sender's device context in wParam, so BeginPaint and
            // EndPaint have no part here.
            paint(self, reinterpret_cast<HDC>(wParam));
            result = 0;
            return true;
        default: return false;
    }
}

void DrawCaption(HDC dc, HWND window, HFONT font, COLORREF color, RECT area, UINT format) {
    const std::wstring text = WindowText(window);
    if (text.empty()) return;
    // Without a font of its own the control uses the stock GUI font. CaptionExtent makes the same
    // choice, so the measured size matches the drawn text.
    const HGDIOBJ oldFont = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
    SetTextColor(dc, color);
    SetBkMode(dc, TRANSPARENT);
    // DT_NOPREFIX draws an ampersand as a character instead of underlining the letter after it.
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area, format | DT_NOPREFIX);
    // The old font goes back in because the context belongs to the caller and a font must not be
    // deleted while it is selected.
    SelectObject(dc, oldFont);
}

// The caption's size in the font it is drawn with.
SIZE CaptionExtent(HWND window, HFONT font) {
    const std::wstring text = WindowText(window);
    // Stays zero if no device context can be had, and the callers' max then falls back on the
    // design size.
    SIZE extent{};
    if (const HDC dc = GetDC(window)) {
        const HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
        SelectObject(dc, old);
        ReleaseDC(window, dc);
    }
    return extent;
}

}  // namespace

Panel::Panel(Container& parent, DesignRect bounds, Align align, Bevel bevel)
    : Container(parent, bounds, align), bevel_(bevel) {
    // WS_EX_CONTROLPARENT lets the dialog keys walk into the panel's children.
    CreateHandle(L"TPanel", nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, WS_EX_CONTROLPARENT,
                 parent.Handle(), Pixels(bounds, Dpi()));
    // Comes after CreateHandle, so the parent realigns with the new panel's window already in
    // place.
    parent.Realign();
}

void Panel::PaintTo(HDC dc) {
    RECT area{};
    GetClientRect(Handle(), &area);
    FillRect(dc, &area, clBtnFace.SystemBrush());
    if (bevel_ == Bevel::Lowered) {
        // VCL's lowered outer bevel: shadow along the top and left edges,
        // highlight along the bottom and right, BevelWidth 1 at 96 DPI.
        const int width = std::max(1, Scale(1, Dpi()));
        const HBRUSH shadow = GetSysColorBrush(COLOR_BTNSHADOW);
        const HBRUSH highlight = GetSysColorBrush(COLOR_BTNHIGHLIGHT);
        // The four strips overlap at the corners and the later fill wins: the highlight takes the
        // bottom left and top right corners. The strips are one pixel thick at 96 DPI and two at
        // 144.
        RECT edge{area.left, area.top, area.right, area.top + width};
        FillRect(dc, &edge, shadow);
        edge = RECT{area.left, area.top, area.left + width, area.bottom};
        FillRect(dc, &edge, shadow);
        edge = RECT{area.left, area.bottom - width, area.right, area.bottom};
        FillRect(dc, &edge, highlight);
        edge = RECT{area.right - width, area.top, area.right, area.bottom};
        FillRect(dc, &edge, highlight);
        // Keeps the caption off the bevel; shrinking all sides equally leaves its centre where it
        // was.
        InflateRect(&area, -width, -width);
    }
    DrawCaption(dc, Handle(), FontHandle(), FontColor().Resolve(), area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

LRESULT Panel::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (PaintMessage(
            message, wParam, Handle(), [](void* self, HDC dc) { static_cast<Panel*>(self)->PaintTo(dc); }, this,
            result)) {
        return result;
    }
    if (message == WM_SETTEXT) {
        result = Container::WindowProc(message, wParam, lParam);
        // Storing new text does not repaint a window that draws its own caption, so the repaint is
        // requested here.
        InvalidateRect(Handle(), nullptr, FALSE);
        return result;
    }
    return Container::WindowProc(message, wParam, lParam);
}

Label::Label(Container& parent, DesignRect bounds, std::string_view caption) : Control(parent, bounds, Align::None) {
    CreateHandle(L"TLabel", nullptr, WS_CHILD | WS_VISIBLE, 0, parent.Handle(), Pixels(bounds, Dpi()));
    SetCaption(caption);
}

void Label::ApplyDpi(int dpi) {
    // The base class goes first because FitCaption measures with the current font and DPI.
    Control::ApplyDpi(dpi);
    FitCaption();
}

void Label::FitCaption() {
    if (!Handle()) return;
    const SIZE extent = CaptionExtent(Handle(), FontHandle());
    const int dpi = Dpi();
    // Takes the larger of design and text in each direction. A 60 by 13 design at 120 DPI is 75 by
    // 16 pixels; a caption of 82 by 15 makes the label 82 by 16. A shorter caption later lets it
    // shrink back to 75.
    const int width = std::max<int>(Scale(Bounds().width, dpi), extent.cx);
    const int height = std::max<int>(Scale(Bounds().height, dpi), extent.cy);
    SetWindowPos(Handle(), nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Label::PaintTo(HDC dc) {
    RECT area{};
    GetClientRect(Handle(), &area);
    // Background erasing is suppressed, so this fill is what removes the previous caption's
    // letters.
    FillRect(dc, &area, clBtnFace.SystemBrush());
    DrawCaption(dc, Handle(), FontHandle(), FontColor().Resolve(), area, DT_LEFT | DT_TOP | DT_SINGLELINE);
}

LRESULT Label::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (PaintMessage(
            message, wParam, Handle(), [](void* self, HDC dc) { static_cast<Label*>(self)->PaintTo(dc); }, this,
            result)) {
        return result;
    }
    switch (message) {
        case WM_NCHITTEST:
            // Clicks fall through to the panel beneath, as on VCL's windowless label.
            return HTTRANSPARENT;
        case WM_SETTEXT:
            // The base class stores the text first, since FitCaption reads it back from the
            // window. The repaint is needed even when the size stays the same.
            result = Control::WindowProc(message, wParam, lParam);
            FitCaption();
            InvalidateRect(Handle(), nullptr, FALSE);
            return result;
        default: return Control::WindowProc(message, wParam, lParam);
    }
}

Edit::Edit(Container& parent, DesignRect bounds, std::string_view text, bool readOnly, Color color)
    : Control(parent, bounds, Align::None), color_(color) {
    CreateHandle(L"TEdit", L"Edit", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL | (readOnly ? ES_READONLY : 0),
                 WS_EX_CLIENTEDGE, parent.Handle(), Pixels(bounds, Dpi()));
    SetCaption(text);
}

// Asks the window's live style instead of a stored flag, so a later EM_SETREADONLY is seen too.
bool Edit::ReadOnly() const { return (GetWindowLongPtrW(Handle(), GWL_STYLE) & ES_READONLY) != 0; }

bool Edit::Reflect(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
    // A read-only edit asks with WM_CTLCOLORSTATIC, a writable one with WM_CTLCOLOREDIT.
    if (message != WM_CTLCOLORSTATIC && message != WM_CTLCOLOREDIT) return false;
    const HDC dc = reinterpret_cast<HDC>(wParam);
    SetTextColor(dc, FontColor().Resolve());
    // The background colour fills the cells behind the letters and the returned brush fills the
    // rest of the field, so both come from color_.
    SetBkColor(dc, color_.Resolve());
    result = reinterpret_cast<LRESULT>(color_.SystemBrush());
    return true;
}

Button::Button(Container& parent, DesignRect bounds, std::string_view caption, bool enabled)
    : Control(parent, bounds, Align::None) {
    CreateHandle(L"TButton", L"Button",
                 WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | (enabled ? 0 : WS_DISABLED), 0, parent.Handle(),
                 Pixels(bounds, Dpi()));
    SetCaption(caption);
}

void Button::ApplyDpi(int dpi) {
    Control::ApplyDpi(dpi);
    FitCaption();
}

LRESULT Button::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The new text must be stored before FitCaption measures it.
    const LRESULT result = Control::WindowProc(message, wParam, lParam);
    if (message == WM_SETTEXT) FitCaption();
    return result;
}

void Button::FitCaption() {
    if (!Handle()) return;
    // Starting from the design rectangle, not the window's present one, keeps repeated calls from
    // adding up their shifts.
    const RECT design = Pixels(Bounds(), Dpi());
    const int designWidth = design.right - design.left;
    // The push button's frame and the focus rectangle inside it.
    const int margin = 2 * GetSystemMetrics(SM_CXEDGE);
    // With a design width of 75, a caption of 81 and an edge metric of 2, the margin is 4 and the
    // width becomes 81 + 8 = 89. The 14 extra pixels move the left edge 7 to the left, so the
    // centre stays put. A caption that fits leaves the design rectangle unchanged.
    const int width = std::max<int>(designWidth, CaptionExtent(Handle(), FontHandle()).cx + 2 * margin);
    SetWindowPos(Handle(), nullptr, design.left - (width - designWidth) / 2, design.top, width,
                 design.bottom - design.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

bool Button::Reflect(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
    if (message == WM_CTLCOLORBTN) {
        // This brush fills what shows around the button's face, matching the panel colour.
        result = reinterpret_cast<LRESULT>(clBtnFace.SystemBrush());
        return true;
    }
    // For a control's notification the high word of wParam is the code. A click counts as handled
    // even when OnClick is unset.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (OnClick) OnClick();
        result = 0;
        return true;
    }
    return false;
}

}  // namespace platform::win32::forms
