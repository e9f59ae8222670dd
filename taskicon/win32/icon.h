// The tray icon's icon object on Windows: a 32-bit image that becomes an HICON when the entry needs one.
#pragma once

#include "platform/win32/gui_handles.h"
#include "taskicon/ports.h"

#include <windows.h>

namespace taskicon::win32 {

using platform::win32::UniqueBitmap;
using platform::win32::UniqueIcon;
using platform::win32::UniqueWindow;

class Icon final : public IconObject {
public:
    Icon() = default;
    explicit Icon(Image picture);

    void Assign(const IconObject* source) override;
    // Raises std::invalid_argument when the pixel count is not width * height.
    void SetPicture(Image picture) override;
    const Image& Picture() const override { return picture_; }
    // Raises std::system_error when the system cannot make the icon.
    IconHandle Handle() override;

private:
    Image picture_;
    UniqueIcon handle_;
};

// A new icon with the image's pixels, alpha included.
UniqueIcon MakeIcon(const Image& picture);

// The pixels of an existing icon, for example the program's own icon as the
// window got it from the resources. An icon without an alpha channel gets
// one from its mask. Raises std::system_error when the icon cannot be read
// and std::invalid_argument for a black-and-white icon.
Image ReadIconImage(HICON icon);

}  // namespace taskicon::win32
