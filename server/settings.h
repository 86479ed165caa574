/* Server settings: the running values read from "PVRName.ini" and
 * "VornServer.ini" at start, the edit copies of the settings screen and
 * their saving. initialiseSettings runs first of all in TAP_Main; a save
 * applies only the logging level and the broadcast interval at once. */
#ifndef VORN_SERVER_SETTINGS_H
#define VORN_SERVER_SETTINGS_H

#include "tap.h"

#define SET_MAC_SIZE 32
#define SET_NAME_SIZE 257
#define SET_EDIT_NAME_SIZE 64
#define SET_DEFAULT_PORT 54492
#define SET_DEFAULT_FREQUENCY 3

extern char gMACAddress[SET_MAC_SIZE];    /* 12 upper-case hex digits */
extern char gPVRName[SET_NAME_SIZE];      /* announced name */
extern word gBroadcastPort;               /* UDP destination port */
extern int gBroadcastFrequency;           /* interval choice 0..11, 0 off */
extern int gBroadcastTicks;               /* interval of that choice in ticks */
extern word gListeningPort;               /* TCP listening port */

extern char mValPVRName[SET_EDIT_NAME_SIZE]; /* edited name, empty = use the MAC text */
extern int mValBroadcastPort;
extern int mValBroadcastFrequency;
extern int mValServerPort;
extern int mValLogging;

void initialiseSettings(void);
void loadINISettings(void);
void saveINISettings(void);

#endif
