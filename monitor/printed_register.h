// The printed register: the jobs sent recently, in the order they were sent.
#pragma once

#include "monitor/bounds.h"
#include "monitor/file_system.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace monitor {

// Path and stamp are kept apart rather than as "path|stamp": a POSIX file name
// may itself hold "|". The files' stamps at sending tell the job that was sent
// from a new one written later under the same name.
struct RegisterEntry {
    std::string path;                    // the batch file's full path, exactly as the listing built it
    std::uint32_t stamp;                 // tick count right after the copy
    std::optional<FileStamp> batchFile;  // as it was when the job was taken
    std::optional<FileStamp> dataFile;   // as it was when the job was taken
};

// Entries stay in insertion order; a hash index beside them makes the lookup of
// one listed path cost O(1), so a listing of n batch files costs O(n).
class PrintedRegister {
public:
    // A path already present (a job rewritten and sent again) loses its old
    // entry: the new one goes to the end.
    void Add(RegisterEntry entry);
    // Exact, case-sensitive comparison of whole paths.
    bool Contains(const std::string& path) const { return index_.contains(path); }
    // The entry for a path, or null.
    const RegisterEntry* Find(const std::string& path) const;
    std::size_t Count() const { return entries_.size() - removed_; }
    bool Empty() const { return Count() == 0; }
    // Visits the live entries in insertion order.
    void ForEach(const std::function<void(const RegisterEntry&)>& visit) const;
    // The live entries in insertion order, copied.
    std::vector<RegisterEntry> Entries() const;

    // Visits the entries from the last to the first and removes those for which
    // `expired` returns true; the others keep their order.
    void RemoveExpired(const std::function<bool(const RegisterEntry&)>& expired);

private:
    void Compact();

    // Removed entries leave a hole (an empty path) until the next purge
    // compacts the list, so that replacing one entry costs O(1).
    std::vector<RegisterEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_;  // path -> position in entries_
    std::size_t removed_ = 0;
};

// An entry stamped 0 goes at once; any other goes once its age, taken modulo
// 2^32 so the counter's wrap-around does no harm, exceeds the retention.
bool IsExpired(std::uint32_t stamp, std::uint32_t now);

}  // namespace monitor
