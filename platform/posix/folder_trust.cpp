#include "platform/folder_trust.h"
#include "platform/posix/folder_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <set>
#include <utility>
#include <vector>

namespace platform::files {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

std::optional<std::string> AccountNames::Find(std::map<unsigned, std::optional<std::string>>& cache,
                                              const Lookup& lookup, unsigned id) {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto known = cache.find(id);
    if (known != cache.end()) return known->second;
    std::optional<std::string> name = lookup ? lookup(id) : std::nullopt;
    cache.emplace(id, name);
    return name;
}

std::string AccountNames::UserName(uid_t uid) { return Find(userNames_, users_, uid).value_or(std::to_string(uid)); }

std::string AccountNames::User(uid_t uid) { return UserName(uid) + " (uid " + std::to_string(uid) + ")"; }

std::string AccountNames::Group(gid_t gid) {
    const std::string number = "gid " + std::to_string(gid);
    const auto name = Find(groupNames_, groups_, gid);
    return name ? *name + " (" + number + ")" : number;
}

std::shared_ptr<AccountNames> SystemAccountNames() {
    static const auto names = std::make_shared<AccountNames>(
        [](unsigned uid) -> std::optional<std::string> {
            std::vector<char> buffer(16384);
            passwd entry{};
            passwd* found = nullptr;
            if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
                return std::nullopt;
            }
            return std::string(found->pw_name);
        },
        [](unsigned gid) -> std::optional<std::string> {
            std::vector<char> buffer(16384);
            group entry{};
            group* found = nullptr;
            if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
                return std::nullopt;
            }
            return std::string(found->gr_name);
        });
    return names;
}

namespace {

using PathFd = FileDescriptor;

std::string ErrorText(int error) {
    return std::string(std::strerror(error)) + " (código " + std::to_string(error) + ")";
}

std::string ModeText(mode_t mode) {
    char text[16] = {};
    static_cast<void>(std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777)));
    return text;
}

// A path as it can be pasted into a shell.
std::string ShellWord(const std::string& path) {
    const bool plain = !path.empty() && path.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./-+,:@%") == std::string::npos;
    if (plain) return path;
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ParentName(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return name.substr(0, slash);
}

std::string Joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// ---- The file systems whose modes do not tell who writes ----

// statfs() magic numbers (linux/magic.h and the file systems' own sources) of
// file systems where other machines or a user-space server decide who
// writes: the local modes show only what the client was told.
struct NetworkFileSystem {
    std::int64_t magic;
    const char* name;
};
constexpr NetworkFileSystem kNetworkFileSystems[] = {
    {0x6969, "NFS"},
    {0xFF534D42, "CIFS/SMB"},
    {0xFE534D42, "SMB2"},
    {0x517B, "SMB"},
    {0x65735546, "FUSE"},
    {0x65735543, "FUSE (fusectl)"},
    {0x01021997, "9P"},
    {0x5346414F, "AFS"},
    {0x6B414653, "AFS (kAFS)"},
    {0x00C36400, "Ceph"},
    {0x73757245, "Coda"},
    {0x564C, "NCP"},
    {0x01161970, "GFS2"},
    {0x7461636F, "OCFS2"},
    {0x0BD00BD0, "Lustre"},
    {0x47504653, "GPFS"},
    {0x20030528, "OrangeFS"},
    {0x786F4256, "vboxsf"},
    {0x19830326, "FhGFS/BeeGFS"},
    {0x013111A8, "IBRIX"},
};

const char* NetworkFileSystemName(std::int64_t type) {
    for (const NetworkFileSystem& known : kNetworkFileSystems) {
        if (known.magic == type) return known.name;
    }
    return nullptr;
}

std::optional<std::int64_t> SystemFileSystemType(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return std::nullopt;
    // f_type is signed on some architectures; the magic numbers are 32 bits.
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(info.f_type));
}

// ---- POSIX ACLs, read from their extended attributes ----

// The kernel's format (also what libacl reads): a 4-byte version (2), then
// 8-byte entries {tag u16, perm u16, id u32}, little-endian.
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;

struct AclGrant {
    std::uint16_t tag = 0;
    std::uint32_t id = 0;
    bool isDefault = false;
};

struct AclReading {
    std::optional<AclGrant> grant;  // the first entry that lets someone else write
    int error = 0;                  // the ACL is there but could not be read
};

