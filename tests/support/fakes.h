// Test doubles for the pipeline's ports: a recording window and an injected clock.
#pragma once

#include "monitor/ports.h"
#include "monitor/scan_cycle.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// What the code under test did to a window, in one ordered list. Every
// window double records through it, so an event is spelt the same way
// whichever double a test holds.
class EventRecorder {
public:
    void Record(std::string event) { events.push_back(std::move(event)); }
    void RecordStatusText(std::string_view text) { Record("text:" + std::string(text)); }
    void RecordStatusColor(monitor::StatusColor color) {
        Record(color == monitor::StatusColor::Blue  ? "color:blue"
               : color == monitor::StatusColor::Red ? "color:red"
                                                    : "color:windowtext");
    }
    void RecordButton(bool enabled) { Record(enabled ? "button:on" : "button:off"); }
    void RecordTimer(bool enabled) { Record(enabled ? "timer:on" : "timer:off"); }

    // Texts only, in the order written.
    std::vector<std::string> Texts() const;
    int Occurrences(const std::string& event) const;
    void Clear() { events.clear(); }

    std::vector<std::string> events;
};

// Stands in for the window: records every write in one event list, in order,
// so tests can hold the order of texts, colours, pumps and switches.
class RecordingWindow final : public EventRecorder,
                              public monitor::StatusSink,
                              public monitor::EnabledFlag,
                              public monitor::EventPump,
                              public monitor::TextField {
public:
    explicit RecordingWindow(std::string folderText = {}) : folder(std::move(folderText)) {}

    void SetStatusText(std::string_view text) override {
        statusText = text;
        RecordStatusText(text);
    }
    void SetStatusColor(monitor::StatusColor color) override {
        statusColor = color;
        RecordStatusColor(color);
    }
    // The stop/resume button.
    void SetEnabled(bool enabled) override {
        buttonEnabled = enabled;
        RecordButton(enabled);
    }
    void ProcessMessages() override {
        Record("pump");
        if (onPump) onPump();
    }
    std::string Text() const override { return folder; }
    void SetText(std::string text) override { folder = std::move(text); }

    std::string folder;
    std::string statusText = "Iniciando";
    monitor::StatusColor statusColor = monitor::StatusColor::WindowText;
    bool buttonEnabled = false;
    std::function<void()> onPump;

    // The timer is an object of its own: its SetEnabled would clash with the button's.
    class Timer final : public monitor::PeriodicTimer {
    public:
        explicit Timer(EventRecorder& recorder) : recorder_(recorder) {}
        void SetEnabled(bool enabled) override {
            this->enabled = enabled;
            recorder_.RecordTimer(enabled);
        }
        bool enabled = true;

    private:
        EventRecorder& recorder_;
    } timer{*this};
};

// Time that moves only when the code under test sleeps or a test says so.
class FakeClock final : public monitor::Clock {
public:
    explicit FakeClock(std::uint32_t start = 1000000) : now(start) {}
    std::uint32_t TickCount() override { return now; }
    void Sleep(std::uint32_t ms) override {
        sleeps.push_back(ms);
        now += ms;
        // A copy: the hook may clear itself while it runs.
        if (auto hook = onSleep) hook();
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
