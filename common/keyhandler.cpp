/* Key dispatch: owns keyTable, the translation matrix and the four
 * dispatcher globals. Screens register their keys per level; the plug-in's
 * event handler passes every key event to khEventHandler. Handlers may push
 * or pop levels while they run, so one event is decided entirely on the
 * level that was current when it arrived. */
#include "keyhandler.h"

#include <assert.h>
#include <string.h>

#include "kit.h"

/* One registration: the number of its handler in khHandlers (0: none) in
 * the low seven bits, KH_PASS_ON set when the key goes on to the firmware.
 * A plug-in has a few dozen handler functions, so a byte per key and kind
 * is enough. */
#define KH_PASS_ON 0x80
#define KH_HANDLER_MASK 0x7F
#define KH_HANDLERS 127

typedef struct {
    byte press[KH_KEYS];                /* run at the press (or short release) */
    byte hold[KH_KEYS];                 /* run at the release after holding */
    byte release[KH_KEYS];              /* run at a release that names no key */
} KhLevel;

static struct {
    int currentLevel;                   /* level consulted by the dispatcher */
    KhLevel level[KH_LEVELS];
} keyTable;

/* Every handler function registered since khInitialise, numbered from 1. */
static KeyHandler khHandlers[KH_HANDLERS + 1];
static int khHandlerCount = 0;

static dword khTranslationMatrix[KH_MATRIX]; /* event index byte -> key index */

static dword khSuppressNextRelease = 0; /* a press handler ran: swallow the next release */
static dword khHeld = 0;                /* hold events came since the last release */
static dword khIdxSaved = 0;            /* key index of the last press or hold */
static dword khKeySaved = 0;            /* key code of the last press or hold */

int khRemoteType(word systemId)
{
    tFWDATHeader *header = NULL;
    tFWDATModel *models = NULL;
    dword i;

    if (!LoadFirmwareDat(&header, &models, NULL) || header == NULL || models == NULL) {
        return 1;
    }
    for (i = 0; i < header->modelCount; i++) {
        if (models[i].systemId == systemId) {
            return models[i].remoteType <= 3 ? (int)models[i].remoteType : 1;
        }
    }
    return 1;
}

void khInitialiseTranslationMatrix(void)
{
    /* Type 2 remotes send other codes for the colour and channel keys. */
    static const dword type2[][2] = {
        {36, 72}, {37, 69}, {38, 70}, {63, 71}, {69, 68},
        {71, 63}, {72, 36}, {73, 37}, {74, 38},
    };
    dword i;

    for (i = 0; i < KH_MATRIX; i++) {
        khTranslationMatrix[i] = i;
    }
    if (khRemoteType(TAP_GetSystemId()) != 2) {
        return;
    }
    for (i = 0; i < sizeof type2 / sizeof type2[0]; i++) {
        khTranslationMatrix[type2[i][0]] = type2[i][1];
    }
}

void khInitialise(void)
{
    memset(&keyTable, 0, sizeof keyTable);
    keyTable.currentLevel = 0;
    memset(khHandlers, 0, sizeof khHandlers);
    khHandlerCount = 0;
    khInitialiseTranslationMatrix();
    khSuppressNextRelease = 0;
}

/* Key index of a release type (code 0xFFFF or less). */
static dword khReleaseIndex(dword code)
{
    static const dword fixed[] = {0, 0x45, 0x46, 0x47, 0x48, 0x1E, 0x17};

    if (code >= 1 && code <= 6) {
        return fixed[code];
    }
    return code & 0xFF;
}

/* The entry byte for handler and passOn; -1 when the handler table is full. */
static int khEntry(KeyHandler handler, int passOn)
{
    int n;

    if (handler == NULL) {
        return passOn ? KH_PASS_ON : 0;
    }
    for (n = 1; n <= khHandlerCount && khHandlers[n] != handler; n++) {
    }
    if (n > khHandlerCount) {
        if (khHandlerCount == KH_HANDLERS) {
            return -1;
        }
        khHandlers[++khHandlerCount] = handler;
    }
    return n | (passOn ? KH_PASS_ON : 0);
}

static KeyHandler khHandlerOf(byte entry)
{
    return khHandlers[entry & KH_HANDLER_MASK];
}

static int khPassesOn(byte entry)
{
    return (entry & KH_PASS_ON) != 0;
}

