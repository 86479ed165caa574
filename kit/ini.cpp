/* INI text: the one open settings file, held whole as a NUL-terminated text
 * in gIniText with its capacity gIniCapacity (firmware heap). Callers open,
 * read or change, save and close within one event; the language loader is
 * the only nesting and puts this state aside while it works. Nothing is
 * trimmed or rewritten: text around an entry survives every change. */
#include "kit_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define INI_KEY_MAX 78          /* longer keys are cut before the search */
#define INI_INT_CHARS 11        /* characters of an integer value examined */
#define INI_READ_BLOCK 512      /* capacity unit of a file just read */
#define INI_GROW_BLOCK 1024     /* capacity unit when an entry needs room */

static char *gIniText = nullptr; /* the open file's text, or null */
static dword gIniCapacity = 0;   /* bytes allocated for gIniText */

typedef struct {
    size_t match;            /* first character of key "=" */
    size_t value;            /* first character behind "=" */
    size_t lineEnd;          /* the CR or LF that ends the value */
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
    size_t textLength = strlen(gIniText);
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
        const char *cr = strchr(gIniText + entry->value, '\r');
        const char *lf = strchr(gIniText + entry->value, '\n');
        /* A CR ends the line only when it is the CR of a CR LF pair or when
         * no LF follows at all; a stray CR inside a LF file is part of the value. */
        const char *end = nullptr;
        if (cr != nullptr && (lf == nullptr || lf == cr + 1)) {
            end = cr;
        } else {
            end = lf;
        }
        entry->hasLineEnd = end != nullptr;
        entry->lineEnd = end != nullptr ? (size_t)(end - gIniText) : textLength;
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
    size_t textLength = strlen(text);
    if (textLength == 0 || (text[textLength - 1] != '\r' && text[textLength - 1] != '\n')) {
        text[textLength] = '\r';
        text[textLength + 1] = '\n';
    }
    gIniText = text;
    gIniCapacity = capacity;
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
    memcpy(text, gIniText, strlen(gIniText) + 1);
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
    size_t textLength = strlen(gIniText);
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
    size_t textLength = strlen(gIniText);
    size_t end = entry.lineEnd;
    if (gIniText[end] == '\r') {
        end++;
    }
    if (gIniText[end] == '\n') {
        end++;
    }
    memmove(gIniText + entry.match, gIniText + end, textLength - end + 1);
    memset(gIniText + textLength - (end - entry.match), 0, end - entry.match);
}

/* A folder name that stays one level below its parent. */
static bool iniPlainName(const char *name)
{
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

static bool iniGoToSaveFolder(int where, const char *appName)
{
    if (where == 2) {
        return true;
    }
    if (where == 0 || where == 1 || where == 5) {
        return TAP_Hdd_ChangeDir("/ProgramFiles");
    }
    if (!TAP_Hdd_ChangeDir("/") || !kitChangeOrCreateDir("ProgramFiles") ||
        !kitChangeOrCreateDir("Settings")) {
        return false;
    }
    return where == 4 || kitChangeOrCreateDir(appName);
}

static bool iniWriteFile(const char *fileName)
{
    if (TAP_Hdd_Exist(fileName)) {
        TAP_Hdd_Delete(fileName);
    }
    TYPE_File file = TAP_Hdd_Create(fileName, ATTR_NORMAL);
    if (file == 0) {
        return false;
    }
    dword length = (dword)strlen(gIniText);
    bool ok = length == 0 || TAP_Hdd_Fwrite(gIniText, 1, length, file) == length;
    TAP_Hdd_Fclose(file);
    return ok;
}

bool INISaveFile(const char *fileName, int where, const char *appName)
{
    if (gIniText == nullptr || fileName == nullptr || fileName[0] == '\0' || where < 0 ||
        where >= 6) {
        return false;
    }
    /* appName becomes a folder name: only a plain name is taken, so that it
     * cannot lead the file out of the settings folder. */
    if (where == 3 && !iniPlainName(appName)) {
        return false;
    }
    if (!HDD_TAP_PushDir()) {
        return false;
    }
    bool ok = iniGoToSaveFolder(where, appName) && iniWriteFile(fileName);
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
}

void kitIniTakeState(char **text, dword *capacity)
{
    *text = gIniText;
    *capacity = gIniCapacity;
    gIniText = nullptr;
    gIniCapacity = 0;
}

void kitIniPutState(char *text, dword capacity)
{
    INICloseFile();
    gIniText = text;
    gIniCapacity = capacity;
}
