/* Server settings: the running values read from "PVRName.ini" and
 * "VornServer.ini" at start, the edit copies of the settings screen and
 * their saving. initialiseSettings runs first of all in TAP_Main; a save
 * applies only the logging level and the broadcast interval at once. */
#ifndef VORN_SERVER_SETTINGS_H
#define VORN_SERVER_SETTINGS_H

#include <stddef.h>

#include "tap.h"
#include "wire.h"

#define SET_MAC_SIZE 32
#define SET_NAME_SIZE 257
#define SET_EDIT_NAME_SIZE 64
#define SET_DEFAULT_PORT WIRE_DEFAULT_TCP_PORT
#define SET_LABEL_SIZE 64
#define SET_ADDRESS_SIZE 32
#define SET_DEFAULT_FREQUENCY 3

extern char gMACAddress[SET_MAC_SIZE];    /* 12 upper-case hex digits */
extern char gPVRName[SET_NAME_SIZE];      /* announced name */
extern char gIPAddress[SET_ADDRESS_SIZE]; /* dotted IPv4 of eth0, learnt by the broadcast */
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
/* Reads the files into the edit copies. */
void loadINISettings(void);
/* Writes the edit copies and takes over the logging level and interval. */
void saveINISettings(void);
/* Interval in ticks for a frequency choice; -1 for 0 (off), 3000 when unknown. */
int getBroadcastTicks(int frequency);
/* Display texts of a value: the interval choice, the logging level, the name. */
void setFrequencyLabel(int value, char *text, size_t size);
void setLoggingLabel(int value, char *text, size_t size);
void setNameLabel(const char *name, char *text, size_t size);

#endif
