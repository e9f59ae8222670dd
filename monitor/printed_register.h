// The printed register: the jobs sent recently, in the order they were sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace monitor {

// Path and stamp are kept apart rather than as "path|stamp": a POSIX file name
// may itself hold "|".
struct RegisterEntry {
    std::string path;     // the batch file's full path, exactly as the listing built it
    std::uint32_t stamp;  // tick count right after the copy
    std::string Text() const { return path + "|" + std::to_string(stamp); }
};

// Entries stay in insertion order; a hash index beside them makes the lookup of
// one listed path cost O(1), so a listing of n batch files costs O(n).
class PrintedRegister {
public:
    void Add(std::string path, std::uint32_t stamp);
    // Exact, case-sensitive comparison of whole paths.
    bool Contains(const std::string& path) const { return index_.contains(path); }
    std::size_t Count() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    const std::vector<RegisterEntry>& Entries() const { return entries_; }

    // Visits the entries from the last to the first and removes those for which
    // `expired` returns true; the others keep their order.
    void RemoveExpired(const std::function<bool(const RegisterEntry&)>& expired);

private:
    std::vector<RegisterEntry> entries_;
    std::unordered_set<std::string> index_;
};

// How long a sent job's files stay in the folder before the purge deletes them.
inline constexpr std::uint32_t kRetentionMs = 15000;

// An entry stamped 0 goes at once; any other goes once its age, taken modulo
// 2^32 so the counter's wrap-around does no harm, exceeds the retention.
bool IsExpired(std::uint32_t stamp, std::uint32_t now);

}  // namespace monitor
