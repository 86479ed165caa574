/* The kit's one seam to the firmware: every firmware fact the kit needs
 * beyond the TAP calls goes through these functions, defined in fw_seam.cpp
 * only. Each asks the firmware's internal (fw_kit.h) where the firmware has
 * it; on a box whose firmware lacks it ("Box" below) it answers from Linux
 * where Linux can and otherwise gives the fall-back written beside it, the
 * ones that give something up noted once in the plug-in's log at level 1.
 * The plug-ins never see this. */
#ifndef VORN_KIT_FW_H
#define VORN_KIT_FW_H

#include "kit.h"

/* Firmware path of the current folder. Box: the last folder a call of
 * TAP_Hdd_ChangeDir (by the plug-in or the kit) changed to, "/" before the
 * first; every plug-in file is linked so that every such call passes the
 * seam (--wrap=TAP_Hdd_ChangeDir). */
const char *kitFwCurrentDir(void);
/* The box's network address into mac; false when unknown. Box: eth0's
 * hardware address. */
bool kitFwMacAddress(byte mac[6]);
/* Box: 0 (the reason is not known). */
dword kitFwBootReason(void);
/* Ticks since boot. Box: from /proc/uptime. */
dword kitFwUptime(void);
/* Linux path of the firmware data file, null when there is none. Box: the
 * file "firmware.dat" in /mnt/hd/ProgramFiles/Settings when it exists. */
const char *kitFwFirmwareDatPath(void);
/* The table of running plug-ins (16 slots); box: null, not found. */
tTAPTableEntry *kitFwTapTable(void);
/* Id of the plug-in whose code runs now. Box: this plug-in's own id. */
dword kitFwCurrentTapId(void);
/* Hands an event to the plug-in with that id; -1 when it is not reached.
 * Box: always -1. */
int kitFwSendEvent(dword tapId, word event, dword param1, dword param2);
/* Linux path of an open or playing firmware file. Box: false. */
bool kitFwFilePath(TYPE_File file, char *linuxPath, dword size);
/* Ends the playback. Box: does nothing. */
void kitFwStopPlaying(void);
/* A plug-in file's header with its numbers in host order; false when the
 * file has none. Box: read from the file itself (tapHeaderRead). */
bool kitFwReadTapHeader(const char *linuxPath, TYPE_TapHeader *out);

#endif
