// The box's private namespaces and its console, and the network identity.
// Called once by pvrsim (or a unit test) before any plug-in runs: the mount
// namespace must exist before the disk is bound on /mnt/hd, and the disk's
// disk is bound aside before /mnt is covered, as it may lie below /mnt.
// pvrsim started as root first makes the box's own user namespace
// (makeBoxUserNamespace), whose ids the disk is mounted with and own the
// box's folders, and the box enters it once every mount is made, so that
// the kernel locks them (sysEnterBoxUserNamespace).
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "box_root.hpp"
#include "firmware.hpp"

namespace vorn::fw {

namespace {

bool gMadeUserNamespace = false;
UniqueFd gConsoleSlave;  // keeps the console's master from reading EIO

bool sysWriteFile(const char *path, const std::string &text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd.valid() && ::write(fd.get(), text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size());
}

bool sysFail(std::string *error, const std::string &what) {
    *error = what + ": " + std::strerror(errno);
    return false;
}

// A new namespace of the given kind; when not root, a user namespace that
// maps the caller to root comes first, so that the caller may make it.
bool sysUnshare(int kind, const char *what, std::string *error) {
    if (::geteuid() == 0) {
        if (::unshare(kind) != 0) {
            return sysFail(error, std::string("unshare(") + what + ")");
        }
        return true;
    }
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | kind) != 0) {
        return sysFail(error, std::string("unshare(user and ") + what + ")");
    }
    gMadeUserNamespace = true;
    sysWriteFile("/proc/self/setgroups", "deny");
    if (!sysWriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !sysWriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return sysFail(error, "user namespace id maps");
    }
    return true;
}

}  // namespace

bool madeUserNamespace() { return gMadeUserNamespace; }

namespace {

BoxIds gBoxIds;
UniqueFd gBoxUserNs;   // the box's own user namespace, made by makeBoxUserNamespace

// The machine's ids of the box's ids 0 to kBoxIdCount - 1: a range no
// account of a machine has, so that the box's root owns nothing outside
// the box, and enough ids for the users a box's daemons switch to
// (nobody is 65534).
constexpr uid_t kBoxIdBase = 0x7E000000;
constexpr uid_t kBoxIdCount = 65536;

// Lets the box's root listen on ports below 1024 of the network pvrsim
// runs in, as root on a box does: the port rights are the network
// namespace's owner's, the machine's. Only in a network namespace that
// pvrsim was started into (not its starter's, nor the machine's init's
// where that can be seen), so that the ports of the machine's own network
// stay as they are.
void sysOpenLowPorts() {
    struct stat own, starter, machine;
    std::string parent = "/proc/" + std::to_string(::getppid()) + "/ns/net";
    if (::stat("/proc/self/ns/net", &own) != 0 || ::stat(parent.c_str(), &starter) != 0 ||
        own.st_ino == starter.st_ino ||
        (::stat("/proc/1/ns/net", &machine) == 0 && own.st_ino == machine.st_ino)) {
        return;
    }
    sysWriteFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0");
}

}  // namespace

const BoxIds &boxIds() { return gBoxIds; }

bool makeBoxUserNamespace(std::string *error) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
        return sysFail(error, "pipe");
    }
    pid_t child = ::fork();
    if (child == 0) {
        // Makes the namespace and holds it until its maps are written and it is opened.
        ::close(ready[0]);
        ::close(hold[1]);
        char c = ::unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
        ssize_t ignored = ::write(ready[1], &c, 1);
        (void)ignored;
        ignored = ::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 'n';
    bool made = child > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    int savedErrno = made ? 0 : EPERM;
    std::string proc = "/proc/" + std::to_string(child);
    std::string map = "0 " + std::to_string(kBoxIdBase) + " " + std::to_string(kBoxIdCount);
    if (made && sysWriteFile((proc + "/uid_map").c_str(), map) &&
        sysWriteFile((proc + "/gid_map").c_str(), map)) {
        gBoxUserNs.reset(::open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    } else {
        savedErrno = errno;
    }
    ::close(ready[0]);
    ::close(hold[1]);
    while (child > 0 && ::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!gBoxUserNs.valid()) {
        errno = savedErrno ? savedErrno : errno;
        return sysFail(error, "the box's user namespace");
    }
    gBoxIds = {kBoxIdBase, kBoxIdBase};
    sysOpenLowPorts();
    return true;
}

std::string boxTmpfsOptions(const char *mode) {
    std::string options = std::string("mode=") + mode;
    if (gBoxIds.uid != 0 || gBoxIds.gid != 0) {
        options += ",uid=" + std::to_string(gBoxIds.uid) + ",gid=" + std::to_string(gBoxIds.gid);
    }
    return options;
}

bool boxMountTmpfs(const std::string &path, const char *mode, std::string *error) {
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                boxTmpfsOptions(mode).c_str()) != 0) {
        return sysFail(error, "tmpfs on " + path);
    }
    return true;
}

