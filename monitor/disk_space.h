// What a label may cost the disk where a destination keeps it before it prints (a spooler's spool folder): a data
// file can be a sparse file of any size that costs its writer nothing, and a label made from it would cost the user's
// disk its full size.
#pragma once

#include "monitor/file_system.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace monitor {

// The free space writing must leave on a file system of `total` bytes.
std::uint64_t KeepFreeFloor(std::uint64_t total);

struct DiskSpace {
    std::uint64_t available = 0;
    std::uint64_t total = 0;
};

// A label read on its way to a destination that stores it on a local disk first. Before the first byte, and again
// after every kSpaceCheckEveryBytes, the disk is looked at: when taking what comes next (the whole label at first,
// then the next share) would leave less than KeepFreeFloor free, Read() throws FileError (Refused, DiskSpace) and
// the destination gets no more. A disk that cannot tell (`space` gives nothing) is not judged.
class SpaceCheckedStream final : public ReadStream {
public:
    using SpaceQuery = std::function<std::optional<DiskSpace>()>;
    // `labelSize`: the label's size as far as it is known before it is read. `disk` names the disk in the refusal
    // ("do spooler do CUPS"); `path`, the data file, for the FileError.
    SpaceCheckedStream(ReadStream& label, std::uint64_t labelSize, SpaceQuery space, std::string disk,
                       std::string path);

    // The refusal, when the disk is due to be looked at and has no room for what comes next: called before the
    // destination is even opened, it refuses a label too large for the disk before anything is sent.
    std::optional<FileFailure> Check();
    std::size_t Read(char* buffer, std::size_t size) override;
    FileStamp StampNow() override { return label_.StampNow(); }
    std::intptr_t NativeHandle() const override { return label_.NativeHandle(); }

private:
    ReadStream& label_;
    std::uint64_t labelSize_;
    SpaceQuery space_;
    std::string disk_;
    std::string path_;
    std::uint64_t read_ = 0;
    std::optional<std::uint64_t> nextCheck_;
    std::optional<FileFailure> refused_;  // once refused, the label gets no further
};

}  // namespace monitor
