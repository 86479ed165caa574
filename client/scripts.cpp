/* Client scripts: splits a server's services text into script calls, checks
 * each command is a script name, finds the script and its bypass files in
 * the client's settings folder and queues it on the runner's lane of that
 * server; owns the table of the shares each server's last status message
 * started, with their last results (for the main screen) and their
 * retries. Also the mount-table and symbolic-link helpers of the
 * disconnect step and the test of whether a mount is a share of a given
 * server. Called by the connections module and the idle event (scrPoll);
 * nothing here waits for a script: results come to scrRunDone on later
 * idle events. A script is started as /bin/sh with the script path and its
 * arguments as an argument vector, never through a command line, so that
 * names from the network reach it literally; its result is its first
 * output line. One services text queues at most SCR_MAX_RUNS scripts per
 * control word; the rest are logged and skipped. */
#include "scripts.h"

#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "discovery.h"
#include "logging.h"
#include "nettext.h"
#include "runner.h"
#include "sysprobe.h"

#define SCR_PATH_SIZE 512
#define SCR_LINE_SIZE 2048   /* the part of the script's output that is read */
#define SCR_ARGUMENTS 5
#define SCR_NETWORK_FOLDER "/mnt/hd/Network/"   /* shares mounted per server id */

/* One walk over a services text with one control word, and its budget of
 * script runs. */
typedef struct {
    const char *controlWord;
    int runs;      /* scripts queued (refused, bypassed and missing ones not) */
    int skipped;   /* shares left out once SCR_MAX_RUNS were queued */
    ScrRunFn run;  /* what makes a run */
} ScrWalk;

int instr(const char *text, const char *pattern)
{
    const char *found = strstr(text, pattern);

    if (found == NULL) {
        return -1;
    }
    return (int)(found - text);
}

static int scrFileExists(const char *path)
{
    return spPathExists(path);
}

void scrReadResult(const char *output, int *running, int *success, char *description)
{
    /* The first line alone: a number's leading white space must not reach
     * into the lines after it, which a read may or may not have brought. */
    static char line[SCR_LINE_SIZE];
    const char *end = strchr(output, '\n');
    size_t length = end != NULL ? (size_t)(end - output) : strlen(output);

    if (length > sizeof(line) - 1) {
        length = sizeof(line) - 1;
    }
    memcpy(line, output, length);
    line[length] = '\0';
    *running = 0;
    *success = 0;
    description[0] = '\0';
    (void)sscanf(line, "%d,%d,%1024[^\n]", running, success, description);
}

/* One share a status message started: its command, its parameter in the
 * server's pool, and what its last start gave. */
typedef struct {
    char command[SCR_COMMAND_MAX + 1];
    int hasParameter;                    /* 0 for a command listed without parameters */
    int parameterAt;                     /* its offset in the server's pool */
    int parameterLength;
    int pending;                         /* its starts queued or running */
    int tried;                           /* 1 once a start's result is in */
    int success;                         /* the last result's success field */
    char result[SCR_RESULT_SIZE];        /* the last result's description */
    dword retryAt;                       /* tick of its next start when it failed */
    dword retryTicks;                    /* wait before that start; 0 when it needs none */
} ScrStarted;

/* The shares of each server's last status message. Their parameters are
 * distinct pieces of that message's services text, so one text's worth of
 * pool holds them all. */
static ScrStarted scrStarted[DISC_MAX_SERVERS][SCR_MAX_RUNS];
static int scrStartedCount[DISC_MAX_SERVERS];                 /* shares in use */
static char scrPool[DISC_MAX_SERVERS][SCR_TEXT_SIZE];         /* their parameters */
static int scrPoolUsed[DISC_MAX_SERVERS];                     /* bytes of the pool used */
static ScrStarted scrOldStarted[SCR_MAX_RUNS];  /* the table a message replaces, while it walks */
static int scrOldCount = 0;                     /* its shares */
static char scrOldPool[SCR_TEXT_SIZE];          /* their parameters */
int gScrResultsChanged = 0;                     /* counts every change of a shown result */

static const char *scrParameterOf(const ScrStarted *share, const char *pool)
{
    return share->hasParameter ? pool + share->parameterAt : NULL;
}

