/* Client settings: owns the running values read from "VornClient.ini"
 * (time-out, border width, logging level), the edit copies of both
 * settings screens with the per-server options file, and the tables of
 * their number settings. Called at start and by the screens, on the event
 * thread; a new time-out goes to the callback given at start. The options
 * file holds the VornRemote password in clear, so it is made
 * readable by its owner only after every save, and the password itself is
 * never logged: the log shows its masked display text. */
#include "settings.h"
#include "sysprobe.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "logging.h"
#include "wire.h"

int gServerTimeout = 1000;       /* ticks; 10 s */
int gRemoteBorderWidth = 10;     /* pixels */

int mValServerTimeOut = 5;       /* seconds */
int mValRemoteBorderWidth = 10;  /* pixels */
int mValLogging = 0;             /* level 0..4 */

int mValOptPort = WIRE_REMOTE_PORT;             /* VornRemote port */
char mValOptRemotePassword[SET_PASSWORD_SIZE];  /* VornRemote password, "" = none */
char mStrOptRemotePassword[SET_PASSWORD_SIZE];

#define SET_FILE "VornClient.ini"
#define SET_APP "VornClient"
#define OPT_FILE_SUFFIX ".ini"  /* a server's options file: its unique id and this */
#define OPT_PASSWORD_KEY "vornremote_Password"
#define OPT_NO_PASSWORD "~"     /* a stored password that stands for none */
#define SET_WHERE_PLUGIN 3      /* INISaveFile: the plug-in's settings folder */
#define SET_PATH_SIZE 600

static char setTexts[SET_NUMBERS][ED_TEXT_SIZE];
static char optTexts[OPT_NUMBERS][ED_TEXT_SIZE];
static SetTimeoutChanged setTimeoutChanged = NULL;

static void setLoggingText(int level, char *text, size_t size);

/* The screen's presets differ from the file defaults: 5 s, not 10. The
 * arrows cycle the time-out through 1..60; 0 can only be typed. */
const EdSetting gSetNumbers[SET_NUMBERS] = {
    {"servertimeout", 5, 10, 0, 60, 1, 1, SET_LINE_TIMEOUT, 13, "SERVER TIMEOUT", 0,
     "Server timeout", NULL, &mValServerTimeOut, setTexts[0]},
    {"remoteborderwidth", 10, 10, 0, 30, 0, 1, SET_LINE_BORDER, 14, "REMOTE BORDER WIDTH", 1,
     "Remote border width", NULL, &mValRemoteBorderWidth, setTexts[1]},
    {"logginglevel", 0, 0, 0, 4, 0, 0, SET_LINE_LOGGING, 15, "Logging Level", 1, "Logging level",
     setLoggingText, &mValLogging, setTexts[2]},
};

const EdSetting gOptNumbers[OPT_NUMBERS] = {
    {"vornremote_PORT", WIRE_REMOTE_PORT, WIRE_REMOTE_PORT, 0, 65535, 0, 1, OPT_LINE_PORT, 22,
     "VORNREMOTE PORT", 1, "VornRemote port", NULL, &mValOptPort, optTexts[0]},
};

/* The name of a logging level, "Undefined" outside 0..4. */
static void setLoggingText(int level, char *text, size_t size)
{
    static const char *const names[5] = {"None", "Basic", "Detailed", "Detailed + Network",
                                         "Detailed + Network + Remote"};
    if (level < 0 || level > 4) {
        snprintf(text, size, "%s", "Undefined");
        return;
    }
    snprintf(text, size, "%s", LangGetStringDefault((dword)(7 + level), names[level]));
}

void setShowTexts(void)
{
    edShowAll(gSetNumbers, SET_NUMBERS);
}

