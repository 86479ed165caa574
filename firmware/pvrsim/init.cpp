// The box's processes. pvrsim runs as three: the process that was started
// (outside the box: it keeps the pid its starter knows, passes SIGTERM and
// SIGINT on, writes the snapshots of a box in a user namespace of its own,
// which may not write the machine's files, and exits with the box's
// status), the init of the box's own PID
// namespace, and the box itself. Every process the box starts (scripts and
// whatever they leave in the background) lives in that namespace, and all of
// them end when its init ends: when the box exits, and, through the parent
// death signal, when the outer process is killed, SIGKILL included. The
// init, not the box, inherits the orphans, so its reaping never takes a
// child that a plug-in waits for.
// Before the init starts, the box is sealed (fw::sealBoxFolders): the machine's
// /proc, which lay below the box's own, is not in the box's tree at all, so
// a script that unmounts /proc finds an empty folder, not the machine's
// processes and their namespaces; /proc/sys and /proc/sysrq-trigger are
// read-only; and the capabilities no box script needs leave the bounding
// set, so nothing the box starts can ptrace or read the descriptors of
// pvrsim's own processes (which hold the machine's root for snapshots),
// load modules, reboot or set the machine's clock. A box started as root
// then runs as the root of a user namespace of its own (see system.cpp),
// its mounts locked; its init arms the parent death signal only after
// that, as a change of a process's ids clears it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "pvrsim.hpp"