/* The share of the table (count entries, parameters in pool) with the
 * command and parameter (NULL: none); -1 when none. */
static int scrFindStarted(const ScrStarted *table, int count, const char *pool,
                          const char *command, const char *parameter)
{
    for (int i = 0; i < count; i++) {
        const char *own = scrParameterOf(&table[i], pool);
        if (strcmp(table[i].command, command) == 0 && (own == NULL) == (parameter == NULL) &&
            (own == NULL || strcmp(own, parameter) == 0)) {
            return i;
        }
    }
    return -1;
}

static void scrBeginStarts(int serverIndex)
{
    scrOldCount = scrStartedCount[serverIndex];
    memcpy(scrOldStarted, scrStarted[serverIndex], sizeof(scrOldStarted));
    memcpy(scrOldPool, scrPool[serverIndex], sizeof(scrOldPool));
    scrStartedCount[serverIndex] = 0;
    scrPoolUsed[serverIndex] = 0;
}

/* A start was queued: the share is listed, with what it had shown before. */
static void scrNoteStart(int serverIndex, const char *command, const char *parameter)
{
    ScrStarted *table = scrStarted[serverIndex];
    int *count = &scrStartedCount[serverIndex];
    int at = scrFindStarted(table, *count, scrPool[serverIndex], command, parameter);
    size_t length = parameter != NULL ? strlen(parameter) : 0;

    if (at < 0) {
        int old = scrFindStarted(scrOldStarted, scrOldCount, scrOldPool, command, parameter);
        if (*count >= SCR_MAX_RUNS ||
            scrPoolUsed[serverIndex] + (int)length + 1 > (int)sizeof(scrPool[0])) {
            return;
        }
        at = (*count)++;
        if (old >= 0) {
            table[at] = scrOldStarted[old];
        } else {
            memset(&table[at], 0, sizeof(table[at]));
            snprintf(table[at].command, sizeof(table[at].command), "%s", command);
        }
        table[at].hasParameter = parameter != NULL;
        table[at].parameterAt = scrPoolUsed[serverIndex];
        table[at].parameterLength = (int)length;
        memcpy(scrPool[serverIndex] + scrPoolUsed[serverIndex], parameter != NULL ? parameter : "",
               length + 1);
        scrPoolUsed[serverIndex] += (int)length + 1;
    }
    table[at].pending++;
}

static void scrEndStarts(int serverIndex)
{
    (void)serverIndex;
    scrOldCount = 0;
    gScrResultsChanged++;
}

static int scrRetryPlanned = 0;      /* 1 while some failed share waits for its retry */
static dword scrNextRetryTick = 0;   /* the earliest such retry's tick */

/* Notes a retry's tick, so that idle events look at the shares only once
 * the earliest retry is due. */
static void scrPlanRetry(dword at)
{
    if (!scrRetryPlanned || (int)(at - scrNextRetryTick) < 0) {
        scrNextRetryTick = at;
    }
    scrRetryPlanned = 1;
}

static void scrForgetStarts(int serverIndex)
{
    scrStartedCount[serverIndex] = 0;
    scrPoolUsed[serverIndex] = 0;
    gScrResultsChanged++;
}

/* A start's result is in: kept for the screen, and a start that did not
 * succeed is tried again later, the wait doubling up to its longest. */
static void scrStoreStart(int serverIndex, ScrStarted *share, int success,
                          const char *description)
{
    const ServerRecord *server = &gServerTable[serverIndex];
    share->tried = 1;
    share->success = success;
    /* Cut to what the screen keeps. */
    snprintf(share->result, sizeof(share->result), "%.127s", description);
    gScrResultsChanged++;
    if (success == 1) {
        share->retryTicks = 0;
        return;
    }
    share->retryTicks = share->retryTicks == 0 ? SCR_RETRY_FIRST
                        : share->retryTicks * 2 > SCR_RETRY_LONGEST ? SCR_RETRY_LONGEST
                                                                    : share->retryTicks * 2;
    share->retryAt = TAP_GetTick() + share->retryTicks;
    scrPlanRetry(share->retryAt);
    LOG(1, "  Start of '%s' for server '%s' failed, trying again in %d s.", share->command,
        server->name, (int)(share->retryTicks / 100));
}