std::uint32_t LittleEndian(const unsigned char* bytes, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// The attribute's bytes; nothing with error 0 when there is none.
std::optional<std::vector<unsigned char>> ReadAttribute(int fd, bool pathOnly, bool directory, const char* attribute,
                                                        int& error) {
    error = 0;
    // An O_PATH descriptor refuses fgetxattr(); its /proc link names the very
    // object it holds, whatever its path leads to by now. Without /proc a
    // folder is opened for reading from the descriptor instead.
    const std::string proc = pathOnly ? "/proc/self/fd/" + std::to_string(fd) : std::string();
    PathFd reopened;
    int readable = pathOnly ? -1 : fd;
    std::vector<unsigned char> bytes(256);
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t size = readable >= 0 ? ::fgetxattr(readable, attribute, bytes.data(), bytes.size())
                                           : ::getxattr(proc.c_str(), attribute, bytes.data(), bytes.size());
        if (size >= 0) {
            bytes.resize(static_cast<std::size_t>(size));
            return bytes;
        }
        const int failure = errno;
        if (failure == ENODATA || failure == ENOTSUP) return std::nullopt;
        if (failure == ENOENT && readable < 0 && directory) {
            // The object is held open, so only a missing /proc is not found.
            reopened = PathFd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!reopened.Valid()) {
                error = errno;
                return std::nullopt;
            }
            readable = reopened.Get();
            continue;
        }
        if (failure != ERANGE) {
            error = failure;
            return std::nullopt;
        }
        bytes.resize(bytes.size() * 4);
    }
    error = ERANGE;
    return std::nullopt;
}

// Whether the access ACL (and, for a folder, the default ACL that what is
// created in it inherits) lets anyone but `user` write: a named user or group
// entry, the owning group's entry or the mask with write; in the default ACL
// also the others' entry. Erring towards "someone may": the mask is not
// applied to the entries it limits.
AclReading ReadAclGrant(int fd, bool pathOnly, bool directory, uid_t user) {
    AclReading reading;
    // Read by name, not looked for in the list of names: a FUSE server may
    // list none, or only its own, and still answer for an ACL.
    for (const bool isDefault : {false, true}) {
        if (isDefault && !directory) break;
        int error = 0;
        const auto bytes = ReadAttribute(fd, pathOnly, directory,
                                         isDefault ? "system.posix_acl_default" : "system.posix_acl_access", error);
        if (!bytes) {
            if (error != 0) reading.error = error;
            if (error != 0) return reading;
            continue;
        }
        if (bytes->size() < 4 || (bytes->size() - 4) % 8 != 0 || LittleEndian(bytes->data(), 4) != 2) {
            reading.error = EINVAL;
            return reading;
        }
        for (std::size_t at = 4; at < bytes->size(); at += 8) {
            const auto tag = static_cast<std::uint16_t>(LittleEndian(bytes->data() + at, 2));
            const auto perm = static_cast<std::uint16_t>(LittleEndian(bytes->data() + at + 2, 2));
            const std::uint32_t id = LittleEndian(bytes->data() + at + 4, 4);
            if ((perm & kAclWrite) == 0) continue;
            const bool someoneElse = (tag == kAclUser && id != user && id != 0) || tag == kAclGroup ||
                                     tag == kAclGroupObj || tag == kAclMask || (tag == kAclOther && isDefault);
            if (someoneElse) {
                reading.grant = AclGrant{tag, id, isDefault};
                return reading;
            }
        }
    }
    return reading;
}

// ---- What was found, and its text ----

// How a folder stands to what is judged.
enum class Role {
    Subject,     // the job folder, or the folder holding a file that is judged
    File,        // the file itself
    Above,       // a folder above the subject folder
    LinkHolder,  // a folder holding a symbolic link on the way
};

enum class Cause {
    Private,
    Unexaminable,
    NotOwner,
    OthersWrite,
    GroupWrite,
    AclWrite,
    AclUnreadable,
    Network,
};

// What is judged, as the texts name it.
struct Subject {
    const char* the;      // "a pasta de trabalhos"
    const char* of;       // "da pasta de trabalhos"
    const char* another;  // "uma pasta de trabalhos"
};
constexpr Subject kJobFolder{"a pasta de trabalhos", "da pasta de trabalhos", "uma pasta de trabalhos"};
constexpr Subject kPrivateFile{"o arquivo", "do arquivo", "um arquivo"};