int khRegisterKey(int newLevel, int hold, dword code, int passOn, KeyHandler handler)
{
    KhLevel *level;
    dword idx;
    int entry;

    if (hold && code <= 0xFFFF) {
        return -2;
    }
    idx = code <= 0xFFFF ? khReleaseIndex(code) : (code & 0xFF);
    if (idx >= KH_KEYS) {
        return -1;
    }
    entry = khEntry(handler, passOn);
    if (entry < 0) {
        return -1;
    }
    if (newLevel) {
        /* The table has 16 levels; the screens never nest deeper than 3. */
        if (keyTable.currentLevel + 1 >= KH_LEVELS) {
            return -1;
        }
        keyTable.currentLevel++;
        memset(&keyTable.level[keyTable.currentLevel], 0, sizeof(KhLevel));
    }
    level = &keyTable.level[keyTable.currentLevel];
    if (code <= 0xFFFF) {
        level->release[idx] = (byte)entry;
    } else if (hold) {
        level->hold[idx] = (byte)entry;
    } else {
        level->press[idx] = (byte)entry;
    }
    return 0;
}

int khDeRegisterLevel(void)
{
    if (keyTable.currentLevel <= 0) {
        return -1;
    }
    /* The popped entries stay; the next push clears them. */
    keyTable.currentLevel--;
    return 0;
}

/* Steps 3 to 6: run the handler the event calls for; returns the result. */
static dword khRunHandlers(const KhLevel *lv, dword keyValue, dword code, dword state, dword idx)
{
    dword result = keyValue;

    if (state == KEY_STATE_RELEASE && code == 0 && khKeySaved != 0 &&
        khHandlerOf(lv->release[khIdxSaved]) != NULL) {
        khHandlerOf(lv->release[khIdxSaved])(0, KEY_STATE_RELEASE, khIdxSaved);
        if (!khPassesOn(lv->release[khIdxSaved])) {
            result = 0;
        }
    }
    if (state == KEY_STATE_RELEASE && khHeld && khHandlerOf(lv->hold[idx]) != NULL) {
        khHandlerOf(lv->hold[idx])(code, KEY_STATE_RELEASE, idx);
        if (!khPassesOn(lv->hold[idx])) {
            result = 0;
        }
    }
    if (state == KEY_STATE_RELEASE && !khHeld && code != 0 &&
        khHandlerOf(lv->hold[idx]) != NULL && khHandlerOf(lv->press[idx]) != NULL) {
        khHandlerOf(lv->press[idx])(code, KEY_STATE_RELEASE, idx);
        if (!khPassesOn(lv->press[idx])) {
            result = 0;
        }
    }
    if (state == KEY_STATE_PRESS && code != 0 && khHandlerOf(lv->hold[idx]) == NULL &&
        khHandlerOf(lv->press[idx]) != NULL) {
        khHandlerOf(lv->press[idx])(code, KEY_STATE_PRESS, idx);
        if (!khPassesOn(lv->press[idx])) {
            result = 0;
        }
        khSuppressNextRelease = 1;
    }
    return result;
}

dword khEventHandler(dword keyValue, dword param2)
{
    dword code = KEY_CODE(keyValue);
    dword state = KEY_STATE(keyValue);
    dword indexByte = keyValue & 0xFF;
    /* Copied: a handler that pops its own level must not change this event. */
    KhLevel lv;
    dword idx;
    dword result;

    (void)param2;
    if (state == KEY_STATE_RELEASE && khSuppressNextRelease) {
        khSuppressNextRelease = 0;
        return 0;
    }
    if (indexByte >= KH_MATRIX) {
        return keyValue;
    }
    idx = khTranslationMatrix[indexByte];
    assert(idx < KH_KEYS && khIdxSaved < KH_KEYS);
    lv = keyTable.level[keyTable.currentLevel];
    if (khHandlerOf(lv.release[khIdxSaved]) == NULL && khHandlerOf(lv.hold[idx]) == NULL &&
        khHandlerOf(lv.press[idx]) == NULL) {
        return keyValue;
    }
    result = khRunHandlers(&lv, keyValue, code, state, idx);

    if (state == KEY_STATE_HOLD) {
        khHeld = 1;
    } else if (state == KEY_STATE_RELEASE) {
        khHeld = 0;
    }
    if (state == KEY_STATE_PRESS || state == KEY_STATE_HOLD) {
        khIdxSaved = idx;
        khKeySaved = code;
    } else {
        khIdxSaved = 0;
        khKeySaved = 0;
    }
    if (state == KEY_STATE_HOLD || state == KEY_STATE_RELEASE) {
        return result;
    }
    if (state == KEY_STATE_PRESS &&
        ((khHandlerOf(lv.press[idx]) != NULL && !khPassesOn(lv.press[idx])) ||
         (khHandlerOf(lv.release[idx]) != NULL && !khPassesOn(lv.release[idx])) ||
         (khHandlerOf(lv.hold[idx]) != NULL && !khPassesOn(lv.hold[idx])))) {
        result = 0;
    }
    return result;
}
