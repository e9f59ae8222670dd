// Font faces and sizes for the form library.
#include "platform/win32/forms/fonts.h"

#include "platform/win32/forms/dpi.h"

#include <array>
#include <cwchar>

namespace platform::win32::forms {

namespace {

enum class FaceKind { Missing, Bitmap, Scalable };

int CALLBACK NoteFace(const LOGFONTW*, const TEXTMETRICW*, DWORD fontType, LPARAM found) {
    auto& kind = *reinterpret_cast<FaceKind*>(found);
    // A face may come both as a bitmap font and as an outline font (Wine ships
    // "MS Sans Serif" both ways); the outline form wins.
    const bool scalable = (fontType & TRUETYPE_FONTTYPE) != 0 || (fontType & RASTER_FONTTYPE) == 0;
    if (scalable || kind == FaceKind::Missing) kind = scalable ? FaceKind::Scalable : FaceKind::Bitmap;
    return 1;
}

FaceKind Installed(std::wstring_view face) {
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    if (face.size() >= LF_FACESIZE) return FaceKind::Missing;
    wcsncpy(query.lfFaceName, std::wstring(face).c_str(), LF_FACESIZE - 1);
    FaceKind kind = FaceKind::Missing;
    const HDC screen = GetDC(nullptr);
    if (!screen) return kind;
    EnumFontFamiliesExW(screen, &query, &NoteFace, reinterpret_cast<LPARAM>(&kind), 0);
    ReleaseDC(nullptr, screen);
    return kind;
}

}  // namespace

std::wstring ChooseFace(std::wstring_view wanted, int dpi) {
    // Windows keeps "MS Sans Serif" as a bitmap font drawn for 96 DPI; at any
    // other density GDI can only pick a neighbouring bitmap size, so the text
    // would no longer fit the design's controls. Windows then draws with
    // "Microsoft Sans Serif"; where that is missing (Wine), "Tahoma" is the
    // system's own dialog face. An outline "MS Sans Serif" (Wine ships one)
    // comes last: its letters run wider than the bitmap's, and captions sized
    // for the bitmap are cut.
    const FaceKind kind = Installed(wanted);
    const bool msSansSerif = _wcsicmp(std::wstring(wanted).c_str(), L"MS Sans Serif") == 0;
    if (!msSansSerif) return std::wstring(wanted);
    if (kind != FaceKind::Missing && dpi == kDesignDpi) return std::wstring(wanted);
    for (const wchar_t* face : std::array{L"Microsoft Sans Serif", L"Tahoma"}) {
        if (Installed(face) == FaceKind::Scalable) return face;
    }
    return std::wstring(wanted);
}

UniqueFont MakeFont(const FontDesign& wanted, int dpi) {
    LOGFONTW font{};
    // A negative height asks for the character height, without the internal leading.
    font.lfHeight = -Scale(wanted.height, dpi);
    font.lfWeight = wanted.bold ? FW_BOLD : FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfOutPrecision = OUT_DEFAULT_PRECIS;
    font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    font.lfQuality = DEFAULT_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH | FF_SWISS;
    const std::wstring face = ChooseFace(wanted.face, dpi);
    wcsncpy(font.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    return UniqueFont(CreateFontIndirectW(&font));
}

}  // namespace platform::win32::forms
