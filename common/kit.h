/* Utility kit interface: the kit that is compiled into each plug-in, as the
 * plug-ins call it. Timers, the folder stack, the full-screen list menu and
 * the on-screen keyboard, key translation, firmware model data, system
 * information, playback and path helpers, text drawing, CRC-32 and the INI,
 * language and log files. Everything runs on the firmware's event thread;
 * the INI state and the menu are single shared objects. */
#ifndef VORN_KIT_H
#define VORN_KIT_H

#include "tap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Timers: 10 slots, polled by cronEventHandler on every idle event. */
#define CRON_SLOTS 10
typedef int (*CronCallback)(void);
/* Slot 0-9; -1 when the table is full, the interval is 0 or the callback
 * null. A negative interval runs the callback once. firstTick 0 means now
 * plus |interval|. A callback result of -1 frees the slot, 0 keeps the
 * interval, any other value is the ticks until the next call. */
int cronRegisterEvent(int interval, dword firstTick, CronCallback callback);
void cronUnregisterEvent(int slot);
void cronEventHandler(void);

/* ---- Folders: the firmware's current folder and a stack of 16 saved ones. */
bool HDD_TAP_PushDir(void);               /* false when the stack is full */
void HDD_TAP_PopDir(void);
bool HDD_ChangeDir(const char *path);     /* absolute or relative; true on success */
const char *HDD_TAP_GetCurrentDir(void);  /* firmware path, "/" at the root */

/* ---- Images and button images. Pixels are 32-bit ARGB, row by row. */
typedef struct {
    word width;
    word height;
    const dword *pixels;
} TYPE_GrData;

enum {
    BI_Blue = 14,
    BI_Exit = 17,
    BI_Ok = 31,
    BI_Pause = 33,
    BI_Play = 34,
    BI_Recall = 37,
    BI_Record = 38,
    BI_Red = 39,
    BI_Stop = 46,
    BI_White = 54,
    BI_Yellow = 55
};

/* ---- Full-screen list menu. One menu is open at a time. */
void OSDMenuInitialize(bool scrollLongText, bool hasValueColumn, bool numberedItems,
                       bool scrollLoop, const char *titleLeft, const char *titleRight);
/* Lines need a non-empty name; false when it is empty or the menu is full. */
bool OSDMenuItemAdd(const char *name, const char *value, const TYPE_GrData *icon,
                    const TYPE_GrData *valueIcon, bool selectable, bool valueArrows, dword tag);
bool OSDMenuButtonAdd(dword line, int buttonIcon, const TYPE_GrData *customIcon,
                      const char *text);
void OSDMenuUpdate(bool suppressOsdSync);
/* Hands an event to the menu: the navigation keys move the selection.
 * true when the menu used the event. */
bool OSDMenuEvent(word *event, dword *param1, dword *param2);
int OSDMenuGetCurrentItem(void);          /* -1 when the menu is empty */
bool OSDMenuSelectItem(int index);
int OSDMenuGetItemCount(void);
bool OSDMenuItemModifyValue(int index, const char *text);
bool OSDMenuItemModifyNameIcon(int index, const TYPE_GrData *icon);
bool OSDMenuIsVisible(void);
void OSDMenuDestroy(void);                /* removes the menu and clears the screen */
void OSDMenuDestroyNoOSDUpdate(void);     /* forgets the menu, leaves the screen */

/* ---- On-screen keyboard. Editing works on the caller's buffer; the Exit
 * key ends it, keeping the edit; Recall restores the starting text. */
void OSDMenuKeyboard_Setup(const char *title, char *text, dword maxLength);
/* The same for a password: the text shows as one '*' a character. */
void OSDMenuKeyboard_SetupMasked(const char *title, char *text, dword maxLength);
void OSDMenuKeyboard_LegendButton(dword line, int buttonIcon, const char *text);
/* 1 once the keyboard has closed, else 0. Sets *event to 0 when it used it. */
int OSDMenuKeyboard_EventHandler(word *event, dword *param1, dword *param2);
bool OSDMenuKeyboard_isVisible(void);

/* While on, keys of remote types 2 and 3 are mapped onto the kit's key
 * layout before the keyboard sees them. */
typedef dword (*TapEventHandler)(word event, dword param1, dword param2);
void KeyTranslate(bool enable, TapEventHandler handler);

/* ---- Firmware model data (little-endian file, records decoded to these). */
typedef struct {
    char magic[8];           /* "VORNFWDT" */
    dword version;           /* offset 8 */
    dword modelCount;        /* offset 12: number of model records */
} tFWDATHeader;

