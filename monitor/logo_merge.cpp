#include "monitor/logo_merge.h"

#include "monitor/job_files.h"
#include "monitor/text_lines.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

namespace monitor {

namespace {

// The same file, not written since: what a stamp taken by name and one taken
// through the handle share on every platform (the volume is left out, since
// not every platform reads it the same way through both). A name added or
// taken away (a producer that writes a new version and renames it over the
// old one) moves the change time too, and changes nothing of what is read.
bool SameVersion(const FileStamp& a, const FileStamp& b) {
    return a.size == b.size && a.modified == b.modified && a.file == b.file && a.regular == b.regular &&
           (a.changed == b.changed || a.links != b.links);
}

FileFailure ChangedWhileRead() {
    FileFailure failure;
    failure.kind = FileErrorKind::Other;
    failure.detail = "o arquivo de dados mudou enquanto era enviado; a etiqueta será enviada de novo inteira";
    return failure;
}

// The data file's own bytes, no more than it held when it was checked.
class DataLabel final : public LabelSource {
public:
    DataLabel(std::unique_ptr<ReadStream> data, std::string path, const FileStamp& opened)
        : data_(std::move(data)), path_(std::move(path)), opened_(opened), left_(opened.size) {}

    std::size_t Read(char* buffer, std::size_t size) override {
        if (left_ == 0) {
            if (data_) {
                if (auto failure = CheckUnchanged()) throw FileError("ler", path_, *failure);
                // Read to its end and found unchanged: the data file is let go
                // at once, so a producer may write its next label under the
                // same name while the destination still finishes.
                data_.reset();
            }
            return 0;
        }
        const std::size_t got = data_->Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)));
        // Shorter than it was when checked: cut behind our back.
        if (got == 0) throw FileError("ler", path_, ChangedWhileRead());
        left_ -= got;
        return got;
    }
    FileStamp StampNow() override { return data_ ? data_->StampNow() : opened_; }
    std::intptr_t NativeHandle() const override { return data_ ? data_->NativeHandle() : -1; }
    const std::string& Path() const override { return path_; }
    std::optional<std::uint64_t> PlainSize() const override { return opened_.size; }
    std::uint64_t DataSize() const override { return opened_.size; }
    std::optional<FileFailure> CheckUnchanged() override {
        if (data_ && !SameVersion(data_->StampNow(), opened_)) return ChangedWhileRead();
        return std::nullopt;
    }

private:
    std::unique_ptr<ReadStream> data_;
    std::string path_;
    FileStamp opened_;
    std::uint64_t left_;
};

// The data file with the logo spliced in, produced as it is read. The
// splicer's output is kept as pieces that point into the block in hand or
// into the logo, so a block with thousands of marker lines costs no more
// memory than the block itself; only short pieces (a line end put in, a line
// of text that is rewritten line by line, what the splicer held back) are
// copied, together.
class MergedLabel final : public LabelSource {
public:
    MergedLabel(std::unique_ptr<DataLabel> data, std::shared_ptr<const HeldFile> logo)
        : data_(std::move(data)),
          logo_(std::move(logo)),
          splicer_(logo_->Bytes(), [this](std::string_view piece) { Keep(piece); }) {}

    std::size_t Read(char* buffer, std::size_t size) override {
        DropHandedOut();
        std::size_t given = 0;
        while (given < size) {
            if (pieces_.empty()) {
                // What is in hand goes out now rather than wait for the disk.
                if (ended_ || given > 0) break;
                Refill(kMergeBlockBytes);
                continue;
            }
            Piece& piece = pieces_.front();
            const std::string_view bytes = piece.Left();
            const std::size_t take = std::min(size - given, bytes.size());
            std::memcpy(buffer + given, bytes.data(), take);
            given += take;
            queued_ -= take;
            piece.offset += take;
            if (take == bytes.size()) pieces_.pop_front();
        }
        return given;
    }
    // The pieces as they stand in the block in hand and in the logo. They
    // stay in the queue until the next call, which keeps the block and the
    // copied pieces alive while the copy writes them.
    // They come to `max` bytes unless the label ends first (or `out` is
    // full): a pipe or a printer takes one write of its buffer's size, and a
    // short write after each block (what the logo added) would find it still
    // full and sleep. On a busy machine each sleep and wake-up costs more than
    // the bytes. So what is left of a block is set aside and the next block
    // read to make up `max`.
    std::size_t ReadPieces(std::span<std::string_view> out, std::size_t max, std::span<char>) override {
        DropHandedOut();
        while (queued_ < max && !ended_) {
            SetAside();
            // A read for a few bytes costs a system call for little: what it
            // brings beyond `max` waits for the next call.
            Refill(std::max(max - queued_, max / 16));
        }
        std::size_t count = 0;
        std::size_t bytes = 0;
        for (Piece& piece : pieces_) {
            if (count == out.size() || bytes == max) break;
            const std::string_view left = piece.Left();
            const std::size_t take = std::min(max - bytes, left.size());
            out[count++] = left.substr(0, take);
            bytes += take;
            queued_ -= take;
            if (take < left.size()) {
                piece.offset += take;
                break;
            }
            ++handedOut_;
        }
        return count;
    }
    FileStamp StampNow() override { return data_->StampNow(); }
    std::intptr_t NativeHandle() const override { return data_->NativeHandle(); }
    const std::string& Path() const override { return data_->Path(); }
    std::optional<std::uint64_t> PlainSize() const override { return std::nullopt; }
    std::uint64_t DataSize() const override { return data_->DataSize(); }
    std::optional<FileFailure> CheckUnchanged() override { return data_->CheckUnchanged(); }

private:
    struct Piece {
        std::string_view view;
        std::string owned;
        std::size_t offset = 0;
        std::string_view Left() const { return (owned.empty() ? view : std::string_view(owned)).substr(offset); }
    };