// The first cause found, with everything its text needs: the judgement's facts.
struct Finding {
    Cause cause = Cause::Private;
    Role role = Role::Subject;
    std::string name;  // the folder or file
    std::string link;  // LinkHolder: the link it holds; Above: the link below it, if any
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    AclGrant acl;
    int error = 0;
    std::int64_t fileSystem = 0;
};

std::string Facts(const Finding& f, uid_t user) {
    return std::to_string(static_cast<int>(f.cause)) + "|" + std::to_string(static_cast<int>(f.role)) + "|" + f.name +
           "|" + f.link + "|" + std::to_string(f.owner) + "|" + std::to_string(f.group) + "|" + std::to_string(f.mode) +
           "|" + std::to_string(f.acl.tag) + ":" + std::to_string(f.acl.id) + ":" + (f.acl.isDefault ? "d" : "a") +
           "|" + std::to_string(f.error) + "|" + std::to_string(f.fileSystem) + "|" + std::to_string(user);
}

std::string AclEntryText(const AclGrant& grant, AccountNames& names) {
    std::string text = grant.isDefault ? "default:" : "";
    switch (grant.tag) {
        case kAclUser: return text + "user:" + names.User(grant.id);
        case kAclGroup: return text + "group:" + names.Group(grant.id);
        case kAclGroupObj: return text + "group::";
        case kAclMask: return text + "mask::";
        case kAclOther: return text + "other::";
        default: return text + "?";
    }
}

std::string Explain(const Finding& f, uid_t user, const std::string& subjectName, const Subject& subject,
                    AccountNames& names) {
    const std::string command = ShellWord(f.name);
    const bool file = f.role == Role::File;
    const std::string the = (file ? "o arquivo " : "a pasta ") + f.name;
    const std::string in = (file ? "no arquivo " : "na pasta ") + f.name;
    const std::string named = subjectName.empty() ? "" : " " + subjectName;
    const std::string what = subject.the + named;
    // How a folder that is not the subject stands to it, as a phrase set
    // off by commas.
    std::string where;
    if (f.role == Role::Above) {
        where =
            f.link.empty() ? "acima " + (subject.of + named) : "acima do link " + f.link + " no caminho até " + what;
    } else if (f.role == Role::LinkHolder) {
        where = "que contém o link " + f.link + " no caminho até " + what;
    }
    const std::string aside = where.empty() ? "" : ", " + where + ",";
    const std::string atEnd = where.empty() ? "" : ", " + where;
    const bool own = f.role == Role::Subject || f.role == Role::File;
    const std::string privately = (file ? "chmod 600 " : "chmod 700 ") + command;
    const std::string fix = file ? "para corrigir: " : "para torná-la particular: ";
    const std::string mode = "(modo " + ModeText(f.mode) +
                             (!own && (f.mode & S_ISVTX) != 0 ? "; o bit sticky só protege numa pasta do root" : "") +
                             ")";

    switch (f.cause) {
        case Cause::Private:
            return the + " pertence a " + names.User(f.owner) + " e só o dono pode gravar " +
                   (file ? "nele " : "nela ") + mode;
        case Cause::NotOwner:
            if (own) {
                return the + " pertence a " + names.User(f.owner) + ", e o monitor roda como " + names.User(user) +
                       "; use " + (file ? "um arquivo" : "uma pasta") + " de " + names.UserName(user) +
                       " ou, como root: chown " + ShellWord(names.UserName(user)) + " " + command + " && " + privately;
            }
            return the + aside + " pertence a " + names.User(f.owner) + ", que pode substituir " + what + "; use " +
                   subject.another + " fora de " + f.name;
        case Cause::OthersWrite:
            if (own) return "outros usuários podem gravar " + in + " " + mode + "; " + fix + privately;
            return "outros usuários podem gravar " + in + " " + mode + aside + " e com isso substituir " + what +
                   "; para corrigir: chmod o-w " + command;
        case Cause::GroupWrite:
            if (own) {
                return "o grupo " + names.Group(f.group) + " (ou uma entrada de ACL) pode gravar " + in + " " + mode +
                       "; " + fix + privately;
            }
            return "o grupo " + names.Group(f.group) + " pode gravar " + in + " " + mode + aside +
                   " e com isso substituir " + what + "; para corrigir: chmod g-w " + command;
        case Cause::AclWrite:
            if (own) {
                return "a entrada de ACL " + AclEntryText(f.acl, names) + " permite gravar " + in + "; " + fix +
                       "setfacl -b " + command + " && " + privately;
            }
            return "a entrada de ACL " + AclEntryText(f.acl, names) + " permite gravar " + in + aside +
                   " e com isso substituir " + what + "; para corrigir: setfacl -b " + command;
        case Cause::Unexaminable: return "não foi possível examinar " + the + atEnd + ": " + ErrorText(f.error);
        case Cause::AclUnreadable:
            return "não foi possível ler a ACL " + std::string(file ? "do arquivo " : "da pasta ") + f.name + atEnd +
                   ": " + ErrorText(f.error);
        case Cause::Network: {
            const char* kind = NetworkFileSystemName(f.fileSystem);
            return the + aside + " está num sistema de arquivos de rede ou de espaço do usuário (" +
                   (kind != nullptr ? kind : "?") +
                   "), cujas permissões vistas daqui não mostram quem mais grava nele pelo servidor; se o dono confia "
                   "em quem grava pelo servidor: --permitir-arquivos";
        }
    }
    return {};
}

