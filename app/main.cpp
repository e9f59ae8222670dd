// KorvelEspecificoServicoImpressorasTermicas: the label print monitor behind its tray icon.
#include "app/monitor_form.h"
#include "app/registry_run_key.h"
#include "app/startup.h"
#include "monitor/paths.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/win32/forms/application.h"
#include "platform/win32/text.h"
#include "resources/resource_ids.h"

#include <windows.h>
#include <commctrl.h>

#include <memory>

namespace {

namespace forms = platform::win32::forms;

class Win32Startup final : public app::startup::StartupPlatform {
public:
    Win32Startup(HINSTANCE instance, forms::Application& application)
        : instance_(instance), application_(application) {}

    std::string ModuleFileName() override { return forms::Application::ExeName(); }

    std::unique_ptr<app::startup::RunKey> OpenRunKey() override { return app::win32::OpenRunKey(); }

    bool TakeJobFolder() override {
        // The folder as a scan cycle prepares it, so that the headless runner,
        // which locks the same text, and this program keep each other out.
        const auto style = files_->Style();
        const std::string folder = monitor::DirectoryPart(monitor::texts::kInitialJobFolder, style) +
                                   monitor::FolderDelimiter(style);
        lock_ = platform::instance::TryLockJobFolder(folder);
        return lock_ != nullptr;
    }

    void ShowFatalError(const std::string& title, const std::string& text) override {
        MessageBoxW(nullptr, platform::win32::Widen(text).c_str(), platform::win32::Widen(title).c_str(),
                    MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    }

    int RunMonitor() override {
        application_.ShowMainForm = false;
        app::MonitorForm form(application_, *files_, *clock_, app::LoadProgramIcons(instance_, IDI_PROGRAM));
        application_.Run();
        return 0;
    }

private:
    HINSTANCE instance_;
    forms::Application& application_;
    std::unique_ptr<monitor::FileSystem> files_ = platform::files::MakeNativeFileSystem();
    std::unique_ptr<monitor::Clock> clock_ = platform::clock::MakeNativeClock();
    std::unique_ptr<platform::instance::FolderLock> lock_;
};

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    // Loads the themed (version 6) buttons and edits that the manifest asks for.
    INITCOMMONCONTROLSEX commonControls{sizeof commonControls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&commonControls);

    forms::Application application;
    Win32Startup startup(instance, application);
    return app::startup::Run(startup);
}