/* The text a run that gave no result line stands for. */
static const char *scrNoResult(int result)
{
    return result == RN_ENDED     ? "ended at the time limit"
           : result == RN_SKIPPED ? "not run: too many runs waited"
                                  : "could not be started";
}

static void scrRunDone(const RnRun *run, int result, const char *output)
{
    static char description[SCR_TEXT_SIZE + 1];
    int running = 0;
    int success = 0;
    int serverIndex = run->lane;
    const char *command = strrchr(run->path, '/') + 1;

    description[0] = '\0';
    if (result == RN_RAN || result == RN_ENDED) {
        scrReadResult(output, &running, &success, description);
        LOG(1, "  Command running = %d, success = %d, description = '%s'.", running, success,
            description);
    }
    if (result != RN_RAN && description[0] == '\0') {
        snprintf(description, sizeof(description), "%s", scrNoResult(result));
    }
    if (run->tag != SCR_TAG_START || serverIndex < 0 || serverIndex >= DISC_MAX_SERVERS) {
        return;
    }
    int at = scrFindStarted(scrStarted[serverIndex], scrStartedCount[serverIndex],
                            scrPool[serverIndex], command,
                            run->count == SCR_ARGUMENTS ? run->arguments[4] : NULL);
    if (at < 0) {
        return;   /* no longer listed */
    }
    ScrStarted *share = &scrStarted[serverIndex][at];
    if (share->pending > 0) {
        share->pending--;
    }
    scrStoreStart(serverIndex, share, result == RN_RAN ? success : 0, description);
}

/* Starts the share again, as its status message did. */
static void scrRetry(int serverIndex, ScrStarted *share)
{
    const char *parameter = scrParameterOf(share, scrPool[serverIndex]);
    const ServerRecord *server = &gServerTable[serverIndex];
    const char *arguments[SCR_ARGUMENTS] = {"start", server->uniqueId, server->name,
                                            server->ipAddress, parameter};
    share->retryTicks = share->retryTicks != 0 ? share->retryTicks : SCR_RETRY_FIRST;
    share->retryAt = TAP_GetTick() + share->retryTicks;
    scrPlanRetry(share->retryAt);
    LOG(1, "  Trying '%s' for server '%s' again.", share->command, server->name);
    if (executeClientCommand(share->command, arguments, parameter != NULL ? SCR_ARGUMENTS : 0,
                             serverIndex, SCR_TAG_START)) {
        share->pending++;
    }
}

/* Calls fn for every failed share of a connected server that has no start
 * waiting. */
static void scrForEachFailed(void (*fn)(int serverIndex, ScrStarted *share))
{
    for (int s = 0; s < DISC_MAX_SERVERS; s++) {
        if (gServerTable[s].state != SERVER_CONNECTED) {
            continue;
        }
        for (int i = 0; i < scrStartedCount[s]; i++) {
            ScrStarted *share = &scrStarted[s][i];
            if (share->tried && share->success != 1 && share->pending == 0) {
                fn(s, share);
            }
        }
    }
}

static void scrRetryIfDue(int serverIndex, ScrStarted *share)
{
    if ((int)(TAP_GetTick() - share->retryAt) >= 0) {
        scrRetry(serverIndex, share);
    } else {
        scrPlanRetry(share->retryAt);
    }
}

void scrPoll(void)
{
    rnPoll();
    /* A share whose start is still waiting plans its retry when its result
     * comes, so a pass finds every failed share that is due. */
    if (scrRetryPlanned && (int)(TAP_GetTick() - scrNextRetryTick) >= 0) {
        scrRetryPlanned = 0;
        scrForEachFailed(scrRetryIfDue);
    }
}

void scrRetryNow(void)
{
    scrForEachFailed(scrRetry);
}

int scrShareCount(int serverIndex)
{
    return serverIndex >= 0 && serverIndex < DISC_MAX_SERVERS ? scrStartedCount[serverIndex] : 0;
}

