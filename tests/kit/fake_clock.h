// A clock the kit tests can set. The kit is linked into the test program,
// so its calls of TAP_GetTime reach the definition in fake_clock.cpp, which
// gives the set time, or the firmware's own time while none is set, and
// counts the reads.
#pragma once

#include "tap.h"

namespace kittest {

void setFakeTime(word mjd, byte hour, byte minute, byte second);
void clearFakeTime();
// How often the kit has read the firmware's time so far.
unsigned long timeReads();

}  // namespace kittest
