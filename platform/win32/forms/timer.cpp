// SetTimer on the form's window, so ticks arrive as WM_TIMER through the event loop.
#include "platform/win32/forms/timer.h"

#include "platform/win32/forms/form.h"

#include <windows.h>
#include <system_error>

namespace platform::win32::forms {

Timer::Timer(Form& owner, std::uint32_t intervalMs, bool enabled)
    : owner_(owner), id_(owner.AddTimer(*this)), intervalMs_(intervalMs) {
    SetEnabled(enabled);
}

Timer::~Timer() {
    SetEnabled(false);
    owner_.RemoveTimer(id_);
}

void Timer::SetEnabled(bool enabled) {
    if (enabled == enabled_) return;
    if (enabled) {
        // A form without a window has no queue to tick into; SetTimer was
        // never called, so GetLastError would name someone else's failure.
        if (!owner_.Handle()) {
            throw std::system_error(ERROR_INVALID_WINDOW_HANDLE, std::system_category(), "SetTimer");
        }
        if (!SetTimer(owner_.Handle(), id_, intervalMs_, nullptr)) {
            const DWORD error = GetLastError();
            throw std::system_error(static_cast<int>(error), std::system_category(), "SetTimer");
        }
    } else if (owner_.Handle()) {
        // Also removes a tick that is already waiting in the queue.
        KillTimer(owner_.Handle(), id_);
    }
    enabled_ = enabled;
}

void Timer::Tick() {
    if (enabled_ && OnTimer) OnTimer();
}

}  // namespace platform::win32::forms
