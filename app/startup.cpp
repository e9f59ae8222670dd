// Start-up's order and its failure paths, free of any system call so that they run in tests.
#include "app/startup.h"

#include <exception>
#include <string>

namespace app::startup {

std::string AutostartValueName(std::string_view modulePath) {
    const auto last = modulePath.find_last_of("\\:");
    return std::string(last == std::string_view::npos ? modulePath : modulePath.substr(last + 1));
}

std::string AutostartValueData(std::string_view modulePath) {
    if (modulePath.find(' ') == std::string_view::npos) return std::string(modulePath);
    // Appended piece by piece: GCC 12 warns (falsely) about a "\"" + path + "\"".
    std::string quoted(1, '"');
    quoted.append(modulePath);
    quoted.push_back('"');
    return quoted;
}

void RegisterAutostart(StartupPlatform& platform) {
    const std::string path = platform.ModuleFileName();
    const std::string name = AutostartValueName(path);
    const std::unique_ptr<RunKey> key = platform.OpenRunKey();
    if (!key) return;
    key->DeleteValue(name);
    if (const long code = key->SetString(name, AutostartValueData(path)); code != 0) {
        throw ERegistryException("Failed to set data for '" + name + "'", code);
    }
}

namespace {

// VCL's report of an error that reached the program block unhandled.
std::string UnhandledErrorText(const std::string& className, const std::string& module, const std::string& message) {
    return "Exception " + className + " in module " + module + ".\r\n" + message;
}

}  // namespace

int Run(StartupPlatform& platform) {
    std::string module;
    try {
        module = AutostartValueName(platform.ModuleFileName());
        RegisterAutostart(platform);
        // Two monitors on one folder would send every label twice; the
        // second copy leaves quietly, since the user already has the first.
        if (!platform.TakeJobFolder()) return 0;
        // Errors inside the event loop are shown there and the loop goes on;
        // only a window that cannot be made comes back here.
        return platform.RunMonitor();
    } catch (const ERegistryException& error) {
        platform.ShowFatalError("Application Error",
                                UnhandledErrorText("ERegistryException", module, error.what()) +
                                    "\r\nCódigo do sistema: " + std::to_string(error.SystemCode()));
        return 1;
    } catch (const std::exception& error) {
        platform.ShowFatalError("Application Error", UnhandledErrorText("Exception", module, error.what()));
        return 1;
    }
}

}  // namespace app::startup
