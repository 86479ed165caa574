/* INI text: the one open settings file, held whole as bytes in gIniText,
 * gIniLength long (a NUL always follows them) in gIniCapacity bytes of the
 * firmware heap. The file is taken as bytes, not as a C string: a NUL, a
 * UTF-16 text or any other line the reader does not understand is kept
 * byte for byte through every change and save. CR, LF and CR LF all end a
 * line. A save writes a new file beside the old one and renames it over
 * only when it is complete, so a full disk leaves the old file as it was.
 * Callers open, read or change, save and close within one event; the
 * language loader is the only nesting and puts this state aside. */
#include "kit_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define INI_KEY_MAX 78          /* longer keys are cut before the search */
#define INI_INT_CHARS 11        /* characters of an integer value examined */
#define INI_READ_BLOCK 512      /* capacity unit of a file just read */
#define INI_GROW_BLOCK 1024     /* capacity unit when an entry needs room */

#define INI_NEW_SUFFIX ".new"  /* the file a save writes before the rename */
#define INI_KIT_LOG "UtilityKit.log"

static char *gIniText = nullptr; /* the open file's bytes, or null */
static dword gIniCapacity = 0;   /* bytes allocated for gIniText */
static dword gIniLength = 0;     /* bytes of text, NULs included */
static dword gIniAsideLength = 0; /* gIniLength of the text put aside */

typedef struct {
    size_t match;            /* first character of key "=" */
    size_t value;            /* first character behind "=" */
    size_t lineEnd;          /* the first CR or LF behind the value */
    bool hasLineEnd;         /* false: neither CR nor LF follows */
} IniEntry;

static size_t iniKeyLength(const char *key)
{
    size_t length = strlen(key);
    return length > INI_KEY_MAX ? INI_KEY_MAX : length;
}

/* Finds the first key "=" that is not directly behind "#" or ";". */
static bool iniFind(const char *key, IniEntry *entry)
{
    if (gIniText == nullptr || key == nullptr) {
        return false;
    }
    size_t keyLength = iniKeyLength(key);
    char pattern[INI_KEY_MAX + 1];
    memcpy(pattern, key, keyLength);
    pattern[keyLength] = '=';
    size_t patternLength = keyLength + 1;
    size_t textLength = gIniLength;
    size_t pos = 0;
    while (pos + patternLength <= textLength) {
        if (!kitSameNoCase(gIniText + pos, pattern, patternLength)) {
            pos++;
            continue;
        }
        if (pos > 0 && (gIniText[pos - 1] == '#' || gIniText[pos - 1] == ';')) {
            pos += patternLength;
            continue;
        }
        entry->match = pos;
        entry->value = pos + patternLength;
        /* CR, LF and CR LF end a line alike, so that a file saved with
         * any of them reads the same. */
        size_t end = entry->value;
        while (end < textLength && gIniText[end] != '\r' && gIniText[end] != '\n') {
            end++;
        }
        entry->hasLineEnd = end < textLength;
        entry->lineEnd = end;
        return true;
    }
    return false;
}

/* The value of a present entry with a line end, else null. */
static const char *iniValue(const char *key, size_t *length)
{
    IniEntry entry;
    if (!iniFind(key, &entry) || !entry.hasLineEnd) {
        return nullptr;
    }
    *length = entry.lineEnd - entry.value;
    return gIniText + entry.value;
}

static int iniMakeEmpty(void)
{
    gIniText = (char *)TAP_MemAlloc(INI_READ_BLOCK);
    if (gIniText == nullptr) {
        return 0;
    }
    TAP_MemSet(gIniText, 0, INI_READ_BLOCK);
    gIniCapacity = INI_READ_BLOCK;
    gIniLength = 0;
    return 1;
}