void optShowTexts(void)
{
    size_t length = strlen(mValOptRemotePassword);

    edShowAll(gOptNumbers, OPT_NUMBERS);
    if (length == 0) {
        snprintf(mStrOptRemotePassword, sizeof(mStrOptRemotePassword), "%s", "<NULL>");
        return;
    }
    if (length > sizeof(mStrOptRemotePassword) - 1) {
        length = sizeof(mStrOptRemotePassword) - 1;
    }
    memset(mStrOptRemotePassword, '*', length);
    mStrOptRemotePassword[length] = '\0';
}

/* Opens an INI file of the settings folder for reading, the current folder
 * saved first. The open result: greater than 1 when an existing file was
 * read; -1 when the settings folder cannot be entered (nothing is open
 * then, and the caller keeps its defaults). */
static int setOpen(const char *fileName)
{
    HDD_TAP_PushDir();
    if (!HDD_ChangeDir(SET_FOLDER)) {
        HDD_TAP_PopDir();
        return -1;
    }
    return INIOpenFile(fileName, SET_APP);
}

static void setClose(void)
{
    INICloseFile();
    HDD_TAP_PopDir();
}

/* Opens a file of the settings folder for a save, the current folder saved
 * first, as a read finds it; a missing folder gives an empty text (the
 * kit's save makes the folder). Closed by setClose. */
static int setOpenForSave(const char *fileName)
{
    HDD_TAP_PushDir();
    (void)HDD_ChangeDir(SET_FOLDER);
    return INIOpenFile(fileName, SET_APP);
}

void initialiseSettings(SetTimeoutChanged timeoutChanged)
{
    int opened;

    setTimeoutChanged = timeoutChanged;
    LOG(2, "Loading configuration from INI file.");
    opened = setOpen(SET_FILE);
    if (opened > 1) {
        edReadAll(gSetNumbers, SET_NUMBERS);
        gRemoteBorderWidth = mValRemoteBorderWidth;
        gServerTimeout = mValServerTimeOut * 100;
        gLoggingLevel = mValLogging;
    }
    if (opened != -1) {
        setClose();
    }
    LOG(2, "  Server timeout = %d sec.", gServerTimeout / 100);
    LOG(2, "  Remote border width = %d.", gRemoteBorderWidth);
    LOG(2, "  Logging level = %d.", gLoggingLevel);
    LOG(2, "Loaded configuration from INI file.");
}

void loadINISettings(void)
{
    int opened;

    LOG(2, "Loading configuration from INI file.");
    edPresetAll(gSetNumbers, SET_NUMBERS);
    opened = setOpen(SET_FILE);
    if (opened > 1) {
        edReadAll(gSetNumbers, SET_NUMBERS);
    }
    if (opened != -1) {
        setClose();
    }
    setShowTexts();
    edLogAll(gSetNumbers, SET_NUMBERS);
    LOG(2, "Loaded configuration from INI file.");
}

int saveINISettings(void)
{
    int saved = 0;

    LOG(2, "Saving configuration to INI file.");
    edLogAll(gSetNumbers, SET_NUMBERS);
    if (setOpenForSave(SET_FILE) > 0) {
        edWriteAll(gSetNumbers, SET_NUMBERS);
        saved = INISaveFile(SET_FILE, SET_WHERE_PLUGIN, SET_APP) ? 1 : 0;
    }
    setClose();
    if (!saved) {
        LOG(1, "Could not save %s/%s: it keeps what it held.", SET_FOLDER, SET_FILE);
        return 0;
    }
    LOG(2, "Saved configuration to INI file.");
    LOG(2, "Updating selected global variables.");

    gRemoteBorderWidth = mValRemoteBorderWidth;
    gLoggingLevel = mValLogging;
    if (mValServerTimeOut * 100 != gServerTimeout) {
        LOG(2, "Resetting server timeout tests to %ld secs.", (long)mValServerTimeOut);
        if (setTimeoutChanged != NULL) {
            setTimeoutChanged(mValServerTimeOut * 100);
        }
    }
    gServerTimeout = mValServerTimeOut * 100;
    return 1;
}