// ---- Walking a path without following a link unseen ----

struct LinkHolder {
    PathFd folder;
    std::string name;
    std::string link;
};

struct Walk {
    PathFd holder;  // the folder the last component was found in
    PathFd object;  // O_PATH, the object the path leads to
    std::string lastName;
    std::string name;  // the resolved path
    std::vector<LinkHolder> linkHolders;
    int error = 0;
    std::string failedAt;
};

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Resolves `path` one component at a time, opening each with O_NOFOLLOW, so
// that every symbolic link is seen: its target is followed by hand, and the
// folder that holds it is kept for the judgement. ".." goes to the folder
// really above, as the kernel's own resolution does once links are resolved.
Walk Resolve(const std::string& path) {
    Walk walk;
    const auto fail = [&](const std::string& at) {
        walk.error = errno;
        walk.failedAt = at;
        return std::move(walk);
    };
    std::string name;
    PathFd folder;
    if (path.starts_with('/')) {
        folder = PathFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        name = "/";
    } else {
        folder = PathFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::vector<char> here(4096);
        name = ::getcwd(here.data(), here.size()) != nullptr ? std::string(here.data()) : ".";
    }
    if (!folder.Valid()) return fail(name);

    std::deque<std::string> pending;
    for (std::string& part : Components(path)) pending.push_back(std::move(part));
    int links = 0;
    PathFd object;
    std::string lastName = ".";
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            PathFd parent(::openat(folder.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!parent.Valid()) return fail(ParentName(name));
            folder = std::move(parent);
            name = ParentName(name);
            continue;
        }
        // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
        PathFd next(::openat(folder.Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) return fail(Joined(name, part));
        struct stat info {};
        if (::fstat(next.Get(), &info) != 0) return fail(Joined(name, part));
        if (S_ISLNK(info.st_mode)) {
            errno = ELOOP;
            if (++links > 40) return fail(Joined(name, part));
            std::vector<char> target(4096);
            const ssize_t size = ::readlinkat(next.Get(), "", target.data(), target.size());
            if (size < 0) return fail(Joined(name, part));
            if (size == 0 || static_cast<std::size_t>(size) >= target.size()) {
                errno = size == 0 ? ENOENT : ENAMETOOLONG;
                return fail(Joined(name, part));
            }
            const std::string text(target.data(), static_cast<std::size_t>(size));
            PathFd holder(::dup(folder.Get()));
            if (!holder.Valid()) return fail(name);
            walk.linkHolders.push_back({std::move(holder), name, Joined(name, part)});
            std::vector<std::string> parts = Components(text);
            pending.insert(pending.begin(), parts.begin(), parts.end());
            if (text.starts_with('/')) {
                folder = PathFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!folder.Valid()) return fail("/");
                name = "/";
            }
            continue;
        }
        if (pending.empty()) {
            walk.holder = std::move(folder);
            walk.object = std::move(next);
            walk.lastName = part;
            walk.name = Joined(name, part);
            return walk;
        }
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return fail(Joined(name, part));
        }
        folder = std::move(next);
        name = Joined(name, part);
    }
    // The path ended in the folder reached (".", "/", "x/.."): what holds it is the one above.
    walk.object = std::move(folder);
    walk.name = name;
    walk.holder = PathFd(::openat(walk.object.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!walk.holder.Valid()) return fail(ParentName(name));
    walk.lastName = ".";
    return walk;
}

