// GetCursorPos behind the tray icon's cursor port.
#include "taskicon/win32/cursor.h"

#include <windows.h>

namespace taskicon::win32 {

std::optional<ScreenPoint> Cursor::Read() {
    POINT point{};
    if (!GetCursorPos(&point)) return std::nullopt;
    return ScreenPoint{point.x, point.y};
}

}  // namespace taskicon::win32