    void DropHandedOut() {
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(handedOut_));
        handedOut_ = 0;
    }

    // Pieces shorter than this are copied into a joined piece, which grows
    // to about the size of a pipe's write.
    static constexpr std::size_t kJoinedPieceBytes = 256;
    static constexpr std::size_t kJoinedUpTo = std::size_t{64} << 10;

    bool Within(std::string_view piece, std::string_view whole) const {
        return !whole.empty() && piece.data() >= whole.data() &&
               piece.data() + piece.size() <= whole.data() + whole.size();
    }
    void Keep(std::string_view piece) {
        if (piece.empty()) return;
        queued_ += piece.size();
        // Text whose lines end otherwise than in CR LF comes line by line, the
        // line and the CR LF put after it each a piece. A queue entry for each
        // would cost many times the bytes (a block of bare LFs: a million
        // entries of 56 bytes), so short pieces are copied together into one
        // of their own; longer ones are borrowed where they stand, in the
        // block or in the logo.
        if (piece.size() < kJoinedPieceBytes) {
            if (pieces_.empty() || pieces_.back().owned.empty() || pieces_.back().owned.size() >= kJoinedUpTo) {
                pieces_.push_back({{}, {}, 0});
            }
            pieces_.back().owned.append(piece);
        } else if (Within(piece, blockInHand_) || Within(piece, logo_->Bytes())) {
            pieces_.push_back({piece, {}, 0});
        } else {
            pieces_.push_back({{}, std::string(piece), 0});
        }
    }
    // Copies what is still queued of the block in hand, and of what was set
    // aside before, into a buffer of its own, so the block is free to take
    // the next bytes. Only the part of a block that one call could not hand
    // out is ever copied; the logo, borrowed for as long as the label lives,
    // and the joined pieces, which own their bytes, stay where they are.
    void SetAside() {
        const auto moves = [this](const Piece& piece) {
            return piece.owned.empty() && (Within(piece.view, blockInHand_) || Within(piece.view, setAside_));
        };
        std::size_t bytes = 0;
        for (const Piece& piece : pieces_) {
            if (moves(piece)) bytes += piece.Left().size();
        }
        // A new buffer, since queued pieces may still point into the old one.
        auto next = bytes == 0 ? nullptr : std::make_unique_for_overwrite<char[]>(bytes);
        std::size_t at = 0;
        for (Piece& piece : pieces_) {
            if (!moves(piece)) continue;
            const std::string_view left = piece.Left();
            std::memcpy(next.get() + at, left.data(), left.size());
            piece.view = std::string_view(next.get() + at, left.size());
            piece.offset = 0;
            at += left.size();
        }
        carry_ = std::move(next);
        setAside_ = std::string_view(carry_.get(), bytes);
        blockInHand_ = {};
    }
    // Only called once no queued piece points into the block (all went out,
    // or were set aside): the block's buffer is then free to take the next
    // bytes, `want` of them (no more than a block).
    void Refill(std::size_t want) {
        const std::size_t size = std::min(want, kMergeBlockBytes);
        if (block_.size() < size) block_.resize(size);
        const std::size_t got = data_->Read(block_.data(), size);
        if (got == 0) {
            blockInHand_ = {};
            splicer_.Finish();
            ended_ = true;
            return;
        }
        blockInHand_ = std::string_view(block_.data(), got);
        splicer_.Feed(blockInHand_);
    }

    std::unique_ptr<DataLabel> data_;
    std::shared_ptr<const HeldFile> logo_;
    MarkerSplicer splicer_;
    std::string block_;
    std::string_view blockInHand_;
    std::unique_ptr<char[]> carry_;  // what was left of earlier blocks, set aside
    std::string_view setAside_;      // the part of `carry_` in use
    std::deque<Piece> pieces_;
    std::size_t queued_ = 0;     // bytes in `pieces_` not handed out yet
    std::size_t handedOut_ = 0;  // whole pieces at the front that ReadPieces() gave out
    bool ended_ = false;
};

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
    // Lines are passed over in bulk after a line that ended in CR LF: text
    // with other line ends is taken line by line, as it must be rewritten.
    bool crLfBefore = true;
    while (pos < size) {
        if (crLfBefore) {
            pos = CrLfRunEnd(block, pos, kLogoMarker.front());
            if (pos == size) break;
        }
        const std::size_t end = ends.Next(pos);
        if (end == size) break;  // the last line runs on into the next block
        const std::string_view line = block.substr(pos, end - pos);
        crLfBefore = block[end] == '\r' && end + 1 < size && block[end + 1] == '\n';
        if (line == kLogoMarker) {
            flushRun(pos);
            sink_(logo_);
            sink_("\r\n");
            passEnd(end);
            run = pos;
        } else if (crLfBefore) {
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

std::shared_ptr<LabelSource> MakeLabel(std::unique_ptr<ReadStream> data, std::string path, const FileStamp& checked,
                                       std::shared_ptr<const HeldFile> logo) {
    auto plain = std::make_unique<DataLabel>(std::move(data), std::move(path), checked);
    if (!logo) return plain;
    return std::make_shared<MergedLabel>(std::move(plain), std::move(logo));
}

LogoMerge::LogoMerge(FileSystem& files, std::string logoPath, std::uint64_t maxLogoBytes)
    : files_(files), logoPath_(std::move(logoPath)), maxLogoBytes_(maxLogoBytes) {}

// The logo goes into every label: bytes someone else chose (or a file of the
// user's own that someone else pointed it at) would go out with them, to
// printers and queues others may read. So it must be the user's own file, in
// a folder only the user may write.
std::shared_ptr<const HeldFile> LogoMerge::ReadLogo() {
    if (!files_.FileExists(logoPath_)) return nullptr;
    const std::string notUsed = "a logomarca '" + logoPath_ + "' não é usada: ";
    if (!logoFolder_) {
        std::string folder = FolderWithDelimiter(logoPath_, files_.Style());
        if (folder.empty()) folder = std::string(".") + FolderDelimiter(files_.Style());
        logoFolder_ = files_.JudgeFolder(folder);
    }
    if (logoFolder_->shared) {
        throw JobFileRefused(notUsed + "a pasta dela pode ser alterada por outras contas (" + logoFolder_->Reason() +
                             "), que poderiam pôr outros bytes nas etiquetas; guarde o arquivo numa pasta só deste "
                             "usuário, ou torne a pasta particular");
    }
    try {
        return files_.ReadAndHold(logoPath_, maxLogoBytes_);
    } catch (const FileError& error) {
        const FileFailure& failure = error.Failure();
        if (failure.kind == FileErrorKind::Refused && failure.refusal == Refusal::Link) {
            throw JobFileRefused(notUsed + failure.detail +
                                 "; um link poderia levar a um arquivo deste usuário que não é a logomarca. Ponha no "
                                 "lugar dele o próprio arquivo");
        }
        if (failure.kind == FileErrorKind::Refused && failure.refusal == Refusal::UntrustedLogo) {
            throw JobFileRefused(notUsed + failure.detail);
        }
        if (failure.kind == FileErrorKind::Refused) {
            throw JobError("arquivo Logomarca.prn grande demais: " + failure.detail);
        }
        throw JobError(DescribeFileFailure(failure, "arquivo Logomarca.prn"));
    }
}

std::shared_ptr<LabelSource> LogoMerge::InserirLogomarca(const std::string& dataPath, const FileStamp& checked) {
    std::shared_ptr<const HeldFile> logo = ReadLogo();

    // The data file is opened deny-write and held until its last byte is
    // read: a writer still at work on it shows before anything goes out, and
    // none can start while it is sent.
    std::unique_ptr<ReadStream> data;
    FileStamp opened;
    try {
        data = files_.OpenRead(dataPath);
        opened = data->StampNow();
    } catch (const FileError& error) {
        const FileFailure& failure = error.Failure();
        if (failure.kind == FileErrorKind::InUse) throw DataFileBusy();
        if (failure.kind == FileErrorKind::Refused) throw JobFileRefused(failure.detail);
        if (!logo) throw DataFileUnreadable(failure);
        throw JobError(DescribeFileFailure(failure, "arquivo de dados"));
    }
    // Replaced or written between the check and the open: not the job that
    // was checked, and maybe not finished.
    if (!SameVersion(opened, checked)) throw DataFileChanged();
    return MakeLabel(std::move(data), dataPath, opened, std::move(logo));
}

CopyResult SendFile(FileSystem& files, const std::string& from, const std::string& to, const CopyOptions& options) {
    std::shared_ptr<LabelSource> label;
    try {
        auto data = files.OpenRead(from);
        const FileStamp opened = data->StampNow();
        label = MakeLabel(std::move(data), from, opened, nullptr);
    } catch (const FileError& error) {
        if (error.Failure().kind == FileErrorKind::InUse) return CopyResult::Busy(error.Failure());
        return CopyResult::Failed(error.Failure());
    }
    return files.CopyNoOverwrite(label, to, options);
}

}  // namespace monitor