// ---- The judgement ----

// Read once: a process never leaves its user namespace.
uid_t SystemRootSeenAs() {
    static const uid_t seen = [] {
        const auto read = [](const char* path) {
            std::string text;
            const PathFd fd(::open(path, O_RDONLY | O_CLOEXEC));
            char buffer[512];
            for (ssize_t got; fd.Valid() && (got = ::read(fd.Get(), buffer, sizeof buffer)) > 0;) {
                text.append(buffer, static_cast<std::size_t>(got));
            }
            return text;
        };
        return RootSeenAs(read("/proc/self/uid_map"), read("/proc/sys/kernel/overflowuid"));
    }();
    return seen;
}

class Judge {
public:
    Judge(uid_t user, const TrustContext& context)
        : user_(user), context_(context), root_(context.rootSeenAs.value_or(SystemRootSeenAs())) {}

    // The rule for the folder itself (or the folder of a judged file): its
    // owner, and nobody else may write it.
    std::optional<Finding> Own(int fd, const struct stat& info, const std::string& name, Role role, bool rootMayOwn) {
        Finding f = Base(info, name, role);
        if (info.st_uid != user_ && !(rootMayOwn && IsRoot(info.st_uid))) return With(f, Cause::NotOwner);
        if ((info.st_mode & S_IWOTH) != 0) return With(f, Cause::OthersWrite);
        // Where the folder carries an access control list, the group bits
        // are its mask: a named user or group allowed to write shows here
        // too, and chmod 700 takes that right away as well.
        if ((info.st_mode & S_IWGRP) != 0) return With(f, Cause::GroupWrite);
        if (auto acl = Acl(fd, role != Role::File, S_ISDIR(info.st_mode), f)) return acl;
        if (role != Role::File) return Network(fd, f);
        return std::nullopt;
    }

