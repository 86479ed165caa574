// The timer table as the plug-ins use it: slots, due ticks, results that
// free or reschedule, and the 32-bit wrap of the tick counter.
#include <random>
#include <vector>

#include "kit_box.h"

namespace {

std::vector<int> gCalls;      // which callback ran, in order
int gNextResult = 0;          // what the callbacks return
int gSelfSlot = -1;           // slot of the callback that replaces itself

int cronA() { gCalls.push_back(1); return gNextResult; }
int cronB() { gCalls.push_back(2); return gNextResult; }
int cronReplacer()
{
    gCalls.push_back(3);
    cronUnregisterEvent(gSelfSlot);
    EXPECT_EQ(cronRegisterEvent(1000000, 0, cronB), gSelfSlot);
    return 0;
}

// Moves the box's manual clock on until the tick counter has reached tick.
bool waitForTick(dword tick)
{
    dword left = tick - TAP_GetTick();
    return static_cast<int32_t>(left) <= 0 || vorn::fw::advanceTicks(left);
}

class Cron : public kittest::KitTest {
  protected:
    void SetUp() override
    {
        KitTest::SetUp();
        kittest::freshBox([](vorn::fw::BoxConfig &c) { c.manualClock = true; });
        gCalls.clear();
        gNextResult = 0;
    }
    // A tick that lies far behind now: a timer due then is due at once.
    static dword past() { return TAP_GetTick() - 100; }
};

}  // namespace

TEST_F(Cron, TenSlotsAndRefusedRegistrations)
{
    for (int i = 0; i < CRON_SLOTS; i++) {
        EXPECT_EQ(cronRegisterEvent(100, 0, cronA), i);
    }
    EXPECT_EQ(cronRegisterEvent(100, 0, cronA), -1);   // full
    cronUnregisterEvent(4);
    EXPECT_EQ(cronRegisterEvent(0, 0, cronA), -1);      // interval 0
    EXPECT_EQ(cronRegisterEvent(100, 0, nullptr), -1);  // no callback
    EXPECT_EQ(cronRegisterEvent(100, 0, cronB), 4);     // the freed slot
}

TEST_F(Cron, ADueTimerRunsOnceAndAdvancesByItsInterval)
{
    ASSERT_EQ(cronRegisterEvent(100000, past(), cronA), 0);
    ASSERT_EQ(cronRegisterEvent(100000, TAP_GetTick() + 50000, cronB), 1);   // not due
    cronEventHandler();
    cronEventHandler();
    EXPECT_EQ(gCalls, std::vector<int>({1}));   // next call 1000 s later
}

TEST_F(Cron, SlotsRunInOrderAndResultsFreeOrReschedule)
{
    gNextResult = -1;
    ASSERT_EQ(cronRegisterEvent(100000, past(), cronA), 0);
    ASSERT_EQ(cronRegisterEvent(100000, past(), cronB), 1);
    cronEventHandler();
    EXPECT_EQ(gCalls, std::vector<int>({1, 2}));
    // -1 freed both slots.
    EXPECT_EQ(cronRegisterEvent(100, 0, cronA), 0);
    EXPECT_EQ(cronRegisterEvent(100, 0, cronA), 1);
}

TEST_F(Cron, ANegativeIntervalRunsOnce)
{
    dword start = TAP_GetTick();
    ASSERT_EQ(cronRegisterEvent(-20, 0, cronA), 0);   // first call 20 ticks from now
    cronEventHandler();
    if (static_cast<int32_t>(TAP_GetTick() - (start + 20)) < 0) {
        EXPECT_TRUE(gCalls.empty());
    }
    ASSERT_TRUE(waitForTick(start + 20));
    cronEventHandler();
    cronEventHandler();
    EXPECT_EQ(gCalls, std::vector<int>({1}));
    EXPECT_EQ(cronRegisterEvent(100, 0, cronB), 0);   // its slot is free again
}

