// The notification-area entry record, in the shape the shell reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace taskicon {

// Opaque platform handles. They are pointer-sized because on Windows they are
// HWND and HICON values, and the record below must keep the shell's layout.
using WindowHandle = std::uintptr_t;
using IconHandle = std::uintptr_t;

// Mirrors the shell's NOTIFYICONDATAA up to the end of its 64-byte tip, the
// oldest form of the record that every shell accepts. In a 32-bit build this
// is the 88-byte record; a 64-bit build gets the same fields at the native
// (wider, padded) offsets, which the Windows backend checks against the real
// structure.
struct IconData {
    std::uint32_t cbSize = 0;
    WindowHandle hWnd = 0;
    std::uint32_t uID = 0;
    std::uint32_t uFlags = 0;
    std::uint32_t uCallbackMessage = 0;
    IconHandle hIcon = 0;
    std::array<char, 64> szTip{};

    friend bool operator==(const IconData&, const IconData&) = default;
};

inline constexpr std::uint32_t kIconDataSize = sizeof(IconData);

// uFlags: the callback message, the icon and the tip are all valid.
inline constexpr std::uint32_t kNifMessage = 1;
inline constexpr std::uint32_t kNifIcon = 2;
inline constexpr std::uint32_t kNifTip = 4;
inline constexpr std::uint32_t kEntryFlags = kNifMessage | kNifIcon | kNifTip;

// The message the shell sends to the component's window for mouse events over
// the entry (WM_USER).
inline constexpr std::uint32_t kCallbackMessage = 0x0400;

static_assert(sizeof(void*) != 4 || sizeof(IconData) == 88, "the 32-bit record is 88 bytes");
static_assert(sizeof(void*) != 4 ||
                  (offsetof(IconData, cbSize) == 0 && offsetof(IconData, hWnd) == 4 && offsetof(IconData, uID) == 8 &&
                   offsetof(IconData, uFlags) == 12 && offsetof(IconData, uCallbackMessage) == 16 &&
                   offsetof(IconData, hIcon) == 20 && offsetof(IconData, szTip) == 24),
              "the 32-bit record keeps the shell's field offsets");

}  // namespace taskicon
