// Move-only owners of the Win32 handles that the tray icon's Windows backend creates: windows, icons and bitmaps.
#pragma once

#include <windows.h>

#include <utility>

namespace taskicon::win32 {

// Closer is a type whose static Close(handle) gives the handle back to the system.
template <typename Handle, typename Closer>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    Handle release() { return std::exchange(handle_, nullptr); }

    // Forgets the old handle before closing it: destroying a window sends it
    // messages, and code reached from those must already see this owner empty.
    void reset(Handle handle = nullptr) {
        const Handle old = std::exchange(handle_, handle);
        if (old) Closer::Close(old);
    }

private:
    Handle handle_ = nullptr;
};

struct WindowCloser {
    static void Close(HWND window) { DestroyWindow(window); }
};
struct IconCloser {
    static void Close(HICON icon) { DestroyIcon(icon); }
};
struct BitmapCloser {
    static void Close(HBITMAP bitmap) { DeleteObject(bitmap); }
};

using UniqueWindow = UniqueHandle<HWND, WindowCloser>;
using UniqueIcon = UniqueHandle<HICON, IconCloser>;
using UniqueBitmap = UniqueHandle<HBITMAP, BitmapCloser>;

}  // namespace taskicon::win32
