// A file system that passes every call to the real one, except where a test injects a fault.
#pragma once

#include "monitor/file_system.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class FaultInjectingFileSystem final : public monitor::FileSystem {
public:
    explicit FaultInjectingFileSystem(monitor::FileSystem& real) : real_(real) {}

    // Return a failure to make that copy fail without touching the disk.
    std::function<std::optional<monitor::FileFailure>(const std::string& from, const std::string& to)> copyFault;
    // Return true to make that deletion fail, leaving the file in place.
    std::function<bool(const std::string& path)> removeFault;
    // Called before each write into a replacement with the bytes written so
    // far; return a failure to make that write fail (a full disk, say).
    std::function<std::optional<monitor::FileFailure>(const std::string& target, std::uint64_t writtenSoFar)> writeFault;
    // Runs after each successful copy (for files that "arrive" meanwhile).
    std::function<void(const std::string& from, const std::string& to)> afterCopy;

    struct Copy {
        std::string from;
        std::string to;
    };
    std::vector<Copy> copies;  // successful ones, in order
    std::vector<std::string> removals;  // attempted, in order

    monitor::PathStyle Style() const override { return real_.Style(); }
    bool FolderExists(const std::string& p) override { return real_.FolderExists(p); }
    bool FileExists(const std::string& p) override { return real_.FileExists(p); }
    bool MakeFolder(const std::string& p) override { return real_.MakeFolder(p); }
    std::vector<std::string> ListBatchFiles(const std::string& f) override { return real_.ListBatchFiles(f); }
    int CompareForListing(const std::string& a, const std::string& b) override { return real_.CompareForListing(a, b); }
    std::string ReadAll(const std::string& p) override { return real_.ReadAll(p); }
    std::string DecodeBatchText(const std::string& b) override { return real_.DecodeBatchText(b); }
    std::string ResolveDataFile(const std::string& p) override { return real_.ResolveDataFile(p); }
    std::optional<monitor::FileStamp> Stamp(const std::string& p) override { return real_.Stamp(p); }
    std::unique_ptr<monitor::HeldFile> ReadAndHold(const std::string& p) override { return real_.ReadAndHold(p); }

    std::unique_ptr<monitor::Replacement> BeginReplace(const std::string& path) override {
        ++replacements;
        return std::make_unique<FaultyReplacement>(*this, path, real_.BeginReplace(path));
    }
    int replacements = 0;

    monitor::CopyResult CopyNoOverwrite(const std::string& from, const std::string& to) override {
        if (copyFault) {
            if (auto failure = copyFault(from, to)) return monitor::CopyResult{failure};
        }
        monitor::CopyResult result = real_.CopyNoOverwrite(from, to);
        if (result.Delivered()) {
            copies.push_back({from, to});
            if (afterCopy) afterCopy(from, to);
        }
        return result;
    }

    bool RemoveFile(const std::string& p) override {
        removals.push_back(p);
        if (removeFault && removeFault(p)) return false;
        return real_.RemoveFile(p);
    }

private:
    class FaultyReplacement final : public monitor::Replacement {
    public:
        FaultyReplacement(FaultInjectingFileSystem& owner, std::string target, std::unique_ptr<monitor::Replacement> real)
            : owner_(owner), target_(std::move(target)), real_(std::move(real)) {}
        void Write(std::string_view bytes) override {
            if (owner_.writeFault) {
                if (auto failure = owner_.writeFault(target_, written_)) throw monitor::FileError("gravar", target_, *failure);
            }
            real_->Write(bytes);
            written_ += bytes.size();
        }
        void Commit() override { real_->Commit(); }

    private:
        FaultInjectingFileSystem& owner_;
        std::string target_;
        std::unique_ptr<monitor::Replacement> real_;
        std::uint64_t written_ = 0;
    };

    monitor::FileSystem& real_;
};

}  // namespace testing_support