namespace pvrsim {

namespace {

volatile pid_t gForwardTo = -1;           // the process a stop signal is passed to
int gParentPipe = -1;                     // the box's init: closed when the outer process ends
int gChildPipe[2] = {-1, -1};             // the outer process: a byte for each SIGCHLD
// A snapshot as large as a screen's pixels stored without compression,
// with room to spare.
constexpr uint32_t kMaxWrittenFile = 16 * 1024 * 1024;

void initForward(int sig) {
    if (gForwardTo > 0) {
        ::kill(gForwardTo, sig);
    }
}

void initCatchStopSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = initForward;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

int initExitCode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

[[noreturn]] void initFail(const char *what) {
    std::fprintf(stderr, "pvrsim: %s: %s\n", what, std::strerror(errno));
    ::_exit(2);
}

void initChildEnded(int) {
    char c = 'C';
    ssize_t ignored = ::write(gChildPipe[1], &c, 1);
    (void)ignored;
}

// Moves size bytes through fd whole, reading them into data or sending
// them from it, across interrupted calls; false when the peer is gone.
bool initWhole(int fd, char *data, size_t size, bool sending) {
    while (size > 0) {
        ssize_t n = sending ? ::send(fd, data, size, MSG_NOSIGNAL) : ::read(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool initReadAll(int fd, void *data, size_t size) {
    return initWhole(fd, static_cast<char *>(data), size, false);
}

bool initWriteAll(int fd, const void *data, size_t size) {
    return initWhole(fd, static_cast<char *>(const_cast<void *>(data)), size, true);
}

// One file the box asks the outer process to write: the lengths of its
// path and bytes, the path, the bytes; answered with '1' (written) or '0'.
// False when the box's end is gone or sent what no box sends.
bool initServeWrite(int fd, int root) {
    uint32_t sizes[2];
    if (!initReadAll(fd, sizes, sizeof sizes) || sizes[0] == 0 || sizes[0] >= PATH_MAX ||
        sizes[1] > kMaxWrittenFile) {
        return false;
    }
    std::string path(sizes[0], '\0');
    std::string bytes(sizes[1], '\0');
    if (!initReadAll(fd, path.data(), path.size()) || !initReadAll(fd, bytes.data(), bytes.size())) {
        return false;
    }
    char answer = vorn::fw::writeFileAt(root, path, bytes) ? '1' : '0';
    return initWriteAll(fd, &answer, 1);
}

// The box's side: the snapshot goes to the outer process, which writes it
// with the rights of pvrsim's starter.
void initUseWriter(int fd) {
    static std::mutex lock;
    vorn::fw::setSnapshotWriter([fd](const std::string &path, const std::string &bytes) {
        if (path.empty() || path.size() >= PATH_MAX || bytes.size() > kMaxWrittenFile) {
            return false;
        }
        std::lock_guard<std::mutex> g(lock);
        uint32_t sizes[2] = {static_cast<uint32_t>(path.size()), static_cast<uint32_t>(bytes.size())};
        char answer = '0';
        return initWriteAll(fd, sizes, sizeof sizes) && initWriteAll(fd, path.data(), path.size()) &&
               initWriteAll(fd, bytes.data(), bytes.size()) && initReadAll(fd, &answer, 1) &&
               answer == '1';
    });
}

// The outer process until the box's init ends: its status, with the box's
// file writes served meanwhile when writer is not -1.
int initWaitServing(pid_t child, int writer, int root) {
    if (::pipe2(gChildPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        initFail("pipe");
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = initChildEnded;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) {
            return status;
        }
        if (r < 0 && errno != EINTR) {
            initFail("waitpid");
        }
        struct pollfd p[2] = {{gChildPipe[0], POLLIN, 0}, {writer, POLLIN, 0}};
        if (::poll(p, writer >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            initFail("poll");
        }
        char drain[64];
        while (::read(gChildPipe[0], drain, sizeof drain) > 0) {
        }
        if (writer >= 0 && p[1].revents != 0 && !initServeWrite(writer, root)) {
            ::close(writer);
            writer = -1;
        }
    }
}

// Ends with the parent: a parent that died before the signal was set is seen
// by its end of the pipe being closed.
void initFollowParent(int parentPipe) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        initFail("parent death signal");
    }
    struct pollfd p = {parentPipe, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN))) {
        ::_exit(2);
    }
    ::close(parentPipe);
}

}  // namespace

void becomeBox(const std::string &controlPath, bool writeForTheBox) {
    std::string error;
    if (!vorn::fw::enterBoxPidNamespace(&error)) {
        std::fprintf(stderr, "pvrsim: cannot set up the box: %s\n", error.c_str());
        std::exit(2);
    }
    int alive[2];
    int writer[2] = {-1, -1};
    if (::pipe2(alive, O_CLOEXEC) != 0 ||
        (writeForTheBox && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, writer) != 0)) {
        initFail("pipe");
    }
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0) {
        initFail("fork");
    }
    if (child == 0) {
        ::close(alive[1]);
        gParentPipe = alive[0];   // followed once the box's credentials are final
        if (writeForTheBox) {
            ::close(writer[0]);
            initUseWriter(writer[1]);
        }
        return;
    }
    ::close(alive[0]);
    if (writeForTheBox) {
        ::close(writer[1]);
    }
    gForwardTo = child;
    initCatchStopSignals();
    int status = initWaitServing(child, writer[0], vorn::fw::snapshotRoot());
    if (!controlPath.empty()) {
        ::unlink(controlPath.c_str());
    }
    // With the namespace's init gone this process can start no other (fork
    // fails with ENOMEM), and exit handlers that would, such as a leak
    // checker's, must not run: it owns nothing left to release anyway.
    std::fflush(nullptr);
    ::_exit(initExitCode(status));
}

void startBoxInit() {
    // Set here, as a change of the process's ids clears the parent death signal.
    initFollowParent(gParentPipe);
    std::fflush(stdout);
    pid_t box = ::fork();
    if (box < 0) {
        initFail("fork");
    }
    if (box == 0) {
        // Back to the default handling the box sets up for itself.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        return;
    }
    gForwardTo = box;
    initCatchStopSignals();
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(-1, &status, 0);
        if (r == box) {
            ::_exit(initExitCode(status));
        }
        if (r < 0 && errno != EINTR) {
            ::_exit(1);
        }
    }
}

}  // namespace pvrsim
