// Recording stand-ins for the tray icon component's ports, all writing to one log so tests can hold the order of calls
// across them.
#pragma once

#include "taskicon/ports.h"

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace taskicon::fakes {

// One shell call: what was asked, and the record's bytes and address as the
// shell saw them (the address tells the entry record from a temporary one).
struct ShellCall {
    NotifyMessage message;
    IconData record;
    const IconData* address;
};

// Every call on every fake, in order: "shell:add", "window:handle",
// "icon:handle", "icon:assign", "icon:freed", "cursor:read", ...
struct CallLog {
    std::vector<std::string> events;
    std::vector<ShellCall> shellCalls;

    void Clear() {
        events.clear();
        shellCalls.clear();
    }
};

class FakeShell final : public NotifyShell {
public:
    explicit FakeShell(CallLog& log) : log_(log) {}

    // Answers in this order, then succeeds.
    std::deque<bool> results;

    bool Notify(NotifyMessage message, const IconData& record) override {
        static const char* const names[] = {"shell:add", "shell:modify", "shell:delete"};
        log_.events.push_back(names[static_cast<int>(message)]);
        log_.shellCalls.push_back({message, record, &record});
        if (results.empty()) return true;
        const bool result = results.front();
        results.pop_front();
        return result;
    }

private:
    CallLog& log_;
};

class FakeWindow final : public ComponentWindow {
public:
    static constexpr WindowHandle kHandle = 0x00C0FFEE;

    explicit FakeWindow(CallLog& log) : log_(log) {}
    ~FakeWindow() override { log_.events.push_back("window:destroyed"); }

    bool failToCreate = false;
    WindowMessageSink* sink = nullptr;

    WindowHandle Handle() override {
        log_.events.push_back("window:handle");
        if (!created_ && failToCreate) throw std::runtime_error("no parent window");
        created_ = true;
        return kHandle;
    }
    bool HandleAllocated() const override { return created_; }
    void SetMessageSink(WindowMessageSink* newSink) override { sink = newSink; }

    // What the platform's window would pass on.
    void Callback(std::uintptr_t wParam, std::uintptr_t lParam) { sink->WMTaskIconCallback(wParam, lParam); }
    void TaskbarCreated() { sink->WMTaskbarCreated(); }

private:
    CallLog& log_;
    bool created_ = false;
};

// Handles are numbered from 0x1C000 on, a new one for each image made into a
// handle, so a test can tell whether the sent handle is the current image's.
class FakeIcon final : public IconObject {
public:
    explicit FakeIcon(CallLog& log, Image picture = {}) : log_(log), picture_(std::move(picture)) {}
    ~FakeIcon() override { log_.events.push_back("icon:freed"); }

    bool failToMakeHandle = false;

    void Assign(const IconObject* source) override {
        log_.events.push_back("icon:assign");
        SetPicture(source ? source->Picture() : Image{});
    }
    void SetPicture(Image picture) override {
        picture_ = std::move(picture);
        handle_ = 0;
    }
    const Image& Picture() const override { return picture_; }
    IconHandle Handle() override {
        log_.events.push_back("icon:handle");
        if (picture_.Empty()) return 0;
        if (failToMakeHandle) throw std::runtime_error("image makes no icon");
        if (handle_ == 0) handle_ = nextHandle_++;
        return handle_;
    }

private:
    CallLog& log_;
    Image picture_;
    IconHandle handle_ = 0;
    static inline IconHandle nextHandle_ = 0x1C000;
};

class FakeCursor final : public CursorPosition {
public:
    explicit FakeCursor(CallLog& log) : log_(log) {}

    std::optional<ScreenPoint> position = ScreenPoint{640, 480};

    std::optional<ScreenPoint> Read() override {
        log_.events.push_back("cursor:read");
        return position;
    }

private:
    CallLog& log_;
};

// A small image whose pixels depend on seed, so two pictures can differ.
inline Image Picture(std::uint32_t seed) {
    Image image{2, 2, {}};
    for (std::uint32_t i = 0; i < 4; ++i) image.pixels.push_back(0xFF000000u | (seed * 16 + i));
    return image;
}

}  // namespace taskicon::fakes
