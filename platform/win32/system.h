// Small Win32 helpers shared by the window code: the module our code is in, and errors as exceptions.
#pragma once

#include <windows.h>

#include <system_error>

namespace platform::win32 {

// The module our code lives in, also when it is linked into a DLL: window
// classes are registered for it.
inline HINSTANCE OwnModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &module);
    return module;
}

// Raises the calling thread's last error, read right here before any other
// call can overwrite it.
[[noreturn]] inline void ThrowLastError(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Registers a window class for our module. A class of that name already
// there (a second form library, a test that made one before) is no error.
inline void RegisterWindowClass(WNDCLASSEXW windowClass) {
    windowClass.cbSize = sizeof windowClass;
    windowClass.hInstance = OwnModule();
    if (!RegisterClassExW(&windowClass)) {
        const DWORD error = GetLastError();
        if (error != ERROR_CLASS_ALREADY_EXISTS) {
            throw std::system_error(static_cast<int>(error), std::system_category(), "RegisterClassExW");
        }
    }
}

}  // namespace platform::win32
