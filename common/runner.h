/* Script runner shared by both plug-ins: a queue of script runs, each run
 * "sh PATH ARG..." started from an argument vector (no shell parses a
 * command line), its first output record read, then its completion
 * callback called and the shell reaped, all within RN_TIME_LIMIT_MS of
 * wall time. Nothing here waits: rnPoll, called on every idle event, moves
 * each run a step (queued, started, reading its record, reaping, ending,
 * done), so keys, sockets and timers are served while scripts run. Runs of
 * one lane (the server's one lane, a client's server) run one after
 * another in the order queued; runs of different lanes may overlap, up to
 * RN_SLOTS at once. Called on the firmware's one thread only. */
#ifndef VORN_RUNNER_H
#define VORN_RUNNER_H

#include <stddef.h>

#define RN_TIME_LIMIT_MS 30000       /* one run: start to reaped, then it is ended */
#define RN_TERM_GRACE_MS 1000        /* SIGTERM to SIGKILL, and SIGKILL to given up */
#define RN_MAX_ARGUMENTS 8
#define RN_SLOTS 4                   /* shells at once: a lane held by a hung script leaves others */
#define RN_OUTPUT_SIZE 4096          /* output read per run: more than the longest first record */

/* Results a completion callback gets. */
#define RN_RAN 1                     /* the script ran: its output ended or its record is whole */
#define RN_NOT_STARTED 0             /* it could not be started (output empty) */
#define RN_ENDED (-1)                /* it was ended at the time limit */
#define RN_SKIPPED (-2)              /* it was never started: its start bound passed, or cancelled */

/* The time limit of a run, RN_TIME_LIMIT_MS; the runner's tests shorten it. */
extern int rnTimeLimitMs;

/* 1 when the output read so far holds a whole first record: more output
 * could change nothing, so the reading stops there. */
typedef int (*RnRecordComplete)(const char *text, size_t length);

/* 1 once text holds a line feed: the record is the first line. */
int rnFirstLineComplete(const char *text, size_t length);

/* A run as its completion callback sees it: the queue's lane and tag, the
 * script path and the arguments it was given. */
typedef struct {
    int lane;
    int tag;
    const char *path;
    const char *const *arguments;
    int count;
} RnRun;

/* Called once for every queued run, on the idle event that has its output
 * in or ends it (or in rnCancel, rnWait and rnClose): result as above,
 * output the NUL-terminated text read. The shell may still be ending then;
 * its lane runs nothing else until it is reaped. The callback may queue or
 * cancel runs. */
typedef void (*RnDone)(const RnRun *run, int result, const char *output);

/* Queues "sh path arguments[0..count-1]"; the texts are copied. The shell
 * gets stdin on /dev/null, stdout on a pipe, no other descriptor of the
 * plug-in, a process group of its own, the folder "/", and only PATH
 * (/mnt/hd/bin and the settings folder's bin/ before the system's) and HOME.
 * A daemon the script leaves behind keeps running. startWithinMs > 0: a run
 * not started within that time of now is skipped (RN_SKIPPED). complete
 * NULL reads the first line. 1 when queued, 0 when the heap refused (logged,
 * done is not called). */
int rnQueue(int lane, int tag, const char *path, const char *const *arguments, int count,
            RnRecordComplete complete, long startWithinMs, RnDone done);
/* Queues a run before every queued run of its lane: the next step of the
 * lane's work that is ending (its callback queues it). Otherwise as rnQueue,
 * without a start bound. path NULL, in both: a step that runs no script;
 * its callback comes (RN_RAN, no output) when the lane gets to it. */
int rnQueueNext(int lane, int tag, const char *path, const char *const *arguments, int count,
                RnRecordComplete complete, RnDone done);
/* Runs of the lane queued or running. */
int rnPending(int lane);
/* Drops the lane's queued runs with the tag that have not started; each
 * gets RN_SKIPPED. */
void rnCancel(int lane, int tag);
/* One step of every run: started, read, reaped or ended as each is ready.
 * Never waits. Called on every idle event. */
void rnPoll(void);
/* Moves the runs on, waiting for their output and ends, until none is left
 * or limitMs has passed: for the exit steps, where the plug-in is ending.
 * 1 when none is left. */
int rnWait(long limitMs);
/* Runs one script now and waits for it (rnQueue, rnWait on a lane of its
 * own): output gets what rnQueue's callback would (size bytes at most).
 * RN_RAN, RN_NOT_STARTED or RN_ENDED. For tools and tests. */
int rnRunScript(const char *path, const char *const *arguments, int count,
                RnRecordComplete complete, char *output, size_t size);
/* Exit steps: queued runs get RN_SKIPPED, running ones are killed with
 * their groups; reaps what it can without waiting. */
void rnClose(void);
/* Reaps the scripts that outlived even SIGKILL (a process in an unkillable
 * wait, e.g. a hung mount), without waiting. Called by rnPoll and rnClose. */
void rnReapLeftovers(void);

#endif
