// The runner's file services: the platform's own, except that a copy to a
// destination goes where the destination map sends it (a device, a network
// printer, a CUPS queue), that a destination only Windows understands is
// never taken for a file name, and that a job from a shared job folder goes
// only where the map sends it.
#pragma once

#include "app/headless/cups_sink.h"
#include "app/headless/destination_map.h"
#include "app/headless/socket_sink.h"
#include "monitor/file_system.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace headless {

class PrintingFileSystem final : public monitor::FileSystem {
public:
    PrintingFileSystem(monitor::FileSystem& real, DestinationMap map, SocketBounds sockets = {}, CupsBounds cups = {})
        : real_(real), map_(std::move(map)), sockets_(sockets), cups_(cups) {}

    // The map read again (SIGUSR1); the next copy uses it.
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

    monitor::CopyResult CopyNoOverwrite(const std::shared_ptr<monitor::LabelSource>& label, const std::string& to,
                                        const monitor::CopyOptions& options) override;

private:
    monitor::CopyResult ToDevice(const PrinterTarget& target, const std::shared_ptr<monitor::LabelSource>& label,
                                 const monitor::CopyOptions& options);
    monitor::CopyResult ToSocket(const PrinterTarget& target, monitor::LabelSource& label,
                                 const monitor::CopyOptions& options);
    monitor::CopyResult ToCups(const PrinterTarget& target, monitor::LabelSource& label,
                               const monitor::CopyOptions& options);
    monitor::CopyResult Unmapped(const std::string& destination) const;
    // A destination from a shared folder that the map does not name.
    monitor::CopyResult NotTheOwners(const std::string& destination) const;

    monitor::FileSystem& real_;
    DestinationMap map_;
    SocketBounds sockets_;
    CupsBounds cups_;
};

}  // namespace headless
