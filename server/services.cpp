/* Service scripts: owns the service table (five parallel arrays sized to
 * the scripts found) and the services text. Runs are started by TAP_Main,
 * the main screen and the exit steps; single starts, stops and exclusion
 * switches by the main screen's keys. A script runs as "sh PATH WORD"
 * through the shared runner, which reads its first output record and ends
 * it at the runner's time limit. The status
 * is reset before every script, so a script that prints no number never
 * inherits the status of the service before it. */
/* 64-bit directory offsets and inode numbers also on 32-bit builds: without
 * them readdir gives up on file systems whose values do not fit 32 bits. */
#define _FILE_OFFSET_BITS 64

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

/* shortDescription: the start and stop of one service read at most 30
 * characters of description. */
static void svcRunScript(const char *name, const char *suffix, const char *word,
                         int shortDescription, char *command, SvcResult *result)
{
    char path[SVC_PATH_SIZE];
    char output[SVC_OUTPUT_SIZE];
    snprintf(path, sizeof(path), "%s/%s.%s", SVC_FOLDER, name, suffix);
    snprintf(command, SVC_COMMAND_SIZE, "sh %s %s", path, word);
    result->status = 0;
    result->protocol[0] = '\0';
    result->description[0] = '\0';
    if (shortDescription) {
        LOG(2, "  About to execute '%s'.\r\n", command);
    } else {
        LOG(2, "  About to execute '%s'.", command);
    }
    if (rnRunScript(path, &word, 1, svcRecordComplete, output, sizeof(output)) == 0) {
        return;
    }
    svcReadResult(output, shortDescription, result);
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

static void svcRunOne(int index, int mode, const char *suffix, const char *word)
{
    const char *name = fileArray[index];
    char marker[SVC_PATH_SIZE];
    char command[SVC_COMMAND_SIZE];
    static SvcResult result;
    LOG(2, "File Found = '%s'.", name);
    snprintf(marker, sizeof(marker), "%s/%s.%s.bypass", SVC_FOLDER, name,
             mode == RUN_Status ? "start" : word);
    LOG(2, "  Looking for '%s'.", marker);
    if (svcMarkerExists(marker)) {
        bypassArray[index] = 1;
        LOG(2, "  bypassing '%s.%s' for '%s'.", name, suffix, word);
        svcRunScript(name, "control", "status", 0, command, &result);
    } else {
        LOG(2, "  Bypass file not found for '%s'.", name);
        svcRunScript(name, suffix, word, 0, command, &result);
    }
    statusArray[index] = result.status;
    svcReplace(&descArray[index], result.description);
    svcStoreProtocol(index, &result);
    if (svcAnnounced(index)) {
        svcAppendService(index);
    }
    LOG(2, "  sysCommand = '%s', protocol = '%s', description = '%s', ret = %d.", command,
        svcText(protoArray[index]), svcText(descArray[index]), result.status >> 8);
}

void runScripts(int mode)
{
    const char *suffix = mode == RUN_Shutdown ? "shutdown" : "control";
    const char *word = mode == RUN_Start ? "start" : mode == RUN_Status ? "status" : "shutdown";
    if (fileArray != NULL) {
        svcClose();
    }
    LOG(2, "Running scripts for '%s / %s'.", suffix, word);
    if (!svcScanFolder(suffix)) {
        return;
    }
    gServicesString[0] = '\0';
    for (int i = 0; i < fileCount; i++) {
        svcRunOne(i, mode, suffix, word);
    }
    if (svcAnnounce != NULL && mode != RUN_Shutdown) {
        svcAnnounce();
    }
}

int controlServer(int index, int action)
{
    char command[SVC_COMMAND_SIZE];
    static SvcResult result;
    LOG(2, "controlServer: action = %d.", action);
    if (index < 0 || index >= fileCount) {
        return 0;
    }
    const char *word = action == 0 ? "start" : "stop";
    LOG(2,
        "Index = %d, Name = '%s', protocol = '%s', description = '%s', status = '%d', "
        "bypass = '%d', type = '%s'.",
        index, fileArray[index], svcText(protoArray[index]), svcText(descArray[index]),
        statusArray[index], bypassArray[index], word);
    svcRunScript(fileArray[index], "control", word, 1, command, &result);
    statusArray[index] = result.status;
    svcStoreProtocol(index, &result);
    LOG(2, "  thisCommand = '%s', description = '%s', ret = %d.", command,
        svcText(descArray[index]), result.status >> 8);
    LOG(2, "Index = %d, Name = '%s', description = '%s', status = '%d', bypass = '%d', type = '%s'.",
        index, fileArray[index], svcText(descArray[index]), statusArray[index],
        bypassArray[index], word);
    svcRebuildServices();
    if (svcAnnounce != NULL) {
        svcAnnounce();
    }
    return 1;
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
