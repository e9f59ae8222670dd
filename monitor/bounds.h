// Every time and size bound the monitor keeps, in one place: the code uses
// these, the service unit's limits are checked against them, and the README's
// figures are worked out from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace monitor {

// The wait before each job gives the application that drops it time to finish
// writing both files.
inline constexpr std::uint32_t kWaitBeforeJobMs = 150;
// A scan cycle starts this long after the previous one ended.
inline constexpr std::uint32_t kTimerIntervalMs = 2000;
// A sent job's files are deleted once it is older than this.
inline constexpr std::uint32_t kRetentionMs = 15000;

// A destination (a printer device, a pipe, a port, a network printer, a
// spooler) that takes no byte for this long fails the copy. It is a bound on
// time without progress: a slow serial printer that keeps taking bytes is
// never cut off.
inline constexpr std::uint32_t kDestinationNoProgressMs = 30000;
// A network printer: to reach it, all its addresses together, name
// resolution included.
inline constexpr std::uint32_t kNetworkConnectMs = 10000;
// A network printer: after the last byte, for it to say it has them all.
inline constexpr std::uint32_t kNetworkAfterLastByteMs = 30000;
// A CUPS job the scheduler accepted: how long its state is followed, so that
// a job CUPS stops or aborts at once is told, without holding up the next
// label for long.
inline constexpr std::uint32_t kCupsFollowJobMs = 5000;
// A copy that was cancelled may take this long to let go of its destination
// before the asking thread stops waiting for it.
inline constexpr std::uint32_t kCopyCancelGraceMs = 5000;
// Progress is told to whoever watches the monitor's liveness (systemd's
// watchdog) at most this often, so a fast copy costs no extra system calls.
inline constexpr std::uint32_t kProgressReportEveryMs = 1000;

// The logo is held in memory while a label is merged; a larger file is
// refused rather than let one file decide what the monitor costs.
inline constexpr std::uint64_t kMaxLogoBytes = std::uint64_t{16} << 20;
// A merged label reads its data file in blocks of this size, so it costs the
// same memory at 1 KiB and at 1 GiB; a copy to a new file writes one block's
// pieces at a time, and a file system takes big writes best.
inline constexpr std::size_t kMergeBlockBytes = std::size_t{1} << 20;
// A file destination is refused when writing the label would leave less than
// this share (in percent) of its file system free, or less than the absolute
// floor below, whichever is less: a job must never fill the user's disk.
inline constexpr std::uint32_t kKeepFreePercent = 10;
inline constexpr std::uint64_t kKeepFreeBytes = std::uint64_t{1} << 30;
// While such a label is written, its disk is looked at again after each such
// share of it.
inline constexpr std::uint64_t kSpaceCheckEveryBytes = std::uint64_t{16} << 20;

}  // namespace monitor
