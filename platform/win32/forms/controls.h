// The form library's simple controls: panel, label, read-only edit and push button.
#pragma once

#include "platform/win32/forms/control.h"

#include <functional>

namespace platform::win32::forms {

enum class Bevel { None, Lowered };

// A container with the face colour, an optional lowered one-pixel bevel and
// its caption centred both ways in its own font and colour.
class Panel final : public Container {
public:
    Panel(Container& parent, DesignRect bounds, Align align, Bevel bevel);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // Paints into any device context: the themed button asks for its
    // parent's background with WM_PRINTCLIENT.
    void PaintTo(HDC dc);

    Bevel bevel_;
};

// A caption on the parent's colour. It takes no focus and no clicks.
// It grows to show its whole caption, as VCL's AutoSize label does, but
// never below its design size, so the layout stays the design's wherever the
// face has the design's metrics.
class Label final : public Control {
public:
    Label(Container& parent, DesignRect bounds, std::string_view caption);

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void ApplyDpi(int dpi) override;

private:
    void PaintTo(HDC dc);
    void FitCaption();
};

// A one-line edit field ("TEdit", a superclass of the system's EDIT).
class Edit final : public Control {
public:
    Edit(Container& parent, DesignRect bounds, std::string_view text, bool readOnly, Color color);
    bool ReadOnly() const;

protected:
    bool Reflect(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    Color color_;
};

// A push button ("TButton", a superclass of the system's BUTTON); OnClick
// runs for a click with the mouse or the keyboard.
//
// A caption wider than the design's button (a face with wider letters than
// the design's, at some DPI) widens it about its centre rather than being cut.
class Button final : public Control {
public:
    Button(Container& parent, DesignRect bounds, std::string_view caption, bool enabled);
    std::function<void()> OnClick;

protected:
    bool Reflect(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void ApplyDpi(int dpi) override;

private:
    void FitCaption();
};

}  // namespace platform::win32::forms
