/*
 * Sorts a destination text into port, NUL, shared printer or other by its spelling alone, opening
 * nothing. The permission check builds on that: ports and NUL pass, a shared printer must also
 * match a listed one, and the rest is refused. Classification folds ASCII case only, while printer
 * names are compared by code point with a wider folding.
 */
#include "monitor/windows_destinations.h"

#include <algorithm>
#include <string>
#include <utility>

namespace monitor {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of multibyte UTF-8 characters stay
// intact.
std::string Upper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper;
}

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// LPT1 to LPT9 and COM1 to COM9: the names Windows reserves in every folder.
bool IsReservedPortName(std::string_view name) {
    if (name == "PRN") return true;
    // Expects uppercase text. The exact length rules out COM10, and the digit range rules out
    // LPT0.
    return name.size() == 4 && (name.starts_with("LPT") || name.starts_with("COM")) && name[3] >= '1' && name[3] <= '9';
}

bool IsSharedPrinter(std::string_view text) {
    if (!text.starts_with("\\\\")) return false;
    const std::string_view rest = text.substr(2);
    const std::size_t cut = rest.find('\\');
    if (cut == std::string_view::npos) return false;
    const std::string_view host = rest.substr(0, cut);
    // Everything after the host's backslash: \\SRV\A\B leaves A\B here, which the last test
    // refuses for its backslash.
    const std::string_view name = rest.substr(cut + 1);
    // "." and "?" are the device and file namespaces, not hosts.
    if (host.empty() || host == "." || host == "?" || name.empty()) return false;
    if (host.find_first_of("@%/:") != std::string_view::npos) return false;
    return name.find_first_of("\\/:") == std::string_view::npos;
}

// The code point at `at` and its length; a byte that starts no well-formed
// UTF-8 sequence stands for itself.
std::pair<char32_t, std::size_t> CodePointAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1};
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A stray or cut-off byte maps into U+DC80 to U+DCFF, so byte 0xE9 is not taken for the letter
    // U+00E9 and has no uppercase.
    if (length == 1 || at + length > text.size()) return {0xDC00u + lead, 1};
    // The mask keeps the lead byte's payload bits, 0x1F for two bytes. C3 A9 starts as 3, and the
    // loop makes it (3 << 6) | 0x29 = 0xE9.
    char32_t point = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0u) != 0x80u) return {0xDC00u + lead, 1};
        point = (point << 6) | (next & 0x3Fu);
    }
    return {point, length};
}

// The simple uppercase of the letters printer names are written in.
char32_t UpperLetter(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    // U+00F7 is the division sign; subtracting 0x20 would make it equal to the multiplication
    // sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x178;
    // Latin Extended-A comes in pairs, capital first, except where a
    // letter without a pair shifts them (U+0130, U+0131, U+0138, U+0149).
    const bool capitalEven = (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    const bool capitalOdd = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // In these ranges the capital is even, so U+0101 becomes U+0100; in the others it is odd, so
    // U+013A becomes U+0139.
    if (capitalEven && c % 2 == 1) return c - 1;
    if (capitalOdd && c % 2 == 0) return c - 1;
    // Final sigma, U+03C2, is left out because no capital stands 0x20 below it.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

}  // namespace

bool SamePrinterName(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const auto [x, xLength] = CodePointAt(a, i);
        const auto [y, yLength] = CodePointAt(b, j);
        // Each side advances by its own length, since two cases of a letter may differ in bytes:
        // U+00FF takes two, as does U+0178, but malformed bytes take one.
        if (UpperLetter(x) != UpperLetter(y)) return false;
        i += xLength;
        j += yLength;
    }
    // A name that is only the beginning of the other is different.
    return i == a.size() && j == b.size();
}

bool SharedFolderMayPrintTo(std::string_view destination, const std::vector<std::string>& printers,
                            bool (*same)(std::string_view, std::string_view)) {
    switch (ClassifyWindowsDestination(destination)) {
        case WindowsDestination::Port:
        case WindowsDestination::Nul: return true;
        case WindowsDestination::SharedPrinter:
            // The original text is compared, not the uppercased copy, and an empty list refuses
            // every shared printer.
            return std::any_of(printers.begin(), printers.end(),
                               [&](const std::string& printer) { return same(printer, destination); });
        case WindowsDestination::Other: return false;
    }
    return false;
}

WindowsDestination ClassifyWindowsDestination(std::string_view destination) {
    std::string text = Upper(destination);
    if (text.starts_with("\\\\.\\")) {
        const std::string_view device = std::string_view(text).substr(4);
        // Any number of digits passes here, so \\.\COM12 is a port while plain COM12 is not. The
        // prefix test runs first, so substr(3) stays within the text.
        const bool port = (device.starts_with("LPT") || device.starts_with("COM")) && AllDigits(device.substr(3));
        return port ? WindowsDestination::Port : WindowsDestination::Other;
    }
    if (IsSharedPrinter(text)) return WindowsDestination::SharedPrinter;
    // Only one colon is dropped: LPT1: is a port, LPT1:: is not.
    if (text.ends_with(':')) text.pop_back();
    if (text == "NUL") return WindowsDestination::Nul;
    return IsReservedPortName(text) ? WindowsDestination::Port : WindowsDestination::Other;
}

}  // namespace monitor
