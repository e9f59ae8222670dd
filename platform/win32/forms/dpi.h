// The 96-DPI design's pixels turned into the pixels of the monitor a window is on.
#pragma once

#include <windows.h>

namespace platform::win32::forms {

// The pixel density the window designs are drawn for.
inline constexpr int kDesignDpi = 96;

// A design length at `dpi`, rounded to the nearest pixel.
int Scale(int designPixels, int dpi);

// The DPI of the monitor the window is on, as this process sees it: per
// monitor where the system offers it (Windows 10 1607 and later), otherwise
// the system-wide value.
int WindowDpi(HWND window);

// The system-wide DPI, for moments when no window exists yet.
int SystemDpi();

}  // namespace platform::win32::forms
