// The busybox userland of a box (pvrsim --userland busybox): a root tree
// laid on a tmpfs of the box's own, as a bare PVR has it: busybox and its
// applets, and of the machine only what the firmware's own process runs on
// (its shared libraries and program loader, which the programs a box owner
// copies onto the disk use too). system.cpp calls it while sealing the box,
// before the box's root becomes this tree.
#include "box_root.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "firmware.hpp"

namespace vorn::fw {

namespace {

// Where Debian's busybox-static (and busybox) put the program.
const char *const kBusyboxPaths[] = {"/bin/busybox", "/usr/bin/busybox", "/sbin/busybox"};
// What `busybox --list-full` may print: some 400 applets of a few dozen bytes.
constexpr size_t kMaxAppletList = 64 * 1024;
// Links followed to place one machine path: more is a loop.
constexpr int kMaxLinks = 16;
// The device nodes a box has of the machine's, besides its own terminals.
const char *const kDevNodes[] = {"null", "zero", "full", "random", "urandom", "tty", "console",
                                 "ptmx", "fuse", "net/tun"};

bool brFail(std::string *error, const std::string &what) {
    *error = what + ": " + std::strerror(errno);
    return false;
}

// Hands a name the box makes in its tree to the box's root.
bool brOwn(const std::string &path, std::string *error) {
    const BoxIds &ids = boxIds();
    if ((ids.uid != 0 || ids.gid != 0) && ::lchown(path.c_str(), ids.uid, ids.gid) != 0) {
        return brFail(error, "handing " + path + " to the box's root");
    }
    return true;
}

bool brMkdir(const std::string &path, mode_t mode, std::string *error) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return brFail(error, "mkdir " + path);
    }
    return brOwn(path, error);
}

bool brSymlink(const std::string &target, const std::string &path, std::string *error) {
    if (::symlink(target.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        return brFail(error, "symlink " + path);
    }
    return brOwn(path, error);
}

bool brWrite(const std::string &path, const std::string &text, std::string *error) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return brFail(error, "writing " + path);
    }
    return brOwn(path, error);
}

// Binds the machine's file source on target (made empty first), read-only
// unless it is a device the box writes.
bool brBindFile(const std::string &source, const std::string &target, bool readOnly,
                std::string *error) {
    UniqueFd place(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
    if (!place.valid() || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return brFail(error, "binding " + source);
    }
    if (readOnly && ::mount(nullptr, target.c_str(), nullptr,
                            MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
        return brFail(error, "read-only " + target);
    }
    return true;
}

// Makes the machine's path appear at the same path below stage: its folders
// made, its links copied (and followed), the file itself bound read-only.
bool brPlace(const std::string &stage, const std::string &path, int links, std::string *error) {
    if (links > kMaxLinks) {
        errno = ELOOP;
        return brFail(error, "placing " + path);
    }
    std::string done;   // the part of path laid so far, "" for the root
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        std::string name = path.substr(at, slash - at);
        at = slash + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            done = done.substr(0, done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
            continue;
        }
        std::string here = done + "/" + name;
        std::string inStage = stage + here;
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0) {
            return brFail(error, "placing " + here);
        }
        char target[PATH_MAX];
        ssize_t n = S_ISLNK(st.st_mode) ? ::readlink(here.c_str(), target, sizeof target - 1) : 0;
        if (n < 0 && errno == EINVAL && ::stat(here.c_str(), &st) == 0) {
            // Not a link after all: the emulator of a cross build shows the
            // target's own folder there (qemu-user's -L prefix) to some calls.
            n = 0;
        } else if (n < 0) {
            return brFail(error, "reading the link " + here);
        }
        if (n > 0) {
            target[n] = '\0';
            struct stat inSt;
            if (::lstat(inStage.c_str(), &inSt) != 0 && !brSymlink(target, inStage, error)) {
                return false;
            }
            std::string rest = slash < path.size() ? path.substr(slash) : "";
            std::string resolved = target[0] == '/' ? std::string(target) : done + "/" + target;
            return brPlace(stage, resolved + rest, links + 1, error);
        }
        if (S_ISDIR(st.st_mode)) {
            if (!brMkdir(inStage, 0755, error)) {
                return false;
            }
            done = here;
            continue;
        }
        struct stat inSt;
        if (slash < path.size() || !S_ISREG(st.st_mode)) {
            errno = ENOTDIR;
            return brFail(error, "placing " + path);
        }
        return ::lstat(inStage.c_str(), &inSt) == 0 || brBindFile(here, inStage, true, error);
    }
    return true;
}

