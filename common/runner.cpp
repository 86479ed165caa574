/* Script runner: owns the child of the running script and the short table
 * of ended scripts not yet reaped. Called by both plug-ins' script modules
 * on the firmware's one thread. The shell is started by vfork, so a start
 * costs no copy of the box's memory: until its exec the child runs on the
 * box's memory and stack, makes only async-signal-safe calls and writes
 * nothing but its own frame, with every signal blocked until no handler of
 * the box is left to run in it. The box's descriptors are closed in the
 * child by close_range where the kernel has it, else one by one; every
 * descriptor the plug-ins open carries close-on-exec as well. The shell's
 * end is watched through a pidfd where the kernel has one (else by short
 * looks), so it is reaped as soon as it has ended. */
#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "logging.h"

#define RN_LOOK_MS 100               /* output wait between looks at the shell */
#define RN_REAP_LOOK_MS 10           /* longest wait between looks while reaping, without a pidfd */
#define RN_REAP_FIRST_US 200         /* first such wait: a shell that printed its record ends within it */
#define RN_CLOSE_LIMIT 65536         /* descriptors closed one by one at most */
#define RN_LEFTOVERS 8               /* ended scripts remembered for reaping */

int rnTimeLimitMs = RN_TIME_LIMIT_MS;

static pid_t rnLeftover[RN_LEFTOVERS] = {-1, -1, -1, -1, -1, -1, -1, -1}; /* -1 when free */

/* Wall time in ms from a fixed point, from the clock ticks since boot that
 * times() counts (clock_gettime would ask for a newer C library than the
 * box's). Only differences are used, so a wrap of the count is harmless. */
static long rnNowMs(void)
{
    static long hz = 0;
    if (hz <= 0) {
        hz = sysconf(_SC_CLK_TCK);
    }
    unsigned long ticks = (unsigned long)times(NULL);
    return (long)(ticks * (1000UL / (unsigned long)(hz > 0 ? hz : 100)));
}

static long rnDeadline(long fromNowMs)
{
    return (long)((unsigned long)rnNowMs() + (unsigned long)fromNowMs);
}

/* Milliseconds until the deadline, 0 or less once it has passed. */
static long rnLeftMs(long deadline)
{
    return (long)((unsigned long)deadline - (unsigned long)rnNowMs());
}

int rnFirstLineComplete(const char *text, size_t length)
{
    return memchr(text, '\n', length) != NULL;
}

/* Closes every descriptor above standard error: one close_range call where
 * the kernel has it, else one close a possible descriptor (an older box). */
static void rnCloseInherited(void)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit <= 0 || limit > RN_CLOSE_LIMIT) {
        limit = RN_CLOSE_LIMIT;
    }
    for (int fd = 3; fd < (int)limit; fd++) {
        close(fd);
    }
}

/* Gives every signal with a handler of the box its default action, and
 * SIGPIPE too (the box may ignore it; a script's pipes must not): once the
 * child unblocks signals, none may run box code on the box's memory. */
static void rnDefaultActions(void)
{
    struct sigaction byDefault;
    memset(&byDefault, 0, sizeof(byDefault));
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction current;
        if (sigaction(sig, NULL, &current) != 0) {
            continue;
        }
        if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
            sigaction(sig, &byDefault, NULL);
        }
    }
}

/* The vforked child: runs until the exec with every signal blocked. */
static void rnChild(int pipeWrite, const char *const *argv)
{
    static const char *const environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                              "HOME=/root", NULL};
    sigset_t none;
    setpgid(0, 0);
    rnDefaultActions();
    if (dup2(pipeWrite, STDOUT_FILENO) < 0) {
        _exit(127);
    }
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0) {
        _exit(127);
    }
    rnCloseInherited();
    if (chdir("/") != 0) {
        _exit(127);
    }
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    execve("/bin/sh", (char *const *)argv, (char *const *)environment);
    _exit(127);
}

/* Starts the shell; its pid, or -1 with errno set. The box's own signal
 * mask is back in place on return. */
static pid_t rnStart(int pipeWrite, const char *const *argv)
{
    sigset_t all;
    sigset_t box;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &box);
    pid_t child = vfork();
    if (child == 0) {
        rnChild(pipeWrite, argv);
    }
    int failure = errno;
    sigprocmask(SIG_SETMASK, &box, NULL);
    errno = failure;
    return child;
}

/* A descriptor that becomes readable when the child ends, or -1 where the
 * kernel has none (before Linux 5.3). It carries close-on-exec. */
static int rnWatchEnd(pid_t child)
{
#ifdef SYS_pidfd_open
    return (int)syscall(SYS_pidfd_open, child, 0U);
#else
    (void)child;
    return -1;
#endif
}

/* 1 once the child is reaped (or cannot be waited for). */
static int rnReaped(pid_t child)
{
    int status = 0;
    pid_t got = waitpid(child, &status, WNOHANG);
    return got != 0 && !(got < 0 && errno == EINTR);
}

/* Waits for the child until the deadline; 1 when reaped. With a pidfd
 * (endFd) the wait ends when the child does; without one, the waits double
 * from RN_REAP_FIRST_US up to RN_REAP_LOOK_MS, since a shell that has printed
 * its record is usually gone within a millisecond. */
