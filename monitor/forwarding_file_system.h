// A file system that hands every call to another one, for the layers that change only a few calls.
#pragma once

#include "monitor/file_system.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// The printing layers in front of the platform's file system (and the tests'
// fault injector) differ in one or two calls. Deriving from this keeps the
// rest written once, so a call added to FileSystem reaches the inner file
// system through every layer instead of being left out of one of them.
class ForwardingFileSystem : public FileSystem {
public:
    explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

    PathStyle Style() const override { return inner_.Style(); }

    bool FolderExists(const std::string& path) override { return inner_.FolderExists(path); }
    bool FileExists(const std::string& path) override { return inner_.FileExists(path); }
    std::optional<FileFailure> MakeFolder(const std::string& path) override { return inner_.MakeFolder(path); }

    Listing ListBatchFiles(const std::string& folderWithDelimiter) override {
        return inner_.ListBatchFiles(folderWithDelimiter);
    }
    std::vector<std::string> ListNamesStartingWith(const std::string& folderWithDelimiter,
                                                   std::string_view prefix) override {
        return inner_.ListNamesStartingWith(folderWithDelimiter, prefix);
    }
    int CompareForListing(const std::string& a, const std::string& b) override {
        return inner_.CompareForListing(a, b);
    }

    std::unique_ptr<ReadStream> OpenRead(const std::string& path) override { return inner_.OpenRead(path); }
    std::unique_ptr<HeldFile> ReadAndHold(const std::string& path, std::uint64_t maxBytes) override {
        return inner_.ReadAndHold(path, maxBytes);
    }
    std::string DecodeBatchText(const std::string& bytes) override { return inner_.DecodeBatchText(bytes); }
    std::string ResolveDataFile(const std::string& dataPath) override { return inner_.ResolveDataFile(dataPath); }

    CopyResult CopyNoOverwrite(const std::shared_ptr<LabelSource>& label, const std::string& to,
                               const CopyOptions& options) override {
        return inner_.CopyNoOverwrite(label, to, options);
    }
    FolderJudgement JudgeFolder(const std::string& folderWithDelimiter) override {
        return inner_.JudgeFolder(folderWithDelimiter);
    }
    std::optional<FileFailure> RemoveFile(const std::string& path) override { return inner_.RemoveFile(path); }
    std::optional<FileFailure> RemoveFileIfSame(const std::string& path, const FileStamp& expected) override {
        return inner_.RemoveFileIfSame(path, expected);
    }
    std::optional<FileFailure> PinFolder(const std::string& folderWithDelimiter) override {
        return inner_.PinFolder(folderWithDelimiter);
    }
    bool PinnedFolderMoved() override { return inner_.PinnedFolderMoved(); }
    std::optional<FileStamp> Stamp(const std::string& path) override { return inner_.Stamp(path); }

protected:
    // What a layer's own version of a call falls back on.
    FileSystem& Inner() const { return inner_; }

private:
    FileSystem& inner_;
};

}  // namespace monitor
