// The destination map's values in the registry (RegEnumValueW), what they mean, and RegNotifyChangeKeyValue.
#include "app/destination_map.h"

#include "monitor/destination_match.h"
#include "monitor/windows_destinations.h"
#include "platform/win32/text.h"

#include <algorithm>
#include <utility>

namespace app::win32 {

namespace {

using platform::win32::Narrow;
using platform::win32::SystemMessage;

// Kept in lower case, because StartsWithIgnoringCase lowers the text it tests and not the prefix;
// a capital letter here would match nothing.
constexpr std::string_view kPrinterScheme = "impressora:";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, so that text must outlive it. Text made of blanks
// alone gives an empty view, which the callers take as missing.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Folds A to Z alone, so "IMPRESSORA:Zebra" passes while bytes outside ASCII are compared as they
// are. The prefix has to come in lower case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // std::equal reads as many characters from the text as the prefix has, so a shorter text must
    // be turned away first.
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
        return p == ((t >= 'A' && t <= 'Z') ? static_cast<char>(t - 'A' + 'a') : t);
    });
}

// Appended piece by piece: GCC 12 warns (falsely) about a "'" + text + "'".
std::string Quoted(std::string_view text) {
    std::string quoted(1, '\'');
    quoted.append(text);
    quoted.push_back('\'');
    return quoted;
}

// The value's name as the log shows it: regedit calls the nameless one "(Padrão)".
std::string Shown(const std::string& name) { return Quoted(name.empty() ? std::string("(Padrão)") : name); }

std::string KeyText(const std::wstring& keyPath) { return "HKEY_CURRENT_USER\\" + Narrow(keyPath); }

std::string WithCode(LSTATUS status) {
    const auto code = static_cast<unsigned long>(status);
    return SystemMessage(code) + " (código " + std::to_string(code) + ")";
}

}  // namespace

// The string alternative is a bare reason without name or full stop: BuildDestinationMap puts the
// value's name before it and the stop after. For " impressora: Zebra " the target's text is
// "impressora: Zebra" and its name "Zebra".
std::variant<MappedTarget, std::string> ParseMappedTarget(std::string_view text) {
    const std::string_view trimmed = Trimmed(text);
    MappedTarget target;
    target.text = std::string(trimmed);
    if (trimmed.empty()) {
        return std::string(
            "falta o alvo: impressora:NOME (uma impressora instalada no Windows), uma porta (COM3), "
            "\\\\servidor\\impressora ou NUL");
    }
    // Tested before the text is classified, so "impressora:COM3" means a printer called COM3 and
    // not the port.
    if (StartsWithIgnoringCase(trimmed, kPrinterScheme)) {
        const std::string_view name = Trimmed(trimmed.substr(kPrinterScheme.size()));
        if (name.empty()) {
            return std::string(
                "falta o nome da impressora depois de impressora: (o nome exato como o Windows o mostra em "
                "Configurações > Impressoras e scanners)");
        }
        // Without the cast, a signed char would make the bytes of an accented UTF-8 letter
        // negative, hence below 0x20, and a name such as "Térmica" would be refused.
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            return std::string("o nome da impressora tem um caractere de controle");
        }
        target.kind = MappedTarget::Kind::Printer;
        target.name = std::string(name);
        return target;
    }
    target.name = std::string(trimmed);
    switch (monitor::ClassifyWindowsDestination(trimmed)) {
        case monitor::WindowsDestination::Port: target.kind = MappedTarget::Kind::Port; return target;
        case monitor::WindowsDestination::SharedPrinter: target.kind = MappedTarget::Kind::SharedPrinter; return target;
        case monitor::WindowsDestination::Nul: target.kind = MappedTarget::Kind::Nul; return target;
        case monitor::WindowsDestination::Other: break;
    }
    return Quoted(trimmed) +
           " não é um alvo conhecido: use impressora:NOME (uma impressora instalada no Windows), uma porta (COM3, "
           "LPT1, \\\\.\\COM3), uma impressora compartilhada (\\\\servidor\\impressora) ou NUL";
}

