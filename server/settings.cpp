/* Server settings: owns the running values, read once at start from
 * "PVRName.ini" (the box's general settings folder) and "VornServer.ini"
 * (the plug-in's folder), the edit copies of the settings screen with
 * their loading and saving, and the labels of the interval and logging
 * choices. Called by TAP_Main and the settings screen; a save changes the
 * running values only: the caller restarts what depends on them.
 * The number settings are one table (key, range, screen line, label). A
 * read enters each file's folder (bracketed by a push and a pop) and takes
 * the defaults when it cannot; a save opens each file by its name in its
 * folder, lets the kit make missing folders and writes every file as
 * NAME.new first, renaming them only when all were written; when the
 * second rename fails, the first file is put back (its old version was
 * kept as NAME.old, a second name of the same file), so a save applies
 * all or nothing. An INI file is closed before the next one is opened,
 * since the kit holds only one. */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kit.h"
#include "logging.h"
#include "settings.h"

#define SET_GENERAL_FOLDER "/ProgramFiles/Settings"
#define SET_NAME_FILE "PVRName.ini"
#define SET_NAME_PATH SET_GENERAL_FOLDER "/" SET_NAME_FILE
#define SET_FILE "VornServer.ini"
#define SET_APP "VornServer"
#define SET_PLUGIN_FOLDER SET_GENERAL_FOLDER "/" SET_APP
#define SET_PATH SET_PLUGIN_FOLDER "/" SET_FILE
#define SET_WHERE_GENERAL 4              /* INISaveFile: /ProgramFiles/Settings */
#define SET_WHERE_PLUGIN 3               /* INISaveFile: its plug-in folder there */
#define SET_NEW_SUFFIX ".new"           /* a file of a save before it is put in place */
#define SET_OLD_SUFFIX ".old"           /* a replaced file, kept until the save is whole */
#define SET_LINUX_ROOT "/mnt/hd"         /* the firmware's file view below it */
#define SET_FREQUENCIES 12
#define SET_MAX_PORT 65535

char gMACAddress[SET_MAC_SIZE];          /* identity, 12 hex digits */
char gPVRName[SET_NAME_SIZE];            /* announced name */
char gIPAddress[SET_ADDRESS_SIZE];       /* own address, dotted; "" until learnt */
word gBroadcastPort = SET_DEFAULT_PORT;  /* UDP destination port */
int gBroadcastFrequency = SET_DEFAULT_FREQUENCY; /* interval choice, 0 off */
int gBroadcastTicks = 3000;              /* interval in ticks */
word gListeningPort = SET_DEFAULT_PORT;  /* TCP listening port */

char mValPVRName[SET_EDIT_NAME_SIZE];    /* edited name */
static int mValBroadcastPort = SET_DEFAULT_PORT;
static int mValBroadcastFrequency = SET_DEFAULT_FREQUENCY;
static int mValServerPort = SET_DEFAULT_PORT;
static int mValLogging = 0;

static char setTexts[SET_NUMBERS][ED_TEXT_SIZE]; /* display texts of the numbers */

/* Interval in ticks for a frequency choice; -1 for 0 (off), 3000 when unknown. */
static int getBroadcastTicks(int frequency)
{
    static const int ticks[SET_FREQUENCIES] = {-1,   1000, 2000,  3000,  4000,  5000,
                                               6000, 9000, 12000, 18000, 24000, 30000};
    if (frequency < 0 || frequency >= SET_FREQUENCIES) {
        return 3000;
    }
    return ticks[frequency];
}

static void setFrequencyLabel(int value, char *text, size_t size)
{
    static const int amount[SET_FREQUENCIES] = {0, 10, 20, 30, 40, 50, 1, 90, 2, 3, 4, 5};
    static const int minutes[SET_FREQUENCIES] = {0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1};
    if (value <= 0 || value >= SET_FREQUENCIES) {
        snprintf(text, size, "%s", LangGetStringDefault(19, "Disabled"));
        return;
    }
    const char *unit = minutes[value] ? LangGetStringDefault(21, "Min")
                                      : LangGetStringDefault(20, "Sec");
    snprintf(text, size, "%d %s", amount[value], unit);
}

static void setLoggingLabel(int value, char *text, size_t size)
{
    static const char *const names[4] = {"None", "Basic", "Detailed", "Detailed + Network"};
    if (value < 0 || value > 3) {
        value = 0;
    }
    snprintf(text, size, "%s", LangGetStringDefault((dword)(15 + value), names[value]));
}

void setNameLabel(const char *name, char *text, size_t size)
{
    snprintf(text, size, "%s", name[0] != '\0' ? name : "<NULL>");
}

