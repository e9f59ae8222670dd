// The autostart value's key in the Windows registry, behind start-up's RunKey port.
#pragma once

#include "app/startup.h"

#include <windows.h>

#include <memory>
#include <string>

namespace app::win32 {

// The key's path below HKEY_CURRENT_USER. The design writes it with a leading
// backslash, which only says that it starts at the root key; the registry
// calls take it without.
inline constexpr wchar_t kRunKeyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Opens (or makes) HKEY_CURRENT_USER\<path> with KEY_READ | KEY_WRITE, not
// full access, which a user may lack on a locked-down machine. Nothing when
// the key cannot be opened or made.
std::unique_ptr<startup::RunKey> OpenRunKey(const std::wstring& path = kRunKeyPath);

}  // namespace app::win32