void scrShareLine(int serverIndex, int share, char *out, int size)
{
    static char raw[SCR_COMMAND_MAX + SCR_TEXT_SIZE + SCR_RESULT_SIZE + 32];
    const ScrStarted *started = &scrStarted[serverIndex][share];
    const char *parameter = scrParameterOf(started, scrPool[serverIndex]);
    const char *state = !started->tried        ? "starting"
                        : started->success == 1 ? "started"
                                                : "failed";

    snprintf(raw, sizeof(raw), "  %s%s%s: %s%s%s", started->command, parameter != NULL ? " " : "",
             parameter != NULL ? parameter : "", state, started->tried ? " - " : "",
             started->tried ? started->result : "");
    (void)ntEscape(out, size, raw);
}

int scrIsCommandName(const char *command)
{
    size_t length = strlen(command);
    if (length < 1 || length > SCR_COMMAND_MAX) {
        return 0;
    }
    for (size_t i = 0; i < length; i++) {
        char c = command[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-')) {
            return 0;
        }
    }
    return 1;
}

/* 1 when the command names a script that may run for the server: a
 * command name (none of the plug-in's own files, which all hold a dot,
 * can be one), a regular file, and no bypass file for it. */
static int scrMayRun(const char *command, const char *uniqueId)
{
    static char path[SCR_PATH_SIZE + SCR_TEXT_SIZE];
    static char shown[4 * SCR_TEXT_SIZE];

    if (!scrIsCommandName(command) || !spIsPlainName(uniqueId)) {
        (void)ntEscape(shown, (int)sizeof(shown), command);
        LOG(1, "  Refused command '%s': not a script name.", shown);
        return 0;
    }
    snprintf(path, sizeof(path), "%s/%s", SCR_FOLDER, command);
    LOG(2, "  Looking for '%s'.", path);
    if (!spIsRegularFile(path)) {
        LOG(2, "  Command not found '%s'.", path);
        LOG(1, "  Bypassing command '%s'.", command);
        return 0;
    }
    snprintf(path, sizeof(path), "%s/%s.bypass", SCR_FOLDER, command);
    LOG(2, "  Looking for '%s'.", path);
    if (scrFileExists(path)) {
        LOG(2, "  Found '%s'.", path);
        LOG(1, "  Bypassing command '%s'.", command);
        return 0;
    }
    snprintf(path, sizeof(path), "%s/%s.%s.bypass", SCR_FOLDER, command, uniqueId);
    LOG(2, "  Looking for '%s'.", path);
    if (scrFileExists(path)) {
        LOG(2, "  Found '%s'.", path);
        LOG(1, "  Bypassing command '%s'.", command);
        return 0;
    }
    LOG(2, "  Bypass not found for '%s'.", command);
    return 1;
}

static void scrRunDone(const RnRun *run, int result, const char *output);

int executeClientCommand(const char *command, const char *const *arguments, int count,
                         int serverIndex, int tag)
{
    static char path[SCR_PATH_SIZE + SCR_TEXT_SIZE];

    if (!scrMayRun(command, gServerTable[serverIndex].uniqueId)) {
        return 0;
    }
    if (rnPending(serverIndex) >= SCR_SERVER_QUEUED) {
        LOG(1, "  Skipped '%s': %d runs already wait for server '%s'.", command,
            SCR_SERVER_QUEUED, gServerTable[serverIndex].name);
        return 0;
    }
    snprintf(path, sizeof(path), "%s/%s", SCR_FOLDER, command);
    return rnQueue(serverIndex, tag, path, arguments, count, rnFirstLineComplete,
                   SCR_MESSAGE_TIME_MS, scrRunDone);
}

/* Copies at most SCR_TEXT_SIZE - 1 characters of [start, start + length). */
static void scrCopyPiece(char *dest, const char *start, size_t length)
{
    if (length > SCR_TEXT_SIZE - 1) {
        length = SCR_TEXT_SIZE - 1;
    }
    memcpy(dest, start, length);
    dest[length] = '\0';
}

/* 1 when the walk's budget has a run left; else the share is counted as
 * skipped. */
static int scrTakeRun(ScrWalk *walk)
{
    if (walk->runs >= SCR_MAX_RUNS) {
        walk->skipped++;
        return 0;
    }
    return 1;
}

