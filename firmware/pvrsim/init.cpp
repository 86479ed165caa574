// The box's processes. pvrsim runs as three: the process that was started
// (outside the box: it keeps the pid its starter knows, passes SIGTERM and
// SIGINT on and exits with the box's status), the init of the box's own PID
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
// load modules, reboot or set the machine's clock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pvrsim.hpp"

namespace pvrsim {

namespace {

volatile pid_t gForwardTo = -1;           // the process a stop signal is passed to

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

void becomeBox(const std::string &controlPath) {
    std::string error;
    if (!vorn::fw::enterBoxPidNamespace(&error)) {
        std::fprintf(stderr, "pvrsim: cannot set up the box: %s\n", error.c_str());
        std::exit(2);
    }
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) {
        initFail("pipe");
    }
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0) {
        initFail("fork");
    }
    if (child == 0) {
        ::close(alive[1]);
        initFollowParent(alive[0]);
        return;
    }
    ::close(alive[0]);
    gForwardTo = child;
    initCatchStopSignals();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            initFail("waitpid");
        }
    }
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