namespace {

// Binds each file on a staging file in /tmp while /mnt still shows the
// machine's; their names go to staged. False with *error set.
bool sysStageFiles(const std::vector<BoxFile> &files, std::vector<std::string> *staged,
                   std::string *error) {
    for (const BoxFile &file : files) {
        char stage[] = "/tmp/pvrsim-file-XXXXXX";
        int fd = ::mkstemp(stage);
        if (fd < 0) {
            return sysFail(error, "staging file");
        }
        ::close(fd);
        staged->push_back(stage);
        if (::mount(file.source.c_str(), stage, nullptr, MS_BIND, nullptr) != 0) {
            return sysFail(error, "binding " + file.source);
        }
    }
    return true;
}

// Moves the staged files to their targets below the box's /mnt, read-only.
bool sysPlaceFiles(const std::vector<BoxFile> &files, const std::vector<std::string> &staged,
                   std::string *error) {
    for (size_t i = 0; i < files.size(); i++) {
        const std::string &target = files[i].target;
        for (size_t slash = target.find('/', 1); slash != std::string::npos;
             slash = target.find('/', slash + 1)) {
            std::string folder = target.substr(0, slash);
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                return sysFail(error, "mkdir " + folder);
            }
        }
        UniqueFd place(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
        if (!place.valid() ||
            ::mount(staged[i].c_str(), target.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
            return sysFail(error, "placing " + target);
        }
        ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    }
    return true;
}

// The devices a box's root opens that the machine keeps to its own root
// (FUSE, for sshfs: the kernel lets a user namespace mount it).
const char *const kBoxDevices[] = {"/dev/fuse"};

// In a box of its own ids: each of kBoxDevices covered by a node of the
// same device that the box's root owns, made on a passing tmpfs.
bool sysOwnDevices(std::string *error) {
    if (gBoxIds.uid == 0 && gBoxIds.gid == 0) {
        return true;
    }
    for (const char *device : kBoxDevices) {
        struct stat st;
        if (::stat(device, &st) != 0 || !S_ISCHR(st.st_mode)) {
            continue;
        }
        char stage[] = "/tmp/pvrsim-dev-XXXXXX";
        if (!::mkdtemp(stage)) {
            return sysFail(error, "staging folder");
        }
        std::string node = std::string(stage) + "/node";
        bool ok = ::mount("tmpfs", stage, "tmpfs", MS_NOSUID, "mode=0700") == 0 &&
                  ::mknod(node.c_str(), S_IFCHR | 0600, st.st_rdev) == 0 &&
                  ::chown(node.c_str(), gBoxIds.uid, gBoxIds.gid) == 0 &&
                  ::mount(node.c_str(), device, nullptr, MS_BIND, nullptr) == 0;
        if (!ok) {
            sysFail(error, std::string("the box's own ") + device);
        }
        ::umount2(stage, MNT_DETACH);
        ::rmdir(stage);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Binds the disk on target; in a box of its own user namespace with the
// namespace's ids (an idmapped mount), so that the files the machine's
// root owns there are the box's root's, and what the box writes is the
// machine's root's.
bool sysBindDisk(const std::string &diskDir, const char *target, std::string *error) {
    if (!gBoxUserNs.valid()) {
        return ::mount(diskDir.c_str(), target, nullptr, MS_BIND | MS_REC, nullptr) == 0 ||
               sysFail(error, "binding the disk");
    }
    UniqueFd tree(::open_tree(AT_FDCWD, diskDir.c_str(),
                              OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    struct mount_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.attr_set = MOUNT_ATTR_IDMAP;
    attr.userns_fd = static_cast<uint64_t>(gBoxUserNs.get());
    if (!tree.valid() ||
        ::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
        return sysFail(error, "the disk with the box's ids (an idmapped mount of " + diskDir + ")");
    }
    return ::move_mount(tree.get(), "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH) == 0 ||
           sysFail(error, "binding the disk");
}

}  // namespace

int enterBoxNamespaces(const std::string &diskDir, std::string *error,
                       const std::vector<BoxFile> &files) {
    std::string dummy;
    if (!error) {
        error = &dummy;
    }
    struct stat diskStat;
    if (::stat(diskDir.c_str(), &diskStat) != 0 || !S_ISDIR(diskStat.st_mode)) {
        sysFail(error, "disk folder " + diskDir);
        return -1;
    }
    if (!sysUnshare(CLONE_NEWNS, "mount namespace", error)) {
        return -1;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        sysFail(error, "making mounts private");
        return -1;
    }
    // The disk may lie below /mnt: bind it aside first, cover /mnt, then move it in.
    char stage[] = "/tmp/pvrsim-disk-XXXXXX";
    if (!::mkdtemp(stage)) {
        sysFail(error, "staging folder");
        return -1;
    }
    std::vector<std::string> staged;
    bool ok = sysBindDisk(diskDir, stage, error) && sysStageFiles(files, &staged, error) &&
              boxMountTmpfs("/mnt", "0755", error);
    if (ok && ::mkdir(kLinuxDiskPath, 0755) != 0 && errno != EEXIST) {
        ok = sysFail(error, "mkdir /mnt/hd");
    } else if (ok && ::mount(stage, kLinuxDiskPath, nullptr, MS_MOVE, nullptr) != 0) {
        ok = sysFail(error, "moving the disk on /mnt/hd");
    } else if (ok && !sysPlaceFiles(files, staged, error)) {
        ok = false;
    }
    if (!ok) {
        ::umount2(stage, MNT_DETACH);
    }
    ::rmdir(stage);
    for (const std::string &name : staged) {
        ::umount2(name.c_str(), MNT_DETACH);   // nothing left there once placed
        ::unlink(name.c_str());
    }
    if (!ok) {
        return -1;
    }
    if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=0620") != 0) {
        sysFail(error, "new devpts instance on /dev/pts");
        return -1;
    }
    struct stat st;
    if (::lstat("/dev/ptmx", &st) == 0 && !S_ISLNK(st.st_mode) &&
        ::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
        sysFail(error, "binding /dev/pts/ptmx on /dev/ptmx");
        return -1;
    }
    if (!sysOwnDevices(error)) {
        return -1;
    }
    // A plug-in that opens the controlling terminal or the system console
    // reaches nothing of the machine's: both are /dev/null inside the box.
    for (const char *dev : {"/dev/tty", "/dev/console"}) {
        if (::stat(dev, &st) == 0) {
            ::mount("/dev/null", dev, nullptr, MS_BIND, nullptr);
        }
    }
    UniqueFd master(::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master.valid() || ::unlockpt(master.get()) != 0) {
        sysFail(error, "opening the console");
        return -1;
    }
    char name[64];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) {
        sysFail(error, "console name");
        return -1;
    }
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) {
        sysFail(error, std::string("opening ") + name);
        return -1;
    }
    // The plug-ins open the console by its name: it is the box's root's.
    if ((gBoxIds.uid != 0 || gBoxIds.gid != 0) && ::fchown(slave.get(), gBoxIds.uid, gBoxIds.gid) != 0) {
        sysFail(error, std::string("handing ") + name + " to the box's root");
        return -1;
    }
    struct termios tio;
    if (::tcgetattr(slave.get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(slave.get(), TCSANOW, &tio);
    }
    gConsoleSlave = std::move(slave);
    return master.release();
}

bool enterBoxPidNamespace(std::string *error) {
    return sysUnshare(CLONE_NEWPID, "PID namespace", error);
}

namespace {

// What a box's scripts never need and a way out of the box would: tracing
// and reading other processes, kernel modules and raw I/O, the machine's
// clock, reboot, device nodes, and the kernel's security and audit controls.
// Mounting, networking, file ownership and user changes stay (shares,
// sshfs, dropbear, smbd need them).
const int kDroppedCaps[] = {
    CAP_SYS_PTRACE, CAP_SYS_MODULE, CAP_SYS_RAWIO,    CAP_SYS_BOOT,      CAP_SYS_TIME,
    CAP_MKNOD,      CAP_SYSLOG,     CAP_MAC_ADMIN,    CAP_MAC_OVERRIDE,  CAP_AUDIT_CONTROL,
    CAP_SYS_PACCT,  CAP_WAKE_ALARM, CAP_BLOCK_SUSPEND, CAP_LINUX_IMMUTABLE,
#ifdef CAP_BPF
    CAP_BPF,        CAP_PERFMON,    CAP_CHECKPOINT_RESTORE,
#endif
};

// Removes every mount stacked on path (the box's /proc and the machine's
// below it, with what is mounted inside them).
void sysUnmountAll(const std::string &path) {
    for (int i = 0; i < 16 && ::umount2(path.c_str(), MNT_DETACH) == 0; ++i) {
    }
}

bool sysReadOnly(const char *path, std::string *error) {
    if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr) != 0) {
        return sysFail(error, std::string("read-only ") + path);
    }
    return true;
}

// With a user namespace of the box's own (makeBoxUserNamespace): this
// process becomes its root, and its mounts move to a new mount namespace
// that the box's user namespace owns. The kernel locks every mount copied
// there from the machine's side: none can be unmounted to uncover what
// lies below it (the machine's /tmp, /run, /proc), nor made writable where
// it is read-only. The capabilities it gains hold in the box's namespaces
// alone; the machine's mount, network, UTS, PID and cgroup namespaces and
// its files answer it as the unprivileged ids of kBoxIdBase.
bool sysEnterBoxUserNamespace(std::string *error) {
    if (!gBoxUserNs.valid()) {
        return true;
    }
    if (::setns(gBoxUserNs.get(), CLONE_NEWUSER) != 0) {
        return sysFail(error, "entering the box's user namespace");
    }
    gBoxUserNs.reset();
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        return sysFail(error, "becoming the box's root");
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        return sysFail(error, "the box's locked mount namespace");
    }
    return true;
}

// A root of the box's own: a copy of its tree as it is (the host userland)
// or a tree of busybox alone, then the /proc of the machine out of it and
// the box's own in its place, and it becomes the root; kernel settings
// read-only and the capabilities in kDroppedCaps out of the bounding set.
bool sysSealRoot(Userland userland, std::string *error) {
    char stage[] = "/tmp/pvrsim-root-XXXXXX";
    if (!::mkdtemp(stage)) {
        return sysFail(error, "staging the root");
    }
    if (userland == Userland::Busybox) {
        if (!layBusyboxRoot(stage, error)) {
            ::umount2(stage, MNT_DETACH);
            ::rmdir(stage);
            return false;
        }
    } else if (::mount("/", stage, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        ::rmdir(stage);
        return sysFail(error, "binding the root");
    }
    std::string proc = std::string(stage) + "/proc";
    sysUnmountAll(proc);
    if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return sysFail(error, "the box's /proc in its root");
    }
    if (::chdir(stage) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
        ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) {
        return sysFail(error, "entering the box's root");
    }
    ::rmdir(stage);   // the same folder, empty, in the box's /tmp
    if (!sysReadOnly("/proc/sys", error) ||
        (::access("/proc/sysrq-trigger", F_OK) == 0 && !sysReadOnly("/proc/sysrq-trigger", error)) ||
        !sysEnterBoxUserNamespace(error)) {
        return false;
    }
    for (int cap : kDroppedCaps) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
            return sysFail(error, "dropping capability " + std::to_string(cap));
        }
    }
    return true;
}

}  // namespace

