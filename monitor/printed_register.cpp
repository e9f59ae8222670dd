/*
 * Keeps sent jobs in a vector beside a hash map from live path to position; a removal only blanks
 * the path, so positions hold until the purge closes the gaps.
 */
#include "monitor/printed_register.h"

namespace monitor {

void PrintedRegister::Add(RegisterEntry entry) {
    if (const auto it = index_.find(entry.path); it != index_.end()) {
        entries_[it->second].path.clear();
        ++removed_;
        index_.erase(it);
    }
    // The old key must be gone by now, since emplace would leave it pointing at the hole; the path
    // is copied before the entry is moved.
    index_.emplace(entry.path, entries_.size());
    entries_.push_back(std::move(entry));
}

const RegisterEntry* PrintedRegister::Find(const std::string& path) const {
    const auto it = index_.find(path);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

void PrintedRegister::ForEach(const std::function<void(const RegisterEntry&)>& visit) const {
    for (const RegisterEntry& entry : entries_) {
        if (!entry.path.empty()) visit(entry);
    }
}

std::vector<RegisterEntry> PrintedRegister::Entries() const {
    std::vector<RegisterEntry> live;
    live.reserve(Count());
    ForEach([&](const RegisterEntry& entry) { live.push_back(entry); });
    return live;
}

void PrintedRegister::RemoveExpired(const std::function<bool(const RegisterEntry&)>& expired) {
    for (std::size_t i = entries_.size(); i-- > 0;) {
        // `expired` must not add entries: growth of the vector would leave this reference
        // dangling.
        RegisterEntry& entry = entries_[i];
        if (entry.path.empty() || !expired(entry)) continue;
        index_.erase(entry.path);
        entry.path.clear();
        ++removed_;
    }
    Compact();
}

void PrintedRegister::Compact() {
    if (removed_ == 0) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].path.empty()) continue;
        // With A, a hole and C, C moves from position 2 to 1; an entry already in place is not
        // moved onto itself.
        if (kept != i) entries_[kept] = std::move(entries_[i]);
        index_[entries_[kept].path] = kept;
        ++kept;
    }
    entries_.resize(kept);
    removed_ = 0;
}

bool IsExpired(std::uint32_t stamp, std::uint32_t now) {
    // Unsigned subtraction survives the wrap: stamp 4294967290 and now 10 give age 16.
    const std::uint32_t age = now - stamp;
    return stamp == 0 || age > kRetentionMs;
}

}  // namespace monitor
