#include "monitor/paths.h"

#include <cstdint>
#include <cstdio>

namespace monitor {

namespace {

bool IsDelimiter(char c, PathStyle style) {
    if (style == PathStyle::Windows) return c == '\\' || c == ':';
    return c == '/';
}

// Index of the last delimiter, or npos.
std::size_t LastDelimiter(std::string_view text, PathStyle style) {
    for (std::size_t i = text.size(); i-- > 0;) {
        if (IsDelimiter(text[i], style)) return i;
    }
    return std::string_view::npos;
}

}  // namespace

char FolderDelimiter(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

std::string DirectoryPart(std::string_view text, PathStyle style) {
    const std::size_t at = LastDelimiter(text, style);
    if (at == std::string_view::npos) return {};
    const char separator = FolderDelimiter(style);
    // A separator right after another delimiter (the root, a drive's "C:\",
    // a UNC prefix) belongs to the folder; otherwise it only ends the name.
    if (text[at] == separator && at > 0 && !IsDelimiter(text[at - 1], style)) {
        return std::string(text.substr(0, at));
    }
    return std::string(text.substr(0, at + 1));
}

std::string FileNamePart(std::string_view path, PathStyle style) {
    const std::size_t at = LastDelimiter(path, style);
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string DataPath(std::string_view batchPath, PathStyle style) {
    for (std::size_t i = batchPath.size(); i-- > 0;) {
        if (batchPath[i] == '.') return std::string(batchPath.substr(0, i)) + ".txt";
        if (IsDelimiter(batchPath[i], style)) break;
    }
    return std::string(batchPath) + ".txt";
}

std::string FolderWithDelimiter(std::string_view path, PathStyle style) {
    const std::size_t at = LastDelimiter(path, style);
    return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at + 1));
}

std::string TemporaryPathFor(std::string_view path, PathStyle style) {
    // FNV-1a: the same name gives the same temporary file in every run and
    // every build, so a file left by a run that died is found again.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : FileNamePart(path, style)) hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    // Sixteen hex digits always fit: the count it returns says nothing new.
    static_cast<void>(std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash)));
    return FolderWithDelimiter(path, style) + std::string(kTemporaryPrefix) + hex;
}

}  // namespace monitor
