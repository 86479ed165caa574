/* Helpers shared by the kit's own files, never seen by the plug-ins. The
 * kit is compiled into every plug-in with hidden visibility, so these names
 * stay inside the plug-in that holds them. Paths here are firmware paths
 * unless a name says Linux. */
#ifndef VORN_KIT_INTERNAL_H
#define VORN_KIT_INTERNAL_H

#include "kit.h"

#include <stddef.h>

#define KIT_PATH_MAX 512        /* firmware and Linux paths the kit builds */
#define KIT_DISK_MOUNT "/mnt/hd" /* where Linux sees the firmware's disk */
#define KIT_NO_REGION 0xFFFF    /* TAP_Osd_Create's answer when it has no room */

/* Copies at most size - 1 characters and always terminates (size > 0). */
void kitCopy(char *dst, const char *src, size_t size);
/* Case-insensitive compare of n characters, ASCII letters only. */
bool kitSameNoCase(const char *a, const char *b, size_t n);

/* Folder helpers for the INI and log code. */
bool kitChangeOrCreateDir(const char *name);

/* The INI state, put aside by the language loader while it reads its file. */
void kitIniTakeState(char **text, dword *capacity);
void kitIniPutState(char *text, dword capacity);

/* Remote type of this box from the firmware data, 1 when unknown. */
dword kitRemoteType(void);

/* Button images of the kit by index (BI_*); null for an unknown index. */
const TYPE_GrData *kitButtonImage(int index);
/* Draws an ARGB image at (x, y) of a region, blended over the background
 * colour bg, so that the result does not depend on how the firmware treats
 * alpha. */
void kitDrawImage(word rgn, dword x, dword y, const TYPE_GrData *image, dword bg);
/* One legend button (kit image by index, or custom when not null, then its
 * text) in a legend line whose top is y; returns the width it took. */
dword kitDrawButton(word rgn, dword x, dword y, int image, const TYPE_GrData *custom,
                    const char *text, dword bg);

#endif
