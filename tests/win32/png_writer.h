// Writes 32-bit pixels as a PNG file with stored (uncompressed) deflate blocks, for the end-to-end test's screenshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// Rows from the top, each pixel 0x00RRGGBB (the alpha byte is ignored).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// The PNG bytes of an RGB picture.
std::string EncodePng(const Picture& picture);

// False when the file cannot be written.
bool WritePng(const std::wstring& path, const Picture& picture);

}  // namespace e2e
