/* Key dispatch: owns keyTable, the translation matrix and the four
 * dispatcher globals. Screens register their keys per level; the plug-in's
 * event handler passes every key event to khEventHandler. Handlers may push
 * or pop levels while they run, so one event is decided entirely on the
 * level that was current when it arrived. */
#include "keyhandler.h"

#include <assert.h>
#include <string.h>

#include "kit.h"

typedef struct {
    KeyHandler pressHandler[KH_KEYS];   /* run at the press (or short release) */
    dword pressPassOn[KH_KEYS];         /* non-zero: the key goes on to the firmware */
    KeyHandler holdHandler[KH_KEYS];    /* run at the release after holding */
    dword holdPassOn[KH_KEYS];
    KeyHandler releaseHandler[KH_KEYS]; /* run at a release that names no key */
    dword releasePassOn[KH_KEYS];
} KhLevel;

static struct {
    int currentLevel;                   /* level consulted by the dispatcher */
    KhLevel level[KH_LEVELS];
} keyTable;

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

int khRegisterKey(int newLevel, int hold, dword code, int passOn, KeyHandler handler)
{
    KhLevel *level;
    dword idx;

    if (hold && code <= 0xFFFF) {
        return -2;
    }
    idx = code <= 0xFFFF ? khReleaseIndex(code) : (code & 0xFF);
    if (idx >= KH_KEYS) {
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
        level->releaseHandler[idx] = handler;
        level->releasePassOn[idx] = passOn ? 1 : 0;
    } else if (hold) {
        level->holdHandler[idx] = handler;
        level->holdPassOn[idx] = passOn ? 1 : 0;
    } else {
        level->pressHandler[idx] = handler;
        level->pressPassOn[idx] = passOn ? 1 : 0;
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
        lv->releaseHandler[khIdxSaved] != NULL) {
        lv->releaseHandler[khIdxSaved](0, KEY_STATE_RELEASE, khIdxSaved);
        if (lv->releasePassOn[khIdxSaved] == 0) {
            result = 0;
        }
    }
    if (state == KEY_STATE_RELEASE && khHeld && lv->holdHandler[idx] != NULL) {
        lv->holdHandler[idx](code, KEY_STATE_RELEASE, idx);
        if (lv->holdPassOn[idx] == 0) {
            result = 0;
        }
    }
    if (state == KEY_STATE_RELEASE && !khHeld && code != 0 && lv->holdHandler[idx] != NULL &&
        lv->pressHandler[idx] != NULL) {
        lv->pressHandler[idx](code, KEY_STATE_RELEASE, idx);
        if (lv->pressPassOn[idx] == 0) {
            result = 0;
        }
    }
    if (state == KEY_STATE_PRESS && code != 0 && lv->holdHandler[idx] == NULL &&
        lv->pressHandler[idx] != NULL) {
        lv->pressHandler[idx](code, KEY_STATE_PRESS, idx);
        if (lv->pressPassOn[idx] == 0) {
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
    if (lv.releaseHandler[khIdxSaved] == NULL && lv.holdHandler[idx] == NULL &&
        lv.pressHandler[idx] == NULL) {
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
        ((lv.pressHandler[idx] != NULL && lv.pressPassOn[idx] == 0) ||
         (lv.releaseHandler[idx] != NULL && lv.releasePassOn[idx] == 0) ||
         (lv.holdHandler[idx] != NULL && lv.holdPassOn[idx] == 0))) {
        result = 0;
    }
    return result;
}