    // The rule for a folder above, or one holding a link on the way: whoever
    // may rename entries in it can put a folder of their own in the place of
    // what lies below. Walked through "..", which is never a link, up to the
    // root (the one folder that is its own parent). A folder judged already
    // was judged with all those above it.
    // `startInfo`, where the caller has it, is what fstat() on `start` said.
    std::optional<Finding> AboveChain(PathFd start, const struct stat* startInfo, std::string name, Role role,
                                      const std::string& link, bool judgeStart) {
        PathFd current = std::move(start);
        struct stat info {};
        if (startInfo != nullptr) {
            info = *startInfo;
        } else if (::fstat(current.Get(), &info) != 0) {
            return Unexaminable(name, errno, role, link);
        }
        for (int depth = 0; depth < 4096; ++depth) {
            const bool firstVisit = seen_.insert({info.st_dev, info.st_ino}).second;
            if (judgeStart || depth > 0) {
                if (!firstVisit) return std::nullopt;
                if (auto finding = Above(current.Get(), info, name, role, link)) return finding;
            }
            PathFd parent(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat parentInfo {};
            if (!parent.Valid() || ::fstat(parent.Get(), &parentInfo) != 0) {
                return Unexaminable(ParentName(name), errno, Role::Above, link);
            }
            if (parentInfo.st_dev == info.st_dev && parentInfo.st_ino == info.st_ino) return std::nullopt;
            current = std::move(parent);
            info = parentInfo;
            name = ParentName(name);
            role = Role::Above;
        }
        return std::nullopt;
    }

    void MarkSeen(const struct stat& info) { seen_.insert({info.st_dev, info.st_ino}); }

    static Finding Unexaminable(const std::string& name, int error, Role role, const std::string& link) {
        Finding f;
        f.cause = Cause::Unexaminable;
        f.role = role;
        f.name = name;
        f.link = link;
        f.error = error;
        return f;
    }

private:
    static Finding Base(const struct stat& info, const std::string& name, Role role) {
        Finding f;
        f.role = role;
        f.name = name;
        f.owner = info.st_uid;
        f.group = info.st_gid;
        f.mode = info.st_mode & 07777;
        return f;
    }
    static Finding With(Finding f, Cause cause) {
        f.cause = cause;
        return f;
    }

    std::optional<Finding> Above(int fd, const struct stat& info, const std::string& name, Role role,
                                 const std::string& link) {
        Finding f = Base(info, name, role);
        f.link = link;
        if (!IsRoot(info.st_uid) && info.st_uid != user_) return With(f, Cause::NotOwner);
        // Root's folder with the sticky bit (/tmp): nobody may rename or
        // remove an entry there that is not theirs.
        const bool sticky = IsRoot(info.st_uid) && (info.st_mode & S_ISVTX) != 0;
        if (!sticky) {
            if ((info.st_mode & S_IWOTH) != 0) return With(f, Cause::OthersWrite);
            if ((info.st_mode & S_IWGRP) != 0) return With(f, Cause::GroupWrite);
            if (auto acl = Acl(fd, true, true, f)) return acl;
        }
        return Network(fd, f);
    }

    std::optional<Finding> Acl(int fd, bool pathOnly, bool directory, Finding f) {
        const AclReading reading = ReadAclGrant(fd, pathOnly, directory, user_);
        if (reading.error != 0) {
            f.error = reading.error;
            return With(f, Cause::AclUnreadable);
        }
        if (!reading.grant) return std::nullopt;
        f.acl = *reading.grant;
        return With(f, Cause::AclWrite);
    }

    std::optional<Finding> Network(int fd, Finding f) {
        if (context_.networkTrusted) return std::nullopt;
        errno = 0;
        const auto type = context_.fileSystemType ? context_.fileSystemType(fd) : SystemFileSystemType(fd);
        if (!type) {
            // A FUSE server may fail statfs() on purpose: a folder whose
            // file system cannot be told could be anyone's.
            f.error = errno != 0 ? errno : EIO;
            return With(f, Cause::Unexaminable);
        }
        if (NetworkFileSystemName(*type) == nullptr) return std::nullopt;
        f.fileSystem = *type;
        return With(f, Cause::Network);
    }

    uid_t user_;
    // A namespace that does not map root shows root's folders (/, /home) as
    // owned by the overflow id. So does it every other owner it does not map,
    // which cannot be told apart from there: inside such a sandbox a folder
    // above of another account's counts as root's.
    bool IsRoot(uid_t owner) const { return owner == 0 || owner == root_; }

    const TrustContext& context_;
    uid_t root_;
    std::set<std::pair<dev_t, ino_t>> seen_;
};

monitor::FolderJudgement Judged(bool shared, const Finding& finding, uid_t user, const TrustContext& context,
                                std::string subjectName, const Subject& subject) {
    monitor::FolderJudgement judgement;
    judgement.shared = shared;
    judgement.facts = Facts(finding, user);
    std::shared_ptr<AccountNames> names = context.names ? context.names : SystemAccountNames();
    judgement.explain = [finding, user, subjectName = std::move(subjectName), subject, names] {
        return Explain(finding, user, subjectName, subject, *names);
    };
    return judgement;
}

monitor::FolderJudgement Unexamined(const std::string& what, const std::string& name, int error) {
    monitor::FolderJudgement judgement;
    judgement.shared = true;
    judgement.fixedReason = "não foi possível examinar " + what + " " + name + ": " + ErrorText(error);
    return judgement;
}

// The folders above what was judged, and every folder holding a link on the
// way (with the folders above it), by the rule for folders above.
std::optional<Finding> JudgeSurroundings(Judge& judge, Walk& walk, PathFd subjectFolder,
                                         const struct stat& subjectFolderInfo, const std::string& subjectFolderName) {
    if (auto finding =
            judge.AboveChain(std::move(subjectFolder), &subjectFolderInfo, subjectFolderName, Role::Above, {}, false)) {
        return finding;
    }
    for (LinkHolder& holder : walk.linkHolders) {
        if (auto finding =
                judge.AboveChain(std::move(holder.folder), nullptr, holder.name, Role::LinkHolder, holder.link, true)) {
            return finding;
        }
    }
    return std::nullopt;
}

}  // namespace