// The files the firmware's process has mapped (its shared libraries, the
// program loader), without the program itself.
std::vector<std::string> brMappedLibraries() {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string program = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
    std::set<std::string> seen;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t slash = line.find(" /");
        if (slash == std::string::npos || line.find(" (deleted)") != std::string::npos) {
            continue;
        }
        std::string path = line.substr(slash + 1);
        struct stat st;
        if (path != program && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            seen.insert(path);
        }
    }
    return {seen.begin(), seen.end()};
}

// The names the loader found the firmware's libraries by (their sonames'
// links, e.g. libstdc++.so.6), and the program loader by the name programs
// ask for (PT_INTERP of the firmware's own program, the first object).
std::vector<std::string> brLoadedNames() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *out) {
            auto *names = static_cast<std::vector<std::string> *>(out);
            if (info->dlpi_name && info->dlpi_name[0] == '/') {
                names->push_back(info->dlpi_name);
            }
            for (int i = 0; names->empty() && i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP) {
                    names->push_back(
                        reinterpret_cast<const char *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
                }
            }
            return 0;
        },
        &names);
    return names;
}

// What `busybox --list-full` prints: one applet's path a line, without
// the leading "/". Empty with *error set when it cannot be run.
std::vector<std::string> brApplets(const std::string &busybox, std::string *error) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        brFail(error, "pipe");
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl(busybox.c_str(), "busybox", "--list-full", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (pid > 0 && (n = ::read(out[0], buf, sizeof buf)) > 0 && text.size() < kMaxAppletList) {
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<std::string> applets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.find("..") == std::string::npos) {
            applets.push_back(line);
        }
    }
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || applets.empty()) {
        *error = busybox + " --list-full gave no applets";
        return {};
    }
    return applets;
}

bool brBusybox(const std::string &stage, std::string *error) {
    std::string busybox;
    for (const char *path : kBusyboxPaths) {
        char real[PATH_MAX];
        if (::access(path, X_OK) == 0 && ::realpath(path, real)) {
            busybox = real;
            break;
        }
    }
    if (busybox.empty()) {
        *error = "--userland busybox: no /bin/busybox on this machine (Debian: busybox-static)";
        return false;
    }
    std::vector<std::string> applets = brApplets(busybox, error);
    if (applets.empty()) {
        return false;
    }
    for (const char *folder : {"/bin", "/sbin", "/usr", "/usr/bin", "/usr/sbin"}) {
        if (!brMkdir(stage + folder, 0755, error)) {
            return false;
        }
    }
    if (!brBindFile(busybox, stage + "/bin/busybox", true, error)) {
        return false;
    }
    for (const std::string &applet : applets) {
        std::string folder = applet.substr(0, applet.rfind('/') == std::string::npos ? 0 : applet.rfind('/'));
        if (applet == "bin/busybox") {
            continue;
        }
        if (!brMkdir(stage + "/" + folder, 0755, error) ||
            !brSymlink("/bin/busybox", stage + "/" + applet, error)) {
            return false;
        }
    }
    return true;
}

