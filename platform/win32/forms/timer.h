// The form library's timer: ticks delivered to its form's window while the event loop runs.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::win32::forms {

class Form;

class Timer {
public:
    Timer(Form& owner, std::uint32_t intervalMs, bool enabled);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    bool Enabled() const { return enabled_; }
    // Switching it on starts a whole interval's wait; switching it to the
    // state it has changes nothing, not even the wait under way.
    void SetEnabled(bool enabled);
    std::uint32_t Interval() const { return intervalMs_; }

    std::function<void()> OnTimer;

private:
    friend class Form;
    void Tick();

    Form& owner_;
    unsigned id_;
    std::uint32_t intervalMs_;
    bool enabled_ = false;
};

}  // namespace platform::win32::forms