uid_t RootSeenAs(std::string_view uidMap, std::string_view overflowUid) {
    // Each line: the first id inside, the first id outside, the count.
    std::size_t at = 0;
    bool any = false;
    while (at < uidMap.size()) {
        std::size_t end = uidMap.find('\n', at);
        if (end == std::string_view::npos) end = uidMap.size();
        unsigned long long inside = 0;
        unsigned long long outside = 0;
        unsigned long long count = 0;
        const std::string line(uidMap.substr(at, end - at));
        if (std::sscanf(line.c_str(), "%llu %llu %llu", &inside, &outside, &count) == 3) {
            any = true;
            // Root's own files are those of id 0 outside.
            if (outside == 0 && count > 0) return static_cast<uid_t>(inside);
        }
        at = end + 1;
    }
    if (!any) return 0;
    const std::string overflow(overflowUid);
    unsigned long long id = 0;
    if (std::sscanf(overflow.c_str(), "%llu", &id) != 1) return 0;
    return static_cast<uid_t>(id);
}

namespace {

// `conclusive` false: the judgement rests on a failure to look (an error, a
// folder swapped meanwhile), not on what was seen, and is no judgement to
// keep: the next scan looks again.
monitor::FolderJudgement JudgeJobFolderAt(const std::string& folderText, uid_t user, const TrustContext& context,
                                          bool& conclusive) {
    conclusive = false;
    std::string given = folderText;
    while (given.size() > 1 && given.back() == '/') given.pop_back();

    // Every later look goes through the descriptors opened here, never
    // through the text again. O_PATH: a folder we may not list can still be
    // judged.
    Walk walk = Resolve(given);
    if (walk.error == 0 && !walk.object.Valid()) walk.error = ENOENT;
    struct stat info {};
    if (walk.error == 0 && ::fstat(walk.object.Get(), &info) != 0) walk.error = errno;
    if (walk.error == 0 && !S_ISDIR(info.st_mode)) walk.error = ENOTDIR;
    if (walk.error != 0) return Unexamined("a pasta", given, walk.error);
    if (context.expectedFolder &&
        (info.st_dev != context.expectedFolder->first || info.st_ino != context.expectedFolder->second)) {
        return monitor::FolderJudgement(
            true, "a pasta " + given + " foi trocada por outra enquanto era examinada; ela é julgada de novo");
    }

    Judge judge(user, context);
    judge.MarkSeen(info);
    std::optional<Finding> finding = judge.Own(walk.object.Get(), info, walk.name, Role::Subject, false);
    if (!finding) finding = JudgeSurroundings(judge, walk, std::move(walk.object), info, walk.name);
    if (finding) {
        conclusive = finding->cause != Cause::Unexaminable && finding->cause != Cause::AclUnreadable;
        return Judged(true, *finding, user, context, {}, kJobFolder);
    }
    conclusive = true;
    Finding fine;
    fine.name = walk.name;
    fine.owner = info.st_uid;
    fine.mode = info.st_mode & 07777;
    return Judged(false, fine, user, context, {}, kJobFolder);
}

}  // namespace

monitor::FolderJudgement JudgeJobFolderFor(const std::string& folderText, uid_t user, const TrustContext& context) {
    bool conclusive = false;
    return JudgeJobFolderAt(folderText, user, context, conclusive);
}

