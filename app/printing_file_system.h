// The window program's file services: the platform's own, except that a copy to a destination in the destination
// map goes where the map sends it (an installed printer through its spooler, a port, a shared printer, NUL).
#pragma once

#include "app/destination_map.h"
#include "monitor/file_system.h"
#include "monitor/forwarding_file_system.h"
#include "platform/win32/copy.h"
#include "platform/win32/files.h"
#include "platform/win32/spooler.h"

#include <memory>
#include <string>

namespace app::win32 {

class PrintingFileSystem final : public monitor::ForwardingFileSystem {
public:
    // `settings`: how the asking thread waits while the spooler takes a label, and the bound without progress, as
    // the platform's own copies have them. `calls` stand in for the spooler's in tests.
    PrintingFileSystem(monitor::FileSystem& real, platform::files::win32::CopySettings settings,
                       platform::win32::spooler::PrinterCalls calls = {})
        : ForwardingFileSystem(real),
          freeSpace_(settings.freeSpace),
          copies_(std::move(settings)),
          calls_(std::move(calls)) {}

    // The map read again; the next copy uses it.
    void ReplaceMap(DestinationMap map) { map_ = std::move(map); }
    const DestinationMap& Map() const { return map_; }

    // A mapped destination is the owner's own printer: it is sent also from a job folder that may only print.
    monitor::CopyResult CopyNoOverwrite(const std::shared_ptr<monitor::LabelSource>& label, const std::string& to,
                                        const monitor::CopyOptions& options) override;

private:
    monitor::CopyResult ToPrinter(const MappedTarget& target, const std::shared_ptr<monitor::LabelSource>& label,
                                  const monitor::CopyOptions& options);

    // Asked of the spooler's disk before and while a label is spooled.
    platform::files::win32::FreeSpaceQuery freeSpace_;
    // The spooler's copies run on workers of their own, under the same bound as the platform's.
    platform::files::win32::CopyEngine copies_;
    platform::win32::spooler::PrinterCalls calls_;
    DestinationMap map_;
};

}  // namespace app::win32
