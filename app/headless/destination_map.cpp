/*
 * Turns the text of a destination map, one DESTINO = ALVO per line, into mappings kept in file
 * order, and finds the target of a destination. ReadDestinationMap opens, judges and bounds the
 * file, then hands its text to ParseDestinationMap, where MapReader cuts the lines and ParseTarget
 * gives each target its kind. The first bad line ends the reading with a message and no map, so a
 * caller gets all the mappings or none. Find and the duplicate test compare the same
 * monitor::DestinationMatchKey, so two lines cannot answer for one destination.
 */
#include "app/headless/destination_map.h"

#include "monitor/destination_match.h"
#include "monitor/windows_destinations.h"
#include "platform/posix/folder_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

namespace headless {

namespace {

using monitor::ClassifyWindowsDestination;
using monitor::WindowsDestination;

// '\r' counts as blank so that a file with CRLF line ends reads the same: lines are cut at '\n'
// and Trimmed drops the '\r'.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and must not outlive it. A text of blanks alone
// comes back empty.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Changes ASCII letters alone, whatever the locale, so the bytes of UTF-8 letters pass through
// untouched.
std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A host name (letters, digits, '-', '.', '_') or an IPv4 address.
bool IsHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
    });
}

// Checks the characters and asks for one ':', not the grouping: "::1" passes, and so does "1:2",
// while a zone as in "fe80::1%eth0" is refused.
bool IsIpv6Text(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
}

std::optional<std::uint16_t> PortNumber(std::string_view text) {
    // At most five digits reach std::stoul, so it cannot throw; the digit test also keeps out the
    // signs and leading spaces it would accept. "09100" gives 9100; "65536" passes here and fails
    // the range below.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
    const unsigned long value = std::stoul(std::string(text));
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

constexpr std::uint16_t kRawPrintingPort = 9100;
constexpr std::string_view kSocketScheme = "socket://";
constexpr std::string_view kCupsScheme = "cups:";

// The target's meaning, or why it has none (Portuguese).
std::variant<PrinterTarget, std::string> ParseTarget(std::string_view text) {
    PrinterTarget target;
    target.text = std::string(text);
    if (Lower(text.substr(0, kSocketScheme.size())) == kSocketScheme) {
        target.kind = PrinterTarget::Kind::Socket;
        std::string_view rest = text.substr(kSocketScheme.size());
        std::string_view portText;
        if (rest.starts_with('[')) {
            // For "[::1]:9100" close is 4: the host is the 3 characters "::1", and removing 5
            // leaves ":9100" for the port.
            const std::size_t close = rest.find(']');
            if (close == std::string_view::npos) return std::string("falta o ']' do endereço IPv6");
            target.host = std::string(rest.substr(1, close - 1));
            if (!IsIpv6Text(target.host)) return "'" + target.host + "' não é um endereço IPv6";
            rest.remove_prefix(close + 1);
            if (!rest.empty()) {
                if (rest.front() != ':') return std::string("depois do endereço IPv6 só pode vir ':PORTA'");
                portText = rest.substr(1);
                // Refused here because an empty portText further down means that no port was
                // written, and would quietly take the default.
                if (portText.empty()) return std::string("falta o número da porta depois de ':'");
            }
        } else {
            const std::size_t colon = rest.find(':');
            // Without a ':' both searches give npos, and with one they give the same place, so
            // they differ only from two on. An IPv6 address without brackets ends here, as its
            // last group could not be told from a port.
            if (colon != rest.rfind(':')) {
                return "'" + std::string(rest) +
                       "' não é um nome nem um endereço de impressora (um endereço IPv6 vai entre colchetes)";
            }
            target.host = std::string(rest.substr(0, colon));
            if (colon != std::string_view::npos) {
                portText = rest.substr(colon + 1);
                if (portText.empty()) return std::string("falta o número da porta depois de ':'");
            }
            // Tested before IsHostName, which refuses an empty host too but would quote '' in its
            // message.
            if (target.host.empty()) return std::string("falta o nome ou o endereço da impressora depois de socket://");
            if (!IsHostName(target.host)) {
                return "'" + target.host +
                       "' não é um nome nem um endereço de impressora (um endereço IPv6 vai entre colchetes)";
            }
        }
        if (portText.empty()) {
            target.port = kRawPrintingPort;
        } else if (const auto port = PortNumber(portText)) {
            target.port = *port;
        } else {
            return "'" + std::string(portText) + "' não é uma porta (de 1 a 65535)";
        }
        return target;
    }
    if (Lower(text.substr(0, kCupsScheme.size())) == kCupsScheme) {
        target.kind = PrinterTarget::Kind::Cups;
        target.queue = std::string(text.substr(kCupsScheme.size()));
        if (target.queue.empty()) return std::string("falta o nome da fila depois de cups:");
        // The characters the scheduler itself refuses in a queue's name.
        const bool printable = std::all_of(target.queue.begin(), target.queue.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            // Compared as unsigned: where char is signed, the bytes of a UTF-8 letter would be
            // negative and fall below ' '.
            return byte > ' ' && byte != 0x7f && c != '/' && c != '\\' && c != '#' && c != '?' && c != '\'' && c != '"';
        });
        // The length is in bytes, so an accented letter that UTF-8 writes in two counts twice.
        if (!printable || target.queue.size() > 127) {
            return "'" + target.queue + "' não é um nome de fila do CUPS (sem espaços, '/', '\\', '#', '?' ou aspas)";
        }
        return target;
    }
    // Only the leading '/' is required; the path is not opened or looked up here, so a device that
    // is unplugged still parses.
    if (text.starts_with('/')) {
        target.kind = PrinterTarget::Kind::Device;
        target.path = std::string(text);
        return target;
    }
    return "'" + std::string(text) +
           "' não é um destino conhecido: use o caminho de um dispositivo ou FIFO (/dev/usb/lp0), "
           "socket://HOST[:PORTA] ou cups:FILA";
}

}  // namespace

