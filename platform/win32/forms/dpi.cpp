// DPI queries that reach the per-monitor calls only where the system has them.
#include "platform/win32/forms/dpi.h"

namespace platform::win32::forms {

namespace {

// The per-monitor calls appeared in Windows 10 1607. Binding them at run time
// keeps the program starting on Windows 7, where they do not exist.
template <typename Function>
Function User32Function(const char* name) {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);

}  // namespace

int Scale(int designPixels, int dpi) { return MulDiv(designPixels, dpi, kDesignDpi); }

int SystemDpi() {
    const HDC screen = GetDC(nullptr);
    if (!screen) return kDesignDpi;
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : kDesignDpi;
}

int WindowDpi(HWND window) {
    static const auto getDpiForWindow = User32Function<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpiForWindow && window) {
        if (const UINT dpi = getDpiForWindow(window)) return static_cast<int>(dpi);
    }
    return SystemDpi();
}

}  // namespace platform::win32::forms
