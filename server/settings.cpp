/* Server settings: owns the running values, read once at start from
 * "PVRName.ini" (the box's general settings folder) and "VornServer.ini"
 * (the plug-in's folder), the edit copies of the settings screen with
 * their loading and saving, and the labels of the interval and logging
 * choices. Called by TAP_Main and the settings screen; a save changes the
 * running values only: the caller restarts what depends on them.
 * Every folder change is bracketed by a push and a pop, so the current
 * folder is the same afterwards; an INI file is closed before the next
 * one is opened, since the kit holds only one. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kit.h"
#include "logging.h"
#include "settings.h"

#define SET_GENERAL_FOLDER "/ProgramFiles/Settings"
#define SET_NAME_FILE "PVRName.ini"
#define SET_FILE "VornServer.ini"
#define SET_APP "VornServer"
#define SET_HERE 2                       /* INISaveFile: the current folder */
#define SET_FREQUENCIES 12

char gMACAddress[SET_MAC_SIZE];          /* identity, 12 hex digits */
char gPVRName[SET_NAME_SIZE];            /* announced name */
char gIPAddress[SET_ADDRESS_SIZE];       /* own address, dotted; "" until learnt */
word gBroadcastPort = SET_DEFAULT_PORT;  /* UDP destination port */
int gBroadcastFrequency = SET_DEFAULT_FREQUENCY; /* interval choice, 0 off */
int gBroadcastTicks = 3000;              /* interval in ticks */
word gListeningPort = SET_DEFAULT_PORT;  /* TCP listening port */

char mValPVRName[SET_EDIT_NAME_SIZE];    /* edited name */
int mValBroadcastPort = SET_DEFAULT_PORT;
int mValBroadcastFrequency = SET_DEFAULT_FREQUENCY;
int mValServerPort = SET_DEFAULT_PORT;
int mValLogging = 0;

int getBroadcastTicks(int frequency)
{
    static const int ticks[SET_FREQUENCIES] = {-1,   1000, 2000,  3000,  4000,  5000,
                                               6000, 9000, 12000, 18000, 24000, 30000};
    if (frequency < 0 || frequency >= SET_FREQUENCIES) {
        return 3000;
    }
    return ticks[frequency];
}

void setFrequencyLabel(int value, char *text, size_t size)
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

void setLoggingLabel(int value, char *text, size_t size)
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

static void setReadRunningValues(void)
{
    HDD_TAP_PushDir();
    HDD_ChangeDir(SET_GENERAL_FOLDER);
    if (INIOpenFile(SET_NAME_FILE, SET_APP) > 1) {
        INIGetString("pvrname", gPVRName, gMACAddress, sizeof(gPVRName));
    }
    INICloseFile();
    HDD_TAP_PopDir();

    HDD_TAP_PushDir();
    HDD_ChangeDir(gPluginFiles.settingsFolder);
    if (INIOpenFile(SET_FILE, SET_APP) > 1) {
        gBroadcastPort = (word)INIGetInt("broadcastport", SET_DEFAULT_PORT, 0, 65535);
        gBroadcastFrequency = INIGetInt("broadcastfrequency", SET_DEFAULT_FREQUENCY, 0, 11);
        gListeningPort = (word)INIGetInt("serverport", SET_DEFAULT_PORT, 0, 65535);
        gLoggingLevel = INIGetInt("logginglevel", 0, 0, 3);
    }
    INICloseFile();
    HDD_TAP_PopDir();
}

void initialiseSettings(void)
{
    /* The server writes no log until its settings ask for one. */
    gLoggingLevel = 0;
    setReadMac();
    snprintf(gPVRName, sizeof(gPVRName), "%s", gMACAddress);
    setReadRunningValues();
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
    char text[SET_LABEL_SIZE];
    LOG(2, "  PVR Name = %s.", mValPVRName);
    LOG(2, "  UDP Broadcast Port = %d.", mValBroadcastPort);
    if (gLoggingLevel >= 2) {
        setFrequencyLabel(mValBroadcastFrequency, text, sizeof(text));
        LOG(2, "  Broadcast Frequency = %s.", text);
    }
    LOG(2, "  TCP Listening Port = %d.", mValServerPort);
    if (gLoggingLevel >= 2) {
        setLoggingLabel(mValLogging, text, sizeof(text));
        LOG(2, "  Logging level = %s.", text);
    }
}

void loadINISettings(void)
{
    LOG(2, "Loading configuration from INI file.");
    mValBroadcastPort = SET_DEFAULT_PORT;
    mValBroadcastFrequency = SET_DEFAULT_FREQUENCY;
    mValServerPort = SET_DEFAULT_PORT;
    mValLogging = 0;
    HDD_TAP_PushDir();
    HDD_ChangeDir(SET_GENERAL_FOLDER);
    if (INIOpenFile(SET_NAME_FILE, SET_APP) > 1) {
        INIGetString("pvrname", mValPVRName, gMACAddress, sizeof(mValPVRName));
    }
    INICloseFile();
    HDD_ChangeDir(gPluginFiles.settingsFolder);
    if (INIOpenFile(SET_FILE, SET_APP) > 1) {
        mValBroadcastPort = INIGetInt("broadcastport", SET_DEFAULT_PORT, 0, 65535);
        mValBroadcastFrequency = INIGetInt("broadcastfrequency", SET_DEFAULT_FREQUENCY, 0, 11);
        mValServerPort = INIGetInt("serverport", SET_DEFAULT_PORT, 0, 65535);
        mValLogging = INIGetInt("logginglevel", 0, 0, 3);
    }
    INICloseFile();
    HDD_TAP_PopDir();
    setLogEditCopies();
    LOG(2, "Loaded configuration from INI file.");
}

static void setWriteFiles(void)
{
    HDD_TAP_PushDir();
    HDD_ChangeDir(SET_GENERAL_FOLDER);
    if (INIOpenFile(SET_NAME_FILE, SET_APP) != 0) {
        if (mValPVRName[0] != '\0') {
            INISetString("pvrname", mValPVRName);
        } else {
            INIKillKey("pvrname");
        }
        INISaveFile(SET_NAME_FILE, SET_HERE, SET_APP);
    }
    INICloseFile();
    HDD_ChangeDir(gPluginFiles.settingsFolder);
    INIOpenFile(SET_FILE, SET_APP);
    INISetInt("broadcastport", mValBroadcastPort);
    INISetInt("broadcastfrequency", mValBroadcastFrequency);
    INISetInt("serverport", mValServerPort);
    INISetInt("logginglevel", mValLogging);
    INISaveFile(SET_FILE, SET_HERE, SET_APP);
    INICloseFile();
    HDD_TAP_PopDir();
}

void saveINISettings(void)
{
    LOG(2, "Saving configuration to INI file.");
    setLogEditCopies();
    setWriteFiles();
    LOG(2, "Saved configuration to INI file.");
    LOG(2, "Updating selected global variables.");
    gLoggingLevel = mValLogging;
    gBroadcastTicks = getBroadcastTicks(mValBroadcastFrequency);
    gBroadcastFrequency = mValBroadcastFrequency;
}