typedef struct {
    word systemId;           /* offset 0 */
    char modelName[64];      /* offset 2 */
    byte reserved1[254];
    dword remoteType;        /* offset 320 */
    byte reserved2[24];
} tFWDATModel;               /* 348 bytes */

/* Loads the kit's firmware data once; true with both pointers set (they stay
 * valid while the plug-in runs), false when the file cannot be read. */
bool LoadFirmwareDat(tFWDATHeader **header, tFWDATModel **models, void *reserved);
/* Frees the firmware data; a plug-in's exit steps call it, since the
 * pointers LoadFirmwareDat gave are invalid afterwards. */
void UnloadFirmwareDat(void);

/* ---- System information. */
byte *GetMacAddress(void);                /* 6 bytes */
dword BootReason(void);
dword GetUptime(void);                    /* ticks since boot */

#define TAP_TABLE_SLOTS 16
typedef struct {
    dword handle;            /* 0 when the slot holds no plug-in */
    char fileName[256];      /* path of the plug-in file as the box loaded it */
} tTAPTableEntry;
tTAPTableEntry *FIS_vTAPTable(void);      /* 16 slots; null when not found */

typedef struct {
    dword tapId;
    dword headerVersion;
    char name[64];
    char description[128];
    char version[64];
    char author[64];
    char buildDate[64];
} tTAPInfo;
/* Reads the header of a plug-in file (firmware path); true on success. */
bool HDD_TAP_GetInfo(const char *fileName, tTAPInfo *info, void *reserved);

/* ---- Inter-plug-in channel. Opening it tells the plug-in with that id
 * the service number; nothing comes back. */
int ChannelOpen(dword tapId, dword service);   /* channel, or -1 when no such plug-in runs */
void ChannelClose(int channel);

/* ---- Playback and paths. */
/* Linux path of a firmware file handle ("/mnt/hd/..."); false when none. */
bool HDD_GetAbsolutePathByTypeFile(TYPE_File file, char *absPath);
void Appl_StopPlaying(void);
/* Type 2: a firmware path ("/DataFiles/x") becomes the Linux path
 * ("/mnt/hd/DataFiles/x"); a Linux path stays as it is. */
bool ConvertPathType(const char *source, char *dest, int type);

/* ---- Text drawing in the kit's fonts (sizes 12, 14, 16, 19, 22 points). */
enum { FNT_Size_1218 = 12, FNT_Size_1419 = 14, FNT_Size_1622 = 16, FNT_Size_1926 = 19 };
int FM_PutString(word rgn, dword x, dword y, dword maxX, const char *text, dword colour,
                 dword background, int font, int dotsIfTooLong, int align);

/* ---- CRC-32/MPEG-2 step: polynomial 0x04C11DB7, MSB first, no final xor. */
dword CRC32(dword start, const void *data, dword length);

/* ---- INI text: one open file at a time, held whole. */
int INIOpenFile(const char *fileName, const char *appName);
int INIGetInt(const char *key, int defaultValue, int minValue, int maxValue);
bool INIGetString(const char *key, char *buffer, const char *defaultValue, dword size);
void INISetString(const char *key, const char *value);
void INISetInt(const char *key, int value);
void INIKillKey(const char *key);
bool INISaveFile(const char *fileName, int where, const char *appName);
void INICloseFile(void);

/* ---- Language strings. */
int LangLoadStrings(const char *fileName, dword count, int fallbackLanguage,
                    const char *appName);
const char *LangGetString(dword id);
const char *LangGetStringDefault(dword id, const char *defaultText);
void LangUnloadStrings(void);

/* ---- Log files. timeFormat 5: "YYYY-MM-DD hh:mm:ss". */
void LogEntry(const char *fileName, const char *programName, bool echo, int timeFormat,
              const char *text);
/* Entries made between LogHold and the matching LogRelease are written at
 * the release, together (holds nest; the outermost release writes). */
void LogHold(void);
void LogRelease(void);
/* Writes the held entries now (before a call that may take long); the hold stays. */
void LogFlush(void);
/* While a hold has entries for fileName in the firmware folder: adds this
 * one to them as LogEntry would from that folder, without a folder change,
 * and returns true. Otherwise does nothing and returns false. */
bool LogEntryHeldIn(const char *folder, const char *fileName, const char *programName, bool echo,
                    int timeFormat, const char *text);
/* Defined by the plug-in (its log at a level): the kit's own notes, such as
 * a firmware internal it goes without, are written through it. Non-zero
 * when the level let the line be written. A kit without it drops them. */
int kitLogLine(int level, const char *text);

#ifdef __cplusplus
}
#endif

#endif
