// The timer table as the plug-ins use it: slots, due ticks, results that
// free or reschedule, and the 32-bit wrap of the tick counter.
#include <chrono>
#include <thread>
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

// Waits (bounded) until the tick counter has reached tick.
bool waitForTick(dword tick)
{
    for (int i = 0; i < 1000; i++) {
        if (static_cast<int32_t>(TAP_GetTick() - tick) >= 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class Cron : public kittest::KitTest {
  protected:
    void SetUp() override
    {
        KitTest::SetUp();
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
    kittest::freshBox([](vorn::fw::BoxConfig &c) { c.tickOffset = 0xFFFFFFD8u; });
    gNextResult = 100000;   // after their first call both wait 1000 s
    dword start = TAP_GetTick();
    ASSERT_GT(start, 0xFFFF0000u);
    ASSERT_EQ(cronRegisterEvent(100000, 0x10, cronA), 0);   // due after the wrap
    ASSERT_EQ(cronRegisterEvent(50, 0, cronB), 1);           // now + 50, also after the wrap
    cronEventHandler();
    if (TAP_GetTick() > 0xFFFF0000u && TAP_GetTick() < 0xFFFFFFF0u) {
        EXPECT_TRUE(gCalls.empty());   // an unsigned "now >= due" would run both here
    }
    ASSERT_TRUE(waitForTick(start + 50));
    ASSERT_TRUE(waitForTick(0x10));
    cronEventHandler();
    EXPECT_EQ(gCalls, std::vector<int>({1, 2}));
    cronEventHandler();
    EXPECT_EQ(gCalls, std::vector<int>({1, 2}));   // both advanced past now
}
