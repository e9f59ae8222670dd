// The window program's one setting in the registry: whether a shared job folder may send to files.
#pragma once

#include <string>

namespace app::win32 {

// HKEY_CURRENT_USER\Software\EtiquetasTermicas, value PermitirArquivos.
inline constexpr wchar_t kSettingsKeyPath[] = L"Software\\EtiquetasTermicas";
inline constexpr wchar_t kPermitFilesValueName[] = L"PermitirArquivos";

struct PermitFilesSetting {
    // A job in a shared job folder may also write files, not only print.
    bool permitted = false;
    // Portuguese, for the log: why a value that exists was not taken; empty
    // when there is no value or it was taken.
    std::string ignored;
};

// Only the DWORD 1 lets a shared folder send to files. No value, or the DWORD
// 0, keeps it to printers; any other value is ignored (and says so), so a
// mistyped setting never opens the folder wider than its owner meant.
PermitFilesSetting ReadPermitFilesSetting(const std::wstring& keyPath = kSettingsKeyPath);

}  // namespace app::win32