static int rnWaitUntil(pid_t child, int endFd, long deadline)
{
    long pauseNs = RN_REAP_FIRST_US * 1000L;
    while (!rnReaped(child)) {
        long left = rnLeftMs(deadline);
        if (left <= 0) {
            return 0;
        }
        if (endFd >= 0) {
            struct pollfd end = {endFd, POLLIN, 0};
            (void)poll(&end, 1, (int)left);
            continue;
        }
        struct timespec pause = {0, pauseNs};
        nanosleep(&pause, NULL);
        pauseNs = pauseNs * 2 < RN_REAP_LOOK_MS * 1000000L ? pauseNs * 2 : RN_REAP_LOOK_MS * 1000000L;
    }
    return 1;
}

static void rnRemember(pid_t child)
{
    for (int i = 0; i < RN_LEFTOVERS; i++) {
        if (rnLeftover[i] < 0) {
            rnLeftover[i] = child;
            return;
        }
    }
}

void rnReapLeftovers(void)
{
    for (int i = 0; i < RN_LEFTOVERS; i++) {
        if (rnLeftover[i] >= 0 && rnReaped(rnLeftover[i])) {
            rnLeftover[i] = -1;
        }
    }
}

/* Ends the script's process group: SIGTERM, then SIGKILL after the grace. */
static void rnEnd(const char *path, pid_t child, int endFd)
{
    LOG(1, "  Script '%s' did not finish within %d s, ending it.", path,
        rnTimeLimitMs / 1000);
    kill(-child, SIGTERM);
    if (rnWaitUntil(child, endFd, rnDeadline(RN_TERM_GRACE_MS))) {
        return;
    }
    kill(-child, SIGKILL);
    if (!rnWaitUntil(child, endFd, rnDeadline(RN_TERM_GRACE_MS))) {
        rnRemember(child);
    }
}

/* Reads until the record is complete, the output ends, the shell has ended
 * with nothing more waiting, the buffer is full or the deadline passes. A
 * daemon the script left behind may hold the output open for good; the
 * shell's end bounds the wait then (seen at once through endFd, else at the
 * next look). 1 when the shell was reaped meanwhile. */
static int rnRead(int fd, pid_t child, int endFd, RnRecordComplete complete, char *output,
                  size_t size, long deadline)
{
    size_t used = 0;
    int ended = 0;
    output[0] = '\0';
    while (used < size - 1 && !complete(output, used)) {
        long left = rnLeftMs(deadline);
        if (left <= 0) {
            break;
        }
        struct pollfd waiting[2] = {{fd, POLLIN, 0}, {ended ? -1 : endFd, POLLIN, 0}};
        int ready = poll(waiting, 2, ended ? 0 : (int)(left < RN_LOOK_MS ? left : RN_LOOK_MS));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            break;
        }
        if (waiting[0].revents == 0) {
            if (ended) {
                break;
            }
            /* What the shell wrote before it ended is in the pipe already. */
            ended = rnReaped(child);
            continue;
        }
        ssize_t got = read(fd, output + used, size - 1 - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += (size_t)got;
        output[used] = '\0';
    }
    output[used] = '\0';
    return ended;
}

/* Logs why the script could not be started; the result of that, 0. */
static int rnNotStarted(const char *path, const char *step, int failure)
{
    LOG(1, "  Script '%s' could not be started: %s failed: %s.", path, step, strerror(failure));
    return 0;
}

int rnRunScript(const char *path, const char *const *arguments, int count,
                RnRecordComplete complete, char *output, size_t size)
{
    const char *argv[RN_MAX_ARGUMENTS + 3];
    int argc = 0;
    int fds[2];
    output[0] = '\0';
    rnReapLeftovers();
    argv[argc++] = "sh";
    argv[argc++] = path;
    for (int i = 0; arguments != NULL && i < count && i < RN_MAX_ARGUMENTS; i++) {
        argv[argc++] = arguments[i];
    }
    argv[argc] = NULL;
    /* The log so far is out before the box waits for the script. */
    LogFlush();
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return rnNotStarted(path, "pipe2", errno);
    }
    long deadline = rnDeadline(rnTimeLimitMs);
    pid_t child = rnStart(fds[1], argv);
    if (child < 0) {
        int failure = errno;
        close(fds[0]);
        close(fds[1]);
        return rnNotStarted(path, "vfork", failure);
    }
    /* Also set here, where the child may not have run yet (vfork may be a
     * plain fork, as under an emulator), so that a kill of the group
     * cannot come before the child's own call. */
    setpgid(child, child);
    close(fds[1]);
    int endFd = rnWatchEnd(child);
    int reaped = rnRead(fds[0], child, endFd, complete != NULL ? complete : rnFirstLineComplete,
                        output, size, deadline);
    close(fds[0]);
    int result = 1;
    if (!reaped && !rnWaitUntil(child, endFd, deadline)) {
        rnEnd(path, child, endFd);
        result = -1;
    }
    if (endFd >= 0) {
        close(endFd);
    }
    return result;
}