bool sealBoxFolders(std::string *error, Userland userland) {
    if (userland == Userland::Busybox) {
        return sysSealRoot(userland, error);   // its folders are of its own from the start
    }
    for (const char *folder : {"/tmp", "/var/run", "/root"}) {
        char real[PATH_MAX];
        if (!::realpath(folder, real)) {
            if (errno == ENOENT) {
                continue;   // a machine without it: nothing to share either
            }
            return sysFail(error, std::string("finding ") + folder);
        }
        if (!boxMountTmpfs(real, std::strcmp(folder, "/root") == 0 ? "0700" : "1777", error)) {
            return false;
        }
    }
    return sysSealRoot(userland, error);
}

bool interfaceMac(const std::string &name, std::array<uint8_t, 6> *mac) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid() || name.size() >= IFNAMSIZ) {
        return false;
    }
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, name.c_str(), name.size());
    if (::ioctl(s.get(), SIOCGIFHWADDR, &req) != 0) {
        return false;
    }
    std::memcpy(mac->data(), req.ifr_hwaddr.sa_data, 6);
    return true;
}

bool parseMac(const std::string &text, std::array<uint8_t, 6> *mac) {
    std::string hex;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':' && i % 3 == 2) {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        hex += c;
    }
    if (hex.size() != 12) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        (*mac)[static_cast<size_t>(i)] =
            static_cast<uint8_t>(std::strtoul(hex.substr(static_cast<size_t>(i) * 2, 2).c_str(), nullptr, 16));
    }
    return true;
}

}  // namespace vorn::fw
