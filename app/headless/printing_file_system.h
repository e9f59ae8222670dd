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
#include "monitor/forwarding_file_system.h"

#include <memory>
#include <optional>
#include <string>

namespace headless {

class PrintingFileSystem final : public monitor::ForwardingFileSystem {
public:
    // libcups (`cupsLibrary`, a seam for the tests) is loaded by the first
    // map that names a cups: target, and only then.
    PrintingFileSystem(monitor::FileSystem& real, DestinationMap map, SocketBounds sockets = {}, CupsBounds cups = {},
                       std::string cupsLibrary = kCupsLibraryName)
        : ForwardingFileSystem(real),
          map_(std::move(map)),
          sockets_(sockets),
          cups_(std::move(cups)),
          cupsName_(std::move(cupsLibrary)) {
        LoadCupsIfMapped();
    }

    // The map read again (SIGUSR1); the next copy uses it.
    void ReplaceMap(DestinationMap map) {
        map_ = std::move(map);
        LoadCupsIfMapped();
    }
    const DestinationMap& Map() const { return map_; }
    // Why the map's cups: targets cannot print (libcups could not be
    // loaded), for the log; nothing when they can or there are none.
    std::optional<std::string> CupsProblem() const;

    monitor::CopyResult CopyNoOverwrite(const std::shared_ptr<monitor::LabelSource>& label, const std::string& to,
                                        const monitor::CopyOptions& options) override;

private:
    monitor::CopyResult ToDevice(const PrinterTarget& target, const std::shared_ptr<monitor::LabelSource>& label,
                                 const monitor::CopyOptions& options);
    monitor::CopyResult ToSocket(const PrinterTarget& target, monitor::LabelSource& label,
                                 const monitor::CopyOptions& options);
    monitor::CopyResult ToCups(const PrinterTarget& target, monitor::LabelSource& label,
                               const monitor::CopyOptions& options);
    void LoadCupsIfMapped();
    monitor::CopyResult Unmapped(const std::string& destination) const;
    // A destination from a shared folder that the map does not name.
    monitor::CopyResult NotTheOwners(const std::string& destination) const;

    DestinationMap map_;
    SocketBounds sockets_;
    CupsBounds cups_;
    std::string cupsName_;
    // Empty until a map names a cups: target.
    std::optional<CupsLibrary> cupsLibrary_;
};

}  // namespace headless