// DestinationMap names this struct as its friend, which lets Parse fill mappings_ and source_
// directly.
struct MapReader {
    static MapReading Parse(std::string_view text, const std::string& source) {
        DestinationMap map;
        map.source_ = source;
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark left by an editor
        int number = 0;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            // A last line without '\n' ends with the text. start then becomes size + 1, which
            // still ends the loop, and a final '\n' adds no empty line.
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            // Counted before blank and comment lines are skipped, so the number in a message is
            // the one an editor shows, starting at 1.
            ++number;
            auto fail = [&](const std::string& why) {
                return MapReading{std::nullopt, source + ", linha " + std::to_string(number) + ": " + why};
            };
            // A comment fills a line, or starts at a '#' after a blank.
            for (std::size_t hash = line.find('#'); hash != std::string_view::npos; hash = line.find('#', hash + 1)) {
                // A '#' inside a word stays and the search goes on: "/tmp/a#b #c" is cut to
                // "/tmp/a#b ".
                if (hash == 0 || IsBlank(line[hash - 1])) {
                    line = line.substr(0, hash);
                    break;
                }
            }
            line = Trimmed(line);
            if (line.empty()) continue;
            // A std::string carries a null byte, but a C call given its c_str() stops there, so
            // the target used would differ from the one written.
            if (line.find('\0') != std::string_view::npos) return fail("a linha tem um byte nulo");
            // The first '=' divides the line: a target may hold more of them, as in "LPT1 =
            // /tmp/x=1", but a destination cannot hold one.
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos) return fail("falta '=' (a forma é DESTINO = ALVO)");
            const std::string_view destination = Trimmed(line.substr(0, equals));
            const std::string_view targetText = Trimmed(line.substr(equals + 1));
            if (destination.empty()) return fail("falta o destino antes de '='");
            if (targetText.empty()) return fail("falta o alvo depois de '=' para " + std::string(destination));
            auto parsed = ParseTarget(targetText);
            if (const auto* why = std::get_if<std::string>(&parsed)) return fail(*why);
            const std::string key = monitor::DestinationMatchKey(destination);
            // A repeated destination is refused rather than letting one line win. The keys are
            // compared, not the spellings, and the message gives the line of the earlier one.
            for (const Mapping& earlier : map.mappings_) {
                if (monitor::DestinationMatchKey(earlier.destination) == key) {
                    return fail("o destino " + std::string(destination) + " já foi mapeado na linha " +
                                std::to_string(earlier.line));
                }
            }
            // The destination is copied into its own string because the view points into text,
            // which the map may outlive.
            map.mappings_.push_back({std::string(destination), std::get<PrinterTarget>(std::move(parsed)), number});
        }
        // A text with no mappings, such as an empty one or comments alone, is a valid empty map
        // and not a failure.
        return {std::move(map), {}};
    }
};

