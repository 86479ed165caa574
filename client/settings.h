/* Client settings: the general settings file "VornClient.ini" and the
 * per-server options files, their running values and edit copies. Read at
 * start and by the screens; a save changes running values and timers at
 * once. The options file name must be a plain file name. */
#ifndef VORN_CLIENT_SETTINGS_H
#define VORN_CLIENT_SETTINGS_H

#include "tap.h"

#define SET_FOLDER "/ProgramFiles/Settings/VornClient"
#define SET_LINUX_FOLDER "/mnt/hd/ProgramFiles/Settings/VornClient"
#define SET_TEXT_SIZE 64
#define SET_PASSWORD_SIZE 512

extern int gServerTimeout;       /* server time-out in ticks */
extern int gRemoteBorderWidth;   /* remote-screen frame width in pixels */
extern int gAliveTimer;          /* timer slot of askAlive, -1 when none */
extern int gTimeoutTimer;        /* timer slot of checkServerTimeout, -1 when none */

extern int mValServerTimeOut;    /* edit copies of the settings screen */
extern int mValRemoteBorderWidth;
extern int mValLogging;
extern char mStrServerTimeOut[SET_TEXT_SIZE];
extern char mStrRemoteBorderWidth[SET_TEXT_SIZE];
extern char mStrLogging[SET_TEXT_SIZE];

extern int mValOptPort;          /* edit copies of the options screen */
extern char mValOptRemotePassword[SET_PASSWORD_SIZE];
extern char mStrOptPort[SET_TEXT_SIZE];
extern char mStrOptRemotePassword[SET_PASSWORD_SIZE];

void initialiseSettings(void);
void loadINISettings(void);
void saveINISettings(void);
/* optIniFileName (configscreen) must be set first. */
void optLoadINISettings(void);
void optSaveINISettings(void);
/* The name of a logging level, "Undefined" outside 0..4. */
const char *setLoggingName(int level);

#endif
