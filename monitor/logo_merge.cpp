#include "monitor/logo_merge.h"

#include "monitor/job_files.h"
#include "monitor/text_lines.h"

namespace monitor {

namespace {

// Collects output into one buffer of bounded size, so the merge holds the
// data file, the logo and this buffer, whatever the data file's size.
class BufferedWriter {
public:
    explicit BufferedWriter(Replacement& out) : out_(out) { buffer_.reserve(kCapacity); }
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
    static constexpr std::size_t kCapacity = 64 * 1024;
    Replacement& out_;
    std::string buffer_;
};

}  // namespace

LogoMerge::LogoMerge(FileSystem& files, std::string logoPath) : files_(files), logoPath_(std::move(logoPath)) {}

void LogoMerge::InserirLogomarca(const std::string& dataPath) {
    if (!files_.FileExists(logoPath_)) return;

    if (const auto it = merged_.find(dataPath); it != merged_.end()) {
        if (files_.Stamp(dataPath) == it->second) return;
        merged_.erase(it);
    }

    std::unique_ptr<HeldFile> logo;
    try {
        logo = files_.ReadAndHold(logoPath_);
    } catch (const FileError& error) {
        throw JobError(DescribeFileFailure(error.Failure(), "arquivo Logomarca.prn"));
    }

    try {
        const std::string data = files_.ReadAll(dataPath);
        std::unique_ptr<Replacement> out = files_.BeginReplace(dataPath);
        BufferedWriter writer(*out);
        ForEachLine(data, NulByte::Ordinary, [&](std::string_view line) {
            writer.Append(line == kLogoMarker ? std::string_view(logo->Bytes()) : line);
            writer.Append("\r\n");
        });
        writer.Flush();
        out->Commit();
    } catch (const FileError& error) {
        throw JobError(DescribeFileFailure(error.Failure(), "arquivo de dados"));
    }

    if (auto stamp = files_.Stamp(dataPath)) merged_[dataPath] = *stamp;
}

}  // namespace monitor