static void setReadMac(void)
{
    static const byte none[6] = {0, 0, 0, 0, 0, 0};
    const byte *mac = GetMacAddress();
    if (mac == NULL) {
        mac = none;
    }
    snprintf(gMACAddress, sizeof(gMACAddress), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1],
             mac[2], mac[3], mac[4], mac[5]);
}

/* The number settings in file and screen order. */
const EdSetting gSetNumbers[SET_NUMBERS] = {
    {"broadcastport", SET_DEFAULT_PORT, SET_DEFAULT_PORT, 0, SET_MAX_PORT, 1, 1, SET_LINE_BROADCAST_PORT,
     11, "UDP Broadcast Port", 1, "UDP Broadcast Port", NULL, &mValBroadcastPort, setTexts[0]},
    {"broadcastfrequency", SET_DEFAULT_FREQUENCY, SET_DEFAULT_FREQUENCY, 0, SET_FREQUENCIES - 1, 0, 0,
     SET_LINE_FREQUENCY, 12, "Broadcast Frequency", 1, "Broadcast Frequency", setFrequencyLabel,
     &mValBroadcastFrequency, setTexts[1]},
    {"serverport", SET_DEFAULT_PORT, SET_DEFAULT_PORT, 0, SET_MAX_PORT, 1, 1, SET_LINE_SERVER_PORT,
     13, "TCP Listening Port", 1, "TCP Listening Port", NULL, &mValServerPort, setTexts[2]},
    {"logginglevel", 0, 0, 0, 3, 0, 0, SET_LINE_LOGGING, 14, "Logging Level", 1, "Logging level",
     setLoggingLabel, &mValLogging, setTexts[3]},
};

/* Reads the name from PVRName.ini into name (size bytes) and the numbers
 * from VornServer.ini into the edit copies; a file whose folder cannot be
 * entered is not opened, and what it holds keeps its default. */
static void setReadFiles(char *name, size_t size)
{
    HDD_TAP_PushDir();
    if (HDD_ChangeDir(SET_GENERAL_FOLDER)) {
        if (INIOpenFile(SET_NAME_FILE, SET_APP) > 1) {
            INIGetString("pvrname", name, gMACAddress, (dword)size);
        }
        INICloseFile();
    }
    HDD_TAP_PopDir();

    edPresetAll(gSetNumbers, SET_NUMBERS);
    HDD_TAP_PushDir();
    if (HDD_ChangeDir(gPluginFiles.settingsFolder)) {
        if (INIOpenFile(SET_FILE, SET_APP) > 1) {
            edReadAll(gSetNumbers, SET_NUMBERS);
        }
        INICloseFile();
    }
    HDD_TAP_PopDir();
}

void initialiseSettings(void)
{
    /* The server writes no log until its settings ask for one. */
    gLoggingLevel = 0;
    setReadMac();
    snprintf(gPVRName, sizeof(gPVRName), "%s", gMACAddress);
    setReadFiles(gPVRName, sizeof(gPVRName));
    gBroadcastPort = (word)mValBroadcastPort;
    gBroadcastFrequency = mValBroadcastFrequency;
    gListeningPort = (word)mValServerPort;
    gLoggingLevel = mValLogging;
    gBroadcastTicks = getBroadcastTicks(gBroadcastFrequency);
    LOG(2, "Loading configuration from INI file.");
    LOG(2, "  PVR Name = %s.", gPVRName);
    LOG(2, "  UDP Broadcast Port = %d.", (int)gBroadcastPort);
    LOG(2, "  Broadcast Frequency = %d (%ld).", gBroadcastFrequency, (long)gBroadcastTicks);
    LOG(2, "  TCP Listening Port = %d.", (int)gListeningPort);
    LOG(2, "  Logging level = %d.", gLoggingLevel);
    LOG(2, "Loaded configuration from INI file.");
}

/* The edit copies as the settings screen shows them. */
static void setLogEditCopies(void)
{
    LOG(2, "  PVR Name = %s.", mValPVRName);
    setShowNumbers();
    edLogAll(gSetNumbers, SET_NUMBERS);
}

void setShowNumbers(void)
{
    edShowAll(gSetNumbers, SET_NUMBERS);
}

void loadINISettings(void)
{
    LOG(2, "Loading configuration from INI file.");
    setReadFiles(mValPVRName, sizeof(mValPVRName));
    setLogEditCopies();
    LOG(2, "Loaded configuration from INI file.");
}

/* Opens fileName in its folder, as a read finds it (so a save keeps what
 * the file holds beside the settings; a missing folder gives an empty
 * text), lets fill change it and saves it by the where code of its folder
 * as NAME.new, beside the file it is to replace. 1 when it was written. */
