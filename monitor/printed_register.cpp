#include "monitor/printed_register.h"

#include <algorithm>

namespace monitor {

void PrintedRegister::Add(std::string path, std::uint32_t stamp) {
    index_.insert(path);
    entries_.push_back({std::move(path), stamp});
}

void PrintedRegister::RemoveExpired(const std::function<bool(const RegisterEntry&)>& expired) {
    std::vector<bool> gone(entries_.size(), false);
    for (std::size_t i = entries_.size(); i-- > 0;) gone[i] = expired(entries_[i]);

    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (gone[i]) {
            index_.erase(entries_[i].path);
        } else {
            if (kept != i) entries_[kept] = std::move(entries_[i]);
            ++kept;
        }
    }
    entries_.resize(kept);
}

bool IsExpired(std::uint32_t stamp, std::uint32_t now) {
    const std::uint32_t age = now - stamp;
    return stamp == 0 || age > kRetentionMs;
}

}  // namespace monitor
