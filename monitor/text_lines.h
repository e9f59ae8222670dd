// Splitting file bytes into lines, the one rule batch files and data files share.
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// How a NUL byte is taken: batch files are text and end at the first NUL; raw
// printer data may hold NUL bytes anywhere and keeps them.
enum class NulByte { EndsText, Ordinary };

// Finds the line ends (CR or LF) of a text in order, each search starting
// where the last line ended, so finding every line end costs one pass over the
// text. Where the processor has SSE2, 16 bytes are tested for both at once
// (lines of label data are short, and a library search per line and per
// character costs more than the search itself); elsewhere the next CR and the
// next LF are each searched again only once passed (searching for a CR past
// each line of LF-only text would scan the rest of the text once per line).
class LineEndFinder {
public:
    explicit LineEndFinder(std::string_view text) : text_(text) {}
    // The first CR or LF at or after `from`; the text's size when there is none.
    std::size_t Next(std::size_t from) {
#if defined(__SSE2__)
        const std::size_t size = text_.size();
        const char* bytes = text_.data();
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        for (; from + 16 <= size; from += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from));
            const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
            if (found != 0) return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
        }
        for (; from < size; ++from) {
            if (bytes[from] == '\r' || bytes[from] == '\n') return from;
        }
        return size;
#else
        if (cr_ == kUnknown || cr_ < from) cr_ = Find('\r', from);
        if (lf_ == kUnknown || lf_ < from) lf_ = Find('\n', from);
        return cr_ < lf_ ? cr_ : lf_;
#endif
    }

private:
#if !defined(__SSE2__)
    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    std::size_t Find(char c, std::size_t from) const {
        const void* at = std::memchr(text_.data() + from, c, text_.size() - from);
        return at == nullptr ? text_.size() : static_cast<std::size_t>(static_cast<const char*>(at) - text_.data());
    }
    std::size_t cr_ = kUnknown;
    std::size_t lf_ = kUnknown;
#endif
    std::string_view text_;
};

// The end of the run of whole lines from `from` (a line start) that each end
// in CR LF and do not begin with `watched`: lines that a rewrite to CR LF
// watching for a line's first byte leaves as they are, so they can go on many
// at once. Where the processor has SSE2, 64 bytes are judged at once: a CR not
// followed by an LF, an LF not after a CR, or `watched` after an LF ends the
// run at the start of its line; the last bytes, fewer than 64, are left to the
// caller. Elsewhere the run is empty, and the caller takes every line on its
// own, which gives the same bytes.
inline std::size_t CrLfRunEnd(std::string_view text, std::size_t from, char watched) {
    std::size_t stop = from;
#if defined(__SSE2__)
    const char* bytes = text.data();
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i first = _mm_set1_epi8(watched);
    std::uint64_t crBefore = 0;   // the byte before these 64 is a CR
    std::uint64_t lineStart = 1;  // the first of them begins a line
    for (; stop + 64 <= text.size(); stop += 64) {
        const auto load = [&](std::size_t part) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + stop + 16 * part));
        };
        const __m128i v0 = load(0);
        const __m128i v1 = load(1);
        const __m128i v2 = load(2);
        const __m128i v3 = load(3);
        // Bit i: byte i of the 64 is `c`.
        const auto where = [&](__m128i c) {
            const auto part = [&](__m128i v) {
                return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))};
            };
            return part(v0) | (part(v1) << 16U) | (part(v2) << 32U) | (part(v3) << 48U);
        };
        const std::uint64_t crs = where(cr);
        const std::uint64_t lfs = where(lf);
        // Label data seldom holds the watched byte: one test for all 64.
        const auto has = [&](__m128i v) { return _mm_cmpeq_epi8(v, first); };
        const bool anyFirst =
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(has(v0), has(v1)), _mm_or_si128(has(v2), has(v3)))) != 0;
        const std::uint64_t firsts = anyFirst ? where(first) : 0;
        // Bit i: a CR at i - 1 without an LF at i, an LF at i without a CR
        // before it, or the watched byte beginning a line at i.
        const std::uint64_t odd = (lfs ^ ((crs << 1U) | crBefore)) | (firsts & ((lfs << 1U) | lineStart));
        if (odd != 0) {
            stop += static_cast<std::size_t>(__builtin_ctzll(odd));
            break;
        }
        crBefore = crs >> 63U;
        lineStart = lfs >> 63U;
    }
    // Back to the start of the line where the run stopped (lines are short,
    // and this happens once a run).
    while (stop > from && bytes[stop - 1] != '\n') --stop;
#else
    (void)text;
    (void)watched;
#endif
    return stop;
}

// Calls visit(line) for each line, in order, without copying the bytes.
// A line runs to the next CR or LF; after it one CR and then one LF are
// skipped. So CR LF, a lone CR and a lone LF each end one line, LF CR ends two,
// and a line end at the very end adds no empty line.
template <typename Visit>
void ForEachLine(std::string_view bytes, NulByte nul, Visit&& visit) {
    if (nul == NulByte::EndsText) {
        const std::size_t end = bytes.find('\0');
        if (end != std::string_view::npos) bytes = bytes.substr(0, end);
    }
    LineEndFinder ends(bytes);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t end = ends.Next(pos);
        visit(bytes.substr(pos, end - pos));
        pos = end;
        if (pos < bytes.size() && bytes[pos] == '\r') ++pos;
        if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    }
}

std::vector<std::string> SplitLines(std::string_view bytes, NulByte nul = NulByte::EndsText);

}  // namespace monitor
