// Smaller copies of the program's one icon image, for the title bar and the taskbar.
#pragma once

#include "taskicon/ports.h"

namespace app {

// The image at size x size pixels, each the area average of the pixels it
// covers. Colours are weighted by their alpha, so transparent pixels do not
// darken the edges. An empty image or a size below 1 gives an empty image.
taskicon::Image ScaleDown(const taskicon::Image& image, int size);

}  // namespace app
