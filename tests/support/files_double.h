// A file system that passes every call to the real one, except where a test injects a fault.
#pragma once

#include "monitor/file_system.h"
#include "monitor/forwarding_file_system.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class FaultInjectingFileSystem final : public monitor::ForwardingFileSystem {
public:
    explicit FaultInjectingFileSystem(monitor::FileSystem& real) : ForwardingFileSystem(real) {}

    // Return a failure to make that copy fail without touching the disk.
    std::function<std::optional<monitor::FileFailure>(const std::string& from, const std::string& to)> copyFault;
    // Rewrites what a real copy reported (an error after some or all bytes went out).
    std::function<monitor::CopyResult(const std::string& to, monitor::CopyResult real)> copyOutcome;
    // Return true to make that deletion fail, leaving the file in place.
    std::function<bool(const std::string& path)> removeFault;
    // Called before each read of a label being sent with the bytes read so
    // far; return a failure to make that read fail (a disk error, say).
    std::function<std::optional<monitor::FileFailure>(const std::string& data, std::uint64_t readSoFar)> readFault;
    // Return a failure to make the listing of that folder fail.
    std::function<std::optional<monitor::FileFailure>(const std::string& folder)> listFault;
    // Stands in for the copy's own refusal of a destination, given how the
    // copy was told to go about it: return a failure to refuse (a job that
    // may only print, naming a file). Nothing is written then.
    std::function<std::optional<monitor::FileFailure>(const std::string& to, const monitor::CopyOptions& options)>
        copyRefusal;
    // Runs after each successful copy (for files that "arrive" meanwhile).
    std::function<void(const std::string& from, const std::string& to)> afterCopy;

    struct Copy {
        std::string from;
        std::string to;
    };
    std::vector<Copy> copies;  // successful ones, in order
    struct Asked {
        std::string to;
        bool printingOnly;
    };
    std::vector<Asked> asked;           // every copy asked for, in order
    std::vector<std::string> removals;  // attempted, in order

    monitor::Listing ListBatchFiles(const std::string& f) override {
        if (listFault) {
            if (auto failure = listFault(f)) return monitor::Listing{{}, failure};
        }
        return Inner().ListBatchFiles(f);
    }
    std::unique_ptr<monitor::ReadStream> OpenRead(const std::string& p) override {
        ++opened;
        return Inner().OpenRead(p);
    }
    int opened = 0;
    std::optional<monitor::FileStamp> Stamp(const std::string& p) override {
        std::optional<monitor::FileStamp> stamp = Inner().Stamp(p);
        // A copy: the hook may clear itself while it runs.
        if (auto hook = afterStamp) hook(p);
        return stamp;
    }
    // Runs after each stamp was taken, before the caller gets it (for files
    // that change just after they were looked at).
    std::function<void(const std::string& path)> afterStamp;

    monitor::FolderJudgement JudgeFolder(const std::string& folder) override {
        judged.push_back(folder);
        return judgement ? *judgement : Inner().JudgeFolder(folder);
    }
    // Set to judge every folder so, whatever its owner and mode.
    std::optional<monitor::FolderJudgement> judgement;
    std::vector<std::string> judged;  // every folder judged, in order

    monitor::CopyResult CopyNoOverwrite(const std::shared_ptr<monitor::LabelSource>& label, const std::string& to,
                                        const monitor::CopyOptions& options) override {
        const std::string& from = label->Path();
        asked.push_back({to, options.printingOnly});
        if (copyRefusal) {
            if (auto failure = copyRefusal(to, options)) return monitor::CopyResult::Failed(*failure);
        }
        if (copyFault) {
            if (auto failure = copyFault(from, to)) return monitor::CopyResult::Failed(*failure);
        }
        monitor::CopyResult result =
            Inner().CopyNoOverwrite(readFault ? std::make_shared<FaultyLabel>(*this, label) : label, to, options);
        if (copyOutcome) result = copyOutcome(to, result);
        if (result.Delivered()) {
            copies.push_back({from, to});
            if (afterCopy) afterCopy(from, to);
        }
        return result;
    }

    std::optional<monitor::FileFailure> RemoveFile(const std::string& p) override {
        removals.push_back(p);
        if (removeFault && removeFault(p))
            return monitor::FileFailure{monitor::FileErrorKind::AccessDenied, 5, "negado"};
        return Inner().RemoveFile(p);
    }
    std::optional<monitor::FileFailure> RemoveFileIfSame(const std::string& p,
                                                         const monitor::FileStamp& expected) override {
        removals.push_back(p);
        if (removeFault && removeFault(p))
            return monitor::FileFailure{monitor::FileErrorKind::AccessDenied, 5, "negado"};
        return Inner().RemoveFileIfSame(p, expected);
    }
    // Called after each pin with its outcome: a folder that changes just then.
    std::function<void(const std::optional<monitor::FileFailure>&)> afterPin;
    std::optional<monitor::FileFailure> PinFolder(const std::string& f) override {
        auto failure = Inner().PinFolder(f);
        if (auto hook = afterPin) hook(failure);
        return failure;
    }

private:
    // A label whose reads fail where the test says.
    class FaultyLabel final : public monitor::LabelSource {
    public:
        FaultyLabel(FaultInjectingFileSystem& owner, std::shared_ptr<monitor::LabelSource> real)
            : owner_(owner), real_(std::move(real)) {}
        std::size_t Read(char* buffer, std::size_t size) override {
            if (auto failure = owner_.readFault(real_->Path(), read_)) {
                throw monitor::FileError("ler", real_->Path(), *failure);
            }
            const std::size_t got = real_->Read(buffer, size);
            read_ += got;
            return got;
        }
        monitor::FileStamp StampNow() override { return real_->StampNow(); }
        std::intptr_t NativeHandle() const override { return real_->NativeHandle(); }
        const std::string& Path() const override { return real_->Path(); }
        // Never plain: every byte goes through Read(), where the fault is.
        std::optional<std::uint64_t> PlainSize() const override { return std::nullopt; }
        std::uint64_t DataSize() const override { return real_->DataSize(); }
        std::optional<monitor::FileFailure> CheckUnchanged() override { return real_->CheckUnchanged(); }

    private:
        FaultInjectingFileSystem& owner_;
        std::shared_ptr<monitor::LabelSource> real_;
        std::uint64_t read_ = 0;
    };
};

}  // namespace testing_support
