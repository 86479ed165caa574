// Key dispatch as the screens see it: which handler runs for a sequence of
// key events, with which arguments, and what goes back to the firmware.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "keyhandler.h"
#include "kit.h"

namespace {

// The box model the dispatcher asks for its remote type.
word gFakeSystemId = 22010;
bool gFakeDataReadable = true;
tFWDATHeader gFakeHeader{};
tFWDATModel gFakeModels[2]{};

struct Call {
    std::string handler;
    dword code, state, index;
    bool operator==(const Call &o) const {
        return handler == o.handler && code == o.code && state == o.state && index == o.index;
    }
};
std::vector<Call> gCalls;

void PrintTo(const Call &c, std::ostream *os) {
    *os << c.handler << "(0x" << std::hex << c.code << ", " << c.state << ", " << std::dec
        << c.index << ")";
}

dword handlerA(dword code, dword state, dword index) {
    gCalls.push_back({"A", code, state, index});
    return 0;
}
dword handlerB(dword code, dword state, dword index) {
    gCalls.push_back({"B", code, state, index});
    return 0;
}
dword handlerPop(dword code, dword state, dword index) {
    gCalls.push_back({"Pop", code, state, index});
    khDeRegisterLevel();
    return 0;
}

}  // namespace

extern "C" word TAP_GetSystemId(void) { return gFakeSystemId; }
extern "C" bool LoadFirmwareDat(tFWDATHeader **header, tFWDATModel **models, void *) {
    if (!gFakeDataReadable) {
        return false;
    }
    gFakeHeader.modelCount = 2;
    gFakeModels[0].systemId = 22010;
    gFakeModels[0].remoteType = 1;
    gFakeModels[1].systemId = 22121;
    gFakeModels[1].remoteType = 2;
    *header = &gFakeHeader;
    *models = gFakeModels;
    return true;
}

