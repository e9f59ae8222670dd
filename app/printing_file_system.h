// The window program's file services: the platform's own, except that a copy to a destination in the destination
// map goes where the map sends it (an installed printer through its spooler, a port, a shared printer, NUL).
#pragma once

#include "app/destination_map.h"
#include "monitor/file_system.h"
#include "platform/win32/copy.h"
#include "platform/win32/files.h"
#include "platform/win32/spooler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace app::win32 {

class PrintingFileSystem final : public monitor::FileSystem {
public:
    // `settings`: how the asking thread waits while the spooler takes a label, and the bound without progress, as
    // the platform's own copies have them. `write` stands in for WritePrinter in tests.
    PrintingFileSystem(monitor::FileSystem& real, platform::files::win32::CopySettings settings,
                       platform::win32::spooler::PrinterWrite write = platform::win32::spooler::SystemWritePrinter)
        : real_(real), copies_(std::move(settings)), write_(std::move(write)) {}

    // The map read again; the next copy uses it.
    void ReplaceMap(DestinationMap map) { map_ = std::move(map); }
    const DestinationMap& Map() const { return map_; }

    monitor::PathStyle Style() const override { return real_.Style(); }
    bool FolderExists(const std::string& path) override { return real_.FolderExists(path); }
    bool FileExists(const std::string& path) override { return real_.FileExists(path); }
    std::optional<monitor::FileFailure> MakeFolder(const std::string& path) override { return real_.MakeFolder(path); }
    monitor::Listing ListBatchFiles(const std::string& folder) override { return real_.ListBatchFiles(folder); }
    std::vector<std::string> ListNamesStartingWith(const std::string& folder, std::string_view prefix) override {
        return real_.ListNamesStartingWith(folder, prefix);
    }
    int CompareForListing(const std::string& a, const std::string& b) override { return real_.CompareForListing(a, b); }
    std::unique_ptr<monitor::ReadStream> OpenRead(const std::string& path) override { return real_.OpenRead(path); }
    std::unique_ptr<monitor::HeldFile> ReadAndHold(const std::string& path, std::uint64_t maxBytes) override {
        return real_.ReadAndHold(path, maxBytes);
    }
    std::string DecodeBatchText(const std::string& bytes) override { return real_.DecodeBatchText(bytes); }
    std::string ResolveDataFile(const std::string& dataPath) override { return real_.ResolveDataFile(dataPath); }
    monitor::FolderJudgement JudgeFolder(const std::string& folder) override { return real_.JudgeFolder(folder); }
    std::optional<monitor::FileFailure> RemoveFile(const std::string& path) override { return real_.RemoveFile(path); }
    std::optional<monitor::FileFailure> RemoveFileIfSame(const std::string& path,
                                                         const monitor::FileStamp& expected) override {
        return real_.RemoveFileIfSame(path, expected);
    }
    std::optional<monitor::FileFailure> PinFolder(const std::string& folder) override {
        return real_.PinFolder(folder);
    }
    bool PinnedFolderMoved() override { return real_.PinnedFolderMoved(); }
    std::optional<monitor::FileStamp> Stamp(const std::string& path) override { return real_.Stamp(path); }

    // A mapped destination is the owner's own printer: it is sent also from a job folder that may only print.
    monitor::CopyResult CopyNoOverwrite(const std::shared_ptr<monitor::LabelSource>& label, const std::string& to,
                                        const monitor::CopyOptions& options) override;

private:
    monitor::CopyResult ToPrinter(const MappedTarget& target, const std::shared_ptr<monitor::LabelSource>& label,
                                  const monitor::CopyOptions& options);

    monitor::FileSystem& real_;
    // The spooler's copies run on workers of their own, under the same bound as the platform's.
    platform::files::win32::CopyEngine copies_;
    platform::win32::spooler::PrinterWrite write_;
    DestinationMap map_;
};

}  // namespace app::win32
