// Start-up of the window program: the autostart value, the one-monitor-per-folder rule, then the monitor window.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::startup {

// The Run key, open for reading and writing; it is closed when this object goes.
class RunKey {
public:
    virtual ~RunKey() = default;
    // The outcome is not examined: at a first start the value does not exist.
    virtual void DeleteValue(const std::string& name) = 0;
    // Writes a REG_SZ value with its terminating NUL; 0 when it did, else the
    // system's code for why it could not.
    virtual long SetString(const std::string& name, const std::string& data) = 0;
};

// What start-up needs of the system. Texts are UTF-8.
class StartupPlatform {
public:
    virtual ~StartupPlatform() = default;
    // The program file's full path, as the system reports it for the running process.
    virtual std::string ModuleFileName() = 0;
    // HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, made
    // when missing; nothing when it cannot be opened or made.
    virtual std::unique_ptr<RunKey> OpenRunKey() = 0;
    // True when this process now watches the job folder; false when another
    // monitor already does. Throws when that cannot be found out.
    virtual bool TakeJobFolder() = 0;
    // The report of an error that start-up does not handle: a modal box.
    virtual void ShowFatalError(const std::string& title, const std::string& text) = 0;
    // Makes the monitor window and runs the event loop to the program's end;
    // the exit status.
    virtual int RunMonitor() = 0;
};

// VCL's TRegistry raises this class of error; the error box names it. The
// system's code rides along so that the report can say why.
class ERegistryException : public std::runtime_error {
public:
    ERegistryException(const std::string& message, long systemCode)
        : std::runtime_error(message), systemCode_(systemCode) {}
    long SystemCode() const noexcept { return systemCode_; }

private:
    long systemCode_;
};

// The autostart value's name: the part of the program file's path after its
// last backslash or colon.
std::string AutostartValueName(std::string_view modulePath);

// The autostart value's data: the path as it is, or in double quotes when it
// holds a space, so that whatever reads the Run value as a command line
// cannot take "C:\Program" for the program and the rest for arguments.
std::string AutostartValueData(std::string_view modulePath);

// Deletes and writes the autostart value. A key that cannot be opened skips
// the registration silently; a value that cannot be written raises
// ERegistryException after the key is closed.
void RegisterAutostart(StartupPlatform& platform);

// The whole start-up, in the design's order; the exit status. A second copy
// registers like any start and then ends with 0 without a window.
int Run(StartupPlatform& platform);

}  // namespace app::startup