namespace {

constexpr dword kPress = 0u << 24, kHold = 1u << 24, kRelease = 2u << 24;

class KeyDispatch : public ::testing::Test {
  protected:
    void SetUp() override { start(22010, true); }
    void start(word systemId, bool readable) {
        gFakeSystemId = systemId;
        gFakeDataReadable = readable;
        // The dispatcher's globals carry over as in a plug-in: one processed
        // release clears the held flag and the saved key of an earlier test.
        khInitialise();
        khRegisterKey(1, 0, RKEY_Exit, 0, handlerA);
        khEventHandler(RKEY_Exit | kRelease, 0);
        khInitialise();
        gCalls.clear();
    }
    static dword send(dword value) { return khEventHandler(value, 0); }
};

TEST_F(KeyDispatch, BaseLevelPassesEveryKeyUnchanged) {
    for (dword value : {RKEY_Exit | kPress, RKEY_Exit | kRelease, RKEY_Ok | kHold,
                        RKEY_0 | kPress, 0x02000000u, 0x10065u | kPress}) {
        EXPECT_EQ(send(value), value);
    }
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(KeyDispatch, PressHandlerRunsAtPressAndItsReleaseIsSwallowed) {
    ASSERT_EQ(khRegisterKey(1, 0, RKEY_Exit, 0, handlerA), 0);
    EXPECT_EQ(send(RKEY_Exit | kPress), 0u);
    EXPECT_EQ(gCalls, (std::vector<Call>{{"A", RKEY_Exit, 0, 23}}));
    EXPECT_EQ(send(RKEY_Exit | kRelease), 0u);  // swallowed, nothing runs
    EXPECT_EQ(gCalls.size(), 1u);
    // The next release is dispatched normally: no handler for it, passed on.
    EXPECT_EQ(send(RKEY_Exit | kRelease), RKEY_Exit | kRelease);
    EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(KeyDispatch, HoldEventsOfAPressKeyRunNothing) {
    khRegisterKey(1, 0, RKEY_Up, 0, handlerA);
    EXPECT_EQ(send(RKEY_Up | kHold), RKEY_Up | kHold);
    EXPECT_EQ(send(RKEY_Up | kHold), RKEY_Up | kHold);
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(KeyDispatch, KeyWithHoldHandlerDecidesAtTheRelease) {
    khRegisterKey(1, 0, RKEY_Right, 0, handlerA);
    khRegisterKey(0, 1, RKEY_Right, 0, handlerB);

    // Short press: nothing at the press, the press handler at the release.
    EXPECT_EQ(send(RKEY_Right | kPress), 0u);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(send(RKEY_Right | kRelease), 0u);
    EXPECT_EQ(gCalls, (std::vector<Call>{{"A", RKEY_Right, 2, 0x15}}));

    // Held: hold events run nothing, the release runs the hold handler only.
    gCalls.clear();
    send(RKEY_Right | kPress);
    EXPECT_EQ(send(RKEY_Right | kHold), RKEY_Right | kHold);
    EXPECT_EQ(send(RKEY_Right | kHold), RKEY_Right | kHold);
    EXPECT_EQ(send(RKEY_Right | kRelease), 0u);
    EXPECT_EQ(gCalls, (std::vector<Call>{{"B", RKEY_Right, 2, 0x15}}));
}

TEST_F(KeyDispatch, ReleaseTypeRunsForAReleaseThatNamesNoKey) {
    khRegisterKey(1, 1, RKEY_Exit, 0, handlerA);
    ASSERT_EQ(khRegisterKey(0, 0, 6, 0, handlerB), 0);  // release type 6: RKEY_Exit
    // Exit has a hold handler: its press runs nothing and saves the key.
    EXPECT_EQ(send(RKEY_Exit | kPress), 0u);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(send(kRelease), 0u);
    EXPECT_EQ(gCalls, (std::vector<Call>{{"B", 0, 2, 23}}));
    // After that release the saved key is clear: another nameless release passes.
    EXPECT_EQ(send(kRelease), kRelease);
    EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(KeyDispatch, RegistrationRefusalsChangeNothing) {
    khRegisterKey(1, 0, RKEY_Exit, 0, handlerA);
    EXPECT_EQ(khRegisterKey(0, 1, 5, 0, handlerB), -2);
    EXPECT_EQ(khRegisterKey(1, 1, 0xFFFF, 0, handlerB), -2);  // and no level is pushed
    EXPECT_EQ(send(RKEY_Exit | kPress), 0u);
    EXPECT_EQ(gCalls, (std::vector<Call>{{"A", RKEY_Exit, 0, 23}}));
    EXPECT_EQ(khDeRegisterLevel(), 0);
    EXPECT_EQ(khDeRegisterLevel(), -1);  // base level stays
    EXPECT_EQ(khDeRegisterLevel(), -1);
}

TEST_F(KeyDispatch, UpperLevelHidesTheScreenBelowUntilPopped) {
    khRegisterKey(1, 0, RKEY_Exit, 0, handlerA);
    khRegisterKey(0, 0, RKEY_Down, 0, handlerA);
    khRegisterKey(1, 0, RKEY_Exit, 0, handlerPop);  // a settings screen on top

    EXPECT_EQ(send(RKEY_Down | kPress), RKEY_Down | kPress);  // not registered up here
    send(RKEY_Down | kRelease);
    EXPECT_TRUE(gCalls.empty());

    // Its exit handler pops the level; the event is still decided on it.
    EXPECT_EQ(send(RKEY_Exit | kPress), 0u);
    send(RKEY_Exit | kRelease);
    EXPECT_EQ(send(RKEY_Down | kPress), 0u);
    send(RKEY_Down | kRelease);
    EXPECT_EQ(send(RKEY_Exit | kPress), 0u);
    EXPECT_EQ(gCalls, (std::vector<Call>{{"Pop", RKEY_Exit, 0, 23},
                                         {"A", RKEY_Down, 0, 0x1D},
                                         {"A", RKEY_Exit, 0, 23}}));
}

TEST_F(KeyDispatch, PushedLevelStartsEmptyAgain) {
    khRegisterKey(1, 0, RKEY_Exit, 0, handlerA);
    khRegisterKey(1, 0, RKEY_Ok, 0, handlerB);
    khDeRegisterLevel();
    khRegisterKey(1, 0, RKEY_Exit, 0, handlerA);  // the same level, pushed anew
    EXPECT_EQ(send(RKEY_Ok | kPress), RKEY_Ok | kPress);
    EXPECT_TRUE(gCalls.empty());
}

// Event code -> code whose handler runs, on each remote type.
struct TranslationCase {
    word systemId;
    dword event;
    dword registered;
};

class KeyTranslation : public KeyDispatch,
                       public ::testing::WithParamInterface<TranslationCase> {};

TEST_P(KeyTranslation, EventReachesTheHandlerOfTheMappedKey) {
    const TranslationCase &c = GetParam();
    start(c.systemId, true);
    khRegisterKey(1, 0, c.registered, 0, handlerA);
    EXPECT_EQ(send(c.event | kPress), 0u);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].code, c.event);             // the handler sees the event's code
    EXPECT_EQ(gCalls[0].index, c.registered & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(
    RemoteTypes, KeyTranslation,
    ::testing::Values(
        // Type 2 (model 22121): colour and channel keys move.
        TranslationCase{22121, RKEY_Option, RKEY_F3}, TranslationCase{22121, RKEY_F3, RKEY_ChUp},
        TranslationCase{22121, RKEY_F4, RKEY_ChDown}, TranslationCase{22121, RKEY_ChDown, RKEY_ChDown},
        TranslationCase{22121, RKEY_F2, RKEY_VolDown}, TranslationCase{22121, RKEY_NewF1, RKEY_VolUp},
        TranslationCase{22121, RKEY_VolUp, RKEY_NewF1}, TranslationCase{22121, RKEY_VolDown, RKEY_F2},
        TranslationCase{22121, RKEY_ChUp, RKEY_VFormat}, TranslationCase{22121, RKEY_0x1004a, RKEY_F4},
        TranslationCase{22121, RKEY_Exit, RKEY_Exit},
        // Type 1, an unknown model, or unreadable data: every key is its own.
        TranslationCase{22010, RKEY_Option, RKEY_Option}, TranslationCase{22010, RKEY_F3, RKEY_F3},
        TranslationCase{999, RKEY_ChUp, RKEY_ChUp}));

TEST_F(KeyDispatch, OnRemoteType2NoEventReachesTheWhiteKeysIndex) {
    start(22121, true);
    khRegisterKey(1, 0, RKEY_Option, 0, handlerA);
    for (dword code = 0x10000; code <= 0x10064; code++) {
        send(code | kPress);
        send(code | kRelease);
    }
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(KeyDispatch, UnreadableModelDataMeansRemoteType1) {
    start(22121, false);
    khRegisterKey(1, 0, RKEY_Option, 0, handlerA);
    send(RKEY_Option | kPress);
    EXPECT_EQ(gCalls.size(), 1u);
}

// A plain model of the dispatcher rules for one level of press-only and
// hold keys, fed random sequences: the handlers that run must agree.
TEST_F(KeyDispatch, RandomSequencesAgreeWithAPlainModel) {
    const dword keys[] = {RKEY_Up, RKEY_Down, RKEY_Right, RKEY_Menu};
    khRegisterKey(1, 0, RKEY_Up, 0, handlerA);
    khRegisterKey(0, 0, RKEY_Down, 0, handlerA);
    khRegisterKey(0, 0, RKEY_Right, 0, handlerA);
    khRegisterKey(0, 1, RKEY_Right, 0, handlerB);

    std::mt19937 rng(7);
    bool suppress = false, held = false;
    std::vector<Call> expected;
    for (int i = 0; i < 5000; i++) {
        dword code = keys[rng() % 4];
        dword state = rng() % 3;
        bool known = code != RKEY_Menu;
        bool hasHold = code == RKEY_Right;
        dword value = code | (state << 24);
        dword want = value;
        if (state == 2 && suppress) {
            suppress = false;
            want = 0;
        } else if (known) {
            if (state == 0 && !hasHold) {
                expected.push_back({"A", code, 0, code & 0xFF});
                suppress = true;
            }
            if (state == 2 && hasHold) {
                expected.push_back({held ? "B" : "A", code, 2, code & 0xFF});
                want = 0;
            }
            if (state == 0) {
                want = 0;
            }
            held = state == 1 ? true : state == 2 ? false : held;
        }
        ASSERT_EQ(send(value), want) << "event " << i;
    }
    EXPECT_EQ(gCalls, expected);
}

}  // namespace
