// Shell_NotifyIconA for the tray icon component, with the record checked against the system's own structure.
#include "taskicon/win32/notify_shell.h"

#include <windows.h>

#include <shellapi.h>

#include <cstddef>
#include <cstring>

namespace taskicon::win32 {

namespace {

// Our record must be the leading part of NOTIFYICONDATAA that the first
// version of the shell knew; the size passed in cbSize tells the shell which
// version it is reading.
static_assert(sizeof(IconData) == NOTIFYICONDATAA_V1_SIZE);
static_assert(offsetof(IconData, cbSize) == offsetof(NOTIFYICONDATAA, cbSize));
static_assert(offsetof(IconData, hWnd) == offsetof(NOTIFYICONDATAA, hWnd));
static_assert(offsetof(IconData, uID) == offsetof(NOTIFYICONDATAA, uID));
static_assert(offsetof(IconData, uFlags) == offsetof(NOTIFYICONDATAA, uFlags));
static_assert(offsetof(IconData, uCallbackMessage) == offsetof(NOTIFYICONDATAA, uCallbackMessage));
static_assert(offsetof(IconData, hIcon) == offsetof(NOTIFYICONDATAA, hIcon));
static_assert(offsetof(IconData, szTip) == offsetof(NOTIFYICONDATAA, szTip));

// The 32-bit program passes the 88-byte record.
static_assert(sizeof(void*) != 4 || NOTIFYICONDATAA_V1_SIZE == 88);
static_assert(sizeof(void*) != 4 || (offsetof(NOTIFYICONDATAA, cbSize) == 0 && offsetof(NOTIFYICONDATAA, hWnd) == 4 &&
                                     offsetof(NOTIFYICONDATAA, uID) == 8 && offsetof(NOTIFYICONDATAA, uFlags) == 12 &&
                                     offsetof(NOTIFYICONDATAA, uCallbackMessage) == 16 &&
                                     offsetof(NOTIFYICONDATAA, hIcon) == 20 && offsetof(NOTIFYICONDATAA, szTip) == 24));

static_assert(NIM_ADD == static_cast<DWORD>(NotifyMessage::Add));
static_assert(NIM_MODIFY == static_cast<DWORD>(NotifyMessage::Modify));
static_assert(NIM_DELETE == static_cast<DWORD>(NotifyMessage::Delete));
static_assert(NIF_MESSAGE == kNifMessage && NIF_ICON == kNifIcon && NIF_TIP == kNifTip);
static_assert(WM_USER == kCallbackMessage);

}  // namespace

bool Shell::Notify(NotifyMessage message, const IconData& record) {
    // The header's structure is the newest, larger form; everything past the
    // first 64 tip bytes stays zero and unread, as cbSize says.
    NOTIFYICONDATAA data{};
    data.cbSize = record.cbSize;
    data.hWnd = reinterpret_cast<HWND>(record.hWnd);
    data.uID = record.uID;
    data.uFlags = record.uFlags;
    data.uCallbackMessage = record.uCallbackMessage;
    data.hIcon = reinterpret_cast<HICON>(record.hIcon);
    std::memcpy(data.szTip, record.szTip.data(), record.szTip.size());
    return Shell_NotifyIconA(static_cast<DWORD>(message), &data) != FALSE;
}

}  // namespace taskicon::win32