DestinationMap::DestinationMap(std::vector<Mapping> mappings) : mappings_(std::move(mappings)) {}

// The pointer leads into this map's own vector and lasts no longer than the map's present
// contents. Keys are compared instead of names, so different spellings with one key find the same
// mapping. The first match wins; a map from BuildDestinationMap has at most one per key.
const MappedTarget* DestinationMap::Find(std::string_view destination) const {
    const std::string key = monitor::DestinationMatchKey(destination);
    for (const Mapping& mapping : mappings_) {
        if (monitor::DestinationMatchKey(mapping.destination) == key) return &mapping.target;
    }
    return nullptr;
}

// Works in three steps: values that can be understood are gathered in `taken`, sorted by match
// key, then walked in groups of equal keys, where a group of one is kept and a larger one is
// reported and dropped. A bad value costs just itself, not the reading.
MapReading BuildDestinationMap(const std::vector<RegistryText>& values) {
    MapReading reading;
    std::vector<Mapping> taken;
    for (const RegistryText& value : values) {
        const std::string name = Narrow(value.name);
        const auto ignore = [&](const std::string& why) {
            reading.ignored.push_back("O valor " + Shown(name) + " do mapa de destinos foi ignorado: " + why + ".");
        };
        if (Trimmed(name).empty()) {
            ignore(
                "um valor sem nome não indica destino nenhum; o nome do valor é o destino, como o arquivo .bat o "
                "escreve (LPT1, ZEBRA)");
            continue;
        }
        // Checked before the data, since other types arrive with empty data and would be reported
        // as lacking a target. The text of a REG_EXPAND_SZ is used as stored, with no variable
        // expanded.
        if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) {
            ignore("ele precisa ser do tipo cadeia de caracteres (REG_SZ), com o alvo, como impressora:Zebra");
            continue;
        }
        auto parsed = ParseMappedTarget(Narrow(value.data));
        if (const auto* why = std::get_if<std::string>(&parsed)) {
            ignore(*why);
            continue;
        }
        taken.push_back({std::string(Trimmed(name)), std::get<MappedTarget>(std::move(parsed))});
    }
    // Sorted by what they match, so two values for one destination stand side by side.
    std::stable_sort(taken.begin(), taken.end(), [](const Mapping& a, const Mapping& b) {
        // Being stable, the sort leaves values with equal keys in the order they were read, which
        // is the order the message about duplicates names them in.
        return monitor::DestinationMatchKey(a.destination) < monitor::DestinationMatchKey(b.destination);
    });
    std::vector<Mapping> kept;
    // Each turn takes one group, [first, end). With keys A, B, B, C the groups are [0,1), [1,3)
    // and [3,4): A and C are kept, both B values are dropped.
    for (std::size_t first = 0; first < taken.size();) {
        const std::string key = monitor::DestinationMatchKey(taken[first].destination);
        std::size_t end = first + 1;
        while (end < taken.size() && monitor::DestinationMatchKey(taken[end].destination) == key) ++end;
        if (end - first == 1) {
            kept.push_back(std::move(taken[first]));
        } else {
            std::string names;
            for (std::size_t i = first; i < end; ++i) {
                // Three names come out as 'a', 'b' e 'c': nothing before the first, " e " before
                // the last, a comma before those between.
                names += (i == first ? "" : (i + 1 == end ? " e " : ", ")) + Quoted(taken[i].destination);
            }
            reading.ignored.push_back("Os valores " + names +
                                      " do mapa de destinos indicam o mesmo destino e foram ignorados: deixe só um "
                                      "deles.");
        }
        first = end;
    }
    reading.map = DestinationMap(std::move(kept));
    return reading;
}

