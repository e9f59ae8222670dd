#include "platform/folder_trust.h"
#include "platform/posix/folder_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform::files {

namespace {

// Owns a file descriptor; closed on every path.
class PathFd {
public:
    explicit PathFd(int fd) : fd_(fd) {}
    ~PathFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    PathFd(const PathFd&) = delete;
    PathFd& operator=(const PathFd&) = delete;
    PathFd(PathFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PathFd& operator=(PathFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string Cause(int error) { return std::string(std::strerror(error)) + " (código " + std::to_string(error) + ")"; }

// The account's name, or its number where it has none.
std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string UserText(uid_t uid) { return UserName(uid) + " (uid " + std::to_string(uid) + ")"; }

std::string GroupText(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    std::string number = "gid " + std::to_string(gid);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::string(found->gr_name) + " (" + number + ")";
    }
    return number;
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

// Where an opened folder is now, for the texts: the kernel knows it even when
// the path given was spelt through links. The text given stands in where
// /proc is not mounted.
std::string NameOf(int fd, const std::string& fallback) {
    std::string target(4096, '\0');
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
    if (size <= 0 || static_cast<std::size_t>(size) >= target.size() || target.front() != '/') return fallback;
    target.resize(static_cast<std::size_t>(size));
    return target;
}

std::string ParentName(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return name.substr(0, slash);
}

monitor::FolderJudgement Shared(std::string reason) { return {true, std::move(reason)}; }

}  // namespace

monitor::FolderJudgement JudgeJobFolderFor(const std::string& folderText, uid_t user) {
    std::string given = folderText;
    while (given.size() > 1 && given.back() == '/') given.pop_back();

    // O_PATH: the folder is examined without being read, so a folder we may
    // not list can still be judged; every later look goes through this
    // descriptor, never through the text again.
    PathFd folder(::open(given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid()) {
        return Shared("não foi possível examinar a pasta " + given + ": " + Cause(errno));
    }
    struct stat info {};
    if (::fstat(folder.Get(), &info) != 0) {
        return Shared("não foi possível examinar a pasta " + given + ": " + Cause(errno));
    }
    const std::string name = NameOf(folder.Get(), given);
    const std::string command = ShellWord(name);

    if (info.st_uid != user) {
        return Shared("a pasta " + name + " pertence a " + UserText(info.st_uid) + ", e o monitor roda como " +
                      UserText(user) + "; use uma pasta de " + UserName(user) + " ou, como root: chown " +
                      ShellWord(UserName(user)) + " " + command + " && chmod 700 " + command);
    }
    // Where the folder carries an access control list, the group bits are
    // its mask: any named user or group allowed to write shows here as well,
    // and chmod 700 takes that right away too.
    if ((info.st_mode & S_IWOTH) != 0) {
        return Shared("outros usuários podem gravar na pasta " + name + " (modo " + ModeText(info.st_mode) +
                      "); para torná-la particular: chmod 700 " + command);
    }
    if ((info.st_mode & S_IWGRP) != 0) {
        return Shared("o grupo " + GroupText(info.st_gid) + " (ou uma entrada de ACL) pode gravar na pasta " + name +
                      " (modo " + ModeText(info.st_mode) + "); para torná-la particular: chmod 700 " + command);
    }

    // Whoever may rename entries in a folder above can put a folder of their
    // own in the job folder's place. Walked through "..", which is never a
    // link, from the opened folder up to the root (the one folder that is its
    // own parent).
    PathFd current = std::move(folder);
    struct stat currentInfo = info;
    std::string currentName = name;
    for (int depth = 0; depth < 4096; ++depth) {
        PathFd parent(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat parentInfo {};
        if (!parent.Valid() || ::fstat(parent.Get(), &parentInfo) != 0) {
            return Shared("não foi possível examinar a pasta acima de " + currentName + ": " + Cause(errno));
        }
        if (parentInfo.st_dev == currentInfo.st_dev && parentInfo.st_ino == currentInfo.st_ino) break;
        const std::string parentName = ParentName(currentName);
        if (parentInfo.st_uid != 0 && parentInfo.st_uid != user) {
            return Shared(
                "a pasta " + parentName + ", acima da pasta de trabalhos, pertence a " + UserText(parentInfo.st_uid) +
                ", que pode trocar a pasta de trabalhos por outra; use uma pasta de trabalhos fora de " + parentName);
        }
        if ((parentInfo.st_mode & S_IWOTH) != 0 && (parentInfo.st_mode & S_ISVTX) == 0) {
            return Shared("outros usuários podem gravar na pasta " + parentName +
                          ", acima da pasta de trabalhos, e ela não tem o bit sticky (modo " +
                          ModeText(parentInfo.st_mode) + "), então podem trocar a pasta de trabalhos por outra; " +
                          "para corrigir: chmod o-w " + ShellWord(parentName));
        }
        current = std::move(parent);
        currentInfo = parentInfo;
        currentName = parentName;
    }
    return {false, "a pasta " + name + " pertence a " + UserText(user) + " e só o dono pode gravar nela (modo " +
                       ModeText(info.st_mode) + ")"};
}

monitor::FolderJudgement JudgeJobFolder(const std::string& folderWithDelimiter) {
    return JudgeJobFolderFor(folderWithDelimiter, ::geteuid());
}

}  // namespace platform::files
