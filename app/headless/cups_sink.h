// A CUPS queue (cups:QUEUE): one raw job through libcups, so the scheduler
// passes the bytes to the printer as they are.
#pragma once

#include "monitor/file_system.h"

#include <cstdint>
#include <optional>
#include <string>

namespace headless {

struct CupsDelivery {
    // Nothing: the scheduler accepted the whole document as job `jobId`.
    std::optional<monitor::FileFailure> failure;
    int jobId = 0;
    std::uint64_t sent = 0;
};

// Sends everything `source` holds as one raw job. The scheduler is the one
// libcups finds (CUPS_SERVER, ~/.cups/client.conf, the local socket).
// `stallMs` bounds each wait for the scheduler.
CupsDelivery SendToCups(const std::string& queue, const std::string& documentName, monitor::ReadStream& source,
                        std::uint32_t stallMs);
// Why the queue cannot take a job now (missing, not accepting jobs, stopped),
// without creating one; nothing when it can.
std::optional<std::string> ProbeCupsQueue(const std::string& queue);

}  // namespace headless