// Any error, even halfway through the values, returns the failure with an empty map and discards
// what was gathered, so a partial map can't pass for the whole one.
MapReading ReadDestinationMap(const std::wstring& keyPath) {
    MapReading failed;
    platform::win32::UniqueKey key;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.Out());
    // No failure is set here, so the keeper applies the empty map; with the errors below it leaves
    // the earlier map in force.
    if (opened == ERROR_FILE_NOT_FOUND) return {};
    if (opened != ERROR_SUCCESS) {
        failed.failure = "a chave não pôde ser aberta: " + WithCode(opened);
        return failed;
    }
    std::vector<RegistryText> values;
    std::vector<wchar_t> name(256);
    std::vector<BYTE> data(1024);
    // The index moves on only once a value is stored, so a retry with larger buffers asks for the
    // same value.
    for (DWORD index = 0;;) {
        // Both lengths are set anew on each turn because RegEnumValueW overwrites them with the
        // sizes it found. The name is counted in characters, the data in bytes.
        auto nameLength = static_cast<DWORD>(name.size());
        auto dataSize = static_cast<DWORD>(data.size());
        DWORD type = REG_NONE;
        const LSTATUS status =
            RegEnumValueW(key.Get(), index, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_MORE_DATA) {
            // The same value again with room for the longest name and data the key holds now.
            DWORD longestName = 0;
            DWORD longestData = 0;
            const LSTATUS info = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, &longestName, &longestData, nullptr, nullptr);
            if (info != ERROR_SUCCESS) {
                failed.failure = "a chave não pôde ser lida: " + WithCode(info);
                return failed;
            }
            // The reported name length leaves out the terminator, hence the extra one. Doubling
            // makes the buffers grow even if the key changes between the two calls: 256 characters
            // with a longest name of 300 become 512, 1024 bytes with longest data of 5000 become
            // 5002.
            name.resize(std::max<std::size_t>(name.size() * 2, longestName + 1));
            data.resize(std::max<std::size_t>(data.size() * 2, longestData + sizeof(wchar_t)));
            continue;
        }
        if (status != ERROR_SUCCESS) {
            failed.failure = "a chave não pôde ser lida: " + WithCode(status);
            return failed;
        }
        RegistryText value;
        value.name.assign(name.data(), nameLength);
        value.type = type;
        // A value of another type is still passed on, without data, so that BuildDestinationMap
        // can name it among the ignored.
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            // The size is in bytes; the division drops an odd last byte, so 7 bytes give 3
            // characters.
            value.data.assign(reinterpret_cast<const wchar_t*>(data.data()), dataSize / sizeof(wchar_t));
            // The stored size may or may not count the terminating NUL.
            while (!value.data.empty() && value.data.back() == L'\0') value.data.pop_back();
        }
        values.push_back(std::move(value));
        ++index;
    }
    return BuildDestinationMap(values);
}

std::vector<MapLogLine> DescribeReading(const MapReading& reading, std::string_view occasion,
                                        const std::wstring& keyPath) {
    std::vector<MapLogLine> lines;
    const std::string head = "Mapa de destinos (" + KeyText(keyPath) + "), " + std::string(occasion) + ": ";
    if (reading.failure) {
        lines.push_back({monitor::LogLevel::Warning,
                         head + *reading.failure + "; fica valendo o mapa lido antes (nenhum, ao iniciar)."});
    } else if (reading.map.Mappings().empty()) {
        // Also reached when values exist but all were ignored; their warnings follow below.
        lines.push_back({monitor::LogLevel::Info, head + "vazio; cada destino vai como o arquivo .bat o escreve."});
    } else {
        std::string text = head;
        const auto& mappings = reading.map.Mappings();
        for (std::size_t i = 0; i < mappings.size(); ++i) {
            text += (i == 0 ? "" : "; ") + mappings[i].destination + " -> " + mappings[i].target.text;
        }
        lines.push_back({monitor::LogLevel::Info, text + "."});
    }
    for (const std::string& ignored : reading.ignored) lines.push_back({monitor::LogLevel::Warning, ignored});
    return lines;
}

DestinationMapKeeper::DestinationMapKeeper(Apply apply, monitor::DiagnosticLog* log, std::wstring keyPath)
    : apply_(std::move(apply)),
      log_(log),
      keyPath_(std::move(keyPath)),
      changed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

