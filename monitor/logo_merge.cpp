#include "monitor/logo_merge.h"

#include "monitor/job_files.h"
#include "monitor/text_lines.h"

#include <cstring>

namespace monitor {

namespace {

// Collects output into one buffer of bounded size, so that short lines do not
// cost a system call each; long runs (most of a block of lines already ending
// in CR LF) pass straight through without a copy.
class BufferedWriter {
public:
    explicit BufferedWriter(TemporaryFile& out) : out_(out) { buffer_.reserve(kCapacity); }
    void Append(std::string_view bytes) {
        if (bytes.size() >= kDirect) {
            Flush();
            out_.Write(bytes);
            return;
        }
        if (buffer_.size() + bytes.size() > kCapacity) Flush();
        buffer_.append(bytes);
    }
    void Flush() {
        if (!buffer_.empty()) out_.Write(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t kCapacity = std::size_t{256} * 1024;
    static constexpr std::size_t kDirect = std::size_t{64} * 1024;
    TemporaryFile& out_;
    std::string buffer_;
};

// The data file is read in blocks of this size, so the merge needs the same
// memory for a label of 1 KiB and for one of 1 GiB.
constexpr std::size_t kBlockSize = std::size_t{256} * 1024;

}  // namespace

void MarkerSplicer::Feed(std::string_view block) {
    const std::size_t size = block.size();
    std::size_t pos = 0;
    if (size == 0) return;
    if (skipLf_) {
        skipLf_ = false;
        if (block.front() == '\n') pos = 1;
    }
    LineEndFinder ends(block);

    // Passes the line end at `end` and the one LF that may follow a CR.
    const auto passEnd = [&](std::size_t end) {
        pos = end + 1;
        if (block[end] == '\r') {
            if (pos == size) {
                skipLf_ = true;
            } else if (block[pos] == '\n') {
                ++pos;
            }
        }
    };

    // A line begun in an earlier block ends here, or runs on past this one.
    if (lineStarted_ && pos < size) {
        const std::size_t end = ends.Next(pos);
        Partial(block.substr(pos, end - pos));
        if (end == size) return;
        passEnd(end);
        EndLine();
    }

    // Whole lines. Those that already end in CR LF and are no marker go out
    // as they came, many lines in one piece.
    std::size_t run = pos;
    const auto flushRun = [&](std::size_t until) {
        if (until > run) sink_(block.substr(run, until - run));
    };
    while (pos < size) {
        const std::size_t end = ends.Next(pos);
        if (end == size) break;  // the last line runs on into the next block
        const std::string_view line = block.substr(pos, end - pos);
        if (line == kLogoMarker) {
            flushRun(pos);
            sink_(logo_);
            sink_("\r\n");
            passEnd(end);
            run = pos;
        } else if (block[end] == '\r' && end + 1 < size && block[end + 1] == '\n') {
            pos = end + 2;
        } else {
            flushRun(end);
            sink_("\r\n");
            passEnd(end);
            run = pos;
        }
    }
    flushRun(pos);
    if (pos < size) Partial(block.substr(pos));
}

// Part of a line whose end is not in sight yet: held back while it may still
// be the marker, passed on as soon as it cannot be.
void MarkerSplicer::Partial(std::string_view part) {
    if (part.empty()) return;
    lineStarted_ = true;
    if (!passedOn_ && held_.size() + part.size() <= kLogoMarker.size() &&
        kLogoMarker.substr(held_.size(), part.size()) == part) {
        held_.append(part);  // may still turn out to be the marker
        return;
    }
    if (!passedOn_ && !held_.empty()) sink_(held_);
    held_.clear();
    passedOn_ = true;
    sink_(part);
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

LogoMerge::LogoMerge(FileSystem& files, std::string logoPath, std::uint64_t maxLogoBytes)
    : files_(files), logoPath_(std::move(logoPath)), maxLogoBytes_(maxLogoBytes) {}

std::unique_ptr<TemporaryFile> LogoMerge::InserirLogomarca(const std::string& dataPath) {
    if (!files_.FileExists(logoPath_)) return nullptr;

    std::unique_ptr<HeldFile> logo;
    try {
        logo = files_.ReadAndHold(logoPath_, maxLogoBytes_);
    } catch (const FileError& error) {
        if (error.Failure().kind == FileErrorKind::Refused) {
            throw JobError("arquivo Logomarca.prn grande demais: " + error.Failure().detail);
        }
        throw JobError(DescribeFileFailure(error.Failure(), "arquivo Logomarca.prn"));
    }

    // The data file is opened first, deny-write, and held until its last
    // byte is read: a writer still at work on it shows before anything is
    // created, and none can start while it is merged.
    std::unique_ptr<ReadStream> data;
    std::unique_ptr<TemporaryFile> out;
    try {
        data = files_.OpenRead(dataPath);
        out = files_.BeginRewrite(dataPath, TemporaryPathFor(dataPath, files_.Style()));
    } catch (const FileError& error) {
        if (error.Failure().kind == FileErrorKind::InUse) throw DataFileBusy();
        if (error.Failure().kind == FileErrorKind::Refused) throw JobFileRefused(error.Failure().detail);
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
