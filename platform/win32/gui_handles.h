// Move-only owners of user-interface handles: windows, fonts, brushes, icons and bitmaps.
#pragma once

#include <windows.h>

#include <utility>

namespace platform::win32 {

// Closer::Close(handle) gives the handle back to the system.
template <typename Handle, typename Closer>
class UniqueGuiHandle {
public:
    UniqueGuiHandle() = default;
    explicit UniqueGuiHandle(Handle handle) : handle_(handle) {}
    UniqueGuiHandle(UniqueGuiHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueGuiHandle& operator=(UniqueGuiHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueGuiHandle(const UniqueGuiHandle&) = delete;
    UniqueGuiHandle& operator=(const UniqueGuiHandle&) = delete;
    ~UniqueGuiHandle() { Reset(); }

    Handle Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    Handle Release() { return std::exchange(handle_, nullptr); }

    // The owner is empty before the old handle goes: destroying a window sends
    // it messages, and the code they reach must already see it gone.
    void Reset(Handle handle = nullptr) {
        const Handle old = std::exchange(handle_, handle);
        if (old) Closer::Close(old);
    }

private:
    Handle handle_ = nullptr;
};

struct WindowCloser {
    static void Close(HWND window) { DestroyWindow(window); }
};
struct GdiObjectCloser {
    static void Close(HGDIOBJ object) { DeleteObject(object); }
};
struct IconCloser {
    static void Close(HICON icon) { DestroyIcon(icon); }
};

using UniqueWindow = UniqueGuiHandle<HWND, WindowCloser>;
using UniqueFont = UniqueGuiHandle<HFONT, GdiObjectCloser>;
using UniqueBrush = UniqueGuiHandle<HBRUSH, GdiObjectCloser>;
using UniqueIcon = UniqueGuiHandle<HICON, IconCloser>;
using UniqueBitmap = UniqueGuiHandle<HBITMAP, GdiObjectCloser>;

}  // namespace platform::win32
