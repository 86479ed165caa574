/* Client settings: the general settings file "VornClient.ini" and the
 * per-server options files (their name, folder and keys are known here
 * only), their running values, the tables of their
 * number settings and the edit copies. Read at start and by the screens; a
 * save changes running values at once and tells the timers' owner of a
 * new time-out. An options file name must be a plain file name. */
#ifndef VORN_CLIENT_SETTINGS_H
#define VORN_CLIENT_SETTINGS_H

#include "editing.h"
#include "tap.h"

#define SET_FOLDER "/ProgramFiles/Settings/VornClient"
#define SET_LINUX_FOLDER "/mnt/hd/ProgramFiles/Settings/VornClient"
#define SET_PASSWORD_SIZE 512
#define OPT_FILE_NAME_SIZE 64   /* a unique id (16 bytes at most) and ".ini" */

/* Lines of the settings screen and of the options screen. */
#define SET_LINE_TIMEOUT 0
#define SET_LINE_BORDER 1
#define SET_LINE_LOGGING 2
#define SET_NUMBERS 3
#define OPT_LINE_PASSWORD 0
#define OPT_LINE_PORT 1
#define OPT_NUMBERS 1
/* Language id of the text shown when a save failed. */
#define SET_SAVE_FAILED_TEXT 27

extern int gServerTimeout;       /* server time-out in ticks */
extern int gRemoteBorderWidth;   /* remote-screen frame width in pixels */

extern int mValServerTimeOut;    /* edit copies of the settings screen */
extern int mValRemoteBorderWidth;
extern int mValLogging;
extern int mValOptPort;          /* edit copies of the options screen */
extern char mValOptRemotePassword[SET_PASSWORD_SIZE];
extern char mStrOptRemotePassword[SET_PASSWORD_SIZE]; /* masked password */

/* The number settings of each screen: key, range, line, label, edit copy
 * and display text. */
extern const EdSetting gSetNumbers[SET_NUMBERS];
extern const EdSetting gOptNumbers[OPT_NUMBERS];

/* Told by a save that changed the time-out, with the new one in ticks. */
typedef void (*SetTimeoutChanged)(int ticks);

/* Reads the running values; timeoutChanged is kept for the saves. */
void initialiseSettings(SetTimeoutChanged timeoutChanged);
/* Reads the file into the edit copies and their display texts. */
void loadINISettings(void);
/* Writes the edit copies and takes over the running values: 1. 0 when the
 * file could not be written; it keeps what it held, nothing changes. */
int saveINISettings(void);
/* The same for the options file of the server with that unique id (none
 * when the id cannot name a file: the defaults, and a save fails). */
void optLoadINISettings(const char *uniqueId);
int optSaveINISettings(const char *uniqueId);
/* The server's options file name, "<unique id>.ini" (OPT_FILE_NAME_SIZE
 * bytes): 1, or 0 with "" when the id cannot name a file. */
int optFileName(const char *uniqueId, char *fileName);
/* The VornRemote password (size bytes) and port the server's options file
 * holds: "" and the default port without a file or a key; a stored "~"
 * is no password too. */
void optReadServerOptions(const char *uniqueId, char *password, size_t size, int *port);
/* Rebuilds the display texts of a screen's edit copies. */
void setShowTexts(void);
void optShowTexts(void);

#endif