int optFileName(const char *uniqueId, char *fileName)
{
    if (!spIsPlainName(uniqueId) || strlen(uniqueId) + sizeof(OPT_FILE_SUFFIX) > OPT_FILE_NAME_SIZE) {
        fileName[0] = '\0';
        return 0;
    }
    snprintf(fileName, OPT_FILE_NAME_SIZE, "%s" OPT_FILE_SUFFIX, uniqueId);
    return 1;
}

void optReadServerOptions(const char *uniqueId, char *password, size_t size, int *port)
{
    char fileName[OPT_FILE_NAME_SIZE];
    const EdSetting *portSetting = &gOptNumbers[0];

    password[0] = '\0';
    *port = portSetting->defaultValue;
    if (!optFileName(uniqueId, fileName) || setOpen(fileName) == -1) {
        return;
    }
    *port = INIGetInt(portSetting->key, portSetting->defaultValue, portSetting->minValue,
                      portSetting->maxValue);
    INIGetString(OPT_PASSWORD_KEY, password, "", (dword)size);
    setClose();
    if (strcmp(password, OPT_NO_PASSWORD) == 0) {
        password[0] = '\0';
    }
}

void optLoadINISettings(const char *uniqueId)
{
    char fileName[OPT_FILE_NAME_SIZE];
    int opened = -1;

    (void)optFileName(uniqueId, fileName);
    LOG(2, "Loading options from %s.", fileName);
    edPresetAll(gOptNumbers, OPT_NUMBERS);
    mValOptRemotePassword[0] = '\0';
    if (fileName[0] != '\0') {
        opened = setOpen(fileName);
    }
    if (opened > 1) {
        edReadAll(gOptNumbers, OPT_NUMBERS);
        INIGetString(OPT_PASSWORD_KEY, mValOptRemotePassword, "", sizeof(mValOptRemotePassword));
    }
    if (opened != -1) {
        setClose();
    }
    optShowTexts();
    LOG(2, "  VornRemote password = %s.", mStrOptRemotePassword);
    edLogAll(gOptNumbers, OPT_NUMBERS);
    LOG(2, "Loaded options from %s.", fileName);
}

int optSaveINISettings(const char *uniqueId)
{
    char fileName[OPT_FILE_NAME_SIZE];
    char linuxPath[SET_PATH_SIZE];
    mode_t previousMask;
    int saved = 0;

    (void)optFileName(uniqueId, fileName);
    LOG(2, "Saving options to %s.", fileName);
    LOG(2, "  VornRemote password = %s.", mStrOptRemotePassword);
    edLogAll(gOptNumbers, OPT_NUMBERS);
    if (fileName[0] != '\0' && setOpenForSave(fileName) > 0) {
        edWriteAll(gOptNumbers, OPT_NUMBERS);
        if (mValOptRemotePassword[0] != '\0') {
            INISetString(OPT_PASSWORD_KEY, mValOptRemotePassword);
        } else {
            INIKillKey(OPT_PASSWORD_KEY);
        }
        /* The kit writes a new file and renames it over the old one: the
         * mask keeps it private from its creation on, the chmod in case
         * the firmware's file layer sets its own mode. */
        previousMask = umask(S_IRWXG | S_IRWXO);
        saved = INISaveFile(fileName, SET_WHERE_PLUGIN, SET_APP) ? 1 : 0;
        (void)umask(previousMask);
        if (saved) {
            snprintf(linuxPath, sizeof(linuxPath), "%s/%s", SET_LINUX_FOLDER, fileName);
            (void)chmod(linuxPath, S_IRUSR | S_IWUSR);
        }
    }
    if (fileName[0] != '\0') {
        setClose();
    }
    if (!saved) {
        LOG(1, "Could not save %s/%s: it keeps what it held.", SET_FOLDER, fileName);
        return 0;
    }
    LOG(2, "Saved options to %s.", fileName);
    return 1;
}