// Watching starts before the reading, so a change made in between raises the event and the next
// Refresh picks it up. In the other order it would go unnoticed.
void DestinationMapKeeper::Start() {
    Watch();
    Read("lido ao iniciar", true);
}

void DestinationMapKeeper::Refresh() {
    if (watching_) {
        // A zero timeout makes this a poll that doesn't hold up the scan cycle. The event resets
        // itself when the wait succeeds, so one signal leads to one reading.
        if (WaitForSingleObject(changed_.Get(), 0) != WAIT_OBJECT_0) return;
        // Asked for again before the values are read, so a change made while they are read is seen next time.
        Watch();
    } else {
        // The key could not be watched before: once it can, it may have changed meanwhile.
        Watch();
        // While the key stays unwatched nothing is read here; changes then wait for Reload.
        if (!watching_) return;
    }
    Read("alterado", false);
}

// A signal already pending is left in place, so the next Refresh may read once more, silently if
// the result is the same.
void DestinationMapKeeper::Reload() {
    if (!watching_) Watch();
    Read("relido ao retomar o processamento", true);
}

// A successful reading is applied even when it equals the last one; `logUnchanged` governs the log
// alone. A failed one leaves the applied map alone.
void DestinationMapKeeper::Read(std::string_view occasion, bool logUnchanged) {
    MapReading reading = ReadDestinationMap(keyPath_);
    if (!reading.failure) apply_(reading.map);
    // The comparison covers the map, the ignored lines and the failure, so a failure that repeats
    // is quiet too, while recovery from one is logged even if the map is as before.
    if (!logUnchanged && last_ && *last_ == reading) return;
    for (const MapLogLine& line : DescribeReading(reading, occasion, keyPath_)) Log(line.level, line.text);
    last_ = std::move(reading);
}

// Asks for one notification, which Windows gives once, so it must be called again after each
// signal. Success or failure is left in `watching_`.
void DestinationMapKeeper::Watch() {
    watching_ = false;
    std::string problem;
    if (!changed_.Valid()) {
        problem = WithCode(static_cast<LSTATUS>(GetLastError()));
    } else {
        // The second attempt is for a stale handle: the first fails on a deleted key and drops the
        // handle, the second creates the key and registers on it.
        for (int attempt = 0; attempt < 2 && !watching_; ++attempt) {
            if (!key_.Valid()) {
                // Made when missing: the owner finds it in regedit, ready for values.
                const LSTATUS made = RegCreateKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr,
                                                     REG_OPTION_NON_VOLATILE, KEY_NOTIFY, nullptr, key_.Out(), nullptr);
                if (made != ERROR_SUCCESS) {
                    key_.Reset();
                    problem = WithCode(made);
                    break;
                }
            }
            // The last argument makes the call return at once and signal the event later; the
            // FALSE leaves subkeys out.
            const LSTATUS status = RegNotifyChangeKeyValue(
                key_.Get(), FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed_.Get(), TRUE);
            if (status == ERROR_SUCCESS) {
                watching_ = true;
            } else {
                // A key deleted while it was watched (ERROR_KEY_DELETED) is made again and watched anew.
                key_.Reset();
                problem = WithCode(status);
            }
        }
    }
    if (watching_) {
        // Forgotten on success, so the same problem is logged again if it comes back later.
        watchProblem_.clear();
    } else if (problem != watchProblem_) {
        // Refresh tries again on each call while the key is unwatched; remembering the reason
        // keeps that from repeating the warning.
        watchProblem_ = problem;
        Log(monitor::LogLevel::Warning, "Não é possível acompanhar as alterações do mapa de destinos (" +
                                            KeyText(keyPath_) + "): " + problem +
                                            "; ele é relido quando o processamento é interrompido e iniciado de novo.");
    }
}

void DestinationMapKeeper::Log(monitor::LogLevel level, const std::string& text) {
    if (log_ != nullptr) log_->Write(level, text);
}

}  // namespace app::win32
