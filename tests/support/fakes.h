// Test doubles for the pipeline's ports: a recording window and an injected clock.
#pragma once

#include "monitor/ports.h"
#include "monitor/scan_cycle.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Stands in for the window: records every write in one event list, in order,
// so tests can hold the order of texts, colours, pumps and switches.
class RecordingWindow final : public monitor::StatusSink,
                              public monitor::EnabledFlag,
                              public monitor::EventPump,
                              public monitor::TextField {
public:
    explicit RecordingWindow(std::string folderText = {}) : folder(std::move(folderText)) {}

    void SetStatusText(std::string_view text) override {
        statusText = text;
        events.push_back("text:" + statusText);
    }
    void SetStatusColor(monitor::StatusColor color) override {
        statusColor = color;
        events.push_back(color == monitor::StatusColor::Blue  ? "color:blue"
                         : color == monitor::StatusColor::Red ? "color:red"
                                                              : "color:windowtext");
    }
    // The stop/resume button.
    void SetEnabled(bool enabled) override {
        buttonEnabled = enabled;
        events.push_back(enabled ? "button:on" : "button:off");
    }
    void ProcessMessages() override {
        events.push_back("pump");
        if (onPump) onPump();
    }
    std::string Text() const override { return folder; }
    void SetText(std::string text) override { folder = std::move(text); }

    // Texts only, in the order written.
    std::vector<std::string> Texts() const;
    void Clear() { events.clear(); }

    std::string folder;
    std::string statusText = "Iniciando";
    monitor::StatusColor statusColor = monitor::StatusColor::WindowText;
    bool buttonEnabled = false;
    std::vector<std::string> events;
    std::function<void()> onPump;

    // The timer is an object of its own: its SetEnabled would clash with the button's.
    class Timer final : public monitor::PeriodicTimer {
    public:
        explicit Timer(std::vector<std::string>& events) : events_(events) {}
        void SetEnabled(bool enabled) override {
            this->enabled = enabled;
            events_.push_back(enabled ? "timer:on" : "timer:off");
        }
        bool enabled = true;

    private:
        std::vector<std::string>& events_;
    } timer{events};
};

// Time that moves only when the code under test sleeps or a test says so.
class FakeClock final : public monitor::Clock {
public:
    explicit FakeClock(std::uint32_t start = 1000000) : now(start) {}
    std::uint32_t TickCount() override { return now; }
    void Sleep(std::uint32_t ms) override {
        sleeps.push_back(ms);
        now += ms;
        if (onSleep) onSleep();
    }
    void Advance(std::uint32_t ms) { now += ms; }

    std::uint32_t now;
    std::vector<std::uint32_t> sleeps;
    std::function<void()> onSleep;
};

class CollectingLog final : public monitor::DiagnosticLog {
public:
    void Write(monitor::LogLevel, std::string_view text) override { lines.emplace_back(text); }
    // How many lines hold this text.
    int Matching(std::string_view part) const {
        int count = 0;
        for (const std::string& line : lines) count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }
    std::vector<std::string> lines;
};

}  // namespace testing_support
