// A window for the window logic's tests: records what the logic does to it and answers dialogs as scripted.
#pragma once

#include "monitor/monitor_window.h"
#include "support/fakes.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Setters store the new value and, apart from `SetPathText` and the tray calls, also add an event;
// getters add none. Tests preset or read the public fields directly, which leaves no trace in
// `events`.
class FakeForm final : public EventRecorder, public monitor::MonitorFormView {
public:
    // The clock is held by reference, so it must outlive the form; sharing it with the code under
    // test lets a wait here move that code's time.
    explicit FakeForm(FakeClock& clock) : clock_(clock) {}

    // The assignment inside the call stores the text and hands on the stored value, a pattern the
    // other setters repeat.
    void SetStatusText(std::string_view text) override { RecordStatusText(statusText = std::string(text)); }
    void SetStatusColor(monitor::StatusColor color) override { RecordStatusColor(statusColor = color); }
    void SetButtonCaption(std::string_view caption) override {
        Record("caption:" + (buttonCaption = std::string(caption)));
    }
    void SetButtonEnabled(bool enabled) override { RecordButton(buttonEnabled = enabled); }
    int ButtonTag() const override { return tag; }
    void SetButtonTag(int value) override { Record("tag:" + std::to_string(tag = value)); }
    void SetTimerEnabled(bool enabled) override { RecordTimer(timerEnabled = enabled); }
    std::string PathText() const override { return path; }
    void SetPathText(std::string text) override { path = std::move(text); }
    bool Visible() const override { return visible; }
    void Show() override {
        visible = true;
        Record("show");
    }
    void Hide() override {
        visible = false;
        Record("hide");
    }
    monitor::DialogResult ShowDialog(monitor::DialogKind kind, std::string_view text, std::string_view title) override {
        Record(std::string(kind == monitor::DialogKind::ExitConfirmation ? "dialog:exit:" : "dialog:notice:") +
               std::string(title) + ":" + std::string(text));
        // With no scripted answer left, a background notice gets Ok and any other dialog gets No.
        // Scripted answers are used up from the front, one per dialog of either kind.
        if (answers.empty())
            return kind == monitor::DialogKind::BackgroundNotice ? monitor::DialogResult::Ok
                                                                 : monitor::DialogResult::No;
        const monitor::DialogResult answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void ProcessMessages() override {
        Record("pump");
        // The hook runs after "pump" is recorded, so whatever it triggers follows that event in
        // the list.
        if (onPump) onPump();
    }
    // Time passes as if no event came.
    void WaitForEvents(std::uint32_t ms) override {
        Record("wait:" + std::to_string(ms));
        waited.push_back(ms);
        // A hook replaces the passing of time: the clock stands still unless the hook moves it,
        // which lets a test play an event that ends the wait early.
        if (onWait) {
            onWait();
        } else {
            // `Advance` rather than `Sleep`, so the wait does not show up in the clock's `sleeps`
            // or run its `onSleep` hook.
            clock_.Advance(ms);
        }
    }
    void DeactivateTrayIcon() override {
        Record("tray:off");
        if (onDeactivateTray) onDeactivateTray();
    }

    // The tray entry's writes go to a list of their own, so the status line's
    // event order stays as it is: "retry", "look:normal:" or "look:attention:<tip>".
    void RetryTrayIcon() override { tray.push_back("retry"); }
    void SetTrayLook(monitor::TrayLook look, std::string_view toolTip) override {
        tray.push_back(std::string(look == monitor::TrayLook::Attention ? "look:attention:" : "look:normal:") +
                       std::string(toolTip));
    }

    std::vector<std::string> tray;
    // These starting values are set without being recorded, so `events` begins empty.
    std::string statusText = "Iniciando";
    monitor::StatusColor statusColor = monitor::StatusColor::WindowText;
    std::string buttonCaption = "Interromper processamento";
    bool buttonEnabled = false;
    int tag = 0;
    bool timerEnabled = true;
    std::string path = "C:\\EtiquetasTermicas\\";
    bool visible = false;
    std::deque<monitor::DialogResult> answers;
    std::vector<std::uint32_t> waited;
    std::function<void()> onPump;
    std::function<void()> onWait;
    std::function<void()> onDeactivateTray;

private:
    FakeClock& clock_;
};

}  // namespace testing_support
