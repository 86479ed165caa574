// The C entry points of libtap: the TAP calls of tap.h and the firmware
// internals of fw_kit.h. Each is a thin forwarder to the one Firmware object,
// called by plug-ins on the box's thread. Dates follow the broadcast MJD
// rules; the weekday is 1 for Monday to 7 for Sunday.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "firmware.hpp"
#include "mjd.hpp"

using vorn::fw::Firmware;

extern "C" {

dword TAP_GetTick(void) { return Firmware::get().tick(); }
void TAP_GetState(dword *state, dword *subState) { Firmware::get().getState(state, subState); }
void TAP_ExitNormal(void) { Firmware::get().exitNormal(); }
void TAP_EnterNormal(void) { Firmware::get().enterNormal(); }
void TAP_Exit(void) { Firmware::get().requestExit(); }
void TAP_Delay(dword ticks) { Firmware::get().delay(ticks); }
// The id is read from the configuration on each call; nothing is cached in this layer.
word TAP_GetSystemId(void) { return Firmware::get().config().systemId; }

// Answers for SYSVAR_OsdLan alone; any other id gives 0, so a caller cannot tell an id that is not
// answered from a variable whose value is 0.
int TAP_GetSystemVar(int varId) {
    return varId == SYSVAR_OsdLan ? Firmware::get().config().osdLanguage : 0;
}

// The clock is read once and split once, so the date and the time belong to the same instant even
// when the call falls on midnight. The result is local time in the machine's time zone. Each
// pointer may be null when the caller does not want that part, and the return value is 1 in every
// case.
int TAP_GetTime(word *mjd, byte *hour, byte *min, byte *sec) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // struct tm counts years from 1900 and months from 0: 5 March 2024 arrives as 124, 2 and 5,
    // and goes on as 2024, 3 and 5.
    if (mjd) {
        *mjd = vorn::fw::mjdFromDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    }
    if (hour) {
        *hour = static_cast<byte>(local.tm_hour);
    }
    if (min) {
        *min = static_cast<byte>(local.tm_min);
    }
    if (sec) {
        *sec = static_cast<byte>(local.tm_sec);
    }
    return 1;
}

// The conversion fills plain ints, and the results are then narrowed to the caller's word and
// bytes. The detour through locals also lets a caller pass null for a part it does not need, while
// mjdToDate still gets four valid pointers.
void TAP_ExtractMjd(word mjd, word *year, byte *month, byte *day, byte *weekDay) {
    int y = 0, m = 0, d = 0, wd = 0;
    vorn::fw::mjdToDate(mjd, &y, &m, &d, &wd);
    if (year) {
        *year = static_cast<word>(y);
    }
    if (month) {
        *month = static_cast<byte>(m);
    }
    if (day) {
        *day = static_cast<byte>(d);
    }
    if (weekDay) {
        *weekDay = static_cast<byte>(wd);
    }
}

// The last two arguments are accepted to keep the call's signature but ignored: the region is made
// from its position and size alone.
word TAP_Osd_Create(dword x, dword y, dword w, dword h, byte, int) {
    return Firmware::get().osdCreate(x, y, w, h);
}
int TAP_Osd_Delete(word rgn) { return Firmware::get().osdDelete(rgn); }
int TAP_Osd_FillBox(word rgn, dword x, dword y, dword w, dword h, dword colour) {
    return Firmware::get().osdFillBox(rgn, x, y, w, h, colour);
}
// The trailing byte argument is ignored; only the sprite flag goes on with the pixels.
int TAP_Osd_DrawPixmap(word rgn, dword x, dword y, dword w, dword h, const void *pixels,
                       bool sprite, byte) {
    return Firmware::get().osdDrawPixmap(rgn, x, y, w, h, pixels, sprite);
}
void TAP_Osd_Sync(void) { Firmware::get().osdSync(); }
int TAP_Osd_PutString(word rgn, dword x, dword y, dword maxX, const char *text, dword fg,
                      dword bg, byte fontSize) {
    return Firmware::get().osdPutString(rgn, x, y, maxX, text, fg, bg, fontSize);
}
dword TAP_Osd_GetStringWidth(const char *text, byte fontSize) {
    return Firmware::get().osdStringWidth(text, fontSize);
}

bool TAP_Hdd_ChangeDir(const char *path) { return Firmware::get().changeDir(path); }
bool TAP_Hdd_Exist(const char *name) { return Firmware::get().exists(name); }
TYPE_File TAP_Hdd_Fopen(const char *name) { return Firmware::get().fopen(name); }
dword TAP_Hdd_Flen(TYPE_File file) { return Firmware::get().flen(file); }
dword TAP_Hdd_Fread(void *buf, dword blockSize, dword blockCount, TYPE_File file) {
    return Firmware::get().fread(buf, blockSize, blockCount, file);
}
dword TAP_Hdd_Fwrite(const void *buf, dword blockSize, dword blockCount, TYPE_File file) {
    return Firmware::get().fwrite(buf, blockSize, blockCount, file);
}
void TAP_Hdd_Fclose(TYPE_File file) { Firmware::get().fclose(file); }
TYPE_File TAP_Hdd_Create(const char *name, byte attr) { return Firmware::get().create(name, attr); }
int TAP_Hdd_Delete(const char *name) { return Firmware::get().remove(name); }
int TAP_Hdd_GetPlayInfo(TYPE_PlayInfo *info) { return Firmware::get().getPlayInfo(info); }

void *TAP_MemAlloc(dword size) { return Firmware::get().memAlloc(size); }
int TAP_MemFree(void *p) { return Firmware::get().memFree(p); }
// A null pointer makes the call do nothing. The size counts bytes, each of which is set to value.
void TAP_MemSet(void *p, byte value, dword size) {
    if (p) {
        std::memset(p, value, size);
    }
}
// Uses memmove, so the two ranges may overlap: moving a buffer's contents up by one byte within
// itself works, which memcpy does not promise. If either pointer is null, nothing is copied.
void TAP_MemCpy(void *dst, const void *src, dword size) {
    if (dst && src) {
        std::memmove(dst, src, size);
    }
}

// Returns the number of characters written without the closing NUL, so formatting 42 with "%d"
// gives 2; a negative result means that the formatting failed.
int TAP_SPrint(char *buf, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsprintf(buf, format, ap);
    va_end(ap);
    return n;
}

const char *FW_CurrentDir(void) { return Firmware::get().currentDir(); }
const byte *FW_MacAddress(void) { return Firmware::get().mac(); }
dword FW_BootReason(void) { return Firmware::get().config().bootReason; }
dword FW_Uptime(void) { return Firmware::get().uptime(); }
// An empty path in the configuration is reported as null, so callers test the pointer and not the
// text. The string is bound by reference because the pointer returned leads into it: a local copy
// would be destroyed on return and leave the pointer dangling.
const char *FW_FirmwareDatPath(void) {
    const std::string &p = Firmware::get().config().firmwareDat;
    return p.empty() ? nullptr : p.c_str();
}
tTAPTableEntry *FW_TapTable(void) { return Firmware::get().tapTable(); }
dword FW_CurrentTapId(void) { return Firmware::get().currentTapId(); }
int FW_SendEvent(dword tapId, word event, dword param1, dword param2) {
    return Firmware::get().sendEvent(tapId, event, param1, param2);
}
bool FW_FilePath(TYPE_File file, char *linuxPath, dword size) {
    return Firmware::get().filePath(file, linuxPath, size);
}
void FW_StopPlaying(void) { Firmware::get().stopPlay(); }

}  // extern "C"