/* Makes the run; only a script actually queued spends the budget. */
static void scrMakeRun(ScrWalk *walk, const char *command, const char *parameter,
                       const char *controlWord, int serverIndex)
{
    walk->runs += walk->run(command, parameter, controlWord, serverIndex) != 0;
}

/* Logs the runs a walk left out, once. */
static void scrReportSkipped(const ScrWalk *walk)
{
    if (walk->skipped > 0) {
        LOG(1, "Skipped %d '%s' script runs beyond the %d allowed for one services list.",
            walk->skipped, walk->controlWord, SCR_MAX_RUNS);
    }
}

/* One share of a services text: a command with one of its parameters, or
 * a command without parameters (parameter NULL). Both point into the text;
 * an entry is cut to SCR_TEXT_SIZE - 1 characters before it is split, as
 * the walk cuts it. */
typedef struct {
    const char *command;
    size_t commandLength;
    const char *parameter;   /* NULL for a command without parameters */
    size_t parameterLength;
} ScrShare;

/* Called for each share in text order; 0 ends the walk. */
typedef int (*ScrShareFn)(const ScrShare *share, void *context);

static int scrEntryShares(const char *entry, size_t length, ScrShareFn fn, void *context)
{
    const char *end = entry + length;
    const char *at = (const char *)memchr(entry, '@', length);
    ScrShare share = {entry, length, NULL, 0};
    const char *piece;
    int runs = 0;

    if (at == NULL) {
        return fn(&share, context);
    }
    share.commandLength = (size_t)(at - entry);
    piece = at + 1;
    while (piece < end && (at = (const char *)memchr(piece, '@', (size_t)(end - piece))) != NULL) {
        share.parameter = piece;
        share.parameterLength = (size_t)(at - piece);
        runs++;
        if (!fn(&share, context)) {
            return 0;
        }
        piece = at + 1;
    }
    if (runs == 0) {
        return fn(&share, context);
    }
    return 1;
}

/* The start (or status, or disconnect stop) of one entry, for scrRunStep. */
typedef struct {
    ScrWalk *walk;
    int serverIndex;
} ScrEntryRun;

/* Runs the script for one share, when the walk's budget has a run left. */
static int scrRunStep(const ScrShare *share, void *context)
{
    static char command[SCR_TEXT_SIZE];
    static char parameter[SCR_TEXT_SIZE];
    ScrEntryRun *entryRun = (ScrEntryRun *)context;
    ScrWalk *walk = entryRun->walk;
    const ServerRecord *server = &gServerTable[entryRun->serverIndex];

    if (!scrTakeRun(walk)) {
        return 1;
    }
    scrCopyPiece(command, share->command, share->commandLength);
    if (share->parameter == NULL) {
        LOG(2, "Service has no parameters, executing command '%s'.", command);
        scrMakeRun(walk, command, NULL, walk->controlWord, entryRun->serverIndex);
        return 1;
    }
    scrCopyPiece(parameter, share->parameter, share->parameterLength);
    LOG(2, "Found parameter: '%s'.", parameter);
    LOG(2, "Executing command: [%s %s \"%s\" \"%s\" %s \"%s\"]", command, walk->controlWord,
        server->uniqueId, server->name, server->ipAddress, parameter);
    scrMakeRun(walk, command, parameter, walk->controlWord, entryRun->serverIndex);
    return 1;
}

/* One entry of the services text: a plain command, or a command and its
 * "@"-terminated parameters, the script run once per parameter. An entry
 * met with the budget spent is only counted, one run per share. */
static void scrRunEntry(const char *entry, ScrWalk *walk, int serverIndex)
{
    static char command[SCR_TEXT_SIZE];
    ScrEntryRun entryRun = {walk, serverIndex};
    const char *at = strchr(entry, '@');

    if (walk->runs < SCR_MAX_RUNS) {
        LOG(2, "Found service: '%s'.", entry);
        if (at != NULL) {
            scrCopyPiece(command, entry, (size_t)(at - entry));
            LOG(2, "Found parameter: '%s'.", command);
        }
    }
    (void)scrEntryShares(entry, strlen(entry), scrRunStep, &entryRun);
}

