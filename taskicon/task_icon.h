// TTaskIcon: one notification-area entry kept in step with the component's properties, and the shell's mouse callbacks
// turned into events.
#pragma once

#include "taskicon/icon_data.h"
#include "taskicon/ports.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace taskicon {

enum TMouseButton { mbLeft, mbRight, mbMiddle };
using TShiftState = std::bitset<7>;

class TTaskIcon;
using TNotifyEvent = std::function<void(TTaskIcon& Sender)>;
using TMouseEvent =
    std::function<void(TTaskIcon& Sender, TMouseButton Button, TShiftState Shift, std::int32_t X, std::int32_t Y)>;

// What the component works through. It owns all four; the icon object must
// start empty, and it is the one that reading Icon gives for the component's
// whole life.
struct TaskIconPorts {
    std::unique_ptr<NotifyShell> shell;
    std::unique_ptr<ComponentWindow> window;
    std::unique_ptr<IconObject> icon;
    std::unique_ptr<CursorPosition> cursor;
};

// The longest ToolTip; the shell's tip field holds one byte fewer, for its NUL.
inline constexpr std::size_t kToolTipLength = 64;

// Lives on the user-interface thread, like the window it talks through.
// Writing Active adds or deletes the entry; writing Icon, ToolTip or
// TaskIconID modifies it while it is active. The one thing that touches the
// entry without a write is a new taskbar (the shell restarted, or it came up
// after the program at logon): the entry is added to it again while active,
// or while an add is pending. A shell that refuses is silent; Active only
// changes when the shell agreed. An error while building a record (no window,
// an icon image that makes no handle) reaches the writer and leaves Active as
// it was.
//
// An add is pending from a write of Active true that the shell refused (or a
// new taskbar that refused the entry again) until an add succeeds or Active
// is written false; RetryAdd tries it again.
class TTaskIcon : private WindowMessageSink {
public:
    explicit TTaskIcon(TaskIconPorts ports);
    // Deletes the entry when active, then frees the icon object, then the window.
    virtual ~TTaskIcon();
    TTaskIcon(const TTaskIcon&) = delete;
    TTaskIcon& operator=(const TTaskIcon&) = delete;

    bool Active() const { return FActive; }
    void SetActive(bool value);

    // The entry is wanted but the shell does not hold it.
    bool AddPending() const { return FAddPending; }
    // Adds the entry when an add is pending; nothing otherwise, so it may be
    // called as often as the owner likes. True when the entry was added.
    bool RetryAdd();

    IconObject& Icon() { return *FIcon; }
    const IconObject& Icon() const { return *FIcon; }
    // Copies value's image (the object stays the caller's); nullptr empties the icon.
    void SetIcon(const IconObject* value);

    // Single-byte text in the system's ANSI code page, kept to its first 64 characters.
    const std::string& ToolTip() const { return FToolTip; }
    void SetToolTip(std::string_view value);

    std::uint32_t TaskIconID() const { return FTaskIconID; }
    void SetTaskIconID(std::uint32_t value);

    const TNotifyEvent& OnClick() const { return FOnClick; }
    void SetOnClick(TNotifyEvent handler) { FOnClick = std::move(handler); }
    const TNotifyEvent& OnDblClick() const { return FOnDblClick; }
    void SetOnDblClick(TNotifyEvent handler) { FOnDblClick = std::move(handler); }
    const TMouseEvent& OnRightClick() const { return FOnRightClick; }
    void SetOnRightClick(TMouseEvent handler) { FOnRightClick = std::move(handler); }

    // The record as the latest add passed it to the shell; deletes pass it again.
    const IconData& EntryRecord() const { return FIconData; }
    bool HandleAllocated() const { return FWindow->HandleAllocated(); }

private:
    bool AddTaskIcon();
    bool ModifyTaskIcon();
    bool DeleteTaskIcon();
    IconData BuildRecord();

    void WMTaskIconCallback(std::uintptr_t wParam, std::uintptr_t lParam) override;
    void WMTaskbarCreated() override;

    bool AddAgain();

    IconData FIconData;
    bool FActive = false;
    bool FAddPending = false;
    std::unique_ptr<IconObject> FIcon;
    std::string FToolTip;
    std::uint32_t FTaskIconID = 0;
    TNotifyEvent FOnClick;
    TNotifyEvent FOnDblClick;
    TMouseEvent FOnRightClick;

    std::unique_ptr<NotifyShell> FShell;
    std::unique_ptr<ComponentWindow> FWindow;
    std::unique_ptr<CursorPosition> FCursor;
};

}  // namespace taskicon
