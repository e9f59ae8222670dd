// A network printer's raw port (socket://HOST:PORT, TCP 9100 on most label
// printers): the bytes go out as they are, and the printer closing the
// connection is what says it took them.
#pragma once

#include "monitor/file_system.h"

#include <cstdint>
#include <optional>
#include <string>

namespace headless {

struct SocketBounds {
    std::uint32_t connectMs = 10000;  // to reach the printer, all its addresses together
    std::uint32_t stallMs = 30000;    // with no byte taken, as for a device
    std::uint32_t closeMs = 30000;    // for the printer to close once everything was sent
};

struct SocketDelivery {
    // Nothing: every byte was written and the printer closed the connection
    // cleanly. Anything else is no delivery, whatever was written.
    std::optional<monitor::FileFailure> failure;
    std::uint64_t written = 0;
    std::string address;  // the address connected to (or last tried), "192.168.0.20:9100" or "[::1]:9100"
};

// Sends everything `source` holds. Never raises SIGPIPE.
SocketDelivery SendToSocket(const std::string& host, std::uint16_t port, monitor::ReadStream& source,
                            const SocketBounds& bounds);
// Connects and closes again without sending a byte.
SocketDelivery ProbeSocket(const std::string& host, std::uint16_t port, std::uint32_t connectMs);

}  // namespace headless
