/* The firmware's internals that the utility kit reaches. The emulated
 * firmware exports them from libtap beside the TAP calls; a box's firmware
 * may lack any of them, so the kit refers to each weakly and has a fall-back
 * (kit/fw_seam.cpp). Only kit/ and the firmware include this header; the
 * plug-ins themselves use the TAP calls and the kit. */
#ifndef VORN_FW_KIT_H
#define VORN_FW_KIT_H

#include "kit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Firmware path of the current folder ("/" at the root of the disk). */
const char *FW_CurrentDir(void);
/* The box's network address, 6 bytes. */
const byte *FW_MacAddress(void);
dword FW_BootReason(void);
/* Ticks since the box booted. */
dword FW_Uptime(void);
/* Linux path of the firmware data file, or null when the box has none. */
const char *FW_FirmwareDatPath(void);
/* The firmware's table of running plug-ins, 16 slots. */
tTAPTableEntry *FW_TapTable(void);
/* Plug-in id of the plug-in whose code is running now. */
dword FW_CurrentTapId(void);
/* Hands an event to the running plug-in with that id, at once; -1 when no
 * such plug-in runs, else 0. */
int FW_SendEvent(dword tapId, word event, dword param1, dword param2);
/* Linux path of an open or playing firmware file; false when the handle is
 * not known. */
bool FW_FilePath(TYPE_File file, char *linuxPath, dword size);
/* Ends the playback that TAP_Hdd_GetPlayInfo reports. */
void FW_StopPlaying(void);
/* Reads the header of a plug-in file (a Linux path) into *out with its
 * numbers in host order; false when the file has no valid header. */
bool FW_ReadTapHeader(const char *linuxPath, TYPE_TapHeader *out);

/* Not an internal: the one reader of a plug-in file's header, compiled into
 * the firmware and into the kit. Reads the file's header into *out with its
 * numbers in host order; false when it has no valid header, the reason
 * then in *why (when not null). */
bool tapHeaderRead(const char *linuxPath, TYPE_TapHeader *out, const char **why);

#ifdef __cplusplus
}
#endif

#endif
