/*
 * Builds the default job folder's path from HOME, else the account's home directory, else /tmp,
 * without creating it.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

namespace platform::folders {

std::string DefaultJobFolder() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
        home = env;
    } else if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr) {
        home = user->pw_dir;
    } else {
        home = "/tmp";
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // Avoids a double slash: a home of "/" gives "/EtiquetasTermicas/".
    if (home == "/") home.clear();
    return home + "/EtiquetasTermicas/";
}

}  // namespace platform::folders
