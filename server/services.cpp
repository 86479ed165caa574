/* Service scripts: owns the service table (five parallel arrays sized to
 * the scripts found) and the services text. Runs are started by TAP_Main,
 * the main screen and the exit steps; single starts, stops and exclusion
 * switches by the main screen's keys. Every run and every start or stop
 * is a step queued on the runner's lane SVC_LANE, so they happen in the
 * order asked: at its turn a run reads the folder and queues its scripts
 * one at a time as the lane's next runs, a start or stop looks its service
 * up then. A script runs as "sh PATH WORD"; its result comes on a later
 * idle event. The status is reset before every script, so a script that
 * prints no number never inherits the status of the service before it. */
/* 64-bit directory offsets and inode numbers also on 32-bit builds: without
 * them readdir gives up on file systems whose values do not fit 32 bits. */
#define _FILE_OFFSET_BITS 64

#include <assert.h>
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "logging.h"
#include "runner.h"
#include "sysprobe.h"
#include "services.h"

#define SVC_PATH_SIZE 1024
#define SVC_COMMAND_SIZE 1200
#define SVC_OUTPUT_SIZE 4096         /* more than the longest first record */
#define SVC_SHORT_DESC_SIZE 31

char **fileArray = NULL;                  /* service names */
char **descArray = NULL;                  /* descriptions */
char **protoArray = NULL;                 /* protocols */
int *statusArray = NULL;                  /* statuses */
int *bypassArray = NULL;                  /* marker found (or set by the user) */
int fileCount = 0;                        /* services in the table */
char gServicesString[SVC_SERVICES_SIZE];  /* running services, tab-ended entries */
static SvcAnnounce svcAnnounce = NULL;    /* told after each re-evaluation, NULL when none */

const char *svcText(const char *text)
{
    return text != NULL ? text : "";
}

static char *svcCopy(const char *text)
{
    size_t size = strlen(text) + 1;
    char *copy = (char *)TAP_MemAlloc((dword)size);
    if (copy != NULL) {
        memcpy(copy, text, size);
    }
    return copy;
}

static void svcReplace(char **slot, const char *text)
{
    if (*slot != NULL) {
        TAP_MemFree(*slot);
    }
    *slot = svcCopy(text);
}

/* Skips a field of at most width characters ending before stop; the
 * position behind it, or NULL when the text ends first. */
static const char *svcSkipField(const char *at, const char *end, char stop, int width)
{
    int used = 0;
    while (at < end && *at != stop && used < width) {
        at++;
        used++;
    }
    return at < end || used == width ? at : NULL;
}

/* As a reader of "%d,%1024[^,],%512[^\n]" sees the record. A script may
 * leave a daemon behind that holds its output open, so the reading stops
 * here rather than at the end of the output. */
int svcRecordComplete(const char *text, size_t length)
{
    const char *at = text;
    const char *end = text + length;
    while (at < end && (*at == ' ' || (*at >= '\t' && *at <= '\r'))) {
        at++;
    }
    if (at < end && (*at == '-' || *at == '+')) {
        at++;
    }
    const char *digits = at;
    while (at < end && *at >= '0' && *at <= '9') {
        at++;
    }
    if (at == end) {
        return 0;
    }
    if (at == digits || *at != ',') {
        return 1;
    }
    const char *protocol = ++at;
    at = svcSkipField(at, end, ',', SVC_PROTO_SIZE - 1);
    if (at == NULL || at == end) {
        return 0;
    }
    if (at == protocol || *at != ',') {
        return 1;
    }
    return svcSkipField(at + 1, end, '\n', SVC_DESC_SIZE - 1) != NULL;
}

void svcReadResult(const char *output, int shortDescription, SvcResult *result)
{
    result->status = 0;
    result->protocol[0] = '\0';
    result->description[0] = '\0';
    if (shortDescription) {
        sscanf(output, "%d,%1024[^,],%30[^\n]", &result->status, result->protocol,
               result->description);
    } else {
        sscanf(output, "%d,%1024[^,],%512[^\n]", &result->status, result->protocol,
               result->description);
    }
}