TEST_F(Cron, AResultIsTheTicksUntilTheNextCall)
{
    gNextResult = 20;
    dword first = TAP_GetTick();
    ASSERT_EQ(cronRegisterEvent(1000000, first, cronA), 0);
    cronEventHandler();
    ASSERT_EQ(gCalls.size(), 1u);
    ASSERT_TRUE(waitForTick(first + 20));   // without the result: 10000 s
    cronEventHandler();
    EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(Cron, AnUnregisteredTimerDoesNotRun)
{
    ASSERT_EQ(cronRegisterEvent(100, past(), cronA), 0);
    cronUnregisterEvent(0);
    cronUnregisterEvent(-1);   // out of range: nothing happens
    cronUnregisterEvent(10);
    cronEventHandler();
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(Cron, ACallbackMayReplaceItsOwnSlot)
{
    gSelfSlot = 0;
    ASSERT_EQ(cronRegisterEvent(-100, past(), cronReplacer), 0);   // one-shot replaced by a periodic one
    cronEventHandler();
    EXPECT_EQ(gCalls, std::vector<int>({3}));
    // The new timer kept the slot and is not due for 10000 s.
    cronEventHandler();
    EXPECT_EQ(gCalls, std::vector<int>({3}));
    EXPECT_EQ(cronRegisterEvent(100, 0, cronA), 1);
}

TEST_F(Cron, DueTicksWorkAcrossTheWrapOfTheCounter)
{
    // The counter starts 40 ticks before it wraps to 0.
    kittest::freshBox([](vorn::fw::BoxConfig &c) {
        c.tickOffset = 0xFFFFFFD8u;
        c.manualClock = true;
    });
    gNextResult = 100000;   // after their first call both wait 1000 s
    dword start = TAP_GetTick();
    ASSERT_EQ(start, 0xFFFFFFD8u);
    ASSERT_EQ(cronRegisterEvent(100000, 0x10, cronA), 0);   // due after the wrap
    ASSERT_EQ(cronRegisterEvent(50, 0, cronB), 1);           // now + 50, also after the wrap
    cronEventHandler();
    EXPECT_TRUE(gCalls.empty());   // an unsigned "now >= due" would run both here
    ASSERT_TRUE(waitForTick(start + 50));
    ASSERT_TRUE(waitForTick(0x10));
    cronEventHandler();
    EXPECT_EQ(gCalls, std::vector<int>({1, 2}));
    cronEventHandler();
    EXPECT_EQ(gCalls, std::vector<int>({1, 2}));   // both advanced past now
}

// ---- The table against a plain model, fed the same random operations.
// Due ticks lie at least 50 s away from now and intervals are 1000 s or
// more, so the few ticks that pass while the test runs change nothing.

namespace {

int gResults[CRON_SLOTS];   // what the callback of each registration id returns
std::vector<int> gFired;    // registration ids in the order their callbacks ran

template <int Id>
int cronRecorder()
{
    gFired.push_back(Id);
    return gResults[Id];
}

const CronCallback kRecorders[CRON_SLOTS] = {
    cronRecorder<0>, cronRecorder<1>, cronRecorder<2>, cronRecorder<3>, cronRecorder<4>,
    cronRecorder<5>, cronRecorder<6>, cronRecorder<7>, cronRecorder<8>, cronRecorder<9>};

struct CronModelSlot {
    bool used = false;
    bool due = false;   // due now, or only far in the future
    bool once = false;  // negative interval
    int id = 0;         // which recorder it calls
};

}  // namespace

TEST_F(Cron, RandomOperationsMatchAPlainModelOfTheTable)
{
    std::mt19937 random(7031);
    CronModelSlot model[CRON_SLOTS];
    std::vector<int> expectedFired;
    gFired.clear();
    for (int step = 0; step < 2000; step++) {
        switch (random() % 4) {
        case 0:
        case 1: {
            int id = static_cast<int>(random() % CRON_SLOTS);
            bool once = random() % 3 == 0;
            int interval = (once ? -1 : 1) * (100000 + static_cast<int>(random() % 1000));
            int when = static_cast<int>(random() % 3);   // 0: now + |interval|, 1: past, 2: future
            dword first = when == 0 ? 0 : (when == 1 ? TAP_GetTick() - 5000 : TAP_GetTick() + 50000);
            int expectedSlot = -1;
            for (int i = 0; i < CRON_SLOTS; i++) {
                if (!model[i].used) {
                    expectedSlot = i;
                    model[i] = {true, when == 1, once, id};
                    break;
                }
            }
            ASSERT_EQ(cronRegisterEvent(interval, first, kRecorders[id]), expectedSlot) << step;
            break;
        }
        case 2: {
            int slot = static_cast<int>(random() % CRON_SLOTS);
            cronUnregisterEvent(slot);
            model[slot].used = false;
            break;
        }
        default: {
            for (int &result : gResults) {
                result = random() % 3 == 0 ? -1 : (random() % 2 == 0 ? 0 : 200000);
            }
            for (auto &slot : model) {
                if (slot.used && slot.due) {
                    expectedFired.push_back(slot.id);
                    slot.due = false;
                    if (slot.once || gResults[slot.id] == -1) {
                        slot.used = false;
                    }
                }
            }
            cronEventHandler();
            ASSERT_EQ(gFired, expectedFired) << step;
        }
        }
    }
    EXPECT_GT(expectedFired.size(), 100u);
}