static int setSaveFile(const char *folder, const char *fileName, int where, void (*fill)(void))
{
    char newName[sizeof(SET_FILE) + sizeof(SET_NAME_FILE) + sizeof(SET_NEW_SUFFIX)];
    int saved = 0;
    snprintf(newName, sizeof(newName), "%s" SET_NEW_SUFFIX, fileName);
    HDD_TAP_PushDir();
    (void)HDD_ChangeDir(folder);
    if (INIOpenFile(fileName, SET_APP) != 0) {
        fill();
        saved = INISaveFile(newName, where, SET_APP) ? 1 : 0;
    }
    INICloseFile();
    HDD_TAP_PopDir();
    if (!saved) {
        LOG(1, "Could not save %s/%s: it keeps what it held.", folder, fileName);
    }
    return saved;
}

/* The Linux view of a firmware path with a suffix ("" for none). */
static void setLinuxPath(char *out, size_t size, const char *path, const char *suffix)
{
    snprintf(out, size, SET_LINUX_ROOT "%s%s", path, suffix);
}

#define SET_LINUX_SIZE (sizeof(SET_LINUX_ROOT) + sizeof(SET_PATH) + sizeof(SET_NAME_PATH) + 8)

/* Removes NAME.new and NAME.old of a save. */
static void setDropCopies(const char *path)
{
    char copy[SET_LINUX_SIZE];
    setLinuxPath(copy, sizeof(copy), path, SET_NEW_SUFFIX);
    (void)unlink(copy);
    setLinuxPath(copy, sizeof(copy), path, SET_OLD_SUFFIX);
    (void)unlink(copy);
}

/* Puts a written NAME.new in place of NAME, keeping the old NAME as
 * NAME.old (a second name of it) so that it can be put back. 1 when it
 * was put in place. */
static int setReplaceFile(const char *path)
{
    char linuxPath[SET_LINUX_SIZE];
    char newPath[SET_LINUX_SIZE];
    char oldPath[SET_LINUX_SIZE];
    setLinuxPath(linuxPath, sizeof(linuxPath), path, "");
    setLinuxPath(newPath, sizeof(newPath), path, SET_NEW_SUFFIX);
    setLinuxPath(oldPath, sizeof(oldPath), path, SET_OLD_SUFFIX);
    (void)unlink(oldPath);
    if ((link(linuxPath, oldPath) == 0 || errno == ENOENT) && rename(newPath, linuxPath) == 0) {
        return 1;
    }
    LOG(1, "Could not save %s: errno = %d.", path, errno);
    return 0;
}

/* Undoes setReplaceFile: the old NAME back, or none when there was none. */
static void setPutBack(const char *path)
{
    char linuxPath[SET_LINUX_SIZE];
    char oldPath[SET_LINUX_SIZE];
    setLinuxPath(linuxPath, sizeof(linuxPath), path, "");
    setLinuxPath(oldPath, sizeof(oldPath), path, SET_OLD_SUFFIX);
    if (access(oldPath, F_OK) != 0) {
        (void)unlink(linuxPath);
    } else if (rename(oldPath, linuxPath) != 0) {
        LOG(1, "Could not put back %s: errno = %d.", path, errno);
    }
}

static void setFillName(void)
{
    if (mValPVRName[0] != '\0') {
        INISetString("pvrname", mValPVRName);
    } else {
        INIKillKey("pvrname");
    }
}

static void setFillNumbers(void)
{
    edWriteAll(gSetNumbers, SET_NUMBERS);
}

int saveINISettings(void)
{
    LOG(2, "Saving configuration to INI file.");
    setLogEditCopies();
    /* Both files are written beside the old ones before either is put in
     * place, and the first is put back when the second cannot be, so that
     * a save that fails leaves the two as they were, not one new and one
     * old. */
    int saved = setSaveFile(SET_GENERAL_FOLDER, SET_NAME_FILE, SET_WHERE_GENERAL, setFillName) &&
                setSaveFile(SET_PLUGIN_FOLDER, SET_FILE, SET_WHERE_PLUGIN, setFillNumbers) &&
                setReplaceFile(SET_NAME_PATH);
    if (saved && !setReplaceFile(SET_PATH)) {
        setPutBack(SET_NAME_PATH);
        saved = 0;
    }
    setDropCopies(SET_NAME_PATH);
    setDropCopies(SET_PATH);
    if (!saved) {
        return 0;
    }
    LOG(2, "Saved configuration to INI file.");
    LOG(2, "Updating selected global variables.");
    gLoggingLevel = mValLogging;
    gBroadcastTicks = getBroadcastTicks(mValBroadcastFrequency);
    gBroadcastFrequency = mValBroadcastFrequency;
    return 1;
}
