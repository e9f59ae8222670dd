// A CUPS queue (cups:QUEUE): one raw job through libcups, so the scheduler
// passes the bytes to the printer as they are.
#pragma once

#include "app/headless/cups_library.h"
#include "app/headless/network.h"
#include "monitor/bounds.h"
#include "monitor/file_system.h"

#include <cstdint>
#include <optional>
#include <string>

namespace headless {

struct CupsBounds {
    // To reach the scheduler, name resolution included.
    std::uint32_t connectMs = monitor::kNetworkConnectMs;
    // Each wait for the scheduler (an answer, room for the next bytes).
    std::uint32_t stallMs = monitor::kDestinationNoProgressMs;
    // Once the scheduler has the job: how long its state is followed.
    std::uint32_t followMs = monitor::kCupsFollowJobMs;
    // Where a scheduler on this machine spools each document whole before it
    // prints: a label that would leave that disk nearly full is refused.
    std::string spoolFolder = "/var/spool/cups";
};

struct CupsDelivery {
    // Nothing: the scheduler has the whole document as job `jobId`.
    std::optional<monitor::FileFailure> failure;
    int jobId = 0;
    std::uint64_t sent = 0;
    // Delivered, but the scheduler never confirmed the end of the document.
    // It had every byte, so the job was left to print rather than cancelled:
    // for the log, as a warning.
    std::optional<std::string> warning;
    // Delivered, but CUPS then stopped the job, aborted or cancelled it, or
    // holds it in a stopped queue (Portuguese, with the job and the reason):
    // the label may not come out, and a person has to look.
    std::optional<std::string> jobProblem;
};

// Sends everything `source` holds, through the functions of a libcups that
// was loaded, as one raw job named `documentName` (made
// inert as a log line is). The scheduler is the one libcups finds
// (CUPS_SERVER, ~/.cups/client.conf, the local socket). Every wait for it is
// bounded; a job is cancelled only while the scheduler lacks part of its
// document, never once it has it all.
CupsDelivery SendToCups(const CupsFunctions& api, const std::string& queue, const std::string& documentName,
                        monitor::ReadStream& source, const CupsBounds& bounds, const Progress& progress);
// Why the queue cannot take a job now (missing, not accepting jobs, stopped,
// libcups not installed), without creating one; nothing when it can.
std::optional<std::string> ProbeCupsQueue(const std::string& queue, const CupsBounds& bounds = {});

}  // namespace headless
