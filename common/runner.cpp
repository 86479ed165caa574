/* Script runner: owns the queue of runs (a list of blocks, from its pool or
 * the heap, in the order queued), the RN_SLOTS running shells with their pipes and output,
 * and the short table of ended scripts not yet reaped. Called by both
 * plug-ins' script modules and their idle events, on the firmware's one
 * thread. A run moves queued -> reading its record (the caller told at its
 * end) -> reaping -> done, or
 * from reading or reaping at its deadline to ending (SIGTERM to its group)
 * -> killing (SIGKILL) -> done; every step is a look that does not wait.
 * The shell is started by vfork, so a start costs no copy of the box's
 * memory: until its exec the child runs on the box's memory and stack,
 * makes only async-signal-safe calls and writes nothing but its own frame,
 * with every signal blocked until no handler of the box is left to run in
 * it. The box's descriptors are closed in the child by close_range where
 * the kernel has it, else one by one; every descriptor the plug-ins open
 * carries close-on-exec as well. */
#include "runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging.h"

#define RN_LOOK_MS 10                /* rnWait's longest wait between looks */
#define RN_CLOSE_LIMIT 65536         /* descriptors closed one by one at most */
#define RN_LEFTOVERS 8               /* ended scripts remembered for reaping */
#define RN_PATH_SIZE 600             /* PATH=/mnt/hd/bin:<settings>/bin:<system folders> */
#define RN_OWN_LANE (-1)             /* rnRunScript's lane, no caller's */
/* A queued run's block at most: its texts are a path and a few arguments
 * (a parameter is at most 1023 characters). */
#define RN_JOB_LIMIT 8192
/* Blocks kept for queued runs, so that a box short of heap still runs its
 * scripts: a few runs' worth, the heap taking the rest. */
#define RN_POOL_BLOCKS 8
#define RN_POOL_BLOCK_SIZE 2048

/* One queued run: a heap block holding the texts it was given. */
typedef struct RnJob {
    struct RnJob *next;              /* next in queue order, NULL at the end */
    RnRun run;                       /* what the callback is shown */
    const char *argv[RN_MAX_ARGUMENTS + 3]; /* "sh", path, arguments, NULL */
    RnRecordComplete complete;       /* when the record is whole */
    RnDone done;                     /* completion callback */
    long startBy;                    /* rnNowMs by which it must start; 0 for no bound */
    int hasStartBound;               /* 1 when startBy counts */
    int isStep;                      /* 1 for a step: no script, done called at its turn */
    size_t size;                     /* bytes of the block, texts included */
} RnJob;

#define RN_FREE 0
#define RN_READING 1                 /* the pipe is read until the record is whole */
#define RN_REAPING 2                 /* the record is in; the shell's end is awaited */
#define RN_ENDING 3                  /* SIGTERM sent to the group */
#define RN_KILLING 4                 /* SIGKILL sent to the group */

/* A running shell. */
typedef struct {
    RnJob *job;                      /* NULL when the slot is free */
    int state;                       /* RN_FREE ... RN_KILLING */
    pid_t child;                     /* the shell, leader of its process group */
    int outFd;                       /* read end of its output pipe, -1 once closed */
    int endFd;                       /* pidfd readable at its end, -1 when none */
    int reaped;                      /* 1 once waited for */
    int told;                        /* 1 once the callback has the result */
    int result;                      /* RN_RAN, or RN_ENDED once it was ended */
    long deadline;                   /* rnNowMs at which the state's wait is over */
    size_t used;                     /* output bytes read */
    char output[RN_OUTPUT_SIZE];     /* output read, NUL-terminated */
} RnSlot;

int rnTimeLimitMs = RN_TIME_LIMIT_MS;

static RnJob *rnHead = NULL;         /* first queued run not started, NULL when none */
static RnSlot rnSlots[RN_SLOTS];     /* running shells */
static pid_t rnLeftover[RN_LEFTOVERS] = {-1, -1, -1, -1, -1, -1, -1, -1}; /* -1 when free */
static int rnLeftoverCount = 0;      /* entries of rnLeftover in use */
static char rnPathVariable[RN_PATH_SIZE]; /* the shell's PATH, made at the first start */
static union {
    RnJob job;                           /* for its alignment */
    char bytes[RN_POOL_BLOCK_SIZE];
} rnPool[RN_POOL_BLOCKS];                /* blocks of queued runs */
static int rnPoolTaken[RN_POOL_BLOCKS];  /* 1 while a run holds the block */

