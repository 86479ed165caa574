// The C entry points of libtap: the TAP calls of tap.h and the firmware
// internals of fw_kit.h. Each is a thin forwarder to the one Firmware object,
// called by plug-ins on the box's thread; it names its caller's return
// address (the call site) to the model first, so that a misuse is reported
// for the place in the plug-in that made it. Dates follow the broadcast MJD
// rules; the weekday is 1 for Monday to 7 for Sunday.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "firmware.hpp"
#include "mjd.hpp"

using vorn::fw::Firmware;

// The model, told where in the plug-in this call comes from.
#define FW_CALLED() Firmware::get().at(__builtin_return_address(0))

namespace {

// A misuse for each output pointer of call that is null.
void tapOutputs(Firmware &fw, const char *call, std::initializer_list<const void *> outs) {
    for (const void *out : outs) {
        if (!out) {
            fw.misuse(call, "an output pointer is null");
            return;
        }
    }
}

}  // namespace

extern "C" {

dword TAP_GetTick(void) { return FW_CALLED().tick(); }
void TAP_GetState(dword *state, dword *subState) {
    Firmware &fw = FW_CALLED();
    tapOutputs(fw, "TAP_GetState", {state, subState});
    fw.getState(state, subState);
}
void TAP_ExitNormal(void) { FW_CALLED().exitNormal(); }
void TAP_EnterNormal(void) { FW_CALLED().enterNormal(); }
void TAP_Exit(void) { FW_CALLED().requestExit(); }
void TAP_Delay(dword ticks) { FW_CALLED().delay(ticks); }
word TAP_GetSystemId(void) { return Firmware::get().config().systemId; }

int TAP_GetSystemVar(int varId) {
    Firmware &fw = FW_CALLED();
    if (varId != SYSVAR_OsdLan) {
        fw.misuse("TAP_GetSystemVar",
                  "variable " + std::to_string(varId) + " is not one the box has");
        return 0;
    }
    return fw.config().osdLanguage;
}

int TAP_GetTime(word *mjd, byte *hour, byte *min, byte *sec) {
    tapOutputs(FW_CALLED(), "TAP_GetTime", {mjd, hour, min, sec});
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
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

void TAP_ExtractMjd(word mjd, word *year, byte *month, byte *day, byte *weekDay) {
    tapOutputs(FW_CALLED(), "TAP_ExtractMjd", {year, month, day, weekDay});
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

word TAP_Osd_Create(dword x, dword y, dword w, dword h, byte lutIdx, int flag) {
    return FW_CALLED().osdCreate(x, y, w, h, lutIdx, flag);
}
int TAP_Osd_Delete(word rgn) { return FW_CALLED().osdDelete(rgn); }
int TAP_Osd_FillBox(word rgn, dword x, dword y, dword w, dword h, dword colour) {
    return FW_CALLED().osdFillBox(rgn, x, y, w, h, colour);
}
int TAP_Osd_DrawPixmap(word rgn, dword x, dword y, dword w, dword h, const void *pixels,
                       bool sprite, byte dataFormat) {
    return FW_CALLED().osdDrawPixmap(rgn, x, y, w, h, pixels, sprite, dataFormat);
}
void TAP_Osd_Sync(void) { FW_CALLED().osdSync(); }
int TAP_Osd_PutString(word rgn, dword x, dword y, dword maxX, const char *text, dword fg,
                      dword bg, byte fontSize) {
    return FW_CALLED().osdPutString(rgn, x, y, maxX, text, fg, bg, fontSize);
}
dword TAP_Osd_GetStringWidth(const char *text, byte fontSize) {
    return FW_CALLED().osdStringWidth(text, fontSize);
}

bool TAP_Hdd_ChangeDir(const char *path) { return FW_CALLED().changeDir(path); }
bool TAP_Hdd_Exist(const char *name) { return FW_CALLED().exists(name); }
TYPE_File TAP_Hdd_Fopen(const char *name) { return FW_CALLED().fopen(name); }
dword TAP_Hdd_Flen(TYPE_File file) { return FW_CALLED().flen(file); }
dword TAP_Hdd_Fread(void *buf, dword blockSize, dword blockCount, TYPE_File file) {
    return FW_CALLED().fread(buf, blockSize, blockCount, file);
}
dword TAP_Hdd_Fwrite(const void *buf, dword blockSize, dword blockCount, TYPE_File file) {
    return FW_CALLED().fwrite(buf, blockSize, blockCount, file);
}
void TAP_Hdd_Fclose(TYPE_File file) { FW_CALLED().fclose(file); }
TYPE_File TAP_Hdd_Create(const char *name, byte attr) { return FW_CALLED().create(name, attr); }
int TAP_Hdd_Delete(const char *name) { return FW_CALLED().remove(name); }
int TAP_Hdd_GetPlayInfo(TYPE_PlayInfo *info) { return FW_CALLED().getPlayInfo(info); }

void *TAP_MemAlloc(dword size) { return FW_CALLED().memAlloc(size); }
int TAP_MemFree(void *p) { return FW_CALLED().memFree(p); }
void TAP_MemSet(void *p, byte value, dword size) {
    Firmware &fw = FW_CALLED();
    if (!p) {
        fw.misuse("TAP_MemSet", "pointer null");
        return;
    }
    if (fw.checkHeapRange("TAP_MemSet", p, size, "the block set")) {
        std::memset(p, value, size);
    }
}
void TAP_MemCpy(void *dst, const void *src, dword size) {
    Firmware &fw = FW_CALLED();
    if (!dst || !src) {
        fw.misuse("TAP_MemCpy", dst ? "source null" : "destination null");
        return;
    }
    if (fw.checkHeapRange("TAP_MemCpy", dst, size, "the destination") &&
        fw.checkHeapRange("TAP_MemCpy", src, size, "the source")) {
        std::memmove(dst, src, size);
    }
}

// A text that would pass the end of a heap block is cut there (a box would
// write on into the heap); other buffers are the caller's to size.
int TAP_SPrint(char *buf, const char *format, ...) {
    Firmware &fw = FW_CALLED();
    if (!buf || !format) {
        fw.misuse("TAP_SPrint", buf ? "format null" : "buffer null");
        return 0;
    }
    va_list ap;
    va_start(ap, format);
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    size_t room = 0;
    if (n >= 0 && fw.heapRoom(buf, &room) && static_cast<size_t>(n) + 1 > room) {
        fw.checkHeapRange("TAP_SPrint", buf, static_cast<size_t>(n) + 1, "the text");
        n = vsnprintf(buf, room, format, ap);
    } else {
        n = vsprintf(buf, format, ap);
    }
    va_end(ap);
    return n;
}

const char *FW_CurrentDir(void) { return Firmware::get().currentDir(); }
const byte *FW_MacAddress(void) { return Firmware::get().mac(); }
dword FW_BootReason(void) { return Firmware::get().config().bootReason; }
dword FW_Uptime(void) { return Firmware::get().uptime(); }
const char *FW_FirmwareDatPath(void) {
    const std::string &p = Firmware::get().config().firmwareDat;
    return p.empty() ? nullptr : p.c_str();
}
tTAPTableEntry *FW_TapTable(void) { return Firmware::get().tapTable(); }
dword FW_CurrentTapId(void) { return Firmware::get().currentTapId(); }
int FW_SendEvent(dword tapId, word event, dword param1, dword param2) {
    return FW_CALLED().sendEvent(tapId, event, param1, param2);
}
bool FW_FilePath(TYPE_File file, char *linuxPath, dword size) {
    return FW_CALLED().filePath(file, linuxPath, size);
}
void FW_StopPlaying(void) { FW_CALLED().stopPlay(); }

}  // extern "C"