// The pointer is into the map's own list, so it holds only while that map lives and is not
// assigned over.
const PrinterTarget* DestinationMap::Find(std::string_view destination) const {
    const std::string key = monitor::DestinationMatchKey(destination);
    for (const Mapping& mapping : mappings_) {
        if (monitor::DestinationMatchKey(mapping.destination) == key) return &mapping.target;
    }
    return nullptr;
}

// Touches no file: source is quoted in the messages and kept for Source().
MapReading ParseDestinationMap(std::string_view text, const std::string& source) {
    return MapReader::Parse(text, source);
}

// The size test and the reads use the descriptor opened at the start and not the path again, so a
// rename in between does not change which file is read.
MapReading ReadDestinationMap(const std::string& path, bool mustExist, bool networkTrusted) {
    auto failed = [&](int error) {
        return MapReading{std::nullopt, "não foi possível ler o mapa de destinos " + path + ": " +
                                            std::strerror(error) + " (código " + std::to_string(error) + ")"};
    };
    platform::files::TrustContext context;
    context.networkTrusted = networkTrusted;
    platform::files::PrivateFileOpening opening = platform::files::OpenPrivateFileFor(path, ::geteuid(), context);
    // Looked at before Valid(), so that a map refused for who can change it reports that reason
    // and not an error code.
    if (opening.judgement.shared) {
        return MapReading{std::nullopt,
                          "o mapa de destinos " + path + " não é só do dono: " + opening.judgement.Reason() +
                              ". Quem pode mudar o mapa escolhe para onde vai cada etiqueta; ele é recusado"};
    }
    if (!opening.file.Valid()) {
        // An opening that failed without a code is told as EIO; strerror(0) would describe a
        // success.
        const int error = opening.error != 0 ? opening.error : EIO;
        // The empty map still carries path as its source, so later messages can name the file that
        // would hold the mapping.
        if (error == ENOENT && !mustExist) return ParseDestinationMap({}, path);
        return failed(error);
    }
    struct stat info {};
    if (::fstat(opening.file.Get(), &info) != 0) return failed(errno);
    const auto tooLarge = [&](std::uint64_t size) {
        return MapReading{std::nullopt, "o mapa de destinos " + path + " tem " + std::to_string(size) +
                                            " bytes, mais que o limite de " + std::to_string(kMaxMapBytes) +
                                            " bytes (1 MiB); ele é recusado"};
    };
    // Refuses a large file before reading any of it. Exactly 1048576 bytes is still accepted.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxMapBytes) {
        return tooLarge(static_cast<std::uint64_t>(info.st_size));
    }
    // Read up to one byte past the bound: a file that grew meanwhile is
    // refused as well, never read without end.
    std::string text;
    char buffer[4096];
    // With exactly the limit in hand the loop reads once more: 0 proves the end, anything else
    // proves the file too large. As a turn adds at most 4096 bytes, text cannot grow further than
    // that past the limit.
    while (text.size() <= kMaxMapBytes) {
        const ssize_t got = ::read(opening.file.Get(), buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // EINTR does not come here: a signal arrived before any byte, and the loop just reads
            // again.
            return failed(errno);
        }
    }
    if (text.size() > kMaxMapBytes) return tooLarge(text.size());
    return ParseDestinationMap(text, path);
}

// Only builds the name, without looking for the file. "/home/u/cfg/" gives
// /home/u/cfg/etiquetas-headless/destinos.conf; with both arguments null the base is "/.config".
std::string DefaultMapPath(const char* xdgConfigHome, const char* home) {
    std::string base;
    // The XDG rule: a relative value is invalid and is ignored.
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') {
        base = xdgConfigHome;
    } else {
        base = std::string(home != nullptr ? home : "") + "/.config";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/etiquetas-headless/destinos.conf";
}

bool OnlyMeansSomethingOnWindows(std::string_view destination) {
    const WindowsDestination kind = ClassifyWindowsDestination(destination);
    if (kind == WindowsDestination::Port || kind == WindowsDestination::SharedPrinter) return true;
    // Needed beside the backslash test for paths such as "C:/saida.prn" or "c:saida.prn", which
    // have none. The size is tested before the two characters are read.
    const bool driveLetter =
        destination.size() >= 2 && destination[1] == ':' &&
        ((destination[0] >= 'a' && destination[0] <= 'z') || (destination[0] >= 'A' && destination[0] <= 'Z'));
    return driveLetter || destination.find('\\') != std::string_view::npos;
}

}  // namespace headless
