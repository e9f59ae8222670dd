/*
 * Rewrites a text code point by code point in a single pass. InertText() takes ASCII bytes
 * directly and sends the rest through DecodeAt(); each code point is then blanked, spelled out or
 * copied with its original bytes.
 */
#include "monitor/inert_text.h"

#include <cstdio>
#include <optional>
#include <tuple>
#include <utility>

namespace monitor {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The code point of the well-formed UTF-8 sequence at `at`, and its length;
// nothing for a stray, overlong, surrogate, out-of-range or cut sequence.
std::optional<std::pair<char32_t, std::size_t>> DecodeAt(std::string_view text, std::size_t at) {
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so neither is
    // accepted as a lead. For E2 80 A8 the lead gives 2, then 0x80, then 0x2028.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
    } else {
        return std::nullopt;
    }
    // Checked before the loop, which would otherwise read past the end of a cut sequence.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0u) != 0x80u) return std::nullopt;
        point = (point << 6) | (next & 0x3Fu);
    }
    // The least value that needs this length: E0 80 80 decodes to 0, below 0x800, and is rejected
    // as overlong.
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    return std::pair{point, length};
}

bool BecomesBlank(char32_t point) {
    return point == '\r' || point == '\n' || point == '\t' || point == 0x2028 || point == 0x2029 || point == 0x200E ||
           point == 0x200F || point == 0x061C;
}

bool IsNamed(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

std::string Named(char32_t point) {
    char text[16] = {};
    // Four digits are a minimum: ESC becomes <U+001B>. The code points IsNamed() accepts need no
    // more than four, so the buffer has room.
    static_cast<void>(std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(point)));
    return text;
}

}  // namespace

std::string InertText(std::string_view text) {
    std::string inert;
    inert.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t point = static_cast<unsigned char>(text[at]);
        std::size_t length = 1;
        if (point >= 0x80) {
            const auto decoded = DecodeAt(text, at);
            if (!decoded) {
                inert += kReplacement;
                // Only one byte is skipped, so a valid character right after a bad byte is still
                // found; a cut E2 80 gives two replacements.
                ++at;
                continue;
            }
            std::tie(point, length) = *decoded;
        }
        // Tested before IsNamed(), whose range below 0x20 also holds tab, CR and LF.
        if (BecomesBlank(point)) {
            inert.push_back(' ');
        } else if (IsNamed(point)) {
            inert += Named(point);
        } else {
            inert.append(text.substr(at, length));
        }
        at += length;
    }
    return inert;
}

}  // namespace monitor
