/* Firmware TAP interface: the calls, events, key codes and records of the
 * PVR firmware's libtap as the plug-ins see them. A plug-in links against
 * libtap and is driven only through TAP_Main and TAP_EventHandler, always on
 * the firmware's one event thread, so none of these calls needs locking.
 * Records shared with the firmware have fixed sizes and offsets; they hold
 * 32-bit handles, never pointers, so that they are the same on every build. */
#ifndef VORN_TAP_H
#define VORN_TAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t byte;
typedef uint16_t word;
typedef uint32_t dword;

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Events (TAP_EventHandler's event code). */
#define EVT_IDLE 0x0000      /* polling and timers, about every 10 ms */
#define EVT_KEY 0x0100       /* param1 = key event value */
#define EVT_STOP 0x0900      /* clean up, then TAP_Exit */
#define EVT_LAUNCHER 0x0B00  /* param1 = launcher sub-code */
#define EVT_CHANNEL 0x0FFC   /* param1 = service of a plug-in channel, param2 = sender id */
#define EVT_CHAR 0x0FFD      /* param1 = typed character */

/* Key event value: bits 0-23 the key code, bits 24-31 the state. */
#define KEY_STATE_PRESS 0
#define KEY_STATE_HOLD 1
#define KEY_STATE_RELEASE 2
#define KEY_CODE(v) ((v) & 0xFFFFFFu)
#define KEY_STATE(v) (((v) >> 24) & 0xFFu)

#define RKEY_0 0x10000
#define RKEY_1 0x10001
#define RKEY_2 0x10002
#define RKEY_3 0x10003
#define RKEY_4 0x10004
#define RKEY_5 0x10005
#define RKEY_6 0x10006
#define RKEY_7 0x10007
#define RKEY_8 0x10008
#define RKEY_9 0x10009
#define RKEY_Power 0x1000A
#define RKEY_Recall 0x1000B
#define RKEY_Mute 0x1000C
#define RKEY_NoUse 0x1000D
#define RKEY_Uhf 0x1000E
#define RKEY_Left 0x1000F
#define RKEY_TvRadio 0x10010
#define RKEY_Info 0x10011
#define RKEY_Up 0x10012
#define RKEY_Guide 0x10013
#define RKEY_Teletext 0x10014
#define RKEY_Right 0x10015
#define RKEY_Subt 0x10016
#define RKEY_Exit 0x10017
#define RKEY_Fav 0x10018
#define RKEY_Audio 0x10019
#define RKEY_Pause 0x1001A
#define RKEY_TvSat 0x1001B
#define RKEY_Menu 0x1001C
#define RKEY_Down 0x1001D
#define RKEY_Ok 0x1001E
#define RKEY_Sleep 0x1001F
#define RKEY_F1 0x10023 /* Red */
#define RKEY_F2 0x10024 /* Green */
#define RKEY_F3 0x10025 /* Yellow */
#define RKEY_F4 0x10026 /* Blue */
#define RKEY_Rewind 0x10038
#define RKEY_Play 0x10039
#define RKEY_Forward 0x1003A
#define RKEY_Slow 0x1003B
#define RKEY_Stop 0x1003C
#define RKEY_Record 0x1003D
#define RKEY_Ab 0x1003E
#define RKEY_NewF1 0x1003F /* Red on newer remotes */
#define RKEY_Sat 0x10040
#define RKEY_Prev 0x10041
#define RKEY_PlayList 0x10042
#define RKEY_Next 0x10043
#define RKEY_VFormat 0x10044
#define RKEY_ChUp 0x10045
#define RKEY_ChDown 0x10046
#define RKEY_VolUp 0x10047
#define RKEY_VolDown 0x10048
#define RKEY_Option 0x10049 /* White */
#define RKEY_0x1004a 0x1004A

/* Firmware states (TAP_GetState); only normal viewing is tested. */
#define STATE_Normal 1
#define SUBSTATE_Normal 41

/* Plug-in file header, in its own section of the plug-in file so that the
 * firmware and HDD_TAP_GetInfo can read it back from the file. */
#define TAP_HEADER_MAGIC "TFAPMIPS"
#define TAP_HEADER_VERSION 0x10
#define TAP_HEADER_SECTION ".tap_header"

typedef struct {
    char magic[8];          /* "TFAPMIPS", not NUL-terminated */
    dword headerVersion;    /* 0x10 */
    dword tapId;            /* plug-in id */
    char name[64];
    char description[128];
    char version[64];
    char author[64];
    char buildDate[64];
} TYPE_TapHeader;           /* 400 bytes */

#ifdef __cplusplus
#define TAP_HEADER_LINKAGE extern "C" /* a const object is external only so */
#else
#define TAP_HEADER_LINKAGE
#endif
/* The header's build date: the build gives the last commit's time
 * (VORN_BUILD_DATE, cmake/VornPlugin.cmake), so that the same commit gives
 * the same file; the compiler's date and time where it does not. */
#ifndef VORN_BUILD_DATE
#define VORN_BUILD_DATE __DATE__ " " __TIME__
#endif
#define TAP_PLUGIN_HEADER(id, name, description, version, author)              \
    TAP_HEADER_LINKAGE                                                        \
    __attribute__((used, section(TAP_HEADER_SECTION), visibility("default"))) \
    const TYPE_TapHeader __tap_header = {                                     \
        {'T', 'F', 'A', 'P', 'M', 'I', 'P', 'S'}, TAP_HEADER_VERSION, (id),   \
        name, description, version, author, VORN_BUILD_DATE}

#define TAP_EXPORT __attribute__((visibility("default")))

/* Entry points every plug-in provides. TAP_Main: non-zero keeps the plug-in
 * resident, 0 unloads it. TAP_EventHandler: param1 passes the event on to
 * the next plug-in, 0 consumes it. */
TAP_EXPORT int TAP_Main(void);
TAP_EXPORT dword TAP_EventHandler(word event, dword param1, dword param2);

/* Play information, 308 bytes, zeroed by the caller first. */
#define PLAYMODE_None 0
#define PLAYMODE_Playing 2
#define PLAYMODE_RecPlaying 5
#define PLAYMODE_Mp3 8

typedef struct {
    byte playMode;          /* 2, 5 or 8: a file is playing */
    byte trickMode;         /* 0 normal speed */
    byte reserved1[2];
    dword duration;         /* minutes */
    dword durationSec;      /* seconds */
    dword currentBlock;
    dword totalBlock;
    dword file;             /* handle of the playing file, offset 20 */
    byte reserved2[284];
} TYPE_PlayInfo;

/* Ticks, state, system. */
dword TAP_GetTick(void);
void TAP_GetState(dword *state, dword *subState);
void TAP_ExitNormal(void);
void TAP_EnterNormal(void);
void TAP_Exit(void);
void TAP_Delay(dword ticks);
word TAP_GetSystemId(void);
int TAP_GetSystemVar(int varId);
int TAP_GetTime(word *mjd, byte *hour, byte *min, byte *sec);
void TAP_ExtractMjd(word mjd, word *year, byte *month, byte *day, byte *weekDay);
#define SYSVAR_OsdLan 1

/* OSD: colours are 32-bit ARGB; pixmaps hold 4 bytes a pixel in the order
 * blue, green, red, alpha. */
word TAP_Osd_Create(dword x, dword y, dword w, dword h, byte lutIdx, int flag);
int TAP_Osd_Delete(word rgn);
int TAP_Osd_FillBox(word rgn, dword x, dword y, dword w, dword h, dword colour);
int TAP_Osd_DrawPixmap(word rgn, dword x, dword y, dword w, dword h,
                       const void *pixels, bool sprite, byte dataFormat);
void TAP_Osd_Sync(void);
/* Text in the box's font; size in points; drawn from (x, y) as the top
 * left, clipped at maxX; bg 0 leaves the background as it is. Returns the
 * width drawn. */
int TAP_Osd_PutString(word rgn, dword x, dword y, dword maxX, const char *text,
                      dword fg, dword bg, byte fontSize);
dword TAP_Osd_GetStringWidth(const char *text, byte fontSize);

/* Files in the firmware's view of the disk, names relative to the current
 * folder. */
typedef dword TYPE_File; /* open file handle, 0 when none */
bool TAP_Hdd_ChangeDir(const char *path);
bool TAP_Hdd_Exist(const char *name);
TYPE_File TAP_Hdd_Fopen(const char *name);
dword TAP_Hdd_Flen(TYPE_File file);
dword TAP_Hdd_Fread(void *buf, dword blockSize, dword blockCount, TYPE_File file);
dword TAP_Hdd_Fwrite(const void *buf, dword blockSize, dword blockCount, TYPE_File file);
void TAP_Hdd_Fclose(TYPE_File file);
TYPE_File TAP_Hdd_Create(const char *name, byte attr);
int TAP_Hdd_Delete(const char *name);
int TAP_Hdd_GetPlayInfo(TYPE_PlayInfo *info);
#define ATTR_NORMAL 208
#define ATTR_FOLDER 224

/* Heap of the firmware. */
void *TAP_MemAlloc(dword size);
int TAP_MemFree(void *p);
void TAP_MemSet(void *p, byte value, dword size);
void TAP_MemCpy(void *dst, const void *src, dword size);

/* printf-style formatting into the caller's buffer. */
int TAP_SPrint(char *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
