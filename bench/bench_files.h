// What the benchmarks share: a scratch folder that goes away with the program,
// and data files made of label-like lines.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// A folder under $TMPDIR (or /tmp) for this run, with a final '/'; removed at exit.
const std::string& ScratchFolder();

// Label-like lines ("^FO50,50^FDtext^FS" and the like) ending in CR LF, with
// a marker line every `markerEvery` lines (0: none), repeated up to `bytes`.
std::string LabelText(std::size_t bytes, std::size_t markerEvery);

// Writes a data file of `bytes` bytes made of LabelText blocks, once per run
// (later calls reuse it), and returns its path.
std::string DataFile(const std::string& name, std::uint64_t bytes, std::size_t markerEvery);

// A binary logo (every byte value, CRs and LFs included) of `bytes` bytes.
std::string BinaryLogo(std::size_t bytes);

void WriteWhole(const std::string& path, const std::string& bytes);

}  // namespace bench
