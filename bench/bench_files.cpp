/*
 * Makes benchmark input: label text, patterned logo bytes, and data files in a temporary folder
 * that is created on first use and removed at normal program exit. DataFile repeats one block from
 * LabelText up to the wanted size and remembers the path, so later calls reuse the file.
 * WriteWhole takes a full path and replaces what is there.
 */
#include "bench_files.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace bench {

namespace {

struct Scratch {
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/etiquetas-bench.XXXXXX";
        // mkdtemp overwrites the X's in place, so pattern holds the real folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = pattern + "/";
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string folder;
    std::set<std::string> made;
};

Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

}  // namespace

const std::string& ScratchFolder() { return TheScratch().folder; }

std::string LabelText(std::size_t bytes, std::size_t markerEvery) {
    static const char* const kLines[] = {
        "^XA",
        "^FO50,50^A0N,30,30^FDProduto: Parafuso sextavado 8 mm^FS",
        "^FO50,90^BCN,80,Y,N,N^FD7891234567895^FS",
        "^FO50,200^GB700,3,3^FS",
        "^PQ1,0,1,Y",
        "^XZ",
    };
    std::string text;
    text.reserve(bytes + 128);
    std::size_t line = 0;
    while (text.size() < bytes) {
        if (markerEvery != 0 && line % markerEvery == markerEvery - 1) {
            text += "{{{ESPKORVELLOGO}}}";
        } else {
            text += kLines[line % std::size(kLines)];
        }
        text += "\r\n";
        ++line;
    }
    return text;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string DataFile(const std::string& name, std::uint64_t bytes, std::size_t markerEvery) {
    std::string path = ScratchFolder() + name;
    // Only the name counts: a second call with another size or markerEvery returns the first file
    // unchanged.
    if (TheScratch().made.insert(path).second) {
        const std::string block = LabelText(1 << 20, markerEvery);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The last block is cut to fit, so the file has exactly the requested bytes and may end
        // inside a line.
        for (std::uint64_t written = 0; written < bytes; written += block.size()) {
            out.write(block.data(),
                      static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written)));
        }
        if (!out.flush()) throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::string BinaryLogo(std::size_t bytes) {
    std::string logo(bytes, '\0');
    // The i / 256 term shifts each 256-byte row by one, so neighbouring rows differ: byte 0 is 0,
    // byte 256 is 1.
    for (std::size_t i = 0; i < bytes; ++i) logo[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return logo;
}

}  // namespace bench
