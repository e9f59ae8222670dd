// The mouse cursor's screen position on Windows, for the tray icon's right-click event.
#pragma once

#include "taskicon/ports.h"

namespace taskicon::win32 {

class Cursor final : public CursorPosition {
public:
    // GetCursorPos; nothing while another desktop (the lock screen, a UAC
    // prompt) has the input and the system refuses to tell.
    std::optional<ScreenPoint> Read() override;
};

}  // namespace taskicon::win32