/* A block for a run of size bytes: a pool block when one is free and big
 * enough, else one of the firmware heap; NULL when neither has one. */
static RnJob *rnAllocJob(size_t size)
{
    for (int i = 0; size <= sizeof(rnPool[0]) && i < RN_POOL_BLOCKS; i++) {
        if (!rnPoolTaken[i]) {
            rnPoolTaken[i] = 1;
            return &rnPool[i].job;
        }
    }
    return (RnJob *)TAP_MemAlloc((dword)size);
}

static void rnFreeJob(RnJob *job)
{
    for (int i = 0; i < RN_POOL_BLOCKS; i++) {
        if (job == &rnPool[i].job) {
            rnPoolTaken[i] = 0;
            return;
        }
    }
    TAP_MemFree(job);
}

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

/* The shell's environment: programs the owner put on the disk
 * (/mnt/hd/bin) and beside the plug-in (its settings folder's bin/) come
 * before the system's. */
static char *const *rnEnvironment(void)
{
    static char home[] = "HOME=/root";
    static char *environment[] = {rnPathVariable, home, NULL};
    if (rnPathVariable[0] == '\0') {
        snprintf(rnPathVariable, sizeof(rnPathVariable),
                 "PATH=/mnt/hd/bin:/mnt/hd%s/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 gPluginFiles.settingsFolder);
    }
    return environment;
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
static void rnChild(int pipeWrite, const char *const *argv, char *const *environment)
{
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
    execve("/bin/sh", (char *const *)argv, environment);
    _exit(127);
}

/* Starts the shell; its pid, or -1 with errno set. The box's own signal
 * mask is back in place on return. */
static pid_t rnStart(int pipeWrite, const char *const *argv, char *const *environment)
{
    sigset_t all;
    sigset_t box;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &box);
    pid_t child = vfork();
    if (child == 0) {
        rnChild(pipeWrite, argv, environment);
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

static void rnRemember(pid_t child)
{
    for (int i = 0; i < RN_LEFTOVERS; i++) {
        if (rnLeftover[i] < 0) {
            rnLeftover[i] = child;
            rnLeftoverCount++;
            return;
        }
    }
}

void rnReapLeftovers(void)
{
    for (int i = 0; i < RN_LEFTOVERS && rnLeftoverCount > 0; i++) {
        if (rnLeftover[i] >= 0 && rnReaped(rnLeftover[i])) {
            rnLeftover[i] = -1;
            rnLeftoverCount--;
        }
    }
}

/* Copies the run's texts into one heap block; NULL when the heap refused. */
static RnJob *rnMakeJob(const char *path, const char *const *arguments, int count)
{
    size_t size = sizeof(RnJob) + strlen(path) + 1;
    if (arguments == NULL || count < 0) {
        count = 0;
    }
    if (count > RN_MAX_ARGUMENTS) {
        count = RN_MAX_ARGUMENTS;
    }
    for (int i = 0; i < count; i++) {
        size += strlen(arguments[i]) + 1;
    }
    if (size > RN_JOB_LIMIT) {
        return NULL;
    }
    RnJob *job = rnAllocJob(size);
    if (job == NULL) {
        return NULL;
    }
    memset(job, 0, sizeof(*job));
    job->size = size;
    char *text = (char *)(job + 1);
    job->argv[0] = "sh";
    job->argv[1] = text;
    memcpy(text, path, strlen(path) + 1);
    text += strlen(path) + 1;
    for (int i = 0; i < count; i++) {
        job->argv[2 + i] = text;
        memcpy(text, arguments[i], strlen(arguments[i]) + 1);
        text += strlen(arguments[i]) + 1;
    }
    job->argv[2 + count] = NULL;
    job->run.path = job->argv[1];
    job->run.arguments = job->argv + 2;
    job->run.count = count;
    return job;
}

/* Queues the run at the end of the queue, or with first before every
 * queued run of its lane (a continuation of the lane's run that is ending). */
static int rnAdd(int first, int lane, int tag, const char *path, const char *const *arguments,
                 int count, RnRecordComplete complete, long startWithinMs, RnDone done)
{
    RnJob *job = rnMakeJob(path != NULL ? path : "", arguments, count);
    if (job == NULL) {
        LOG(1, "  Script '%s' could not be queued: out of memory or too long.", path != NULL ? path : "");
        return 0;
    }
    job->run.lane = lane;
    job->run.tag = tag;
    job->isStep = path == NULL;
    job->complete = complete != NULL ? complete : rnFirstLineComplete;
    job->done = done;
    job->hasStartBound = startWithinMs > 0;
    job->startBy = job->hasStartBound ? rnDeadline(startWithinMs) : 0;
    RnJob **at = &rnHead;
    while (*at != NULL && !(first && (*at)->run.lane == lane)) {
        at = &(*at)->next;
    }
    job->next = *at;
    *at = job;
    return 1;
}

int rnQueue(int lane, int tag, const char *path, const char *const *arguments, int count,
            RnRecordComplete complete, long startWithinMs, RnDone done)
{
    return rnAdd(0, lane, tag, path, arguments, count, complete, startWithinMs, done);
}

int rnQueueNext(int lane, int tag, const char *path, const char *const *arguments, int count,
                RnRecordComplete complete, RnDone done)
{
    return rnAdd(1, lane, tag, path, arguments, count, complete, 0, done);
}

int rnPending(int lane)
{
    int count = 0;
    for (RnJob *job = rnHead; job != NULL; job = job->next) {
        count += job->run.lane == lane;
    }
    for (int i = 0; i < RN_SLOTS; i++) {
        count += rnSlots[i].job != NULL && rnSlots[i].job->run.lane == lane;
    }
    return count;
}

/* Tells the caller and frees the run; the run is out of the queue and its
 * slot already, so that the callback may queue and cancel freely. */
static void rnFinish(RnJob *job, int result, const char *output)
{
    if (job->done != NULL) {
        job->done(&job->run, result, output);
    }
    rnFreeJob(job);
}

/* Takes the first queued run matching (lane, tag) out; NULL when none. */
static RnJob *rnUnlink(int lane, int tag)
{
    for (RnJob **at = &rnHead; *at != NULL; at = &(*at)->next) {
        if ((*at)->run.lane == lane && (*at)->run.tag == tag) {
            RnJob *job = *at;
            *at = job->next;
            return job;
        }
    }
    return NULL;
}

void rnCancel(int lane, int tag)
{
    RnJob *job;
    while ((job = rnUnlink(lane, tag)) != NULL) {
        rnFinish(job, RN_SKIPPED, "");
    }
}

/* Logs why the script could not be started. */
static void rnNotStarted(const char *path, const char *step, int failure)
{
    LOG(1, "  Script '%s' could not be started: %s failed: %s.", path, step, strerror(failure));
}

/* Starts the run's shell in the slot; 0 when it could not be started. */
static int rnStartJob(RnSlot *slot, RnJob *job)
{
    int fds[2];
    /* The log so far is out before the script can act on the box. */
    LogFlush();
    if (pipe2(fds, O_CLOEXEC) != 0) {
        rnNotStarted(job->run.path, "pipe2", errno);
        return 0;
    }
    pid_t child = rnStart(fds[1], job->argv, rnEnvironment());
    if (child < 0) {
        int failure = errno;
        close(fds[0]);
        close(fds[1]);
        rnNotStarted(job->run.path, "vfork", failure);
        return 0;
    }
    /* Also set here, where the child may not have run yet (vfork may be a
     * plain fork, as under an emulator), so that a kill of the group
     * cannot come before the child's own call. */
    setpgid(child, child);
    close(fds[1]);
    slot->job = job;
    slot->state = RN_READING;
    slot->child = child;
    slot->outFd = fds[0];
    slot->endFd = rnWatchEnd(child);
    slot->reaped = 0;
    slot->told = 0;
    slot->result = RN_RAN;
    slot->deadline = rnDeadline(rnTimeLimitMs);
    slot->used = 0;
    slot->output[0] = '\0';
    return 1;
}

static void rnCloseFd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

/* Tells the caller the run's result as soon as its output is in, where the
 * shell may still be ending: the slot, and so its lane, stays taken until
 * the shell is reaped, so that a lane's runs still run one after another. */
static void rnTell(RnSlot *slot)
{
    slot->told = 1;
    if (slot->job->done != NULL) {
        slot->job->done(&slot->job->run, slot->result, slot->output);
    }
}

/* The slot's run is over: descriptors closed, slot freed, block freed,
 * caller told unless it was already. The callback sees a copy of the run,
 * so that the heap it stores the result in and queues the next run from
 * has the block back (a box short of heap still runs one script after
 * another). */
static void rnSlotDone(RnSlot *slot)
{
    static char output[RN_OUTPUT_SIZE];
    static union {
        RnJob job;
        char bytes[RN_JOB_LIMIT];
    } copy;
    RnJob *job = slot->job;
    rnCloseFd(&slot->outFd);
    rnCloseFd(&slot->endFd);
    slot->job = NULL;
    slot->state = RN_FREE;
    if (slot->told) {
        rnFreeJob(job);
        return;
    }
    memcpy(output, slot->output, slot->used + 1);
    memcpy(copy.bytes, job, job->size);
    for (int i = 1; copy.job.argv[i] != NULL; i++) {
        copy.job.argv[i] = copy.bytes + (copy.job.argv[i] - (const char *)job);
    }
    copy.job.run.path = copy.job.argv[1];
    copy.job.run.arguments = copy.job.argv + 2;
    rnFreeJob(job);
    if (copy.job.done != NULL) {
        copy.job.done(&copy.job.run, slot->result, output);
    }
}

/* Reads what the pipe holds now, each read only after poll says it will
 * not wait (the pipe stays blocking, for the script's sake). 1 while the
 * reading goes on: the record is not whole, the buffer not full and the
 * output not ended. */
static int rnReadSome(RnSlot *slot)
{
    while (slot->used < sizeof(slot->output) - 1 &&
           !slot->job->complete(slot->output, slot->used)) {
        struct pollfd ready = {slot->outFd, POLLIN, 0};
        int seen = poll(&ready, 1, 0);
        if (seen < 0 && errno == EINTR) {
            continue;
        }
        if (seen == 0) {
            return 1;
        }
        ssize_t got = read(slot->outFd, slot->output + slot->used,
                           sizeof(slot->output) - 1 - slot->used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return 0;
        }
        slot->used += (size_t)got;
        slot->output[slot->used] = '\0';
    }
    return 0;
}

/* Ends the script's process group at its deadline: SIGTERM first. */
static void rnEnd(RnSlot *slot)
{
    LOG(1, "  Script '%s' did not finish within %d s, ending it.", slot->job->run.path,
        rnTimeLimitMs / 1000);
    rnCloseFd(&slot->outFd);
    kill(-slot->child, SIGTERM);
    slot->result = RN_ENDED;
    slot->state = RN_ENDING;
    slot->deadline = rnDeadline(RN_TERM_GRACE_MS);
}

/* One look at a running shell. A daemon the script left behind may hold
 * the output open for good; the shell's end bounds the reading then: what
 * the shell wrote before it ended is in the pipe already. */
static void rnStep(RnSlot *slot)
{
    if (!slot->reaped) {
        slot->reaped = rnReaped(slot->child);
    }
    if (slot->state == RN_READING && (!rnReadSome(slot) || slot->reaped)) {
        rnCloseFd(&slot->outFd);
        slot->state = RN_REAPING;
        if (!slot->reaped) {
            rnTell(slot);
        }
    }
    if (slot->job == NULL) {
        return;   /* the callback ended the runs (an exit's rnClose) */
    }
    if (slot->reaped) {
        rnSlotDone(slot);
        return;
    }
    if (rnLeftMs(slot->deadline) > 0) {
        return;
    }
    if (slot->state == RN_READING || slot->state == RN_REAPING) {
        rnEnd(slot);
    } else if (slot->state == RN_ENDING) {
        kill(-slot->child, SIGKILL);
        slot->state = RN_KILLING;
        slot->deadline = rnDeadline(RN_TERM_GRACE_MS);
    } else {
        rnRemember(slot->child);
        rnSlotDone(slot);
    }
}

static int rnLaneRunning(int lane)
{
    for (int i = 0; i < RN_SLOTS; i++) {
        if (rnSlots[i].job != NULL && rnSlots[i].job->run.lane == lane) {
            return 1;
        }
    }
    return 0;
}

static RnSlot *rnFreeSlot(void)
{
    for (int i = 0; i < RN_SLOTS; i++) {
        if (rnSlots[i].job == NULL) {
            return &rnSlots[i];
        }
    }
    return NULL;
}

/* The first queued run that may start now: its lane runs nothing and no
 * earlier queued run of its lane waits (a lane keeps its order). NULL when
 * none may. */
static RnJob *rnNextStartable(void)
{
    for (RnJob *job = rnHead; job != NULL; job = job->next) {
        int earlier = 0;
        for (RnJob *before = rnHead; before != job; before = before->next) {
            earlier |= before->run.lane == job->run.lane;
        }
        if (!earlier && !rnLaneRunning(job->run.lane)) {
            return job;
        }
    }
    return NULL;
}

/* Starts the queued runs that may start, while a slot is free. A run past
 * its start bound is skipped; one that cannot start is done at once. */
static void rnStartQueued(void)
{
    RnSlot *slot;
    RnJob *job;
    while ((slot = rnFreeSlot()) != NULL && (job = rnNextStartable()) != NULL) {
        job = rnUnlink(job->run.lane, job->run.tag);
        if (job->hasStartBound && rnLeftMs(job->startBy) <= 0) {
            rnFinish(job, RN_SKIPPED, "");
        } else if (job->isStep) {
            rnFinish(job, RN_RAN, "");
        } else if (!rnStartJob(slot, job)) {
            rnFinish(job, RN_NOT_STARTED, "");
        }
    }
}

static int rnBusy(void);

void rnPoll(void)
{
    /* An idle box, with nothing queued, running or left to reap, costs a
     * few looks an event. */
    if (rnLeftoverCount == 0 && !rnBusy()) {
        return;
    }
    rnReapLeftovers();
    for (int i = 0; i < RN_SLOTS; i++) {
        if (rnSlots[i].job != NULL) {
            rnStep(&rnSlots[i]);
        }
    }
    rnStartQueued();
}

static int rnBusy(void)
{
    if (rnHead != NULL) {
        return 1;
    }
    for (int i = 0; i < RN_SLOTS; i++) {
        if (rnSlots[i].job != NULL) {
            return 1;
        }
    }
    return 0;
}

/* Waits at most waitMs for some running shell's output or end. */
static void rnLook(long waitMs)
{
    struct pollfd fds[2 * RN_SLOTS];
    int count = 0;
    for (int i = 0; i < RN_SLOTS; i++) {
        if (rnSlots[i].job != NULL) {
            fds[count++] = (struct pollfd){rnSlots[i].outFd, POLLIN, 0};
            fds[count++] = (struct pollfd){rnSlots[i].endFd, POLLIN, 0};
        }
    }
    (void)poll(fds, (nfds_t)count, (int)(waitMs < RN_LOOK_MS ? waitMs : RN_LOOK_MS));
}

/* Moves the runs on until done() says so or the deadline passes; 1 when done. */
static int rnWaitFor(int (*done)(void), long deadline)
{
    for (;;) {
        rnPoll();
        if (done()) {
            return 1;
        }
        long left = rnLeftMs(deadline);
        if (left <= 0) {
            return 0;
        }
        rnLook(left);
    }
}

static int rnNoneLeft(void)
{
    return !rnBusy();
}

int rnWait(long limitMs)
{
    return rnWaitFor(rnNoneLeft, rnDeadline(limitMs));
}

static char *rnOwnOutput = NULL;     /* rnRunScript's buffer while its run is queued */
static size_t rnOwnSize = 0;         /* its size */
static int rnOwnResult = 0;          /* its result */
static int rnOwnDone = 0;            /* 1 once its callback came */

static void rnOwnFinished(const RnRun *run, int result, const char *output)
{
    (void)run;
    if (rnOwnOutput != NULL) {
        snprintf(rnOwnOutput, rnOwnSize, "%s", output);
    }
    rnOwnResult = result;
    rnOwnDone = 1;
}

/* Its callback came and its shell is reaped (the callback may come first). */
static int rnOwnFinishedYet(void)
{
    return rnOwnDone && rnPending(RN_OWN_LANE) == 0;
}

int rnRunScript(const char *path, const char *const *arguments, int count,
                RnRecordComplete complete, char *output, size_t size)
{
    output[0] = '\0';
    rnOwnOutput = output;
    rnOwnSize = size;
    rnOwnDone = 0;
    if (!rnQueue(RN_OWN_LANE, 0, path, arguments, count, complete, 0, rnOwnFinished)) {
        return RN_NOT_STARTED;
    }
    /* Bounded by the run's own limit and its two graces. */
    (void)rnWaitFor(rnOwnFinishedYet, rnDeadline(rnTimeLimitMs + 3 * RN_TERM_GRACE_MS));
    rnOwnOutput = NULL;
    return rnOwnDone ? rnOwnResult : RN_ENDED;
}

void rnClose(void)
{
    RnJob *job;
    while ((job = rnHead) != NULL) {
        rnHead = job->next;
        rnFinish(job, RN_SKIPPED, "");
    }
    for (int i = 0; i < RN_SLOTS; i++) {
        RnSlot *slot = &rnSlots[i];
        if (slot->job == NULL) {
            continue;
        }
        LOG(1, "  Script '%s' still runs at the exit, ending it.", slot->job->run.path);
        kill(-slot->child, SIGKILL);
        if (!rnReaped(slot->child)) {
            rnRemember(slot->child);
        }
        slot->result = RN_ENDED;
        rnSlotDone(slot);
    }
    rnReapLeftovers();
}