/* The command text of the log lines: "sh PATH WORD". */
static void svcCommandText(const char *path, const char *word, char *command)
{
    snprintf(command, SVC_COMMAND_SIZE, "sh %s %s", path, word);
}

static void svcScriptPath(const char *name, const char *suffix, char *path)
{
    snprintf(path, SVC_PATH_SIZE, "%s/%s.%s", SVC_FOLDER, name, suffix);
}

/* Queues "sh NAME.SUFFIX WORD" as the lane's next run; its result goes to
 * done, the tag kept. 0 when it could not be queued. */
static int svcQueueScript(const char *name, const char *suffix, const char *word, int tag,
                          int shortLog, RnDone done)
{
    char path[SVC_PATH_SIZE];
    char command[SVC_COMMAND_SIZE];
    svcScriptPath(name, suffix, path);
    svcCommandText(path, word, command);
    if (shortLog) {
        LOG(2, "  About to execute '%s'.\r\n", command);
    } else {
        LOG(2, "  About to execute '%s'.", command);
    }
    return rnQueueNext(SVC_LANE, tag, path, &word, 1, svcRecordComplete, done);
}

/* The result of a run as read from its output; empty when it did not start. */
static void svcResultOf(int result, const char *output, int shortDescription, SvcResult *read)
{
    read->status = 0;
    read->protocol[0] = '\0';
    read->description[0] = '\0';
    if (result != RN_NOT_STARTED && result != RN_SKIPPED) {
        svcReadResult(output, shortDescription, read);
    }
}

/* A service whose entry the heap could not hold (protoArray NULL) is not
 * announced: svcRunOne logs it as left out. */
static int svcAnnounced(int index)
{
    return statusArray[index] != 0 && protoArray[index] != NULL &&
           strcmp(protoArray[index], "NULL") != 0;
}

/* Appends one entry and its tab when it fits whole; 0 when it was left out. */
static int svcAppendService(int index)
{
    const char *protocol = svcText(protoArray[index]);
    size_t used = strlen(gServicesString);
    size_t length = strlen(protocol);
    if (used + length + 1 > SVC_SERVICES_SIZE - 1) {
        LOG(1, "Services text full, leaving out '%s' of '%s'.", protocol, fileArray[index]);
        return 0;
    }
    memcpy(gServicesString + used, protocol, length);
    gServicesString[used + length] = '\t';
    gServicesString[used + length + 1] = '\0';
    return 1;
}

static void svcRebuildServices(void)
{
    gServicesString[0] = '\0';
    for (int i = 0; i < fileCount; i++) {
        if (svcAnnounced(i)) {
            svcAppendService(i);
        }
    }
}

