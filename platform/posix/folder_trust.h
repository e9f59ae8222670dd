// The POSIX judgement of a job folder (or of a file the owner alone must control), for any user rather than only
// the monitor's own, with what it asks the system replaceable by a test.
#pragma once

#include "monitor/file_system.h"

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::files {

// Account and group names for the judgement's texts. Each id is looked up at
// most once and kept: a lookup may wait on a directory server (LDAP, NIS),
// and names change too rarely to be worth asking again.
class AccountNames {
public:
    using Lookup = std::function<std::optional<std::string>(unsigned id)>;
    AccountNames(Lookup users, Lookup groups) : users_(std::move(users)), groups_(std::move(groups)) {}

    // The account's name, or its number where it has none.
    std::string UserName(uid_t uid);
    // "ana (uid 1000)", or "1000 (uid 1000)".
    std::string User(uid_t uid);
    // "lp (gid 7)", or "gid 7".
    std::string Group(gid_t gid);

private:
    std::optional<std::string> Find(std::map<unsigned, std::optional<std::string>>& cache, const Lookup& lookup,
                                    unsigned id);

    Lookup users_;
    Lookup groups_;
    std::mutex mutex_;
    std::map<unsigned, std::optional<std::string>> userNames_;
    std::map<unsigned, std::optional<std::string>> groupNames_;
};

// The system's names (getpwuid_r, getgrgid_r), one cache for the process.
std::shared_ptr<AccountNames> SystemAccountNames();

// What a judgement asks beyond the folders themselves, and the owner's word.
struct TrustContext {
    // Null: SystemAccountNames().
    std::shared_ptr<AccountNames> names;
    // statfs()'s f_type of an opened folder, nothing (with errno) when it
    // cannot tell, which makes the folder one that could not be examined.
    // Null: fstatfs() itself; a test stands in a network file system.
    std::function<std::optional<std::int64_t>(int fd)> fileSystemType;
    // The owner vouches for the servers of network and user-space file
    // systems (the opt-in --permitir-arquivos): a folder on one is judged by
    // its modes like a local one, instead of counting as shared.
    bool networkTrusted = false;
    // The owner id root's files show as to this process: 0, or, in a user
    // namespace that maps only the user (a service of a user's own systemd
    // manager sandboxed with PrivateUsers=), the overflow id that stands for
    // every owner the namespace does not map. Nothing: read from /proc.
    std::optional<uid_t> rootSeenAs;
    // The folder (device and inode) the judgement must be of: the one the
    // file layer pinned. A path that leads to another by the time it is
    // examined is judged shared, since whoever put that one there chose it.
    std::optional<std::pair<dev_t, ino_t>> expectedFolder;
};

// What rootSeenAs is, from the text of /proc/self/uid_map and of
// /proc/sys/kernel/overflowuid: the id inside for id 0 outside where a range
// of the map holds it (0 when the map cannot be read), the overflow id
// otherwise.
uid_t RootSeenAs(std::string_view uidMap, std::string_view overflowUid);

// As JudgeJobFolder, with `user` in place of the process's effective user.
// Private when all of this holds, shared (with the first cause found) else:
// - the folder belongs to `user`, neither its group nor others may write it,
//   and no POSIX ACL entry (access or default) lets anyone else write;
// - each folder above it, and each folder that holds a symbolic link on the
//   way to it, belongs to root or `user` and nobody else may write it (group,
//   others or an ACL entry), unless it is root's and has the sticky bit (/tmp);
// - none of those folders is on a network or user-space file system (NFS,
//   CIFS/SMB, FUSE, 9P, AFS, Ceph and the like: its modes do not show who
//   writes through the server), unless `context.networkTrusted`.
monitor::FolderJudgement JudgeJobFolderFor(const std::string& folderWithDelimiter, uid_t user,
                                           const TrustContext& context = {});

// A job folder's last judgement with what it rested on: each folder from the
// root down to it, as lstat() showed it. The folder is judged at every scan
// for months on end; while every one of those folders shows as it did, the
// judgement stands, for one lstat() each instead of the whole examination.
// Whatever could change it (a mode, an owner, an ACL, an entry renamed,
// replaced or made a link) sets the change time of a folder on that way.
// Kept only for a plain path (absolute, no link, no "." or "..") on which
// every change time lies well before the examination began, so that a change
// made during it, even within one tick of a coarse clock, still shows; never
// where network file systems are trusted, whose servers keep their own times;
// never for a judgement that rests on a failure to look; and forgotten when
// the clock is set back. Every call gives the same context but for
// `expectedFolder` (the pin, part of what the judgement is of).
class FolderJudgementMemory {
public:
    struct Clocks {
        std::int64_t realNs = 0;       // since 1970, the clock of change times
        std::int64_t sinceBootNs = 0;  // never set back
    };
    // Null: the system's clocks.
    explicit FolderJudgementMemory(std::function<Clocks()> now = {}) : now_(std::move(now)) {}

    // As JudgeJobFolderFor.
    monitor::FolderJudgement Judge(const std::string& folderWithDelimiter, uid_t user,
                                   const TrustContext& context = {});

private:
    struct Seen {
        dev_t device = 0;
        ino_t inode = 0;
        mode_t mode = 0;
        uid_t owner = 0;
        gid_t group = 0;
        std::int64_t changedNs = 0;
        bool operator==(const Seen&) const = default;
    };
    static Clocks SystemClocks();
    static std::optional<Seen> Look(const std::string& path);
    bool Remember(const std::string& folder, std::int64_t startNs, const TrustContext& context);
    bool StillHolds() const;

    std::function<Clocks()> now_;
    // The real time less the time since boot when the judgement was kept.
    std::int64_t rememberedOffsetNs_ = 0;
    std::string folder_;
    uid_t user_ = 0;
    std::optional<std::pair<dev_t, ino_t>> expected_;
    std::vector<std::pair<std::string, Seen>> way_;
    std::optional<monitor::FolderJudgement> judgement_;
};

// A file descriptor, closed with its owner.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct PrivateFileOpening {
    // Open for reading when the file is trusted; invalid otherwise.
    FileDescriptor file;
    // The system's code when the file could not be reached or opened (ENOENT
    // for a missing one); 0 otherwise.
    int error = 0;
    // shared: why the file is not trusted (it was then not opened for reading).
    monitor::FolderJudgement judgement;
    // Where the path led, links resolved, for the texts.
    std::string resolved;
};

// Opens a file that only `user` may change, for reading: a plain file that
// belongs to `user` or root and that nobody else may write (group, others or
// an ACL entry), in a folder that passes the test of a private job folder
// (owned by `user` or root), above which and on the way to which every
// folder passes it too. The path may lead through symbolic links (a dotfile
// manager's): the folder holding each link is judged, and so are the target
// and its folders. The descriptor is the very file judged.
PrivateFileOpening OpenPrivateFileFor(const std::string& path, uid_t user, const TrustContext& context = {});

}  // namespace platform::files
