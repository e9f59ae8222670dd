// The window's small icons made from the one 64 x 64 image: area averages that keep colours true at transparent edges.
#include "app/icon_scaling.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using taskicon::Image;

Image Filled(int size, std::uint32_t pixel) {
    return Image{size, size, std::vector<std::uint32_t>(static_cast<std::size_t>(size) * size, pixel)};
}

TEST(ScaleDown, KeepsAUniformColourAtEverySize) {
    for (const int size : {32, 24, 20, 16, 1}) {
        EXPECT_EQ(app::ScaleDown(Filled(64, 0xFF3366CCu), size), Filled(size, 0xFF3366CCu)) << size;
    }
}

TEST(ScaleDown, TransparentPixelsDoNotDarkenTheColourTheyBorder) {
    // Left half opaque red, right half transparent black: the 4 x 4 block
    // across the border is half covered and still pure red.
    Image image{8, 8, {}};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) image.pixels.push_back(x < 6 ? 0xFFFF0000u : 0x00000000u);
    }
    const Image scaled = app::ScaleDown(image, 2);
    EXPECT_EQ(scaled.pixels[0], 0xFFFF0000u);
    EXPECT_EQ(scaled.pixels[1], 0x80FF0000u) << std::hex << scaled.pixels[1];
}

TEST(ScaleDown, SizesThatDoNotDivideWeighPartlyCoveredPixels) {
    // Three columns: white, black, white, scaled to two: each output pixel
    // takes one and a half columns, so both are the same grey.
    Image image{3, 3, {}};
    for (int y = 0; y < 3; ++y) {
        for (const std::uint32_t pixel : {0xFFFFFFFFu, 0xFF000000u, 0xFFFFFFFFu}) image.pixels.push_back(pixel);
    }
    const Image scaled = app::ScaleDown(image, 2);
    EXPECT_EQ(scaled.pixels[0], 0xFFAAAAAAu) << std::hex << scaled.pixels[0];
    EXPECT_EQ(scaled.pixels[0], scaled.pixels[1]);
}

TEST(ScaleDown, NothingToScaleGivesNothing) {
    EXPECT_TRUE(app::ScaleDown(Image{}, 16).Empty());
    EXPECT_TRUE(app::ScaleDown(Filled(4, 0xFFFFFFFFu), 0).Empty());
}

}  // namespace
