/* Server settings screen: owns the display texts of the five settings and
 * the digit-entry clock and the name keyboard; edits the edit copies of
 * the settings.
 * Opened by the main screen's blue key; on leaving it calls the closed
 * callback, with which the main screen rebuilds itself without a status run. The
 * line index is what the key handlers act on, so the lines keep their order. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "broadcast.h"
#include "configscreen.h"
#include "editing.h"
#include "keyhandler.h"
#include "kit.h"
#include "logging.h"
#include "settings.h"

#define CFG_LINE_NAME 0
#define CFG_LINE_BROADCAST_PORT 1
#define CFG_LINE_FREQUENCY 2
#define CFG_LINE_SERVER_PORT 3
#define CFG_LINE_LOGGING 4
#define CFG_LINES 5
#define CFG_MAX_PORT 65535
#define CFG_KEYBOARD_LENGTH 127

static char mStrPVRName[CFG_TEXT_SIZE];            /* name or "<NULL>" */
static char mStrBroadcastPort[CFG_TEXT_SIZE];      /* UDP port, decimal */
static char mStrBroadcastFrequency[CFG_TEXT_SIZE]; /* interval label */
static char mStrServerPort[CFG_TEXT_SIZE];         /* TCP port, decimal */
static char mStrLogging[CFG_TEXT_SIZE];            /* logging label */
static EdDigits cfgDigits = {0};                   /* digit entry of the port lines */
static CfgClosed cfgClosed = NULL;                 /* told when the screen closes */
static int cfgKeyboardOnScreen = 0;                /* name keyboard open */
static char cfgKeyboardValue[CFG_KEYBOARD_SIZE];   /* keyboard's working text */

