/* Server settings screen: owns the display text of the name, the
 * digit-entry clock and the name keyboard; edits the edit copies of the
 * settings, the numbers through the settings module's table.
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

#define CFG_KEYBOARD_LENGTH 127

static char mStrPVRName[CFG_TEXT_SIZE];            /* name or "<NULL>" */
static EdDigits cfgDigits = {0};                   /* digit entry of the port lines */
static CfgClosed cfgClosed = NULL;                 /* told when the screen closes */
static int cfgKeyboardOnScreen = 0;                /* name keyboard open */
static char cfgKeyboardValue[CFG_KEYBOARD_SIZE];   /* keyboard's working text */
static int cfgSaveFailedShown = 0;                 /* the failed-save line is on the screen */

static dword cfgKeyConfigExit(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigChange(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigKeyboard(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigPort(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigSave(dword keyCode, dword state, dword keyIndex);
static dword cfgKeyConfigReload(dword keyCode, dword state, dword keyIndex);

void updateConfigStrings(int redraw)
{
    setShowNumbers();
    setNameLabel(mValPVRName, mStrPVRName, sizeof(mStrPVRName));
    if (redraw == 0) {
        return;
    }
    OSDMenuItemModifyValue(SET_LINE_NAME, mStrPVRName);
    edModifyAll(gSetNumbers, SET_NUMBERS);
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
    cfgSaveFailedShown = 0;
    edDigitsReset(&cfgDigits);   /* digits typed before the screen opened are not joined */
    loadINISettings();
    updateConfigStrings(0);
    cfgRegisterKeys();
    snprintf(title, sizeof(title), "%s v%s: %s", "VornServer", VORN_VERSION,
             LangGetStringDefault(6, "Configure Settings"));
    OSDMenuInitialize(0, 1, 1, 1, "VornServer", title);
    OSDMenuItemAdd(LangGetStringDefault(10, "PVR Name"), mStrPVRName, NULL, NULL, 1, 0,
                   SET_LINE_NAME);
    edAddLines(gSetNumbers, SET_NUMBERS);
    OSDMenuButtonAdd(2, BI_Exit, NULL, LangGetStringDefault(3, "Exit"));
    OSDMenuButtonAdd(2, BI_Ok, NULL, LangGetStringDefault(7, "Edit"));
    OSDMenuButtonAdd(2, BI_Record, NULL, LangGetStringDefault(8, "Save"));
    OSDMenuUpdate(0);
}

/* The arrows step the ports within 1..65535 and the choices through their
 * labels, each wrapping at both ends; digits go to the port lines. */
static dword cfgKeyConfigChange(dword keyCode, dword state, dword keyIndex)
{
    (void)state;
    (void)keyIndex;
    edDigitsReset(&cfgDigits);
    edStepLine(gSetNumbers, SET_NUMBERS, OSDMenuGetCurrentItem(), edStepOfKey(keyCode));
    updateConfigStrings(1);
    return 0;
}

static dword cfgKeyConfigPort(dword keyCode, dword state, dword keyIndex)
{
    (void)state;
    (void)keyIndex;
    edTypeLine(&cfgDigits, gSetNumbers, SET_NUMBERS, OSDMenuGetCurrentItem(), keyCode);
    updateConfigStrings(1);
    return 0;
}

static dword cfgKeyConfigKeyboard(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    if (OSDMenuGetCurrentItem() != SET_LINE_NAME) {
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
    if (!saveINISettings()) {
        /* The screen stays with the edits, so that the user may try again. */
        edShowSaveFailed(&cfgSaveFailedShown, SET_SAVE_FAILED_TEXT);
        return 0;
    }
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
