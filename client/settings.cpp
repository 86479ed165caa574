/* Client settings: owns the running values read from "VornClient.ini"
 * (time-out, border width, logging level), the timer slots they drive, and
 * the edit copies of both settings screens with the per-server options
 * file. Called at start and by the screens, on the event thread. The
 * options file holds the VornRemote password in clear, so it is made
 * readable by its owner only after every save, and the password itself is
 * never logged: the log shows its masked display text. */
#include "settings.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "configscreen.h"
#include "connections.h"
#include "discovery.h"
#include "logging.h"
#include "wire.h"

int gServerTimeout = 1000;       /* ticks; 10 s */
int gRemoteBorderWidth = 10;     /* pixels */
int gAliveTimer = -1;            /* askAlive's timer slot */
int gTimeoutTimer = -1;          /* checkServerTimeout's timer slot */

int mValServerTimeOut = 5;       /* seconds */
int mValRemoteBorderWidth = 10;  /* pixels */
int mValLogging = 0;             /* level 0..4 */
char mStrServerTimeOut[SET_TEXT_SIZE];
char mStrRemoteBorderWidth[SET_TEXT_SIZE];
char mStrLogging[SET_TEXT_SIZE];

int mValOptPort = WIRE_REMOTE_PORT;                         /* VornRemote port */
char mValOptRemotePassword[SET_PASSWORD_SIZE];  /* VornRemote password, "" = none */
char mStrOptPort[SET_TEXT_SIZE];
char mStrOptRemotePassword[SET_PASSWORD_SIZE];

#define SET_FILE "VornClient.ini"
#define SET_APP "VornClient"

const char *setLoggingName(int level)
{
    switch (level) {
    case 0:
        return LangGetStringDefault(7, "None");
    case 1:
        return LangGetStringDefault(8, "Basic");
    case 2:
        return LangGetStringDefault(9, "Detailed");
    case 3:
        return LangGetStringDefault(10, "Detailed + Network");
    case 4:
        return LangGetStringDefault(11, "Detailed + Network + Remote");
    default:
        return "Undefined";
    }
}

/* Opens an INI file of the settings folder, the current folder saved first.
 * The open result: greater than 1 when an existing file was read; -1 when
 * the settings folder cannot be entered (nothing is open then). */
static int setOpen(const char *fileName)
{
    int result;

    HDD_TAP_PushDir();
    if (!HDD_ChangeDir(SET_FOLDER)) {
        HDD_TAP_PopDir();
        return -1;
    }
    result = INIOpenFile(fileName, SET_APP);
    return result;
}

static void setClose(void)
{
    INICloseFile();
    HDD_TAP_PopDir();
}

void initialiseSettings(void)
{
    int opened;

    LOG(2, "Loading configuration from INI file.");
    opened = setOpen(SET_FILE);
    if (opened > 1) {
        gRemoteBorderWidth = INIGetInt("remoteborderwidth", 10, 0, 30);
        gServerTimeout = INIGetInt("servertimeout", 10, 0, 60) * 100;
        gLoggingLevel = INIGetInt("logginglevel", 0, 0, 4);
    }
    if (opened != -1) {
        setClose();
    }
    LOG(2, "  Server timeout = %d sec.", gServerTimeout / 100);
    LOG(2, "  Remote border width = %d.", gRemoteBorderWidth);
    LOG(2, "  Logging level = %d.", gLoggingLevel);
    LOG(2, "Loaded configuration from INI file.");
}

static void setLogEditCopies(void)
{
    LOG(2, "  Server timeout = %s.", mStrServerTimeOut);
    LOG(2, "  Remote border width = %s.", mStrRemoteBorderWidth);
    LOG(2, "  Logging level = %s.", mStrLogging);
}

void loadINISettings(void)
{
    int opened;

    LOG(2, "Loading configuration from INI file.");
    /* The screen's presets differ from the file defaults: 5 s, not 10. */
    mValServerTimeOut = 5;
    mValRemoteBorderWidth = 10;
    mValLogging = 0;
    opened = setOpen(SET_FILE);
    if (opened > 1) {
        mValServerTimeOut = INIGetInt("servertimeout", 10, 0, 60);
        mValRemoteBorderWidth = INIGetInt("remoteborderwidth", 10, 0, 30);
        mValLogging = INIGetInt("logginglevel", 0, 0, 4);
    }
    if (opened != -1) {
        setClose();
    }
    updateConfigStrings(0);
    setLogEditCopies();
    LOG(2, "Loaded configuration from INI file.");
}

