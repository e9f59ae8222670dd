// Where the window program finds its logo file: the folder it was started in, as always, or else its own folder.
#pragma once

#include "monitor/file_system.h"
#include "monitor/ports.h"

#include <string>

namespace app::win32 {

struct LogoChoice {
    // The path the pipeline merges from. With the logo in neither folder, the bare name, so that a logo put into
    // the start folder later is still found there, as before.
    std::string path;
    // The start-up's log line: which file is used, or that there is none and where it was looked for.
    std::string logText;
};

// A program started from the Run key at logon runs in whatever folder Windows gives it (usually
// C:\Windows\system32), not in the folder a user would put the logo in; so when the start folder holds no
// Logomarca.prn, the one beside the program file is used. Paths are UTF-8 Windows paths.
LogoChoice ChooseLogo(monitor::FileSystem& files, const std::string& startFolder, const std::string& programPath);

}  // namespace app::win32
