// The form library's controls: windows placed by the 96-DPI design, and containers that dock and reflect them.
#pragma once

#include "platform/win32/forms/fonts.h"
#include "platform/win32/gui_handles.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win32::forms {

class Application;
class Container;
class Form;

// A window's text as the system holds it; empty for a window without one.
std::wstring WindowText(HWND window);

// A place and size in the design's pixels (96 DPI), relative to the parent's client area.
struct DesignRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// Docking as the design gives it: nothing, the whole free client area, or
// the bottom edge at full width with the design's height.
enum class Align { None, Client, Bottom };

// A system colour, read when painting so that a change of the desktop's
// colours shows at once, or a fixed one.
class Color {
public:
    static constexpr Color System(int index) { return Color(true, index, 0); }
    static constexpr Color Rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return Color(false, 0, RGB(red, green, blue));
    }
    COLORREF Resolve() const { return system_ ? GetSysColor(index_) : rgb_; }
    // The system's own brush for a system colour; backgrounds here are only
    // ever system colours, and a fixed colour falls back to the face colour.
    HBRUSH SystemBrush() const { return GetSysColorBrush(system_ ? index_ : COLOR_BTNFACE); }
    friend constexpr bool operator==(const Color&, const Color&) = default;

private:
    constexpr Color(bool system, int index, COLORREF rgb) : system_(system), index_(index), rgb_(rgb) {}
    bool system_;
    int index_;
    COLORREF rgb_;
};

inline constexpr Color clWindowText = Color::System(COLOR_WINDOWTEXT);
inline constexpr Color clBtnFace = Color::System(COLOR_BTNFACE);
inline constexpr Color clBlue = Color::Rgb(0, 0, 255);
inline constexpr Color clRed = Color::Rgb(255, 0, 0);

// One window of a form. Texts are UTF-8. The window exists from construction
// until the control or its form goes; every call runs on the thread that
// created the form.
class Control {
public:
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    HWND Handle() const { return window_.Get(); }
    Form& OwnerForm() const { return form_; }

    // The window text.
    std::string Caption() const;
    void SetCaption(std::string_view text);

    bool Enabled() const;
    void SetEnabled(bool enabled);

    int Tag() const { return tag_; }
    void SetTag(int tag) { tag_ = tag; }

    // The parent's font until a font of its own is set (ParentFont).
    void SetFont(FontDesign font);
    HFONT FontHandle() const;
    Color FontColor() const { return fontColor_; }
    void SetFontColor(Color color);

protected:
    Control(Container& parent, DesignRect bounds, Align align);
    // The form itself, which has no parent.
    explicit Control(Form& self);

    // Makes the window. A class that `Register` has not seen yet is
    // registered first, as a superclass of `systemClass` when one is given.
    void CreateHandle(const wchar_t* className, const wchar_t* systemClass, DWORD style, DWORD exStyle,
                      HWND parentWindow, RECT pixels);

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT DefaultProc(UINT message, WPARAM wParam, LPARAM lParam);

    // A notification that the parent received about this control
    // (WM_COMMAND, WM_CTLCOLOR...), handed back to the control as VCL does.
    // True when handled, with the message's result in `result`.
    virtual bool Reflect(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    // Fonts and design-placed windows follow the form's new DPI.
    virtual void ApplyDpi(int dpi);
    void PlaceInParent();
    int Dpi() const;
    DesignRect Bounds() const { return bounds_; }

    Container* parent_;
    Form& form_;

private:
    friend class Container;
    friend class Form;
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static Control* FromHandle(HWND window);

    UniqueWindow window_;
    WNDPROC baseProc_ = DefWindowProcW;
    // The window the procedure was last entered for: the one DefaultProc
    // hands to the base procedure, also while Handle() is already empty.
    HWND procedureWindow_ = nullptr;
    DesignRect bounds_;
    Align align_ = Align::None;
    int tag_ = 0;
    std::optional<FontDesign> ownFontDesign_;
    UniqueFont ownFont_;
    Color fontColor_ = clWindowText;
};

// A control that holds others: docks them on resize and passes their
// notifications back to them.
class Container : public Control {
public:
    void Realign();

protected:
    using Control::Control;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void ApplyDpi(int dpi) override;

private:
    friend class Control;
    std::vector<Control*> children_;  // in creation order; the controls own themselves
};

}  // namespace platform::win32::forms
