// See fake_clock.h. The firmware's TAP_GetTime is found behind this one
// with dlsym(RTLD_NEXT).
#include "fake_clock.h"

#include <dlfcn.h>

namespace {

bool gFakeSet = false;   // a time is set
word gFakeMjd = 0;
byte gFakeHour = 0, gFakeMinute = 0, gFakeSecond = 0;
unsigned long gReads = 0;   // calls of TAP_GetTime

}  // namespace

namespace kittest {

void setFakeTime(word mjd, byte hour, byte minute, byte second)
{
    gFakeSet = true;
    gFakeMjd = mjd;
    gFakeHour = hour;
    gFakeMinute = minute;
    gFakeSecond = second;
}

void clearFakeTime() { gFakeSet = false; }

unsigned long timeReads() { return gReads; }

}  // namespace kittest

extern "C" int TAP_GetTime(word *mjd, byte *hour, byte *min, byte *sec)
{
    gReads++;
    if (!gFakeSet) {
        using GetTime = int (*)(word *, byte *, byte *, byte *);
        static GetTime firmware = reinterpret_cast<GetTime>(dlsym(RTLD_NEXT, "TAP_GetTime"));
        return firmware != nullptr ? firmware(mjd, hour, min, sec) : 0;
    }
    *mjd = gFakeMjd;
    *hour = gFakeHour;
    *min = gFakeMinute;
    *sec = gFakeSecond;
    return 1;
}
