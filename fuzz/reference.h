// Small, obviously right versions of the line rule, the destination rule and the
// logo merge, written byte by byte for the fuzz targets to compare against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace reference {

// CR LF, a lone CR and a lone LF each end one line; a line end at the very end
// adds no line; with nulEnds, a NUL ends the text.
inline std::vector<std::string> Lines(std::string_view bytes, bool nulEnds) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (nulEnds && c == '\0') break;
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            open = false;
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            continue;
        }
        line += c;
        open = true;
    }
    if (open) lines.push_back(line);
    return lines;
}

inline std::string Destination(std::string_view firstLine) {
    std::string text(firstLine);
    const std::size_t mark = text.find('>');
    if (mark != std::string::npos) text = text.substr(mark + 1);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    return text.substr(begin, end - begin);
}

inline std::string Merge(std::string_view data, std::string_view logo, std::string_view marker) {
    std::string out;
    for (const std::string& line : Lines(data, false)) {
        out += line == marker ? std::string(logo) : line;
        out += "\r\n";
    }
    return out;
}

}  // namespace reference
