#include "monitor/logo_merge.h"

#include "monitor/job_files.h"

#include <cstring>

namespace monitor {

namespace {

// Collects output into one buffer of bounded size, so that small lines do not
// cost a system call each and large runs pass straight through.
class BufferedWriter {
public:
    explicit BufferedWriter(TemporaryFile& out) : out_(out) { buffer_.reserve(kCapacity); }
    void Append(std::string_view bytes) {
        if (buffer_.size() + bytes.size() > kCapacity) Flush();
        if (bytes.size() >= kCapacity) {
            out_.Write(bytes);
        } else {
            buffer_.append(bytes);
        }
    }
    void Flush() {
        if (!buffer_.empty()) out_.Write(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t kCapacity = 256 * 1024;
    TemporaryFile& out_;
    std::string buffer_;
};

// The data file is read in blocks of this size, so the merge needs the same
// memory for a label of 1 KiB and for one of 1 GiB.
constexpr std::size_t kBlockSize = 256 * 1024;

}  // namespace

void MarkerSplicer::Feed(std::string_view block) {
    while (!block.empty()) {
        if (skipLf_) {
            skipLf_ = false;
            if (block.front() == '\n') {
                block.remove_prefix(1);
                continue;
            }
        }
        const void* found = std::memchr(block.data(), '\r', block.size());
        const void* lf = std::memchr(block.data(), '\n', found == nullptr ? block.size()
                                                                         : static_cast<const char*>(found) - block.data());
        if (lf != nullptr) found = lf;
        const std::size_t end = found == nullptr ? block.size() : static_cast<const char*>(found) - block.data();

        const std::string_view part = block.substr(0, end);
        if (!part.empty()) {
            lineStarted_ = true;
            if (!passedOn_ && held_.size() + part.size() <= kLogoMarker.size() &&
                kLogoMarker.substr(held_.size(), part.size()) == part) {
                held_.append(part);  // may still turn out to be the marker
            } else {
                if (!passedOn_) sink_(held_);
                held_.clear();
                passedOn_ = true;
                sink_(part);
            }
        }
        if (found == nullptr) return;
        skipLf_ = block[end] == '\r';
        block.remove_prefix(end + 1);
        lineStarted_ = true;
        EndLine();
    }
}

void MarkerSplicer::EndLine() {
    if (!passedOn_) sink_(held_ == kLogoMarker ? logo_ : std::string_view(held_));
    sink_("\r\n");
    held_.clear();
    passedOn_ = false;
    lineStarted_ = false;
}

void MarkerSplicer::Finish() {
    if (lineStarted_) EndLine();
    skipLf_ = false;
}

LogoMerge::LogoMerge(FileSystem& files, std::string logoPath) : files_(files), logoPath_(std::move(logoPath)) {}

std::unique_ptr<TemporaryFile> LogoMerge::InserirLogomarca(const std::string& dataPath) {
    if (!files_.FileExists(logoPath_)) return nullptr;

    std::unique_ptr<HeldFile> logo;
    try {
        logo = files_.ReadAndHold(logoPath_);
    } catch (const FileError& error) {
        throw JobError(DescribeFileFailure(error.Failure(), "arquivo Logomarca.prn"));
    }

    // The replacement is begun first: on Windows its test for exclusive access
    // would otherwise meet our own read handle.
    std::unique_ptr<TemporaryFile> out;
    std::unique_ptr<ReadStream> data;
    try {
        out = files_.BeginRewrite(dataPath, TemporaryPathFor(dataPath, files_.Style()));
        data = files_.OpenRead(dataPath);
    } catch (const FileError& error) {
        if (error.Failure().kind == FileErrorKind::InUse) throw DataFileBusy();
        throw JobError(DescribeFileFailure(error.Failure(), "arquivo de dados"));
    }

    try {
        BufferedWriter writer(*out);
        MarkerSplicer splicer(logo->Bytes(), [&](std::string_view bytes) { writer.Append(bytes); });
        std::string block(kBlockSize, '\0');
        while (const std::size_t got = data->Read(block.data(), block.size())) {
            splicer.Feed(std::string_view(block.data(), got));
        }
        splicer.Finish();
        writer.Flush();
        out->Finish();
        return out;
    } catch (const FileError& error) {
        throw JobError(DescribeFileFailure(error.Failure(), "arquivo de dados"));
    }
}

}  // namespace monitor
