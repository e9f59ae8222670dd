/*
 * Meters a label against the free space of the disk it will land on. Check() weighs what is about
 * to be taken and keeps any refusal; Read() runs it before each read of the wrapped stream and
 * counts the bytes that came back, and that count decides when the disk is looked at again.
 */
#include "monitor/disk_space.h"

#include "monitor/bounds.h"

#include <algorithm>

namespace monitor {

std::uint64_t KeepFreeFloor(std::uint64_t total) {
    // Dividing first keeps a huge total from overflowing; a total under 100 bytes gives a floor of
    // 0.
    return std::min<std::uint64_t>(total / 100 * kKeepFreePercent, kKeepFreeBytes);
}

SpaceCheckedStream::SpaceCheckedStream(ReadStream& label, std::uint64_t labelSize, SpaceQuery space, std::string disk,
                                       std::string path)
    : label_(label), labelSize_(labelSize), space_(std::move(space)), disk_(std::move(disk)), path_(std::move(path)) {}

std::optional<FileFailure> SpaceCheckedStream::Check() {
    if (refused_) return refused_;
    if (!nextCheck_ || read_ >= *nextCheck_) {
        const std::uint64_t upcoming = nextCheck_ ? kSpaceCheckEveryBytes : labelSize_;
        // Set before the query, so a Check() made ahead of the first Read() is not repeated by it,
        // and a disk that cannot tell is asked again only after a full share.
        nextCheck_ = read_ + kSpaceCheckEveryBytes;
        if (const std::optional<DiskSpace> space = space_()) {
            const std::uint64_t floor = KeepFreeFloor(space->total);
            // The first test guards the unsigned subtraction, which would wrap below the floor.
            // Leaving exactly the floor free is accepted.
            if (space->available < floor || space->available - floor < upcoming) {
                constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
                // Rounded up, so 1 byte reads as 1 KiB and 1 MiB plus 1 byte as 2 MiB.
                const std::string size = upcoming < kMiB ? std::to_string((upcoming + 1023) / 1024) + " KiB"
                                                         : std::to_string((upcoming + kMiB - 1) / kMiB) + " MiB";
                const bool first = read_ == 0;
                refused_ = RefusedFailure(
                    Refusal::DiskSpace, (first ? "a etiqueta, de cerca de " + size + ", deixaria"
                                               : "os próximos " + size + " da etiqueta deixariam") +
                                            " menos de " + std::to_string(floor / kMiB) + " MiB livres no disco " +
                                            disk_ + " (livres: " + std::to_string(space->available / kMiB) + " MiB); " +
                                            (first ? "nada foi enviado" : "o resto da etiqueta não foi enviado"));
                return refused_;
            }
        }
    }
    return std::nullopt;
}

std::size_t SpaceCheckedStream::Read(char* buffer, std::size_t size) {
    if (auto refused = Check()) throw FileError("ler", path_, std::move(*refused));
    const std::size_t got = label_.Read(buffer, size);
    read_ += got;
    return got;
}

}  // namespace monitor
