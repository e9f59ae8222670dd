// The window program's destination map: what a destination named in a batch file (LPT1, ZEBRA, \\servidor\Zebra)
// means on this desk, kept in the registry by its owner.
#pragma once

#include "monitor/ports.h"
#include "platform/win32/handles.h"

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app::win32 {

// HKEY_CURRENT_USER\Software\EtiquetasTermicas\Destinos: one value per destination, named as a batch file writes it,
// holding its target as text.
inline constexpr wchar_t kDestinationsKeyPath[] = L"Software\\EtiquetasTermicas\\Destinos";

// Where a mapped destination's label goes. Targets are final: a target that is itself mapped is not looked up again.
struct MappedTarget {
    enum class Kind {
        Printer,        // impressora:NAME, an installed or connected printer, through the spooler
        Port,           // COM3, LPT1:, \\.\COM3, PRN
        SharedPrinter,  // \\servidor\Zebra
        Nul,            // NUL: takes the label and prints nothing
    };
    Kind kind = Kind::Port;
    std::string text;  // as the value holds it (blanks around it dropped), for the log
    std::string name;  // Printer: its name as Windows shows it; the others: the name the file layer opens
    friend bool operator==(const MappedTarget&, const MappedTarget&) = default;
};

// What a value's data means, or why it means nothing (Portuguese, without the value's name).
std::variant<MappedTarget, std::string> ParseMappedTarget(std::string_view text);

struct Mapping {
    std::string destination;  // the value's name
    MappedTarget target;
    friend bool operator==(const Mapping&, const Mapping&) = default;
};

class DestinationMap {
public:
    DestinationMap() = default;
    explicit DestinationMap(std::vector<Mapping> mappings);
    // Nothing when the destination has no value of its own; matched as monitor::DestinationMatchKey compares.
    const MappedTarget* Find(std::string_view destination) const;
    // In the order of their names.
    const std::vector<Mapping>& Mappings() const { return mappings_; }
    friend bool operator==(const DestinationMap&, const DestinationMap&) = default;

private:
    std::vector<Mapping> mappings_;
};

// One value as the registry holds it.
struct RegistryText {
    std::wstring name;
    DWORD type = REG_SZ;
    std::wstring data;  // REG_SZ and REG_EXPAND_SZ: the text without its terminating NUL; empty for other types
};

struct MapReading {
    DestinationMap map;
    // One line per value that was left out, naming it (Portuguese).
    std::vector<std::string> ignored;
    // The key itself could not be read (Portuguese, with the system's code); the map is then empty.
    std::optional<std::string> failure;
    friend bool operator==(const MapReading&, const MapReading&) = default;
};

// The map the values make. A value that means nothing is left out and said so; two values that name the same
// destination (LPT1 and LPT1:) are both left out, since nobody could tell which one was meant.
MapReading BuildDestinationMap(const std::vector<RegistryText>& values);

// Reads the values under HKEY_CURRENT_USER\keyPath. A missing key is an empty map.
MapReading ReadDestinationMap(const std::wstring& keyPath = kDestinationsKeyPath);

// The lines the log shows for a reading: the map's state (every mapping, or that it is empty), then each value left
// out, as warnings. `occasion` says when it was read ("ao iniciar", ...).
struct MapLogLine {
    monitor::LogLevel level;
    std::string text;
    friend bool operator==(const MapLogLine&, const MapLogLine&) = default;
};
std::vector<MapLogLine> DescribeReading(const MapReading& reading, std::string_view occasion,
                                        const std::wstring& keyPath = kDestinationsKeyPath);

// Keeps a map as the registry holds it, for whoever sends the labels: read at start, again whenever the key changes
// (RegNotifyChangeKeyValue, looked at before every scan cycle), and at every resume after a stop. Each reading is
// logged, bad values by name; a change notice that changed nothing is not.
//
// The notification is asked for by the thread that calls these, and Windows ends it with that thread: they are
// called from the window's thread, which lives as long as the program.
class DestinationMapKeeper {
public:
    using Apply = std::function<void(DestinationMap)>;
    DestinationMapKeeper(Apply apply, monitor::DiagnosticLog* log, std::wstring keyPath = kDestinationsKeyPath);
    DestinationMapKeeper(const DestinationMapKeeper&) = delete;
    DestinationMapKeeper& operator=(const DestinationMapKeeper&) = delete;

    // Reads the map, applies and logs it, and starts watching the key (made when missing, so it is there to fill).
    void Start();
    // Before a scan cycle: reads the map again when the key changed since the last look.
    void Refresh();
    // At a resume: reads the map again, whatever happened to the key, and logs it.
    void Reload();

private:
    void Read(std::string_view occasion, bool logUnchanged);
    void Watch();
    void Log(monitor::LogLevel level, const std::string& text);

    Apply apply_;
    monitor::DiagnosticLog* log_;
    std::wstring keyPath_;
    platform::win32::UniqueKey key_;
    platform::win32::UniqueHandle changed_;  // signalled by the key's change notification
    bool watching_ = false;
    std::string watchProblem_;        // the last reason the key could not be watched, said once
    std::optional<MapReading> last_;  // the reading last logged
};

}  // namespace app::win32
