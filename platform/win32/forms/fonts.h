// The fonts of the window designs: a face, a character height in design pixels and a weight, made for a monitor's DPI.
#pragma once

#include "platform/win32/gui_handles.h"

#include <string>
#include <string_view>

namespace platform::win32::forms {

struct FontDesign {
    std::wstring face = L"MS Sans Serif";
    int height = 11;  // character height in pixels at 96 DPI (8 points)
    bool bold = false;
};

// The face to ask GDI for. "MS Sans Serif" where the system has it and `dpi`
// is the design's; at other densities (or without it) its TrueType successor
// "Microsoft Sans Serif", then "Tahoma". Other faces are asked for as they are
// and left to GDI's own mapping.
std::wstring ChooseFace(std::wstring_view wanted, int dpi);

UniqueFont MakeFont(const FontDesign& wanted, int dpi);

}  // namespace platform::win32::forms
