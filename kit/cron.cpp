/* Timer table: ten slots polled by cronEventHandler on every idle event.
 * Owns gCronSlots. Due ticks are compared as a signed distance, so a timer
 * keeps working when the 32-bit tick counter wraps (every 497 days). A
 * callback may free or register slots, its own included, while it runs. */
#include "kit.h"

#include <stdint.h>

typedef struct {
    bool used;               /* slot holds a timer */
    int interval;            /* ticks; negative: run once */
    dword due;               /* tick of the next call */
    CronCallback callback;   /* called when due */
    dword generation;        /* bumped on every change of use, so a callback
                                that replaced its own slot is noticed */
} CronSlot;

static CronSlot gCronSlots[CRON_SLOTS]; /* the timer table */

static bool cronIsDue(dword now, dword due)
{
    return (int32_t)(now - due) >= 0;
}

int cronRegisterEvent(int interval, dword firstTick, CronCallback callback)
{
    if (interval == 0 || callback == nullptr) {
        return -1;
    }
    for (int i = 0; i < CRON_SLOTS; i++) {
        CronSlot *slot = &gCronSlots[i];
        if (slot->used) {
            continue;
        }
        dword step = interval < 0 ? (dword)0 - (dword)interval : (dword)interval;
        slot->used = true;
        slot->interval = interval;
        slot->due = firstTick != 0 ? firstTick : TAP_GetTick() + step;
        slot->callback = callback;
        slot->generation++;
        return i;
    }
    return -1;
}

void cronUnregisterEvent(int slot)
{
    if (slot < 0 || slot >= CRON_SLOTS) {
        return;
    }
    if (gCronSlots[slot].used) {
        gCronSlots[slot].used = false;
        gCronSlots[slot].generation++;
    }
}

void cronEventHandler(void)
{
    /* One look at the clock for the slots that are not due, which is every
     * slot on nearly every idle event; again after each callback. */
    dword now = TAP_GetTick();
    for (int i = 0; i < CRON_SLOTS; i++) {
        CronSlot *slot = &gCronSlots[i];
        if (!slot->used || !cronIsDue(now, slot->due)) {
            continue;
        }
        dword generation = slot->generation;
        int result = slot->callback();
        /* A callback that ran a script may have taken longer than its
         * period, and missed calls are not made up. */
        now = TAP_GetTick();
        if (slot->generation != generation) {
            continue; /* the callback freed or replaced this slot itself */
        }
        if (result == -1 || slot->interval < 0) {
            cronUnregisterEvent(i);
            continue;
        }
        /* A result below -1 is no period; such a timer keeps its interval. */
        dword step = result > 0 ? (dword)result : (dword)slot->interval;
        do {
            slot->due += step;
        } while ((int32_t)(slot->due - now) < 0);
    }
}
