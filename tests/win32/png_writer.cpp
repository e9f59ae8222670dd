// PNG without a compressor: the zlib stream holds the rows in stored blocks, which every reader accepts.
#include "png_writer.h"

#include "platform/win32/handles.h"

#include <algorithm>
#include <array>

#include <windows.h>

namespace e2e {

namespace {

// Turns a picture into PNG bytes in memory and then writes them to a file in one call. EncodePng
// flattens the pixels into rows, wraps the rows in a zlib stream with its own checksum, and frames
// header, data and end mark as chunks. PutChunk appends to the output string and has the CRC taken
// over the tail it has just added, so its order of appends matters.
std::uint32_t Crc32(const std::string& bytes, std::size_t from) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> result{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            result[n] = c;
        }
        return result;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        crc = table[(crc ^ static_cast<std::uint8_t>(bytes[i])) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG and the zlib checksum want: 258 becomes 00 00 01 02.
void PutBig32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutChunk(std::string& out, const char* kind, const std::string& data) {
    PutBig32(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, because the CRC covers the kind and the data but not the
    // length.
    const std::size_t start = out.size();
    out.append(kind, 4);
    out += data;
    PutBig32(out, Crc32(out, start));
}

}  // namespace

// The pixels must number at least width times height, since the loops index them without a check.
std::string EncodePng(const Picture& picture) {
    std::string raw;
    raw.reserve(static_cast<std::size_t>(picture.height) * (picture.width * 3 + 1));
    for (int y = 0; y < picture.height; ++y) {
        raw.push_back('\0');  // filter: none
        for (int x = 0; x < picture.width; ++x) {
            const std::uint32_t pixel = picture.pixels[static_cast<std::size_t>(y) * picture.width + x];
            raw.push_back(static_cast<char>((pixel >> 16) & 0xFF));
            raw.push_back(static_cast<char>((pixel >> 8) & 0xFF));
            raw.push_back(static_cast<char>(pixel & 0xFF));
        }
    }

    std::string zlib = "\x78\x01";
    // Adler-32 over the rows as they are before the block headers go in. The cast below keeps a
    // byte such as 0xFF from being added as -1 where char is signed.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const char c : raw) {
        a = (a + static_cast<std::uint8_t>(c)) % 65521;
        b = (b + a) % 65521;
    }
    std::size_t offset = 0;
    // A stored block's length has 16 bits, so 70000 bytes become a block of 65535 and a last one
    // of 4465. The test comes at the end so that empty input still yields one final block.
    do {
        const std::size_t length = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + length == raw.size();
        zlib.push_back(last ? '\x01' : '\x00');
        zlib.push_back(static_cast<char>(length & 0xFF));
        zlib.push_back(static_cast<char>(length >> 8));
        // The length again with its bits inverted, low byte first: 4465 is 0x1171, written 71 11
        // and then 8E EE.
        zlib.push_back(static_cast<char>(~length & 0xFF));
        zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
        zlib.append(raw, offset, length);
        offset += length;
    } while (offset < raw.size());
    PutBig32(zlib, (b << 16) | a);

    std::string header;
    PutBig32(header, static_cast<std::uint32_t>(picture.width));
    PutBig32(header, static_cast<std::uint32_t>(picture.height));
    // The explicit 5 keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, not interlaced

    std::string png = "\x89PNG\r\n\x1a\n";
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", zlib);
    PutChunk(png, "IEND", "");
    return png;
}

bool WritePng(const std::wstring& path, const Picture& picture) {
    const std::string bytes = EncodePng(picture);
    const platform::win32::UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return false;
    DWORD written = 0;
    // A short write counts as a failure too.
    return WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

}  // namespace e2e
