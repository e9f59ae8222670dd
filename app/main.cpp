// KorvelEspecificoServicoImpressorasTermicas: the label print monitor behind its tray icon.
#include "app/crash_report.h"
#include "app/destination_map.h"
#include "app/job_folder_lock.h"
#include "app/logo_file.h"
#include "app/monitor_form.h"
#include "app/printing_file_system.h"
#include "app/registry_run_key.h"
#include "app/settings.h"
#include "app/startup.h"
#include "monitor/job_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/log_file.h"
#include "platform/win32/files.h"
#include "platform/win32/forms/application.h"
#include "platform/win32/text.h"
#include "resources/resource_ids.h"

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <memory>

namespace {

namespace forms = platform::win32::forms;

// The folder the program was started in (UTF-8): where it looks for its logo first.
std::string StartFolder() {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring folder(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, folder.data());
    folder.resize(length < size ? length : 0);
    return platform::win32::Narrow(folder);
}

class Win32Startup final : public app::startup::StartupPlatform {
public:
    Win32Startup(HINSTANCE instance, forms::Application& application)
        : instance_(instance), application_(application) {}

    std::string ModuleFileName() override { return forms::Application::ExeName(); }

    std::unique_ptr<app::startup::RunKey> OpenRunKey() override { return app::win32::OpenRunKey(); }

    bool TakeJobFolder() override {
        // The lock file lives in the job folder, so the folder is made first,
        // the way a scan cycle makes it.
        const std::string folder = monitor::PrepareJobFolder(*files_, platform::folders::DefaultJobFolder());
        lock_ = app::win32::TakeJobFolderLock(folder, files_->JudgeFolder(folder), log_.get());
        return lock_ != nullptr;
    }

    void ShowFatalError(const std::string& title, const std::string& text) override {
        Log(monitor::LogLevel::Error, title + ": " + text);
        MessageBoxW(nullptr, platform::win32::Widen(text).c_str(), platform::win32::Widen(title).c_str(),
                    MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    }

    int RunMonitor() override {
        // Taken once this process holds the job folder: a second copy, which ends at once, leaves the mark alone.
        app::win32::RunMarker marker(log_ ? platform::logging::DefaultLogFolder() : std::string());
        Log(monitor::LogLevel::Info,
            "Monitor iniciado (versão " ETIQUETAS_VERSION "), pasta " + platform::folders::DefaultJobFolder() + ".");
        if (marker.EarlierRunUnended()) {
            Log(monitor::LogLevel::Warning, app::win32::UnendedRunLogText(*marker.EarlierRunUnended()));
        }
        if (!permitFiles_.ignored.empty()) Log(monitor::LogLevel::Warning, permitFiles_.ignored);
        if (permitFiles_.permitted) {
            Log(monitor::LogLevel::Info,
                "PermitirArquivos = 1: mesmo numa pasta compartilhada, os trabalhos também "
                "podem gravar arquivos, não só imprimir.");
        }
        const app::win32::LogoChoice logo = app::win32::ChooseLogo(*files_, StartFolder(), ModuleFileName());
        Log(monitor::LogLevel::Info, logo.logText);
        app::win32::DestinationMapKeeper destinations(
            [this](app::win32::DestinationMap map) { files_->ReplaceMap(std::move(map)); }, log_.get());
        destinations.Start();
        application_.ShowMainForm = false;
        application_.OnException = [this](const std::string& message) {
            Log(monitor::LogLevel::Error, "Erro inesperado: " + message);
        };
        app::MonitorForm form(application_, *files_, *clock_,
                              app::LoadProgramIcons(instance_, IDI_PROGRAM, IDI_ATTENTION), log_.get(), logo.path);
        form.AllowFilesInSharedFolder(permitFiles_.permitted);
        form.BeforeCycle = [&destinations] { destinations.Refresh(); };
        form.BeforeResume = [&destinations] { destinations.Reload(); };
        if (marker.EarlierRunUnended()) form.ShowNotice(std::string(app::win32::kUnendedRunStatus));
        // A session's end ends the process from inside the event loop, past this function's own end.
        form.AtSessionEnd = [&marker] { marker.Release(); };
        form_ = &form;
        application_.Run();
        form_ = nullptr;
        Log(monitor::LogLevel::Info, "Monitor encerrado.");
        return 0;
    }

private:
    void Log(monitor::LogLevel level, const std::string& text) {
        if (log_) log_->Write(level, text);
    }

    HINSTANCE instance_;
    forms::Application& application_;
    app::MonitorForm* form_ = nullptr;
    // A copy runs on a thread of its own while the window thread waits for
    // it serving the window's messages, so a printer that takes nothing
    // never leaves the program deaf to the user and to the session's end.
    // The spooler of a mapped printer is waited for the same way.
    platform::files::win32::CopySettings copySettings_{
        .wait = [this](HANDLE done, DWORD milliseconds, const std::function<void()>& cancel) {
            return form_ != nullptr ? form_->WaitForCopy(done, milliseconds, cancel)
                                    : platform::files::win32::WaitWithoutMessages(done, milliseconds, cancel);
        }};
    std::unique_ptr<monitor::FileSystem> native_ = platform::files::win32::MakeFileSystem(copySettings_);
    // The native files, with the destinations of the owner's map sent where it says.
    std::unique_ptr<app::win32::PrintingFileSystem> files_ =
        std::make_unique<app::win32::PrintingFileSystem>(*native_, copySettings_);
    std::unique_ptr<monitor::Clock> clock_ = platform::clock::MakeNativeClock();
    std::unique_ptr<platform::instance::FolderLock> lock_;
    // Read once at start, as every other choice of the program.
    app::win32::PermitFilesSetting permitFiles_ = app::win32::ReadPermitFilesSetting();
    // Nothing is logged where the system names no folder for the user's local data.
    std::unique_ptr<platform::logging::LogFile> log_ = [] {
        const std::string folder = platform::logging::DefaultLogFolder();
        return folder.empty() ? nullptr : platform::logging::OpenLogFile(folder);
    }();
};

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    // Never destroyed: a copy worker given up on may still run, and fault, while the process's exit runs.
    static platform::logging::LogFile* const crashLog = [] {
        const std::string folder = platform::logging::DefaultLogFolder();
        return folder.empty() ? nullptr : platform::logging::OpenLogFile(folder).release();
    }();
    app::win32::InstallCrashReport(crashLog);

    // Loads the themed (version 6) buttons and edits that the manifest asks for.
    INITCOMMONCONTROLSEX commonControls{sizeof commonControls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&commonControls);

    forms::Application application;
    Win32Startup startup(instance, application);
    return app::startup::Run(startup);
}
