// A box filter over straight-alpha pixels: the system's own icon scaling is nearest-neighbour on some systems.
#include "app/icon_scaling.h"

#include <algorithm>
#include <cmath>

namespace app {

// Width and height get their own step, so a picture that is not square is stretched to fill the
// square. Shrinking 64 pixels to 24 gives a step of 2.667: output column 1 covers 2.667 to 5.333,
// which is a third of source column 2, all of 3 and 4, and a third of 5.
taskicon::Image ScaleDown(const taskicon::Image& image, int size) {
    if (image.Empty() || size < 1) return {};
    taskicon::Image scaled{size, size, std::vector<std::uint32_t>(static_cast<std::size_t>(size) * size)};
    const double stepX = static_cast<double>(image.width) / size;
    const double stepY = static_cast<double>(image.height) / size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // The source area this pixel covers, with partly covered pixels weighted by the covered part.
            const double left = x * stepX;
            const double right = left + stepX;
            const double top = y * stepY;
            const double bottom = top + stepY;
            double sum[4] = {0, 0, 0, 0};  // alpha-weighted red, green, blue; alpha
            double area = 0;
            // Adding the step to the start can round to just past the last row, and the ceiling
            // would then name a row that does not exist; the bound by the image's height, and by
            // its width below, keeps the index inside the pixels.
            for (int sy = static_cast<int>(top); sy < std::min<double>(std::ceil(bottom), image.height); ++sy) {
                const double wy = std::min<double>(sy + 1, bottom) - std::max<double>(sy, top);
                for (int sx = static_cast<int>(left); sx < std::min<double>(std::ceil(right), image.width); ++sx) {
                    const double weight = wy * (std::min<double>(sx + 1, right) - std::max<double>(sx, left));
                    const std::uint32_t pixel = image.pixels[static_cast<std::size_t>(sy) * image.width + sx];
                    const double alpha = (pixel >> 24) / 255.0;
                    sum[0] += weight * alpha * ((pixel >> 16) & 0xFF);
                    sum[1] += weight * alpha * ((pixel >> 8) & 0xFF);
                    sum[2] += weight * alpha * (pixel & 0xFF);
                    sum[3] += weight * alpha;
                    area += weight;
                }
            }
            std::uint32_t out = 0;
            // A wholly transparent area has no alpha to divide by, so its pixel stays 0.
            if (sum[3] > 0 && area > 0) {
                const auto channel = [&](double value) {
                    return static_cast<std::uint32_t>(std::lround(std::clamp(value / sum[3], 0.0, 255.0)));
                };
                // Colours are divided by the summed alpha, but alpha by the whole area. One opaque
                // pixel of red 255 beside a transparent one of equal weight gives red 255 / 1 =
                // 255 and alpha 1 / 2, stored as 128.
                const auto alpha = static_cast<std::uint32_t>(std::lround(std::clamp(sum[3] / area, 0.0, 1.0) * 255));
                out = alpha << 24 | channel(sum[0]) << 16 | channel(sum[1]) << 8 | channel(sum[2]);
            }
            scaled.pixels[static_cast<std::size_t>(y) * size + x] = out;
        }
    }
    return scaled;
}

}  // namespace app
