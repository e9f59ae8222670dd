// TTaskIcon: the entry's add, modify and delete, the property writers and the shell's callbacks.
#include "taskicon/task_icon.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace taskicon {

namespace {

// lParam of the shell's callback: the mouse event over the entry.
constexpr std::uintptr_t kLeftButtonUp = 0x0202;
constexpr std::uintptr_t kLeftButtonDoubleClick = 0x0203;
constexpr std::uintptr_t kRightButtonUp = 0x0205;

}  // namespace

TTaskIcon::TTaskIcon(TaskIconPorts ports)
    : FIcon(std::move(ports.icon)),
      FShell(std::move(ports.shell)),
      FWindow(std::move(ports.window)),
      FCursor(std::move(ports.cursor)) {
    if (!FIcon || !FShell || !FWindow || !FCursor) {
        throw std::invalid_argument("TTaskIcon needs a shell, a window, an icon object and a cursor");
    }
    FWindow->SetMessageSink(this);
}

TTaskIcon::~TTaskIcon() {
    // A delete the shell refuses leaves the entry behind; the shell drops it
    // by itself once it notices that the window is gone.
    if (FActive) SetActive(false);
    FIcon.reset();
    FWindow->SetMessageSink(nullptr);
    FWindow.reset();
}

IconData TTaskIcon::BuildRecord() {
    // The fields are filled in this order on purpose: asking for the window
    // may create it (and its parent), and only then is the icon made.
    IconData record;
    record.cbSize = kIconDataSize;
    record.hWnd = FWindow->Handle();
    record.uID = FTaskIconID;
    record.uFlags = kEntryFlags;
    record.hIcon = FIcon->Handle();
    // The tip field holds 63 characters and its NUL, so a 64-character
    // ToolTip loses its last character; a NUL inside the text ends it early.
    // The rest of the field stays zero, so a shorter tip leaves no trace of
    // an earlier longer one.
    const std::size_t room = record.szTip.size() - 1;
    const std::size_t end = std::min({FToolTip.size(), room, FToolTip.find('\0')});
    std::copy_n(FToolTip.begin(), end, record.szTip.begin());
    record.uCallbackMessage = kCallbackMessage;
    return record;
}

bool TTaskIcon::AddTaskIcon() {
    // Built whole before it replaces the entry record, so an error while
    // building keeps the record of the entry that the shell holds.
    FIconData = BuildRecord();
    return FShell->Notify(NotifyMessage::Add, FIconData);
}

bool TTaskIcon::ModifyTaskIcon() {
    // A record of its own: the entry record keeps naming the entry by the
    // identifier it was added with, which is what a later delete needs.
    const IconData record = BuildRecord();
    return FShell->Notify(NotifyMessage::Modify, record);
}

bool TTaskIcon::DeleteTaskIcon() { return FShell->Notify(NotifyMessage::Delete, FIconData); }

void TTaskIcon::SetActive(bool value) {
    // Writing false withdraws the wish for an entry, even one never added.
    if (!value) FAddPending = false;
    if (value == FActive) return;
    if (value) {
        AddAgain();
    } else {
        if (DeleteTaskIcon()) FActive = false;
    }
}

bool TTaskIcon::AddAgain() {
    // Pending first: an error while building the record leaves the wish in
    // place, and the next try builds it again.
    FAddPending = true;
    if (!AddTaskIcon()) return false;
    FAddPending = false;
    FActive = true;
    return true;
}

bool TTaskIcon::RetryAdd() { return FAddPending && AddAgain(); }

void TTaskIcon::SetIcon(const IconObject* value) {
    if (value == FIcon.get()) return;
    FIcon->Assign(value);
    if (FActive) ModifyTaskIcon();
}

void TTaskIcon::SetToolTip(std::string_view value) {
    const std::string_view cut = value.substr(0, std::min(value.size(), kToolTipLength));
    if (cut == FToolTip) return;
    FToolTip.assign(cut);
    if (FActive) ModifyTaskIcon();
}

void TTaskIcon::SetTaskIconID(std::uint32_t value) {
    if (value == FTaskIconID) return;
    FTaskIconID = value;
    if (FActive) ModifyTaskIcon();
}

void TTaskIcon::WMTaskIconCallback(std::uintptr_t wParam, std::uintptr_t lParam) {
    if (wParam != FTaskIconID) return;
    // Each handler runs from a copy, so a handler that replaces or clears
    // itself does not destroy the code that is running.
    switch (lParam) {
        case kLeftButtonUp:
            if (FOnClick) {
                const TNotifyEvent handler = FOnClick;
                handler(*this);
            }
            break;
        case kLeftButtonDoubleClick:
            if (FOnDblClick) {
                const TNotifyEvent handler = FOnDblClick;
                handler(*this);
            }
            break;
        case kRightButtonUp:
            if (FOnRightClick) {
                // An unreadable cursor still fires the click, at the primary
                // screen's origin: a menu shown there is on screen and usable.
                const ScreenPoint at = FCursor->Read().value_or(ScreenPoint{});
                const TMouseEvent handler = FOnRightClick;
                handler(*this, mbRight, TShiftState{}, at.x, at.y);
            }
            break;
        default: break;
    }
}

void TTaskIcon::WMTaskbarCreated() {
    // The new notification area starts without our entry. It is added from
    // the current state, and the record now names the entry as last added.
    // An active entry that the new shell refuses stays Active (only a delete
    // clears it) and becomes pending, so RetryAdd brings it back.
    if (FActive || FAddPending) AddAgain();
}

}  // namespace taskicon