static dword cfgKeyConfigExit(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigChange(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigKeyboard(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigPort(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigSave(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigReload(dword keyCode, dword state, dword keyIndex);

void updateConfigStrings(int redraw)
{
    setLoggingLabel(mValLogging, mStrLogging, sizeof(mStrLogging));
    setFrequencyLabel(mValBroadcastFrequency, mStrBroadcastFrequency,
                      sizeof(mStrBroadcastFrequency));
    snprintf(mStrBroadcastPort, sizeof(mStrBroadcastPort), "%d", mValBroadcastPort);
    snprintf(mStrServerPort, sizeof(mStrServerPort), "%d", mValServerPort);
    setNameLabel(mValPVRName, mStrPVRName, sizeof(mStrPVRName));
    if (redraw == 0) {
        return;
    }
    OSDMenuItemModifyValue(CFG_LINE_NAME, mStrPVRName);
    OSDMenuItemModifyValue(CFG_LINE_BROADCAST_PORT, mStrBroadcastPort);
    OSDMenuItemModifyValue(CFG_LINE_FREQUENCY, mStrBroadcastFrequency);
    OSDMenuItemModifyValue(CFG_LINE_SERVER_PORT, mStrServerPort);
    OSDMenuItemModifyValue(CFG_LINE_LOGGING, mStrLogging);
    OSDMenuUpdate(0);
}

static void cfgRegisterKeys(void)
{
    khRegisterKey(1, 0, RKEY_Exit, 0, cfgKeyConfigExit);
    khRegisterKey(0, 0, RKEY_Left, 0, cfgKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Right, 0, cfgKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Forward, 0, cfgKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Rewind, 0, cfgKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Ok, 0, cfgKeyConfigKeyboard);
    khRegisterKey(0, 0, RKEY_Up, 0, edMenuKey);
    khRegisterKey(0, 0, RKEY_Down, 0, edMenuKey);
    khRegisterKey(0, 0, RKEY_Record, 0, cfgKeyConfigSave);
    khRegisterKey(0, 0, RKEY_Menu, 0, cfgKeyConfigSave);
    khRegisterKey(0, 0, RKEY_Recall, 0, cfgKeyConfigReload);
    for (dword key = RKEY_0; key <= RKEY_9; key++) {
        khRegisterKey(0, 0, key, 0, cfgKeyConfigPort);
    }
}

void doConfigScreen(CfgClosed closed)
{
    char title[CFG_TEXT_SIZE];
    cfgClosed = closed;
    loadINISettings();
    updateConfigStrings(0);
    cfgRegisterKeys();
    snprintf(title, sizeof(title), "%s v%s: %s", "VornServer", "1.20-Dev2",
             LangGetStringDefault(6, "Configure Settings"));
    OSDMenuInitialize(0, 1, 1, 1, "VornServer", title);
    OSDMenuItemAdd(LangGetStringDefault(10, "PVR Name"), mStrPVRName, NULL, NULL, 1, 0, 0);
    OSDMenuItemAdd(LangGetStringDefault(11, "UDP Broadcast Port"), mStrBroadcastPort, NULL,
                   NULL, 1, 1, 1);
    OSDMenuItemAdd(LangGetStringDefault(12, "Broadcast Frequency"), mStrBroadcastFrequency,
                   NULL, NULL, 1, 1, 2);
    OSDMenuItemAdd(LangGetStringDefault(13, "TCP Listening Port"), mStrServerPort, NULL, NULL,
                   1, 1, 3);
    OSDMenuItemAdd(LangGetStringDefault(14, "Logging Level"), mStrLogging, NULL, NULL, 1, 1, 4);
    OSDMenuButtonAdd(2, BI_Exit, NULL, LangGetStringDefault(3, "Exit"));
    OSDMenuButtonAdd(2, BI_Ok, NULL, LangGetStringDefault(7, "Edit"));
    OSDMenuButtonAdd(2, BI_Record, NULL, LangGetStringDefault(8, "Save"));
    OSDMenuUpdate(0);
}

/* The arrows step the ports within 1..65535 and the choices through their
 * labels, each wrapping at both ends. */
static dword cfgKeyConfigChange(dword keyCode, dword state, dword keyIndex)
{
    (void)state;
    (void)keyIndex;
    edDigitsReset(&cfgDigits);
    int step = edStepOfKey(keyCode);
    switch (OSDMenuGetCurrentItem()) {
    case CFG_LINE_BROADCAST_PORT:
        mValBroadcastPort = edStep(mValBroadcastPort, step, 1, CFG_MAX_PORT);
        break;
    case CFG_LINE_SERVER_PORT:
        mValServerPort = edStep(mValServerPort, step, 1, CFG_MAX_PORT);
        break;
    case CFG_LINE_FREQUENCY:
        mValBroadcastFrequency = edStep(mValBroadcastFrequency, step, 0, 11);
        break;
    case CFG_LINE_LOGGING:
        mValLogging = edStep(mValLogging, step, 0, 3);
        break;
    default:
        break;
    }
    updateConfigStrings(1);
    return 0;
}

static dword cfgKeyConfigPort(dword keyCode, dword state, dword keyIndex)
{
    (void)state;
    (void)keyIndex;
    int line = OSDMenuGetCurrentItem();
    if (line == CFG_LINE_BROADCAST_PORT) {
        mValBroadcastPort = edTypeDigit(&cfgDigits, mStrBroadcastPort, sizeof(mStrBroadcastPort),
                                        keyCode, CFG_MAX_PORT);
    } else if (line == CFG_LINE_SERVER_PORT) {
        mValServerPort = edTypeDigit(&cfgDigits, mStrServerPort, sizeof(mStrServerPort), keyCode,
                                     CFG_MAX_PORT);
    }
    updateConfigStrings(1);
    return 0;
}

static dword cfgKeyConfigKeyboard(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    if (OSDMenuGetCurrentItem() != CFG_LINE_NAME) {
        return 0;
    }
    snprintf(cfgKeyboardValue, sizeof(cfgKeyboardValue), "%s", mValPVRName);
    cfgKeyboardOnScreen = 1;
    KeyTranslate(1, TAP_EventHandler);
    OSDMenuKeyboard_Setup(LangGetStringDefault(22, "Enter PVR Name"), cfgKeyboardValue,
                          CFG_KEYBOARD_LENGTH);
    OSDMenuKeyboard_LegendButton(2, BI_Exit, LangGetStringDefault(3, "Exit"));
    OSDMenuKeyboard_LegendButton(1, BI_Play, LangGetStringDefault(23, "Character Set"));
    OSDMenuKeyboard_LegendButton(1, BI_Pause, LangGetStringDefault(24, "Toggle CAPS"));
    OSDMenuKeyboard_LegendButton(2, BI_Recall, LangGetStringDefault(9, "Reset"));
    return 0;
}

static dword cfgKeyConfigExit(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    khDeRegisterLevel();
    OSDMenuDestroyNoOSDUpdate();
    if (cfgClosed != NULL) {
        cfgClosed();
    }
    return 0;
}

static dword cfgKeyConfigSave(dword keyCode, dword state, dword keyIndex)
{
    LOG(2, "Saving configuration.");
    int oldFrequency = gBroadcastFrequency;
    saveINISettings();
    bcApplyFrequency(oldFrequency, gBroadcastFrequency);
    cfgKeyConfigExit(keyCode, state, keyIndex);
    LOG(2, "Saved configuration.");
    return 0;
}

static dword cfgKeyConfigReload(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    loadINISettings();
    updateConfigStrings(1);
    return 0;
}

int cfgKeyboardOpen(void)
{
    return cfgKeyboardOnScreen;
}

dword cfgKeyboardEvent(word event, dword param1, dword param2)
{
    TAP_ExitNormal();
    int ended = OSDMenuKeyboard_EventHandler(&event, &param1, &param2);
    if (ended) {
        TAP_ExitNormal();
        cfgKeyboardOnScreen = 0;
        /* The edit name keeps at most 63 of the keyboard's characters. */
        snprintf(mValPVRName, SET_EDIT_NAME_SIZE, "%.*s", SET_EDIT_NAME_SIZE - 1,
                 cfgKeyboardValue);
        updateConfigStrings(1);
        KeyTranslate(0, TAP_EventHandler);
    }
    return 0;
}
