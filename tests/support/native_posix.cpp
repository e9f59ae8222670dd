#include "native.h"

#include <sys/stat.h>

namespace testing_support {

bool SetHiddenAttribute(const std::string&) { return false; }
bool SetSystemAttribute(const std::string&) { return false; }
std::string ToBatchFileBytes(const std::string& utf8) { return utf8; }

void SetReadOnly(const std::string& path) { ::chmod(path.c_str(), 0444); }

// POSIX has no share modes: an open writer does not keep readers out.
std::unique_ptr<OpenHandle> HoldOpenForWriting(const std::string&) { return nullptr; }

}  // namespace testing_support
