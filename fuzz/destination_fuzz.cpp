// A batch file's destination, read in pieces of any size, against the plain rule.
#include "fuzz/chunks.h"
#include "fuzz/reference.h"
#include "monitor/job_files.h"

#include <cstdlib>
#include <cstring>

namespace {

// The batch file as a reader sees it: the bytes, handed over in the given pieces.
class PiecesStream final : public monitor::ReadStream {
public:
    explicit PiecesStream(const std::vector<std::string_view>& pieces) : pieces_(pieces) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        if (next_ == pieces_.size()) return 0;
        const std::string_view piece = pieces_[next_++];
        if (piece.size() > size) std::abort();  // pieces are smaller than any read
        std::memcpy(buffer, piece.data(), piece.size());
        return piece.size();
    }
    monitor::FileStamp StampNow() override { return {}; }
    std::intptr_t NativeHandle() const override { return -1; }

private:
    const std::vector<std::string_view>& pieces_;
    std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzzing::Split split = fuzzing::SplitInput(data, size);
    const std::vector<std::string> lines = reference::Lines(split.text, true);

    PiecesStream stream(split.pieces);
    std::optional<std::string> first;
    try {
        first = monitor::ReadFirstLine(stream);
    } catch (const monitor::JobError&) {
        if (lines.empty() || lines.front().size() <= monitor::kMaxFirstLineBytes) std::abort();
        return 0;
    }
    if (first.has_value() == lines.empty()) std::abort();
    if (first && *first != lines.front()) std::abort();
    if (first && monitor::DestinationOf(*first) != reference::Destination(lines.front())) std::abort();
    return 0;
}