/* Registers both timers anew for a time-out of seconds. */
static void setRegisterTimers(int seconds)
{
    dword now = TAP_GetTick();

    if (gAliveTimer != -1) {
        cronUnregisterEvent(gAliveTimer);
    }
    if (gTimeoutTimer != -1) {
        cronUnregisterEvent(gTimeoutTimer);
    }
    gAliveTimer = cronRegisterEvent(seconds * 75, now + 10, askAlive);
    gTimeoutTimer = cronRegisterEvent(seconds * 100, now + (dword)(seconds * 100),
                                      checkServerTimeout);
}

void saveINISettings(void)
{
    int opened;

    LOG(2, "Saving configuration to INI file.");
    setLogEditCopies();
    opened = setOpen(SET_FILE);
    if (opened > 0) {
        INISetInt("servertimeout", mValServerTimeOut);
        INISetInt("remoteborderwidth", mValRemoteBorderWidth);
        INISetInt("logginglevel", mValLogging);
        (void)INISaveFile(SET_FILE, 2, SET_APP);
    }
    if (opened != -1) {
        setClose();
    }
    LOG(2, "Saved configuration to INI file.");
    LOG(2, "Updating selected global variables.");

    gRemoteBorderWidth = mValRemoteBorderWidth;
    gLoggingLevel = mValLogging;
    if (mValServerTimeOut * 100 != gServerTimeout) {
        LOG(2, "Resetting server timeout tests to %ld secs.", (long)mValServerTimeOut);
        setRegisterTimers(mValServerTimeOut);
    }
    gServerTimeout = mValServerTimeOut * 100;
}

void optLoadINISettings(void)
{
    int opened = -1;

    LOG(2, "Loading options from %s.", optIniFileName);
    mValOptPort = WIRE_REMOTE_PORT;
    mValOptRemotePassword[0] = '\0';
    if (optIniFileName[0] != '\0') {
        opened = setOpen(optIniFileName);
    }
    if (opened > 1) {
        mValOptPort = INIGetInt("vornremote_PORT", WIRE_REMOTE_PORT, 0, 65535);
        INIGetString("vornremote_Password", mValOptRemotePassword, "",
                     sizeof(mValOptRemotePassword));
    }
    if (opened != -1) {
        setClose();
    }
    optUpdateConfigStrings(0);
    LOG(2, "  VornRemote password = %s.", mStrOptRemotePassword);
    LOG(2, "  VornRemote port = %s.", mStrOptPort);
    LOG(2, "Loaded options from %s.", optIniFileName);
}

void optSaveINISettings(void)
{
    static char linuxPath[600];
    int opened = -1;
    mode_t previousMask;
    bool saved;

    LOG(2, "Saving options to %s.", optIniFileName);
    LOG(2, "  VornRemote password = %s.", mStrOptRemotePassword);
    LOG(2, "  VornRemote port = %s.", mStrOptPort);
    if (optIniFileName[0] != '\0') {
        opened = setOpen(optIniFileName);
    }
    if (opened > 0) {
        INISetInt("vornremote_PORT", mValOptPort);
        if (mValOptRemotePassword[0] != '\0') {
            INISetString("vornremote_Password", mValOptRemotePassword);
        } else {
            INIKillKey("vornremote_Password");
        }
        /* The save deletes and creates the file anew: the mask keeps it
         * private from its creation on, the chmod in case the firmware's
         * file layer sets its own mode. */
        previousMask = umask(S_IRWXG | S_IRWXO);
        saved = INISaveFile(optIniFileName, 2, SET_APP);
        (void)umask(previousMask);
        if (saved) {
            snprintf(linuxPath, sizeof(linuxPath), "%s/%s", SET_LINUX_FOLDER, optIniFileName);
            (void)chmod(linuxPath, S_IRUSR | S_IWUSR);
        }
    }
    if (opened != -1) {
        setClose();
    }
    LOG(2, "Saved options to %s.", optIniFileName);
}