static int svcCompareNames(const void *a, const void *b)
{
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

static int svcTaken(const char *entry, const char *pattern)
{
    char path[SVC_PATH_SIZE];

    if (fnmatch(pattern, entry, 0) != 0) {
        return 0;
    }
    snprintf(path, sizeof(path), "%s/%s", SVC_FOLDER, entry);
    return spIsRegularFile(path);
}

static int svcCountScripts(DIR *folder, const char *pattern)
{
    int count = 0;
    struct dirent *entry;
    while ((entry = readdir(folder)) != NULL) {
        if (svcTaken(entry->d_name, pattern)) {
            count++;
        }
    }
    return count;
}

static void svcFree(void *block)
{
    if (block != NULL) {
        TAP_MemFree(block);
    }
}

/* Allocates the five arrays for count services; 0 when the heap refused. */
static int svcAllocate(int count)
{
    dword slots = (dword)(count > 0 ? count : 1);
    fileArray = (char **)TAP_MemAlloc(slots * sizeof(char *));
    descArray = (char **)TAP_MemAlloc(slots * sizeof(char *));
    protoArray = (char **)TAP_MemAlloc(slots * sizeof(char *));
    statusArray = (int *)TAP_MemAlloc(slots * sizeof(int));
    bypassArray = (int *)TAP_MemAlloc(slots * sizeof(int));
    fileCount = 0;
    if (fileArray == NULL || descArray == NULL || protoArray == NULL || statusArray == NULL ||
        bypassArray == NULL) {
        /* Released quietly: this run has no table to report freeing. */
        svcFree(fileArray);
        svcFree(descArray);
        svcFree(protoArray);
        svcFree(statusArray);
        svcFree(bypassArray);
        fileArray = NULL;
        descArray = NULL;
        protoArray = NULL;
        statusArray = NULL;
        bypassArray = NULL;
        return 0;
    }
    for (dword i = 0; i < slots; i++) {
        fileArray[i] = NULL;
        descArray[i] = NULL;
        protoArray[i] = NULL;
        statusArray[i] = -1;
        bypassArray[i] = 0;
    }
    return 1;
}

/* Fills the names of the taken entries, at most count of them. */
static void svcFillNames(DIR *folder, const char *pattern, int count)
{
    struct dirent *entry;
    while (fileCount < count && (entry = readdir(folder)) != NULL) {
        if (!svcTaken(entry->d_name, pattern)) {
            continue;
        }
        char *name = svcCopy(entry->d_name);
        if (name == NULL) {
            LOG(1, "Out of memory, leaving out the script '%s'.", entry->d_name);
            continue;
        }
        char *dot = strrchr(name, '.');
        if (dot != NULL) {
            *dot = '\0';
        }
        fileArray[fileCount] = name;
        descArray[fileCount] = svcCopy("");
        protoArray[fileCount] = svcCopy("");
        fileCount++;
    }
}

/* Builds the table of scripts with the suffix; 0 when the heap refused. */
static int svcScanFolder(const char *suffix)
{
    char pattern[64];
    snprintf(pattern, sizeof(pattern), "*.%s", suffix);
    DIR *folder = opendir(SVC_FOLDER);
    int count = folder != NULL ? svcCountScripts(folder, pattern) : 0;
    if (!svcAllocate(count)) {
        LOG(2, "Error allocating memory for files array.");
        if (folder != NULL) {
            closedir(folder);
        }
        return 0;
    }
    if (folder != NULL) {
        rewinddir(folder);
        svcFillNames(folder, pattern, count);
        closedir(folder);
    }
    qsort(fileArray, (size_t)fileCount, sizeof(char *), svcCompareNames);
    return 1;
}

/* Keeps the entry a script printed; when the heap cannot hold it, the
 * service is not announced, and the log says so. */
static void svcStoreProtocol(int index, const SvcResult *result)
{
    svcReplace(&protoArray[index], result->protocol);
    if (protoArray[index] == NULL && result->status != 0 &&
        strcmp(result->protocol, "NULL") != 0) {
        LOG(1, "Out of memory, leaving out '%s' of '%s'.", result->protocol, fileArray[index]);
    }
}

static int svcMarkerExists(const char *path)
{
    return spPathExists(path);
}

/* The run under way: one at a time, since each run's scripts are queued
 * one after another as continuations of the lane. */
static int svcRunMode = RUN_Start;        /* its mode */
static int svcRunNext = 0;                /* index of the service whose script comes next */
static SvcDone svcRunDone = NULL;         /* told when its last script is in, NULL for none */
static SvcDone svcModeDone[RUN_Shutdown + 1]; /* what runScripts was given, by mode */
static int svcRunUnderWay = 0;            /* 1 from its step to its last result */

static const char *svcRunSuffix(void)
{
    return svcRunMode == RUN_Shutdown ? "shutdown" : "control";
}

static const char *svcRunWord(void)
{
    return svcRunMode == RUN_Start ? "start" : svcRunMode == RUN_Status ? "status" : "shutdown";
}

static void svcRunStored(const RnRun *run, int result, const char *output);

/* Queues the script of the service at index: the marker turns a start or
 * shutdown into a status query. 0 when it could not be queued. */
static int svcRunOne(int index)
{
    const char *name = fileArray[index];
    const char *word = svcRunWord();
    char marker[SVC_PATH_SIZE];
    LOG(2, "File Found = '%s'.", name);
    snprintf(marker, sizeof(marker), "%s/%s.%s.bypass", SVC_FOLDER, name,
             svcRunMode == RUN_Status ? "start" : word);
    LOG(2, "  Looking for '%s'.", marker);
    if (svcMarkerExists(marker)) {
        bypassArray[index] = 1;
        LOG(2, "  bypassing '%s.%s' for '%s'.", name, svcRunSuffix(), word);
        return svcQueueScript(name, "control", "status", index, 0, svcRunStored);
    }
    LOG(2, "  Bypass file not found for '%s'.", name);
    return svcQueueScript(name, svcRunSuffix(), word, index, 0, svcRunStored);
}

/* Queues the next service's script, or ends the run when none is left:
 * the services text is rebuilt and announced (not by the shutdown run). */
static void svcRunContinue(void)
{
    while (svcRunNext < fileCount) {
        if (svcRunOne(svcRunNext++)) {
            return;
        }
    }
    svcRunUnderWay = 0;
    svcRebuildServices();
    if (svcAnnounce != NULL && svcRunMode != RUN_Shutdown) {
        svcAnnounce();
    }
    if (svcRunDone != NULL) {
        svcRunDone();
    }
}

static void svcRunStored(const RnRun *run, int result, const char *output)
{
    static SvcResult read;
    static char command[SVC_COMMAND_SIZE];
    int index = run->tag;
    assert(svcRunUnderWay && index == svcRunNext - 1 && index < fileCount);
    svcResultOf(result, output, 0, &read);
    statusArray[index] = read.status;
    svcReplace(&descArray[index], read.description);
    svcStoreProtocol(index, &read);
    svcCommandText(run->path, run->arguments[0], command);
    LOG(2, "  sysCommand = '%s', protocol = '%s', description = '%s', ret = %d.", command,
        svcText(protoArray[index]), svcText(descArray[index]), read.status >> 8);
    if (result == RN_SKIPPED) {
        /* The exit steps dropped the rest of the run. */
        svcRunUnderWay = 0;
        return;
    }
    svcRunContinue();
}

/* The run's turn in the lane: the old table goes, the folder is read. */
static void svcRunBegin(const RnRun *run, int result, const char *output)
{
    (void)output;
    svcRunMode = run->tag;
    svcRunDone = svcModeDone[svcRunMode];
    if (result == RN_SKIPPED) {
        return;
    }
    if (fileArray != NULL) {
        svcClose();
    }
    LOG(2, "Running scripts for '%s / %s'.", svcRunSuffix(), svcRunWord());
    if (!svcScanFolder(svcRunSuffix())) {
        if (svcRunDone != NULL) {
            svcRunDone();
        }
        return;
    }
    svcRunUnderWay = 1;
    svcRunNext = 0;
    svcRunContinue();
}

void runScripts(int mode, SvcDone done)
{
    assert(mode >= RUN_Start && mode <= RUN_Shutdown);
    svcModeDone[mode] = done;
    (void)rnQueue(SVC_LANE, mode, NULL, NULL, 0, NULL, 0, svcRunBegin);
}

static SvcLineDone svcControlDone = NULL; /* told when a start or stop is in */

/* Tags of a start or stop: the index and the action together. */
static int svcControlTag(int index, int action)
{
    return index * 2 + (action != 0);
}

static void svcControlStored(const RnRun *run, int result, const char *output)
{
    static SvcResult read;
    static char command[SVC_COMMAND_SIZE];
    int index = run->tag / 2;
    const char *word = run->arguments[0];
    if (result == RN_SKIPPED || index >= fileCount) {
        return;
    }
    svcResultOf(result, output, 1, &read);
    statusArray[index] = read.status;
    svcStoreProtocol(index, &read);
    svcCommandText(run->path, word, command);
    LOG(2, "  thisCommand = '%s', description = '%s', ret = %d.", command,
        svcText(descArray[index]), read.status >> 8);
    LOG(2, "Index = %d, Name = '%s', description = '%s', status = '%d', bypass = '%d', type = '%s'.",
        index, fileArray[index], svcText(descArray[index]), statusArray[index],
        bypassArray[index], word);
    svcRebuildServices();
    /* The peers hear it before the screen line is drawn anew. */
    if (svcAnnounce != NULL) {
        svcAnnounce();
    }
    if (svcControlDone != NULL) {
        svcControlDone(index);
    }
}

/* The start's or stop's turn in the lane: the service is looked up now,
 * in the table the runs before it left. */
static void svcControlBegin(const RnRun *run, int result, const char *output)
{
    int index = run->tag / 2;
    int action = run->tag % 2 == 0 ? 0 : 2;
    const char *word = action == 0 ? "start" : "stop";
    (void)output;
    if (result == RN_SKIPPED || index >= fileCount) {
        return;
    }
    LOG(2,
        "Index = %d, Name = '%s', protocol = '%s', description = '%s', status = '%d', "
        "bypass = '%d', type = '%s'.",
        index, fileArray[index], svcText(protoArray[index]), svcText(descArray[index]),
        statusArray[index], bypassArray[index], word);
    (void)svcQueueScript(fileArray[index], "control", word, run->tag, 1, svcControlStored);
}

int controlServer(int index, int action, SvcLineDone done)
{
    LOG(2, "controlServer: action = %d.", action);
    if (index < 0 || index >= fileCount) {
        return 0;
    }
    svcControlDone = done;
    return rnQueue(SVC_LANE, svcControlTag(index, action), NULL, NULL, 0, NULL, 0,
                   svcControlBegin);
}

int svcToggleBypass(int index)
{
    if (index < 0 || index >= fileCount) {
        return 0;
    }
    char marker[SVC_PATH_SIZE];
    snprintf(marker, sizeof(marker), "%s/%s.start.bypass", SVC_FOLDER, fileArray[index]);
    LOG(2, "  Looking for '%s'.", marker);
    if (svcMarkerExists(marker)) {
        if (unlink(marker) == 0) {
            bypassArray[index] = 0;
        } else {
            LOG(2, "Deleting '%s' failed.", marker);
        }
    } else {
        int fd = open(marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            bypassArray[index] = 1;
        } else {
            LOG(2, "Creating '%s' failed.", marker);
        }
    }
    return 1;
}

void svcSetAnnounce(SvcAnnounce announce)
{
    svcAnnounce = announce;
}

void svcClose(void)
{
    LOG(1, "Freeing array elements.");
    for (int i = 0; i < fileCount; i++) {
        svcFree(fileArray != NULL ? fileArray[i] : NULL);
        svcFree(descArray != NULL ? descArray[i] : NULL);
        svcFree(protoArray != NULL ? protoArray[i] : NULL);
    }
    LOG(2, "Freeing fileArray array.");
    svcFree(fileArray);
    fileArray = NULL;
    LOG(2, "Freeing descArray array.");
    svcFree(descArray);
    descArray = NULL;
    LOG(2, "Freeing protoArray array.");
    svcFree(protoArray);
    protoArray = NULL;
    LOG(2, "Freeing bypass array.");
    svcFree(bypassArray);
    bypassArray = NULL;
    LOG(2, "Freeing status array.");
    svcFree(statusArray);
    statusArray = NULL;
    fileCount = 0;
}
