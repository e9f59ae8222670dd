// The form library's top-level window: design size at the monitor's DPI, close query and session end.
#pragma once

#include "platform/win32/forms/control.h"

#include <functional>
#include <map>
#include <string>

namespace platform::win32::forms {

class Timer;

struct FormDesign {
    std::wstring className;  // the window class, named after the form's class
    std::string caption;
    int width = 0;  // outer size at 96 DPI
    int height = 0;
    FontDesign font;
};

// A sizeable window whose title bar carries the system menu and the close
// button only, in the face colour. It is made hidden, its window exists from
// construction, and the first form made becomes the application's main form.
class Form final : public Container {
public:
    Form(Application& application, const FormDesign& design);
    ~Form() override;

    Application& App() const { return application_; }
    int CurrentDpi() const { return dpi_; }

    bool Visible() const;
    // Shows the window and brings it to the front. The first showing centres
    // it on the screen; later ones keep the place where it last was.
    void Show();
    void Hide();

    // Big and small icon of the window's title bar and taskbar entry; the form keeps them.
    void SetIcons(UniqueIcon big, UniqueIcon small);

    // A close request: the close query decides; granted, the main form ends the application.
    void Close();

    // Hides the window, runs OnDestroy, then destroys the window and every
    // control's window. Runs once; the program's shutdown calls it.
    void Release();

    // OnCloseQuery returns CanClose (true when unset).
    std::function<bool()> OnCloseQuery;
    // WM_QUERYENDSESSION: true answers that the session may end. Unset, the
    // close query answers, as VCL's forms do.
    std::function<bool()> OnQueryEndSession;
    // WM_ENDSESSION, with whether the session really ends. When it does, the
    // main form then ends the program through the normal shutdown.
    std::function<void(bool sessionEnds)> OnEndSession;
    std::function<void()> OnDestroy;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    friend class Timer;
    unsigned AddTimer(Timer& timer);
    void RemoveTimer(unsigned id);
    bool CloseQuery();
    void CentreOnScreen();
    void RestoreFocus();

    Application& application_;
    int dpi_;
    bool shownBefore_ = false;
    bool released_ = false;
    HWND savedFocus_ = nullptr;
    UniqueIcon bigIcon_;
    UniqueIcon smallIcon_;
    std::map<unsigned, Timer*> timers_;
    unsigned nextTimerId_ = 1;
};

}  // namespace platform::win32::forms
