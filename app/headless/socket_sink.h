// A network printer's raw port (socket://HOST:PORT, TCP 9100 on most label
// printers): the bytes go out as they are. The printer has the label once
// its TCP stack acknowledged every byte and nothing went wrong on the way.
#pragma once

#include "app/headless/network.h"
#include "monitor/bounds.h"
#include "monitor/file_system.h"

#include <cstdint>
#include <optional>
#include <string>

namespace headless {

struct SocketBounds {
    // To reach the printer: name resolution and all its addresses together.
    std::uint32_t connectMs = monitor::kNetworkConnectMs;
    // With no byte taken or acknowledged, as for a device.
    std::uint32_t stallMs = monitor::kDestinationNoProgressMs;
    // For the printer to close once it acknowledged everything.
    std::uint32_t closeMs = monitor::kNetworkAfterLastByteMs;
};

struct SocketDelivery {
    // Nothing: every byte was written and acknowledged, with no reset and no
    // error. Anything else is no delivery, whatever was written.
    std::optional<monitor::FileFailure> failure;
    // Delivered, but the printer did not close the connection within the
    // close bound (it held it open, or kept sending): for the log, as a warning.
    std::optional<std::string> warning;
    std::uint64_t written = 0;
    std::string address;  // the address connected to (or last tried), "192.168.0.20:9100" or "[::1]:9100"
};

// Sends everything `source` holds. Never raises SIGPIPE.
SocketDelivery SendToSocket(const std::string& host, std::uint16_t port, monitor::ReadStream& source,
                            const SocketBounds& bounds, const Progress& progress);
// Connects and closes again without sending a byte.
SocketDelivery ProbeSocket(const std::string& host, std::uint16_t port, std::uint32_t connectMs,
                           const Progress& progress = {});

}  // namespace headless