/* Reads fileName in the current folder; where is the code to return. */
static int iniReadFile(const char *fileName, int where)
{
    TYPE_File file = TAP_Hdd_Fopen(fileName);
    if (file == 0) {
        return 0;
    }
    dword length = TAP_Hdd_Flen(file);
    if (length > 0x7FFF0000u) {
        TAP_Hdd_Fclose(file);
        return 0;
    }
    dword capacity = (length / INI_READ_BLOCK + 2) * INI_READ_BLOCK;
    char *text = (char *)TAP_MemAlloc(capacity);
    if (text == nullptr) {
        TAP_Hdd_Fclose(file);
        return 0;
    }
    TAP_MemSet(text, 0, capacity);
    if (length > 0 && TAP_Hdd_Fread(text, 1, length, file) != length) {
        TAP_Hdd_Fclose(file);
        TAP_MemFree(text);
        return 0;
    }
    TAP_Hdd_Fclose(file);
    /* The room of two blocks always leaves space for the CR LF added here,
     * so that an entry appended later starts on its own line. */
    dword textLength = length;
    if (textLength == 0 || (text[textLength - 1] != '\r' && text[textLength - 1] != '\n')) {
        text[textLength++] = '\r';
        text[textLength++] = '\n';
    }
    gIniText = text;
    gIniCapacity = capacity;
    gIniLength = textLength;
    return where;
}

/* Goes through the search folders; leaves the current folder in the folder
 * of the most specific find and returns its code, 0 when none. */
static int iniLocate(const char *fileName, const char *appName)
{
    if (TAP_Hdd_Exist(fileName)) {
        return 2;
    }
    int found = 0;
    char foundDir[KIT_PATH_MAX] = "";
    if (!TAP_Hdd_ChangeDir("/ProgramFiles")) {
        return 0;
    }
    if (TAP_Hdd_Exist(fileName)) {
        found = 5;
        kitCopy(foundDir, HDD_TAP_GetCurrentDir(), sizeof foundDir);
    }
    if (HDD_ChangeDir("Settings")) {
        if (TAP_Hdd_Exist(fileName)) {
            found = 4;
            kitCopy(foundDir, HDD_TAP_GetCurrentDir(), sizeof foundDir);
        }
        if (appName != nullptr && appName[0] != '\0' && appName[0] != '/' &&
            HDD_ChangeDir(appName) && TAP_Hdd_Exist(fileName)) {
            found = 3;
            kitCopy(foundDir, HDD_TAP_GetCurrentDir(), sizeof foundDir);
        }
    }
    if (found != 0 && !TAP_Hdd_ChangeDir(foundDir)) {
        return 0;
    }
    return found;
}

int INIOpenFile(const char *fileName, const char *appName)
{
    INICloseFile();
    if (fileName == nullptr || fileName[0] == '\0' || !HDD_TAP_PushDir()) {
        return 0;
    }
    int where = iniLocate(fileName, appName);
    if (where == 0) {
        HDD_TAP_PopDir();
        return iniMakeEmpty();
    }
    int result = iniReadFile(fileName, where);
    HDD_TAP_PopDir();
    return result;
}

int INIGetInt(const char *key, int defaultValue, int minValue, int maxValue)
{
    size_t length = 0;
    const char *value = iniValue(key, &length);
    if (value == nullptr || length == 0) {
        return defaultValue;
    }
    if (length > INI_INT_CHARS) {
        length = INI_INT_CHARS;
    }
    bool negative = value[0] == '-' && length > 1;
    int64_t number = 0;
    for (size_t i = negative ? 1 : 0; i < length; i++) {
        if (value[i] < '0' || value[i] > '9') {
            return defaultValue;
        }
        number = number * 10 + (value[i] - '0');
    }
    if (negative) {
        number = -number;
    }
    /* Eleven digits can exceed 32 bits; such a number saturates. */
    if (number > INT32_MAX) {
        number = INT32_MAX;
    }
    if (number < INT32_MIN) {
        number = INT32_MIN;
    }
    int result = (int)number;
    if (result < minValue) {
        return minValue;
    }
    if (result > maxValue) {
        return maxValue;
    }
    return result;
}

bool INIGetString(const char *key, char *buffer, const char *defaultValue, dword size)
{
    if (key == nullptr || buffer == nullptr || defaultValue == nullptr || size == 0) {
        return false;
    }
    size_t length = 0;
    const char *value = iniValue(key, &length);
    if (value == nullptr || length == 0) {
        kitCopy(buffer, defaultValue, size);
        return true;
    }
    if (length > size - 1) {
        length = size - 1;
    }
    memcpy(buffer, value, length);
    buffer[length] = '\0';
    return true;
}

