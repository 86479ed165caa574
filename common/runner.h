/* Script runner shared by both plug-ins: starts "sh PATH ARG..." as an
 * argument vector (no shell parses a command line), reads its first output
 * record and reaps it, all within RN_TIME_LIMIT_MS of wall time. Called on
 * the firmware's one thread by the server's service scripts and the
 * client's scripts; a run never blocks the box for longer than that bound,
 * whatever the script does (hangs, never prints, leaves a daemon behind). */
#ifndef VORN_RUNNER_H
#define VORN_RUNNER_H

#include <stddef.h>

#define RN_TIME_LIMIT_MS 30000       /* one run: start to reaped, then it is ended */
#define RN_TERM_GRACE_MS 1000        /* SIGTERM to SIGKILL */
#define RN_MAX_ARGUMENTS 8

/* The time limit of a run, RN_TIME_LIMIT_MS; the runner's tests shorten it. */
extern int rnTimeLimitMs;

/* 1 when the output read so far holds a whole first record: more output
 * could change nothing, so the reading stops there. */
typedef int (*RnRecordComplete)(const char *text, size_t length);

/* 1 once text holds a line feed: the record is the first line. */
int rnFirstLineComplete(const char *text, size_t length);

/* Runs "sh path arguments[0..count-1]" with stdin on /dev/null, stdout on a
 * pipe, no other descriptor of the plug-in, in a process group of its own,
 * in "/" with only PATH and HOME set. Reads its output into output (size
 * bytes, NUL-terminated) until complete says so, the output ends, the shell
 * has ended with nothing more waiting, or size - 1 bytes came; then waits
 * for the shell. A daemon the script left behind keeps running. When the
 * time limit (rnTimeLimitMs) passes first, the process group gets SIGTERM,
 * then SIGKILL RN_TERM_GRACE_MS later.
 * 1: the script ran; 0: it could not be started (output empty); -1: it was
 * ended at the time limit (output holds what it printed until then). */
int rnRunScript(const char *path, const char *const *arguments, int count,
                RnRecordComplete complete, char *output, size_t size);

/* Reaps the scripts that outlived even SIGKILL (a process in an unkillable
 * wait, e.g. a hung mount), without waiting. Called by rnRunScript and at exit. */
void rnReapLeftovers(void);

#endif
