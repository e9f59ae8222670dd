// The small interfaces through which the tray icon component reaches the shell, its window, its icon image and the
// cursor.
#pragma once

#include "taskicon/icon_data.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace taskicon {

// The three things the component ever asks of the notification area.
enum class NotifyMessage : std::uint32_t { Add = 0, Modify = 1, Delete = 2 };

// The notification area. The shell names an entry by the record's hWnd and
// uID. Failure is a plain false: the component decides what it means, and an
// implementation raises nothing.
class NotifyShell {
public:
    virtual ~NotifyShell() = default;
    virtual bool Notify(NotifyMessage message, const IconData& record) = 0;
};

// Where the component's window hands the messages meant for the component.
// Both arrive on the user-interface thread, also while the parent is hidden.
class WindowMessageSink {
public:
    // Message 0x0400 from the shell: wParam names the entry, lParam the mouse
    // event, both as whole values.
    virtual void WMTaskIconCallback(std::uintptr_t wParam, std::uintptr_t lParam) = 0;
    // The shell announced a new taskbar; every entry it had is gone.
    virtual void WMTaskbarCreated() = 0;

protected:
    ~WindowMessageSink() = default;
};

// The component's own window, the address of the shell's callbacks.
class ComponentWindow {
public:
    virtual ~ComponentWindow() = default;
    // Creates the parent's window and then this one when they do not exist
    // yet. Raises when the window cannot be made, for example without a parent.
    virtual WindowHandle Handle() = 0;
    virtual bool HandleAllocated() const = 0;
    // The component sets itself once and clears it before it goes away.
    virtual void SetMessageSink(WindowMessageSink* sink) = 0;
};

// A 32-bit image: width * height pixels, rows from the top, each pixel
// 0xAARRGGBB with straight (not premultiplied) alpha. No pixels is no image.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    bool Empty() const { return width <= 0 || height <= 0 || pixels.empty(); }
    friend bool operator==(const Image&, const Image&) = default;
};

// The icon object that the component owns and shows in its entry.
class IconObject {
public:
    virtual ~IconObject() = default;
    // Copies source's image; no source makes this object empty.
    virtual void Assign(const IconObject* source) = 0;
    // Replaces the image, as loading a picture into the object would.
    virtual void SetPicture(Image picture) = 0;
    virtual const Image& Picture() const = 0;
    bool Empty() const { return Picture().Empty(); }
    // Made from the image the first time it is asked for, kept until the
    // image changes; 0 while there is no image. Raises when the image cannot
    // be turned into a handle.
    virtual IconHandle Handle() = 0;
};

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// The mouse cursor's position in screen coordinates; nothing when the system
// will not tell (on Windows, while another desktop such as the lock screen has
// the input).
class CursorPosition {
public:
    virtual ~CursorPosition() = default;
    virtual std::optional<ScreenPoint> Read() = 0;
};

}  // namespace taskicon
