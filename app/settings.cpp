// RegGetValueW for the PermitirArquivos value.
#include "app/settings.h"

#include "platform/win32/text.h"

#include <windows.h>

namespace app::win32 {

PermitFilesSetting ReadPermitFilesSetting(const std::wstring& keyPath) {
    PermitFilesSetting setting;
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof value;
    // RRF_RT_ANY lets a value of the wrong type come back along with its type, so the checks below
    // can report it; a DWORD-only filter would turn it into an error code.
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, keyPath.c_str(), kPermitFilesValueName, RRF_RT_ANY, &type, &value, &size);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return setting;
    if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) {
        // Zero passes both tests and returns the defaults, so to the caller an explicit 0 looks
        // the same as no value.
        if (value == 1) setting.permitted = true;
        if (value > 1) {
            setting.ignored = "O valor PermitirArquivos = " + std::to_string(value) +
                              " foi ignorado: só 1 permite gravar arquivos numa pasta compartilhada.";
        }
        return setting;
    }
    // ERROR_MORE_DATA means the value exists but does not fit in four bytes, so it gets the type
    // message below: an eight-byte QWORD ends there.
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
        const auto code = static_cast<unsigned long>(status);
        setting.ignored =
            "O valor PermitirArquivos não pôde ser lido e foi ignorado: " + platform::win32::SystemMessage(code) +
            " (código " + std::to_string(code) + ").";
        return setting;
    }
    // A string "1", a QWORD, or data longer than a DWORD (ERROR_MORE_DATA).
    setting.ignored =
        "O valor PermitirArquivos foi ignorado: ele precisa ser do tipo DWORD (REG_DWORD), com 1 "
        "para permitir gravar arquivos numa pasta compartilhada.";
    return setting;
}

}  // namespace app::win32
