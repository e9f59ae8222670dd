/*
 * Checks whether mapped print destinations look usable and writes one verdict line per mapping.
 * CheckDestinations walks the map, ProbeTarget picks the probe by target kind, and an empty
 * optional means no problem was found, while text says what is wrong.
 */
#include "app/headless/destination_check.h"

#include "app/headless/cups_sink.h"
#include "app/headless/socket_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace headless {

namespace {

// Looks only at metadata and permissions, never opening the path, so a FIFO without a reader
// cannot block it.
std::optional<std::string> ProbeDevice(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Saved first, since building the message may allocate and overwrite errno.
        const int error = errno;
        return path + " não está disponível (" + std::strerror(error) + ")";
    }
    if (!S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode)) return path + " não é um dispositivo nem um FIFO";
    // The effective ids, as the write itself will use them.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        std::string text = "sem permissão de escrita em " + path + " (" + std::strerror(error) + ")";
        if (error == EACCES) text += "; impressoras USB pertencem ao grupo lp: sudo usermod -aG lp $USER";
        return text;
    }
    return std::nullopt;
}

}  // namespace

// connectMs bounds only the socket probe; a CUPS queue is probed with the default CupsBounds.
std::optional<std::string> ProbeTarget(const PrinterTarget& target, std::uint32_t connectMs) {
    switch (target.kind) {
        case PrinterTarget::Kind::Device: return ProbeDevice(target.path);
        case PrinterTarget::Kind::Socket: {
            const SocketDelivery probe = ProbeSocket(target.host, target.port, connectMs);
            if (probe.failure) return probe.failure->detail;
            return std::nullopt;
        }
        case PrinterTarget::Kind::Cups: return ProbeCupsQueue(target.queue);
    }
    return std::nullopt;
}

// Returns 1 if at least one probe fails, yet still checks the rest: OK, FALHA, OK gives 1. An
// empty map gives 0.
int CheckDestinations(const DestinationMap& map, std::ostream& out, std::uint32_t connectMs) {
    if (map.Mappings().empty()) {
        out << "Nenhum destino mapeado em " << map.Source() << ".\n";
        return 0;
    }
    int status = 0;
    for (const Mapping& mapping : map.Mappings()) {
        out << mapping.destination << " -> " << mapping.target.text << ": ";
        if (const auto problem = ProbeTarget(mapping.target, connectMs)) {
            out << "FALHA: " << *problem << "\n";
            status = 1;
        } else {
            out << "OK\n";
        }
    }
    return status;
}

}  // namespace headless