/* Makes room for need bytes, growing once by whole units of 1024. */
static bool iniEnsure(size_t need)
{
    if (gIniCapacity >= need) {
        return true;
    }
    dword capacity = (gIniCapacity / INI_GROW_BLOCK + 1) * INI_GROW_BLOCK;
    if (capacity < need) {
        return false;
    }
    char *text = (char *)TAP_MemAlloc(capacity);
    if (text == nullptr) {
        return false;
    }
    TAP_MemSet(text, 0, capacity);
    memcpy(text, gIniText, gIniLength + 1);
    TAP_MemFree(gIniText);
    gIniText = text;
    gIniCapacity = capacity;
    return true;
}

void INISetString(const char *key, const char *value)
{
    if (gIniText == nullptr || key == nullptr) {
        return;
    }
    if (value == nullptr) {
        value = "";
    }
    size_t keyLength = iniKeyLength(key);
    size_t valueLength = strlen(value);
    size_t textLength = gIniLength;
    IniEntry entry;
    if (!iniFind(key, &entry)) {
        if (!iniEnsure(textLength + keyLength + 1 + valueLength + 3)) {
            return;
        }
        char *p = gIniText + textLength;
        memcpy(p, key, keyLength);
        p[keyLength] = '=';
        memcpy(p + keyLength + 1, value, valueLength);
        memcpy(p + keyLength + 1 + valueLength, "\r\n", 3);
        gIniLength = (dword)(textLength + keyLength + 1 + valueLength + 2);
        return;
    }
    size_t tail = textLength - entry.lineEnd;
    size_t newLength = entry.match + keyLength + 1 + valueLength + tail;
    if (!iniEnsure(newLength + 2)) {
        return;
    }
    char *p = gIniText + entry.match;
    memmove(p + keyLength + 1 + valueLength, gIniText + entry.lineEnd, tail + 1);
    memcpy(p, key, keyLength);
    p[keyLength] = '=';
    memcpy(p + keyLength + 1, value, valueLength);
    if (newLength < textLength) {
        memset(gIniText + newLength, 0, textLength - newLength);
    }
    gIniLength = (dword)newLength;
}

void INISetInt(const char *key, int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    INISetString(key, text);
}

void INIKillKey(const char *key)
{
    IniEntry entry;
    if (!iniFind(key, &entry) || !entry.hasLineEnd) {
        return;
    }
    size_t textLength = gIniLength;
    size_t end = entry.lineEnd;
    if (end < textLength && gIniText[end] == '\r') {
        end++;
    }
    if (end < textLength && gIniText[end] == '\n') {
        end++;
    }
    memmove(gIniText + entry.match, gIniText + end, textLength - end + 1);
    memset(gIniText + textLength - (end - entry.match), 0, end - entry.match);
    gIniLength = (dword)(textLength - (end - entry.match));
}

/* A folder name that stays one level below its parent. */
static bool iniPlainName(const char *name)
{
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

/* A failed save is noted in the kit's log beside the settings files, and
 * on the console alone when that folder is missing too. */
static void iniNote(const char *appName, const char *what, const char *name, const char *why)
{
    char text[2 * KIT_PATH_MAX];
    snprintf(text, sizeof text, "INISaveFile: %s %s: %s", what, name, why);
    const char *program = appName != nullptr ? appName : "";
    if (!HDD_TAP_PushDir()) {
        LogEntry("", program, true, 5, text);
        return;
    }
    bool here = TAP_Hdd_ChangeDir("/ProgramFiles/Settings");
    LogEntry(here ? INI_KIT_LOG : "", program, true, 5, text);
    HDD_TAP_PopDir();
}

/* Changes into the folder of a where code, creating each missing folder on
 * the way; where 2 is the current folder, which exists already. On failure
 * *missing is the folder that could not be had, below the current one. */
static bool iniGoToSaveFolder(int where, const char *appName, const char **missing)
{
    if (where == 2) {
        return true;
    }
    *missing = "/";
    if (!TAP_Hdd_ChangeDir("/")) {
        return false;
    }
    *missing = "ProgramFiles";
    if (!kitChangeOrCreateDir(*missing)) {
        return false;
    }
    if (where == 0 || where == 1 || where == 5) {
        return true;
    }
    *missing = "Settings";
    if (!kitChangeOrCreateDir(*missing)) {
        return false;
    }
    *missing = appName;
    return where == 4 || kitChangeOrCreateDir(appName);
}

static bool iniWriteAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        length -= (size_t)n;
    }
    return true;
}

