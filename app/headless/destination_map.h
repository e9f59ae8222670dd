// The runner's destination map: what a destination named in a batch file
// (often a Windows one, LPT1 or \\servidor\Zebra) means on this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace headless {

// Where a mapped destination's bytes go.
struct PrinterTarget {
    enum class Kind { Device, Socket, Cups };
    Kind kind = Kind::Device;
    std::string text;  // as written in the map, for the log
    std::string path;  // Device: an absolute path (a device or a FIFO)
    std::string host;  // Socket: a name or an address, IPv6 without its brackets
    std::uint16_t port = 0;
    std::string queue;  // Cups
    friend bool operator==(const PrinterTarget&, const PrinterTarget&) = default;
};

struct Mapping {
    std::string destination;  // as written in the map
    PrinterTarget target;
    int line = 0;
};

class DestinationMap {
public:
    // Nothing when the destination has no line of its own; matched as
    // monitor::DestinationMatchKey compares.
    const PrinterTarget* Find(std::string_view destination) const;
    const std::vector<Mapping>& Mappings() const { return mappings_; }
    // Where it was read from; named whenever a destination is missing from it.
    const std::string& Source() const { return source_; }

private:
    friend struct MapReader;
    std::vector<Mapping> mappings_;
    std::string source_;
};

struct MapReading {
    std::optional<DestinationMap> map;
    std::string error;  // Portuguese, naming the file and the line, when map is empty
};

// The map's text as read from `source` (the file's name, for the messages).
MapReading ParseDestinationMap(std::string_view text, const std::string& source);
// The most a map may hold: far more than any printer list, and a bound on
// what a start or a reload reads.
inline constexpr std::uint64_t kMaxMapBytes = std::uint64_t{1} << 20;

// Reads the file. A missing file is an empty map unless `mustExist` (a file
// named on the command line). Whoever can change the map chooses where every
// label goes, so it is read only when its owner alone can change it: the file
// (owned by this user or root, written by nobody else) and every folder on
// its resolved path pass the test of a private job folder; links are
// followed (a dotfile manager's), the folders holding them judged too.
// `networkTrusted` (--permitir-arquivos): the owner vouches for the server of
// a network file system. A map over kMaxMapBytes is refused too.
MapReading ReadDestinationMap(const std::string& path, bool mustExist, bool networkTrusted = false);
// $XDG_CONFIG_HOME/etiquetas-headless/destinos.conf, or under ~/.config when
// XDG_CONFIG_HOME is unset or not absolute; either may be null.
std::string DefaultMapPath(const char* xdgConfigHome, const char* home);

// A destination that names something only Windows has: a port, PRN, a shared
// printer, a drive-letter path or any path with a backslash. On Linux such a
// text would only ever become a strangely named file in the working folder.
bool OnlyMeansSomethingOnWindows(std::string_view destination);

}  // namespace headless
