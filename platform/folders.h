// Where the job folder is when nobody says otherwise.
#pragma once

#include <string>

namespace platform::folders {

// "C:\EtiquetasTermicas\" on Windows, "$HOME/EtiquetasTermicas/" elsewhere (UTF-8).
std::string DefaultJobFolder();

}  // namespace platform::folders
