/* Client scripts: the user's shell scripts run for each service a server
 * lists, through the shared runner, one server's after another's in its
 * own lane; the shares started, their results and their retries; and the
 * path helpers the disconnect step uses to find the share a playing file
 * lives on. */
#ifndef VORN_CLIENT_SCRIPTS_H
#define VORN_CLIENT_SCRIPTS_H

#include "tap.h"

#define SCR_FOLDER "/mnt/hd/ProgramFiles/Settings/VornClient"

/* Control numbers. */
#define SCRIPT_START 0
#define SCRIPT_STOP 2

/* Scripts one services text may queue per control word: a message's
 * starts, its stops of withdrawn shares, a disconnect's stops. Refused,
 * missing and bypassed commands do not count. */
#define SCR_MAX_RUNS 16
/* Runs that may wait or run for one server at once: two messages' starts
 * and stops, so a server that sends message after message queues no more. */
#define SCR_SERVER_QUEUED (4 * SCR_MAX_RUNS)
/* A run not started within this time of its message is skipped (and a
 * start tried again later): a message's runs end within it and one run's
 * time limit, whatever a server lists. */
#define SCR_MESSAGE_TIME_MS 120000
/* A command name: 1 to 32 of A-Z a-z 0-9 _ -. */
#define SCR_COMMAND_MAX 32
/* A failed start is tried again while the server lists it: first after
 * 15 s, the wait doubling up to 5 min (ticks). */
#define SCR_RETRY_FIRST 1500
#define SCR_RETRY_LONGEST 30000
/* The exit steps wait this long at most for the stops of every server. */
#define SCR_EXIT_TIME_MS 60000
#define SCR_RESULT_SIZE 128  /* a result's description kept for the screen */
/* Runner tags of the client's runs (the lane is the server's index). */
#define SCR_TAG_START 0
#define SCR_TAG_OTHER 1

#define SCR_TEXT_SIZE 1024   /* entries, commands and parameters: 1023 characters */

/* One script run of a services walk: the command with its parameter and
 * the control word (parameter NULL for a command without parameters). 1
 * when a script was queued: only those count toward SCR_MAX_RUNS. */
typedef int (*ScrRunFn)(const char *command, const char *parameter, const char *controlWord,
                        int serverIndex);

/* Counts every change of a result scrShareLine shows. */
extern int gScrResultsChanged;

/* Runs the scripts named by the services text with the control word
 * (0 "start", 2 "stop", else "status") and stores the text in the server
 * record. A start first stops, share by share (command and parameter),
 * the stored shares the text no longer lists.
 * size is only logged. */
void runClientScript(int control, int serverIndex, const char *services, int size);
/* The walk of runClientScript, without its first log lines and its check
 * of serverIndex (0..15): each script run goes to run in turn (the one
 * runClientScript passes runs the script), at most SCR_MAX_RUNS per control
 * word; then the text is stored in the server record. */
void scrWalkServices(int control, int serverIndex, const char *services, ScrRunFn run);
/* Reads the first line of a script's output (a string) as its result
 * "%d,%d,%1024[^\n]" (description: SCR_TEXT_SIZE + 1 bytes); fields the
 * line lacks are 0 and empty. */
void scrReadResult(const char *output, int *running, int *success, char *description);
/* Queues one script for the server (the runner's lane serverIndex) with
 * arguments[0..count-1] once it passes scrIsCommandName, is a regular file
 * of the folder and has no bypass file; its result is logged when it comes
 * in, and a start's kept for the screen. 1 when queued. */
int executeClientCommand(const char *command, const char *const *arguments, int count,
                         int serverIndex, int tag);
/* 1 when command is a command name (SCR_COMMAND_MAX). */
int scrIsCommandName(const char *command);
/* On every idle event: moves the script runs on and starts again the
 * failed starts whose wait is over. */
void scrPoll(void);
/* Starts every failed start again now (the main screen's Recall key). */
void scrRetryNow(void);
/* The shares the server's last status message started, and the line the
 * main screen shows for one: command, parameter, state and last result,
 * escaped (size bytes of out). */
int scrShareCount(int serverIndex);
void scrShareLine(int serverIndex, int share, char *out, int size);
/* 0-based offset of the first occurrence of pattern in text, or -1. */
int instr(const char *text, const char *pattern);
/* Mount point and device (each 512 bytes, either may be NULL) of the mount
 * holding path. true when either was found. */
bool HDD_FindMountPointDevice(const char *path, char *mountPoint, char *mountDevice);
/* 1 when a mount (point and device as HDD_FindMountPointDevice gives them)
 * is a share of the server: the device's host part is its address, or the
 * mount lies under /mnt/hd/Network/<its unique id>/. */
int scrIsShareOf(const char *ipAddress, const char *uniqueId, const char *mountPoint,
                 const char *mountDevice);
/* The first leading part of path that is a symbolic link: its target and
 * the path through it (512 bytes each). The target's length, 0 when none. */
int findSymbolicLink(const char *path, char *linkTarget, char *resolvedPath);

#endif