/* Walks the shares of the tab-terminated entries of text. */
static void scrForEachShare(const char *text, ScrShareFn fn, void *context)
{
    const char *tab;
    size_t length;

    while ((tab = strchr(text, '\t')) != NULL) {
        length = (size_t)(tab - text);
        if (length > SCR_TEXT_SIZE - 1) {
            length = SCR_TEXT_SIZE - 1;
        }
        if (!scrEntryShares(text, length, fn, context)) {
            return;
        }
        text = tab + 1;
    }
}

static int scrSameShare(const ScrShare *a, const ScrShare *b)
{
    if (a->commandLength != b->commandLength ||
        memcmp(a->command, b->command, a->commandLength) != 0) {
        return 0;
    }
    if (a->parameter == NULL || b->parameter == NULL) {
        return a->parameter == b->parameter;
    }
    return a->parameterLength == b->parameterLength &&
           memcmp(a->parameter, b->parameter, a->parameterLength) == 0;
}

/* Where a share stands in its text: its parameter, or its command. */
static const char *scrSharePlace(const ScrShare *share)
{
    return share->parameter != NULL ? share->parameter : share->command;
}

/* A search for one share in a text, among the shares placed before
 * `before` only when that is not NULL. */
typedef struct {
    const ScrShare *wanted;
    const char *before;
    int found;
} ScrFind;

static int scrFindStep(const ScrShare *share, void *context)
{
    ScrFind *find = (ScrFind *)context;

    if (find->before != NULL && scrSharePlace(share) >= find->before) {
        return 0;
    }
    if (scrSameShare(share, find->wanted)) {
        find->found = 1;
        return 0;
    }
    return 1;
}

static int scrListsShare(const char *text, const ScrShare *share, const char *before)
{
    ScrFind find = {share, before, 0};

    scrForEachShare(text, scrFindStep, &find);
    return find.found;
}

/* The withdrawal of one start: the stored text the shares were started
 * from, the new text, and the stop walk. */
typedef struct {
    const char *stored;
    const char *services;
    ScrWalk *walk;
    int serverIndex;
} ScrWithdrawal;

/* Stops one share of the stored text unless the new text still lists it or
 * an earlier place of the stored text already stopped it: the arguments are
 * those its start had, and a command without parameters gets "stop" and
 * the server's three, as a disconnect runs it. */
static int scrStopStep(const ScrShare *share, void *context)
{
    static char command[SCR_TEXT_SIZE];
    static char parameter[SCR_TEXT_SIZE];
    ScrWithdrawal *withdrawal = (ScrWithdrawal *)context;
    const ServerRecord *server = &gServerTable[withdrawal->serverIndex];

    if (scrListsShare(withdrawal->services, share, NULL) ||
        scrListsShare(withdrawal->stored, share, scrSharePlace(share))) {
        return 1;
    }
    scrCopyPiece(command, share->command, share->commandLength);
    if (share->parameter == NULL) {
        LOG(1, "Service withdrawn: '%s'.", command);
        if (scrTakeRun(withdrawal->walk)) {
            LOG(2, "Service has no parameters, executing command '%s'.", command);
            scrMakeRun(withdrawal->walk, command, NULL, "stop", withdrawal->serverIndex);
        }
        return 1;
    }
    scrCopyPiece(parameter, share->parameter, share->parameterLength);
    LOG(1, "Service withdrawn: '%s@%s@'.", command, parameter);
    if (scrTakeRun(withdrawal->walk)) {
        LOG(2, "Executing command: [%s %s \"%s\" \"%s\" %s \"%s\"]", command, "stop",
            server->uniqueId, server->name, server->ipAddress, parameter);
        scrMakeRun(withdrawal->walk, command, parameter, "stop", withdrawal->serverIndex);
    }
    return 1;
}

/* Runs "stop" once for each share of the stored services text that the new
 * text no longer lists, share by share: a share still listed, in whatever
 * entry or order, is never stopped. */
static void scrStopWithdrawn(int serverIndex, const char *services, ScrRunFn run)
{
    static char stored[sizeof(gServerTable[0].services)];
    ScrWalk walk = {"stop", 0, 0, run};
    ScrWithdrawal withdrawal = {stored, services, &walk, serverIndex};

    memcpy(stored, gServerTable[serverIndex].services, sizeof(stored));
    stored[sizeof(stored) - 1] = '\0';
    scrForEachShare(stored, scrStopStep, &withdrawal);
    scrReportSkipped(&walk);
}

