// The monitor window on Windows: the design's controls on our form library, events routed to the window logic.
#pragma once

#include "monitor/monitor_window.h"
#include "platform/win32/forms/application.h"
#include "platform/win32/forms/controls.h"
#include "platform/win32/forms/form.h"
#include "platform/win32/forms/timer.h"
#include "platform/win32/gui_handles.h"
#include "taskicon/task_icon.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace app {

// The program's icon image and the window's icons made from it; any may be empty.
struct ProgramIcons {
    taskicon::Image picture;            // the 64 x 64 artwork, for the tray entry
    taskicon::Image attention;          // the same with a red mark, for the tray entry
    platform::win32::UniqueIcon big;    // Alt+Tab
    platform::win32::UniqueIcon small;  // title bar and taskbar
};

// The icons from the program's resources, scaled down to the sizes the system asks for.
ProgramIcons LoadProgramIcons(HINSTANCE module, int resourceId, int attentionResourceId);

// A tooltip (UTF-8) as the shell's single-byte field takes it: the ANSI code
// page, at most 63 bytes, never cut inside a character.
std::string ToolTipBytes(std::string_view utf8);

// The message box flags of each dialog of the close rules.
UINT DialogFlags(monitor::DialogKind kind);
// The button a message box reports, in the window logic's terms.
monitor::DialogResult ToDialogResult(int pressed);

// Made hidden, with its tray entry showing and its timer running; FormCreate
// has run by the time the constructor returns. The shutdown (the destructor,
// or the application's Halt at a session's end) hides the window, runs
// FormDestroy, whose first step removes the tray entry, and destroys the window.
class MonitorForm final : public monitor::MonitorFormView {
public:
    // `log` (optional) receives the pipeline's diagnostics; `logoPath` is the logo file the labels are merged with.
    MonitorForm(platform::win32::forms::Application& application, monitor::FileSystem& files, monitor::Clock& clock,
                ProgramIcons icons, monitor::DiagnosticLog* log = nullptr,
                std::string logoPath = std::string(monitor::kLogoFileName));
    ~MonitorForm() override;
    MonitorForm(const MonitorForm&) = delete;
    MonitorForm& operator=(const MonitorForm&) = delete;

    // The owner's PermitirArquivos: a shared job folder's jobs may write files too.
    void AllowFilesInSharedFolder(bool allowed) { logic_.AllowFilesInSharedFolder(allowed); }
    void ShowNotice(std::string text) { logic_.ShowNotice(std::move(text)); }

    // Called before every scan cycle the timer starts, and when the button resumes processing after a stop, before
    // the window logic does: the program looks at its destination map there.
    std::function<void()> BeforeCycle;
    std::function<void()> BeforeResume;
    // Called when the session ends, the last moment the program has: it ends as soon as the message is answered.
    std::function<void()> AtSessionEnd;

    void SetStatusText(std::string_view text) override;
    void SetStatusColor(monitor::StatusColor color) override;
    void SetButtonCaption(std::string_view caption) override;
    void SetButtonEnabled(bool enabled) override;
    int ButtonTag() const override;
    void SetButtonTag(int tag) override;
    void SetTimerEnabled(bool enabled) override;
    std::string PathText() const override;
    void SetPathText(std::string text) override;
    bool Visible() const override;
    void Show() override;
    void Hide() override;
    monitor::DialogResult ShowDialog(monitor::DialogKind kind, std::string_view text, std::string_view title) override;
    void ProcessMessages() override;
    void WaitForEvents(std::uint32_t milliseconds) override;
    void DeactivateTrayIcon() override;
    void RetryTrayIcon() override;
    void SetTrayLook(monitor::TrayLook look, std::string_view toolTip) override;

    // The file layer's wait for a copy (platform::files::win32::CopyWait):
    // the window, the tray entry and the session's messages are served
    // meanwhile, and a session that ends cancels the copy first.
    bool WaitForCopy(HANDLE done, DWORD milliseconds, const std::function<void()>& cancel);

    // The tray component, for tests that look at the entry's state.
    const taskicon::TTaskIcon* TaskIcon() const { return taskIcon_.get(); }

private:
    platform::win32::forms::Application& application_;
    ProgramIcons icons_;
    // The design's fields in its order; the controls are made in this order,
    // which is also the tab order.
    platform::win32::forms::Form form_;
    platform::win32::forms::Panel pnlPrincipal_;
    platform::win32::forms::Label lblCaminho_;
    platform::win32::forms::Edit edtCaminho_;
    platform::win32::forms::Button btnPararProcesso_;
    platform::win32::forms::Timer timer_;
    platform::win32::forms::Panel pnlStatus_;
    std::unique_ptr<taskicon::TTaskIcon> taskIcon_;
    monitor::TMonitorImpressaoTermicaFrm logic_;
    // The cancel of the copy being waited for, if any.
    const std::function<void()>* cancelCopy_ = nullptr;
};

}  // namespace app