FolderJudgementMemory::Clocks FolderJudgementMemory::SystemClocks() {
    const auto read = [](clockid_t clock) {
        struct timespec now {};
        ::clock_gettime(clock, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    return {read(CLOCK_REALTIME), read(CLOCK_BOOTTIME)};
}

std::optional<FolderJudgementMemory::Seen> FolderJudgementMemory::Look(const std::string& path) {
    struct stat info {};
    if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    return Seen{info.st_dev,  info.st_ino,
                info.st_mode, info.st_uid,
                info.st_gid,  static_cast<std::int64_t>(info.st_ctim.tv_sec) * kNsPerSecond + info.st_ctim.tv_nsec};
}

bool FolderJudgementMemory::StillHolds() const {
    return std::all_of(way_.begin(), way_.end(), [](const auto& step) { return Look(step.first) == step.second; });
}

bool FolderJudgementMemory::Remember(const std::string& folder, std::int64_t startNs, const TrustContext& context) {
    // A coarse clock stamps every change within one tick alike: a change time
    // this far before the examination cannot be shared by a later change.
    constexpr std::int64_t kSettledNs = 2'000'000'000;
    if (context.networkTrusted || !folder.starts_with('/')) return false;
    std::string path;
    const std::vector<std::string> parts = Components(folder);
    for (std::size_t i = 0; i <= parts.size(); ++i) {
        if (i > 0) {
            if (parts[i - 1] == "." || parts[i - 1] == "..") return false;
            path += "/" + parts[i - 1];
        }
        const std::string step = i == 0 ? std::string("/") : path;
        const std::optional<Seen> seen = Look(step);
        if (!seen || seen->changedNs >= startNs - kSettledNs) return false;
        way_.emplace_back(step, *seen);
    }
    const Seen& last = way_.back().second;
    return !context.expectedFolder ||
           (last.device == context.expectedFolder->first && last.inode == context.expectedFolder->second);
}

monitor::FolderJudgement FolderJudgementMemory::Judge(const std::string& folderWithDelimiter, uid_t user,
                                                      const TrustContext& context) {
    std::string folder = folderWithDelimiter;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const Clocks now = now_ ? now_() : SystemClocks();
    // A clock set back (by hand, or by NTP) stamps what changes from then on
    // with times already seen: a change could show the very time a folder
    // was remembered with. The time since boot is never set: the real time
    // falls behind it only when set back. Steps under a second cannot reach
    // the times remembered, all 2 s older than the judgement.
    constexpr std::int64_t kStepToleratedNs = 100'000'000;
    const bool clockSetBack = now.realNs - now.sinceBootNs < rememberedOffsetNs_ - kStepToleratedNs;
    if (judgement_ && !clockSetBack && folder == folder_ && user == user_ && context.expectedFolder == expected_ &&
        !context.networkTrusted && StillHolds()) {
        return *judgement_;
    }
    judgement_.reset();
    way_.clear();
    bool conclusive = false;
    monitor::FolderJudgement judgement = JudgeJobFolderAt(folderWithDelimiter, user, context, conclusive);
    if (conclusive && Remember(folder, now.realNs, context)) {
        rememberedOffsetNs_ = now.realNs - now.sinceBootNs;
        folder_ = folder;
        user_ = user;
        expected_ = context.expectedFolder;
        judgement_ = judgement;
    } else {
        way_.clear();
    }
    return judgement;
}

monitor::FolderJudgement JudgeJobFolder(const std::string& folderWithDelimiter) {
    return JudgeJobFolderFor(folderWithDelimiter, ::geteuid());
}

PrivateFileOpening OpenPrivateFileFor(const std::string& path, uid_t user, const TrustContext& context) {
    PrivateFileOpening opening;
    Walk walk = Resolve(path);
    opening.resolved = walk.error == 0 ? walk.name : path;
    if (walk.error != 0) {
        opening.error = walk.error;
        return opening;
    }
    // Opened for reading by the name just found in the folder just judged
    // (never through the path again), and checked to be the very object.
    struct stat pathInfo {};
    struct stat info {};
    if (::fstat(walk.object.Get(), &pathInfo) != 0) {
        opening.error = errno;
        return opening;
    }
    if (!S_ISREG(pathInfo.st_mode)) {
        // A folder, a pipe or a device: nothing a file is read from.
        opening.error = S_ISDIR(pathInfo.st_mode) ? EISDIR : EINVAL;
        return opening;
    }
    FileDescriptor file(
        ::openat(walk.holder.Get(), walk.lastName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.Valid() || ::fstat(file.Get(), &info) != 0) {
        opening.error = errno;
        return opening;
    }
    if (info.st_dev != pathInfo.st_dev || info.st_ino != pathInfo.st_ino) {
        opening.error = EAGAIN;
        return opening;
    }
    const Subject subject = kPrivateFile;
    Judge judge(user, context);
    const auto shared = [&](const Finding& finding) {
        opening.judgement = Judged(true, finding, user, context, walk.name, subject);
        return std::move(opening);
    };
    if (auto finding = judge.Own(file.Get(), info, walk.name, Role::File, true)) return shared(*finding);
    struct stat folderInfo {};
    if (::fstat(walk.holder.Get(), &folderInfo) != 0) {
        opening.error = errno;
        return opening;
    }
    const std::string folderName = ParentName(walk.name);
    judge.MarkSeen(folderInfo);
    if (auto finding = judge.Own(walk.holder.Get(), folderInfo, folderName, Role::Subject, true)) {
        return shared(*finding);
    }
    if (auto finding = JudgeSurroundings(judge, walk, std::move(walk.holder), folderInfo, folderName))
        return shared(*finding);
    opening.file = std::move(file);
    return opening;
}

}  // namespace platform::files