/* A run of runClientScript: the script, with the control word, the
 * server's details and the parameter as its five arguments; a start
 * without parameter gets none, a stop without parameter the first four.
 * 1 when the script was queued. */
static int scrRunScript(const char *command, const char *parameter, const char *controlWord,
                        int serverIndex)
{
    const ServerRecord *server = &gServerTable[serverIndex];
    const char *arguments[SCR_ARGUMENTS] = {controlWord, server->uniqueId, server->name,
                                            server->ipAddress, parameter};
    int isStart = strcmp(controlWord, "start") == 0;
    int count = parameter != NULL ? SCR_ARGUMENTS : isStart ? 0 : SCR_ARGUMENTS - 1;

    if (!executeClientCommand(command, arguments, count, serverIndex,
                              isStart ? SCR_TAG_START : SCR_TAG_OTHER)) {
        return 0;
    }
    if (isStart) {
        scrNoteStart(serverIndex, command, parameter);
    }
    return 1;
}

void scrWalkServices(int control, int serverIndex, const char *services, ScrRunFn run)
{
    static char entry[SCR_TEXT_SIZE];
    ScrWalk walk = {"status", 0, 0, run};
    const char *position = services;
    const char *tab;

    if (control == SCRIPT_START) {
        walk.controlWord = "start";
        /* A service the server no longer lists is stopped before the new
         * list starts: the disconnect stops only what is stored last. */
        scrStopWithdrawn(serverIndex, services, run);
    } else if (control == SCRIPT_STOP) {
        walk.controlWord = "stop";
    }
    /* An entry after the last tab is not read. */
    while ((tab = strchr(position, '\t')) != NULL) {
        scrCopyPiece(entry, position, (size_t)(tab - position));
        scrRunEntry(entry, &walk, serverIndex);
        position = tab + 1;
    }
    scrReportSkipped(&walk);
    snprintf(gServerTable[serverIndex].services, sizeof(gServerTable[serverIndex].services),
             "%.1023s", services);
}

void runClientScript(int control, int serverIndex, const char *services, int size)
{
    if (serverIndex < 0 || serverIndex >= DISC_MAX_SERVERS) {
        return;
    }
    if (gLoggingLevel >= 1) {
        TAP_SPrint(logEntry, "runClientScript: control = %d, server = %d (%s), size = %d.",
                   control, serverIndex, gServerTable[serverIndex].name, size);
        LogWriteEntry(1, logEntry);
        LOG(1, "%s", services);
    }
    if (control == SCRIPT_START) {
        scrBeginStarts(serverIndex);
    } else {
        /* The server is going: its starts not yet begun would mount a
         * share only to have it stopped. */
        rnCancel(serverIndex, SCR_TAG_START);
        scrForgetStarts(serverIndex);
    }
    scrWalkServices(control, serverIndex, services, scrRunScript);
    if (control == SCRIPT_START) {
        scrEndStarts(serverIndex);
    }
}

/* The host part of a mount's device text: ADDR of "ADDR:/path" (NFS),
 * "//ADDR/share" (CIFS) or "user@ADDR:path" (sshfs). 0 for other texts. */
static int scrDeviceHost(const char *device, const char **host, size_t *length)
{
    const char *start = device;
    const char *end;
    const char *p;

    if (strncmp(device, "//", 2) == 0) {
        start = device + 2;
        end = strchr(start, '/');
        if (end == NULL) {
            end = start + strlen(start);
        }
    } else {
        end = strchr(device, ':');
        /* A local path with a colon in it names no host. */
        if (end == NULL || memchr(device, '/', (size_t)(end - device)) != NULL) {
            return 0;
        }
    }
    for (p = start; p < end; p++) {
        if (*p == '@') {
            start = p + 1;   /* "user@" or "user:password@" */
        }
    }
    p = (const char *)memchr(start, ':', (size_t)(end - start));
    if (p != NULL) {
        end = p;             /* "//ADDR:PORT/share" */
    }
    *host = start;
    *length = (size_t)(end - start);
    return 1;
}

