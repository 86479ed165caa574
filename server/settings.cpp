/* Server settings: owns the running values, read once at start from
 * "PVRName.ini" (the box's general settings folder) and "VornServer.ini"
 * (the plug-in's folder), and the edit copies of the settings screen with
 * their loading and saving. Called by TAP_Main and the settings screen.
 * Every folder change is bracketed by a push and a pop, so the current
 * folder is the same afterwards; an INI file is closed before the next
 * one is opened, since the kit holds only one. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "broadcast.h"
#include "configscreen.h"
#include "kit.h"
#include "logging.h"
#include "settings.h"

#define SET_GENERAL_FOLDER "/ProgramFiles/Settings"
#define SET_NAME_FILE "PVRName.ini"
#define SET_FILE "VornServer.ini"
#define SET_APP "VornServer"
#define SET_HERE 2                       /* INISaveFile: the current folder */

char gMACAddress[SET_MAC_SIZE];          /* identity, 12 hex digits */
char gPVRName[SET_NAME_SIZE];            /* announced name */
word gBroadcastPort = SET_DEFAULT_PORT;  /* UDP destination port */
int gBroadcastFrequency = SET_DEFAULT_FREQUENCY; /* interval choice, 0 off */
int gBroadcastTicks = 3000;              /* interval in ticks */
word gListeningPort = SET_DEFAULT_PORT;  /* TCP listening port */

char mValPVRName[SET_EDIT_NAME_SIZE];    /* edited name */
int mValBroadcastPort = SET_DEFAULT_PORT;
int mValBroadcastFrequency = SET_DEFAULT_FREQUENCY;
int mValServerPort = SET_DEFAULT_PORT;
int mValLogging = 0;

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

static void setLogEditCopies(void)
{
    LOG(2, "  PVR Name = %s.", mValPVRName);
    LOG(2, "  UDP Broadcast Port = %s.", mStrBroadcastPort);
    LOG(2, "  Broadcast Frequency = %s.", mStrBroadcastFrequency);
    LOG(2, "  TCP Listening Port = %s.", mStrServerPort);
    LOG(2, "  Logging level = %s.", mStrLogging);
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
    updateConfigStrings(0);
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

/* A new broadcast timer, first firing 0.1 s from now. */
static int setRegisterTimer(void)
{
    return cronRegisterEvent(gBroadcastTicks, TAP_GetTick() + 10, broadcastServices);
}

static void setUnregisterTimer(void)
{
    if (gBroadcastTimer >= 0) {
        cronUnregisterEvent(gBroadcastTimer);
    }
}

static void setApplyFrequency(void)
{
    int old = gBroadcastFrequency;
    int now = mValBroadcastFrequency;
    if (old != 0 && now == 0) {
        LOG(2, "Broadcasts were just disabled.");
        setUnregisterTimer();
        gBroadcastTimer = -1;
    }
    if (old == 0 && now != 0) {
        LOG(2, "Broadcasts were just enabled.");
        if (gBroadcastTimer == -1) {
            gBroadcastTimer = setRegisterTimer();
            LOG(2, "Broadcast event ID = %d.", gBroadcastTimer);
        }
    }
    if (old != now && old != 0 && now != 0) {
        LOG(2, "Resetting broadcast frequency.");
        setUnregisterTimer();
        gBroadcastTimer = setRegisterTimer();
    }
    gBroadcastFrequency = now;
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
    setApplyFrequency();
}
