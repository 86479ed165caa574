/* Server settings: the running values read from "PVRName.ini" and
 * "VornServer.ini" at start, the table of number settings, the edit copies
 * of the settings screen and their saving. initialiseSettings runs first
 * of all in TAP_Main; a save applies only the logging level and the
 * broadcast interval at once. */
#ifndef VORN_SERVER_SETTINGS_H
#define VORN_SERVER_SETTINGS_H

#include <stddef.h>

#include "editing.h"
#include "tap.h"
#include "wire.h"

#define SET_MAC_SIZE 32
#define SET_NAME_SIZE 257
#define SET_EDIT_NAME_SIZE 64
#define SET_DEFAULT_PORT WIRE_DEFAULT_TCP_PORT
#define SET_ADDRESS_SIZE 32
#define SET_DEFAULT_FREQUENCY 3

/* Lines of the settings screen; the name is line 0, the numbers follow. */
#define SET_LINE_NAME 0
#define SET_LINE_BROADCAST_PORT 1
#define SET_LINE_FREQUENCY 2
#define SET_LINE_SERVER_PORT 3
#define SET_LINE_LOGGING 4
#define SET_NUMBERS 4
/* Language id of the text shown when a save failed. */
#define SET_SAVE_FAILED_TEXT 25

extern char gMACAddress[SET_MAC_SIZE];    /* 12 upper-case hex digits */
extern char gPVRName[SET_NAME_SIZE];      /* announced name */
extern char gIPAddress[SET_ADDRESS_SIZE]; /* dotted IPv4 of eth0, learnt by the broadcast */
extern word gBroadcastPort;               /* UDP destination port */
extern int gBroadcastFrequency;           /* interval choice 0..11, 0 off */
extern int gBroadcastTicks;               /* interval of that choice in ticks */
extern word gListeningPort;               /* TCP listening port */

extern char mValPVRName[SET_EDIT_NAME_SIZE]; /* edited name, empty = use the MAC text */
/* The number settings: key, range, line, label, edit copy, display text. */
extern const EdSetting gSetNumbers[SET_NUMBERS];

void initialiseSettings(void);
/* Reads the files into the edit copies. */
void loadINISettings(void);
/* Rebuilds the display texts of the numbers from their edit copies. */
void setShowNumbers(void);
/* Writes the edit copies and, when both files were written, takes over the
 * logging level and interval: 1. 0 when a file could not be written; it
 * keeps what it held, and the running values are unchanged. */
int saveINISettings(void);
/* Display text of the edited name: "<NULL>" when empty. */
void setNameLabel(const char *name, char *text, size_t size);

#endif