int scrIsShareOf(const char *ipAddress, const char *uniqueId, const char *mountPoint,
                 const char *mountDevice)
{
    static char folder[sizeof(SCR_NETWORK_FOLDER) + SCR_TEXT_SIZE];
    const char *host;
    size_t length;

    if (mountDevice != NULL && ipAddress[0] != '\0' &&
        scrDeviceHost(mountDevice, &host, &length) && length == strlen(ipAddress) &&
        strncmp(host, ipAddress, length) == 0) {
        return 1;
    }
    if (mountPoint == NULL || !spIsPlainName(uniqueId)) {
        return 0;
    }
    snprintf(folder, sizeof(folder), "%s%s/", SCR_NETWORK_FOLDER, uniqueId);
    return strncmp(mountPoint, folder, strlen(folder)) == 0;
}

bool HDD_FindMountPointDevice(const char *path, char *mountPoint, char *mountDevice)
{
    static char absolute[SCR_PATH_SIZE];
    static char bestPoint[SCR_PATH_SIZE];
    static char bestDevice[SCR_PATH_SIZE];
    static char entryBuffer[4096];
    struct mntent entry;
    size_t bestLength = 0;
    size_t length;
    FILE *mounts;

    absolute[0] = bestPoint[0] = bestDevice[0] = '\0';
    if (path == NULL || !ConvertPathType(path, absolute, 2) || absolute[0] == '\0') {
        return false;
    }
    mounts = setmntent("/proc/mounts", "r");
    if (mounts != NULL) {
        while (getmntent_r(mounts, &entry, entryBuffer, sizeof(entryBuffer)) != NULL) {
            length = strlen(entry.mnt_dir);
            if (strncmp(absolute, entry.mnt_dir, length) != 0) {
                continue;
            }
            /* "/mnt/nfs" holds "/mnt/nfs/x" but not "/mnt/nfs2/x". */
            if (length > 1 && absolute[length] != '/' && absolute[length] != '\0') {
                continue;
            }
            /* The device goes with its own mount point; a later mount over
             * the same point hides the earlier one. */
            if (length >= bestLength) {
                bestLength = length;
                snprintf(bestPoint, sizeof(bestPoint), "%s", entry.mnt_dir);
                snprintf(bestDevice, sizeof(bestDevice), "%s", entry.mnt_fsname);
            }
        }
        endmntent(mounts);
    }
    if (bestPoint[0] != '\0' && bestPoint[strlen(bestPoint) - 1] != '/' &&
        strlen(bestPoint) < SCR_PATH_SIZE - 1) {
        strcat(bestPoint, "/");
    }
    if (bestDevice[0] != '\0' && bestDevice[strlen(bestDevice) - 1] != '/' &&
        strlen(bestDevice) < SCR_PATH_SIZE - 1) {
        strcat(bestDevice, "/");
    }
    if (mountPoint != NULL) {
        snprintf(mountPoint, SCR_PATH_SIZE, "%s", bestPoint);
    }
    if (mountDevice != NULL) {
        snprintf(mountDevice, SCR_PATH_SIZE, "%s", bestDevice);
    }
    return bestPoint[0] != '\0' || bestDevice[0] != '\0';
}

int findSymbolicLink(const char *path, char *linkTarget, char *resolvedPath)
{
    static char leading[SCR_PATH_SIZE];
    static char target[SCR_PATH_SIZE];
    size_t length = strlen(path);
    size_t i;
    ssize_t got;

    for (i = 1; i < length && i < SCR_PATH_SIZE; i++) {
        size_t partLength;
        if (path[i] == '/') {
            partLength = i;
        } else if (i == length - 1) {
            partLength = length;
        } else {
            continue;
        }
        if (partLength >= SCR_PATH_SIZE) {
            break;
        }
        memcpy(leading, path, partLength);
        leading[partLength] = '\0';
        got = readlink(leading, target, SCR_PATH_SIZE - 1);
        if (got < 0) {
            continue;
        }
        target[got] = '\0';
        snprintf(linkTarget, SCR_PATH_SIZE, "%s", target);
        snprintf(resolvedPath, SCR_PATH_SIZE, "%s%s", target, path[i] == '/' ? path + i : "");
        return (int)got;
    }
    return 0;
}
