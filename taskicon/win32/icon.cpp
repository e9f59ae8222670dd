// HICON from a 32-bit image and back, for the tray icon's icon object.
#include "taskicon/win32/icon.h"

#include "platform/win32/system.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace taskicon::win32 {

namespace {

using platform::win32::ThrowLastError;

void CheckPixelCount(const Image& picture) {
    if (picture.Empty()) return;
    if (picture.pixels.size() != static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height)) {
        throw std::invalid_argument("icon image: pixel count is not width * height");
    }
}

// Rows from the top (a negative height), 32 bits per pixel, no palette.
BITMAPINFO TopDown32(int width, int height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

class ScreenDc {
public:
    ScreenDc() : dc_(GetDC(nullptr)) {
        if (!dc_) ThrowLastError("GetDC");
    }
    ~ScreenDc() { ReleaseDC(nullptr, dc_); }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC Get() const { return dc_; }

private:
    HDC dc_;
};

std::vector<std::uint32_t> ReadPixels(HBITMAP bitmap, int width, int height) {
    ScreenDc screen;
    BITMAPINFO info = TopDown32(width, height);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (GetDIBits(screen.Get(), bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS) != height) {
        ThrowLastError("GetDIBits");
    }
    return pixels;
}

}  // namespace

Icon::Icon(Image picture) { SetPicture(std::move(picture)); }

void Icon::Assign(const IconObject* source) {
    if (source == this) return;
    SetPicture(source ? source->Picture() : Image{});
}

void Icon::SetPicture(Image picture) {
    CheckPixelCount(picture);
    picture_ = std::move(picture);
    // The shell keeps its own copy of whatever it was last given, so the old
    // handle can go now.
    handle_.Reset();
}

IconHandle Icon::Handle() {
    if (picture_.Empty()) return 0;
    if (!handle_) handle_ = MakeIcon(picture_);
    return reinterpret_cast<IconHandle>(handle_.Get());
}

UniqueIcon MakeIcon(const Image& picture) {
    CheckPixelCount(picture);
    if (picture.Empty()) throw std::invalid_argument("icon image: no pixels");
    const int width = picture.width;
    const int height = picture.height;

    // A DIB section takes the pixels as they are, alpha included; a
    // device-dependent bitmap would drop the alpha on some displays.
    BITMAPINFO info = TopDown32(width, height);
    void* bits = nullptr;
    UniqueBitmap color(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!color) ThrowLastError("CreateDIBSection");
    std::memcpy(bits, picture.pixels.data(), picture.pixels.size() * sizeof(std::uint32_t));

    // The mask only counts where the alpha channel is ignored (old shells,
    // remote sessions at low colour depth): transparent where alpha is 0.
    // Rows of a monochrome bitmap are padded to 16 bits.
    const int stride = (width + 15) / 16 * 2;
    std::vector<BYTE> mask(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if ((picture.pixels[static_cast<std::size_t>(y) * width + x] >> 24) == 0) {
                mask[static_cast<std::size_t>(y) * stride + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
            }
        }
    }
    UniqueBitmap monochrome(CreateBitmap(width, height, 1, 1, mask.data()));
    if (!monochrome) ThrowLastError("CreateBitmap");

    // The system copies both bitmaps into the icon; ours go when this returns.
    ICONINFO iconInfo{};
    iconInfo.fIcon = TRUE;
    iconInfo.hbmMask = monochrome.Get();
    iconInfo.hbmColor = color.Get();
    UniqueIcon icon(CreateIconIndirect(&iconInfo));
    if (!icon) ThrowLastError("CreateIconIndirect");
    return icon;
}

Image ReadIconImage(HICON icon) {
    ICONINFO iconInfo{};
    if (!GetIconInfo(icon, &iconInfo)) ThrowLastError("GetIconInfo");
    // GetIconInfo hands over copies of both bitmaps; they are ours to delete.
    const UniqueBitmap color(iconInfo.hbmColor);
    const UniqueBitmap monochrome(iconInfo.hbmMask);
    if (!color) throw std::invalid_argument("icon image: a black-and-white icon has no colours to show");

    BITMAP shape{};
    if (!GetObjectW(color.Get(), sizeof shape, &shape)) ThrowLastError("GetObjectW");
    Image image{shape.bmWidth, shape.bmHeight, ReadPixels(color.Get(), shape.bmWidth, shape.bmHeight)};

    const bool hasAlpha =
        std::any_of(image.pixels.begin(), image.pixels.end(), [](std::uint32_t pixel) { return (pixel >> 24) != 0; });
    if (!hasAlpha && monochrome) {
        // Read as 32 bits, the mask is white where the icon is transparent.
        const std::vector<std::uint32_t> mask = ReadPixels(monochrome.Get(), image.width, image.height);
        for (std::size_t i = 0; i < image.pixels.size(); ++i) {
            if ((mask[i] & 0x00FFFFFFu) == 0) image.pixels[i] |= 0xFF000000u;
        }
    }
    return image;
}

}  // namespace taskicon::win32