// The accounts and names a busybox userland expects to find.
bool brEtc(const std::string &stage, std::string *error) {
    return brMkdir(stage + "/etc", 0755, error) &&
           brWrite(stage + "/etc/passwd",
                   "root:x:0:0:root:/root:/bin/sh\n"
                   "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n",
                   error) &&
           brWrite(stage + "/etc/group", "root:x:0:\nnogroup:x:65534:\n", error) &&
           brWrite(stage + "/etc/hosts", "127.0.0.1\tlocalhost\n", error);
}

// The box's /dev: the basic nodes as the box's mount namespace shows them
// (its /dev/tty and /dev/console are /dev/null there, /dev/ptmx its own
// terminals'), its terminals and a /dev/shm of its own.
bool brDev(const std::string &stage, std::string *error) {
    std::string dev = stage + "/dev";
    if (!brMkdir(dev, 0755, error) || !boxMountTmpfs(dev, "0755", error)) {
        return false;
    }
    for (const char *node : kDevNodes) {
        std::string source = std::string("/dev/") + node;
        std::string target = dev + "/" + node;
        struct stat st;
        if (::lstat(source.c_str(), &st) != 0) {
            continue;
        }
        if (std::strchr(node, '/') && !brMkdir(target.substr(0, target.rfind('/')), 0755, error)) {
            return false;
        }
        char link[PATH_MAX];
        ssize_t n = S_ISLNK(st.st_mode) ? ::readlink(source.c_str(), link, sizeof link - 1) : -1;
        if (n > 0) {
            link[n] = '\0';
            if (!brSymlink(link, target, error)) {
                return false;
            }
        } else if (!brBindFile(source, target, false, error)) {
            return false;
        }
    }
    std::string pts = dev + "/pts";
    if (!brMkdir(pts, 0755, error) ||
        ::mount("/dev/pts", pts.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return brFail(error, "binding the box's terminals");
    }
    const std::pair<const char *, const char *> links[] = {
        {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"},
        {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}};
    for (const auto &l : links) {
        if (!brSymlink(l.second, dev + "/" + l.first, error)) {
            return false;
        }
    }
    return brMkdir(dev + "/shm", 01777, error) && boxMountTmpfs(dev + "/shm", "1777", error);
}

// The folders a box has of its own: its /mnt (the disk below it) and fresh
// /tmp, /run (also as /var/run) and /root; /proc stays empty for the caller.
bool brFolders(const std::string &stage, std::string *error) {
    std::string mnt = stage + "/mnt";
    if (!brMkdir(mnt, 0755, error) ||
        ::mount("/mnt", mnt.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return brFail(error, "binding the box's /mnt");
    }
    const std::pair<const char *, const char *> own[] = {
        {"/tmp", "1777"}, {"/run", "0755"}, {"/root", "0700"}};
    for (const auto &f : own) {
        if (!brMkdir(stage + f.first, 0755, error) || !boxMountTmpfs(stage + f.first, f.second, error)) {
            return false;
        }
    }
    return brMkdir(stage + "/var", 0755, error) && brSymlink("../run", stage + "/var/run", error) &&
           brMkdir(stage + "/proc", 0555, error);
}

}  // namespace

bool layBusyboxRoot(const std::string &stage, std::string *error) {
    if (!boxMountTmpfs(stage, "0755", error) || !brBusybox(stage, error) || !brEtc(stage, error)) {
        return false;
    }
    std::vector<std::string> needed = brMappedLibraries();
    for (const std::string &name : brLoadedNames()) {
        // A name the machine has not is the target's own under an emulator
        // (qemu-user's -L prefix), whose programs the machine runs not.
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0) {
            needed.push_back(name);
        }
    }
    for (const std::string &path : needed) {
        if (!brPlace(stage, path, 0, error)) {
            return false;
        }
    }
    if (!brDev(stage, error) || !brFolders(stage, error)) {
        return false;
    }
    if (::mount(nullptr, stage.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr) != 0) {
        return brFail(error, "read-only root");
    }
    return true;
}

}  // namespace vorn::fw
