#include "monitor/windows_destinations.h"

#include <algorithm>
#include <string>

namespace monitor {

namespace {

std::string Upper(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper;
}

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// LPT1 to LPT9 and COM1 to COM9: the names Windows reserves in every folder.
bool IsReservedPortName(std::string_view name) {
    if (name == "PRN") return true;
    return name.size() == 4 && (name.starts_with("LPT") || name.starts_with("COM")) && name[3] >= '1' && name[3] <= '9';
}

bool IsSharedPrinter(std::string_view text) {
    if (!text.starts_with("\\\\")) return false;
    const std::string_view rest = text.substr(2);
    const std::size_t cut = rest.find('\\');
    if (cut == std::string_view::npos) return false;
    const std::string_view host = rest.substr(0, cut);
    const std::string_view name = rest.substr(cut + 1);
    // "." and "?" are the device and file namespaces, not hosts.
    if (host.empty() || host == "." || host == "?" || name.empty()) return false;
    if (host.find_first_of("@%/:") != std::string_view::npos) return false;
    return name.find_first_of("\\/:") == std::string_view::npos;
}

}  // namespace

WindowsDestination ClassifyWindowsDestination(std::string_view destination) {
    std::string text = Upper(destination);
    if (text.starts_with("\\\\.\\")) {
        const std::string_view device = std::string_view(text).substr(4);
        const bool port = (device.starts_with("LPT") || device.starts_with("COM")) && AllDigits(device.substr(3));
        return port ? WindowsDestination::Port : WindowsDestination::Other;
    }
    if (IsSharedPrinter(text)) return WindowsDestination::SharedPrinter;
    if (text.ends_with(':')) text.pop_back();
    if (text == "NUL") return WindowsDestination::Nul;
    return IsReservedPortName(text) ? WindowsDestination::Port : WindowsDestination::Other;
}

}  // namespace monitor
