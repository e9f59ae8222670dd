/*
 * Supplies the fixed default job folder on Windows.
 */
#include "platform/folders.h"

namespace platform::folders {

// The path ends in a separator; its existence isn't checked here.
std::string DefaultJobFolder() { return "C:\\EtiquetasTermicas\\"; }

}  // namespace platform::folders
