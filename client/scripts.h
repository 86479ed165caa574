/* Client scripts: the user's shell scripts run for each service a server
 * lists, and the path helpers the disconnect step uses to find the share a
 * playing file lives on. */
#ifndef VORN_CLIENT_SCRIPTS_H
#define VORN_CLIENT_SCRIPTS_H

#include "tap.h"

#define SCR_FOLDER "/mnt/hd/ProgramFiles/Settings/VornClient"

/* Control numbers. */
#define SCRIPT_START 0
#define SCRIPT_STOP 2

/* Script runs one services text may cause per control word: a message's
 * start runs, its stop runs for withdrawn shares, a disconnect's stops. */
#define SCR_MAX_RUNS 16

#define SCR_TEXT_SIZE 1024   /* entries, commands and parameters: 1023 characters */

/* One script run of a services walk: the command with its parameter and
 * the control word, or with no arguments when parameter is NULL. */
typedef void (*ScrRunFn)(const char *command, const char *parameter, const char *controlWord,
                         int serverIndex);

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
/* Runs one script: with no arguments when arguments is NULL, else with the
 * five arguments in arguments[0..4]. */
void executeClientCommand(const char *command, const char *const *arguments, int serverIndex);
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