/* Writes the text as fileName + ".new" in the current folder (the Linux
 * view of the disk), flushes it and renames it over fileName. On any
 * failure the new file is removed, the old one is untouched, errno tells
 * why and the result is false. */
static bool iniWriteFile(const char *linuxPath)
{
    char newPath[KIT_PATH_MAX + sizeof INI_NEW_SUFFIX];
    snprintf(newPath, sizeof newPath, "%s" INI_NEW_SUFFIX, linuxPath);
    int fd = open(newPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = iniWriteAll(fd, gIniText, gIniLength) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(newPath, linuxPath) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(newPath);
        errno = error;
    }
    return ok;
}

/* Linux path of fileName in the current folder; false when it is too long. */
static bool iniLinuxPath(const char *fileName, char *path, size_t size)
{
    const char *dir = HDD_TAP_GetCurrentDir();
    size_t dirLength = strlen(dir);
    const char *sep = (dirLength > 0 && dir[dirLength - 1] == '/') ? "" : "/";
    int n = snprintf(path, size, KIT_DISK_MOUNT "%s%s%s", dir, sep, fileName);
    return n >= 0 && (size_t)n < size;
}

bool INISaveFile(const char *fileName, int where, const char *appName)
{
    if (gIniText == nullptr || where < 0 || where >= 6) {
        return false;
    }
    /* Both names become path components: only plain names are taken, so
     * that neither can lead the file out of its folder. */
    if (!iniPlainName(fileName) || (where == 3 && !iniPlainName(appName))) {
        return false;
    }
    if (!HDD_TAP_PushDir()) {
        return false;
    }
    bool ok = false;
    char path[KIT_PATH_MAX];
    const char *missing = "";
    if (!iniGoToSaveFolder(where, appName, &missing)) {
        char folder[KIT_PATH_MAX];
        const char *parent = HDD_TAP_GetCurrentDir();
        snprintf(folder, sizeof folder, "%s%s%s", parent,
                 parent[0] != '\0' && parent[strlen(parent) - 1] == '/' ? "" : "/", missing);
        iniNote(appName, "cannot make the folder", folder, "a file has its name or the disk refused it");
    } else if (!iniLinuxPath(fileName, path, sizeof path)) {
        iniNote(appName, "path too long for", fileName, strerror(ENAMETOOLONG));
    } else if (!iniWriteFile(path)) {
        int error = errno;
        iniNote(appName, "cannot write", path + strlen(KIT_DISK_MOUNT), strerror(error));
    } else {
        ok = true;
    }
    HDD_TAP_PopDir();
    return ok;
}

void INICloseFile(void)
{
    if (gIniText != nullptr) {
        TAP_MemFree(gIniText);
    }
    gIniText = nullptr;
    gIniCapacity = 0;
    gIniLength = 0;
}

/* The language loader is the only nesting, so one length put aside is
 * enough; it travels beside the text and capacity the loader holds. */
void kitIniTakeState(char **text, dword *capacity)
{
    *text = gIniText;
    *capacity = gIniCapacity;
    gIniAsideLength = gIniLength;
    gIniText = nullptr;
    gIniCapacity = 0;
    gIniLength = 0;
}

void kitIniPutState(char *text, dword capacity)
{
    INICloseFile();
    gIniText = text;
    gIniCapacity = capacity;
    gIniLength = text != nullptr ? gIniAsideLength : 0;
    gIniAsideLength = 0;
}
