/* Client settings and options screens: owns their screen state (digit-entry
 * tick, the server being edited, its options file name, the password
 * keyboard). Opened from the main screen's keys; each pushes one key level
 * and pops it when it closes, then tells the opener through its callback.
 * The screens change only edit copies; files and running values change on
 * save alone. The password is shown masked, never in clear. */
#include "configscreen.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "discovery.h"
#include "editing.h"
#include "version.h"
#include "keyhandler.h"
#include "logging.h"
#include "settings.h"

#define CFG_TITLE_SIZE 64
#define OPT_KEYBOARD_SIZE 128

int optKeyboardOnScreen = 0;                    /* password keyboard open */

static char optUniqueId[sizeof(gServerTable[0].uniqueId)]; /* the server whose options are open */
static char optKeyboardValue[OPT_KEYBOARD_SIZE]; /* the keyboard's edit buffer */
static EdDigits cfgDigits = {0};                /* digit entry of both screens */
static int cfgSaveFailedShown = 0;              /* the failed-save line is on the screen */
static CfgClosed cfgClosed = NULL;              /* told when a screen closes */

/* ---- shared by both screens */

static void cfgAddButtons(void)
{
    OSDMenuButtonAdd(2, BI_Exit, NULL, LangGetStringDefault(3, "Exit"));
    OSDMenuButtonAdd(2, BI_Ok, NULL, LangGetStringDefault(16, "Edit"));
    OSDMenuButtonAdd(2, BI_Record, NULL, LangGetStringDefault(17, "Save"));
}

static void cfgClose(void)
{
    khDeRegisterLevel();
    OSDMenuDestroyNoOSDUpdate();
    if (cfgClosed != NULL) {
        cfgClosed();
    }
}

/* ---- settings screen */

/* Rebuilds the display texts; with flag 1 also the menu's value column. */
static void updateConfigStrings(int flag)
{
    setShowTexts();
    if (flag == 1) {
        edModifyAll(gSetNumbers, SET_NUMBERS);
    }
}

static dword cfgKeyConfigExit(dword key, dword state, dword index)
{
    (void)key, (void)state, (void)index;
    cfgClose();
    return 0;
}

static dword cfgKeyConfigChange(dword key, dword state, dword index)
{
    (void)state, (void)index;
    edDigitsReset(&cfgDigits);
    edStepLine(gSetNumbers, SET_NUMBERS, OSDMenuGetCurrentItem(), edStepOfKey(key));
    updateConfigStrings(1);
    return 0;
}

static dword cfgKeyConfigGeneric(dword key, dword state, dword index)
{
    (void)state, (void)index;
    (void)edMenuKey(key, state, index);
    return 0;
}

static dword cfgKeyConfigSave(dword key, dword state, dword index)
{
    (void)key, (void)state, (void)index;
    LOG(2, "Saving configuration.");
    if (!saveINISettings()) {
        /* The screen stays with the edits, so that the user may try again. */
        edShowSaveFailed(&cfgSaveFailedShown, SET_SAVE_FAILED_TEXT);
        return 0;
    }
    cfgClose();
    LOG(2, "Saved configuration.");
    return 0;
}

static dword cfgKeyConfigPort(dword key, dword state, dword index)
{
    (void)state, (void)index;
    edTypeLine(&cfgDigits, gSetNumbers, SET_NUMBERS, OSDMenuGetCurrentItem(), key);
    updateConfigStrings(1);
    return 0;
}

static void cfgRegisterKeys(void)
{
    dword digit;

    khRegisterKey(1, 0, RKEY_Exit, 0, cfgKeyConfigExit);
    khRegisterKey(0, 0, RKEY_Left, 0, cfgKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Right, 0, cfgKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Forward, 0, cfgKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Rewind, 0, cfgKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Up, 0, cfgKeyConfigGeneric);
    khRegisterKey(0, 0, RKEY_Down, 0, cfgKeyConfigGeneric);
    khRegisterKey(0, 0, RKEY_Record, 0, cfgKeyConfigSave);
    khRegisterKey(0, 0, RKEY_Menu, 0, cfgKeyConfigSave);
    for (digit = RKEY_0; digit <= RKEY_9; digit++) {
        khRegisterKey(0, 0, digit, 0, cfgKeyConfigPort);
    }
}

void doConfigScreen(CfgClosed closed)
{
    char title[CFG_TITLE_SIZE];

    cfgClosed = closed;
    LOG(2, "Loading configuration screen.");
    cfgSaveFailedShown = 0;
    edDigitsReset(&cfgDigits);   /* digits typed before the screen opened are not joined */
    loadINISettings();
    cfgRegisterKeys();
    snprintf(title, sizeof(title), "%s v%s: %s", "VornClient", CLIENT_VERSION,
             LangGetStringDefault(12, "Configure Settings"));
    OSDMenuInitialize(0, 1, 1, 1, "VornClient", title);
    edAddLines(gSetNumbers, SET_NUMBERS);
    cfgAddButtons();
    OSDMenuUpdate(0);
}

/* ---- options screen */

static void optUpdateConfigStrings(int flag)
{
    optShowTexts();
    if (flag == 1) {
        OSDMenuItemModifyValue(OPT_LINE_PASSWORD, mStrOptRemotePassword);
        edModifyAll(gOptNumbers, OPT_NUMBERS);
    }
}

static dword optKeyConfigExit(dword key, dword state, dword index)
{
    (void)key, (void)state, (void)index;
    cfgClose();
    return 0;
}

static dword optKeyConfigChange(dword key, dword state, dword index)
{
    (void)state, (void)index;
    edDigitsReset(&cfgDigits);
    edStepLine(gOptNumbers, OPT_NUMBERS, OSDMenuGetCurrentItem(), edStepOfKey(key));
    optUpdateConfigStrings(1);
    return 0;
}

static dword optKeyConfigKeyboard(dword key, dword state, dword index)
{
    word event = EVT_KEY;
    dword param1 = 0;
    dword param2 = 0;

    (void)key, (void)state, (void)index;
    if (OSDMenuGetCurrentItem() != OPT_LINE_PASSWORD) {
        return 0;
    }
    snprintf(optKeyboardValue, sizeof(optKeyboardValue), "%.127s", mValOptRemotePassword);
    optKeyboardOnScreen = 1;
    KeyTranslate(1, TAP_EventHandler);
    OSDMenuKeyboard_SetupMasked(LangGetStringDefault(23, "Enter VornRemote Password"),
                                optKeyboardValue, OPT_KEYBOARD_SIZE - 1);
    OSDMenuKeyboard_LegendButton(2, BI_Exit, LangGetStringDefault(3, "Exit"));
    OSDMenuKeyboard_LegendButton(1, BI_Play, LangGetStringDefault(24, "Character Set"));
    OSDMenuKeyboard_LegendButton(1, BI_Pause, LangGetStringDefault(25, "Toggle CAPS"));
    OSDMenuKeyboard_LegendButton(2, BI_Recall, LangGetStringDefault(26, "Reset"));
    /* The keyboard itself tells VornRemote on this box to take keys
     * directly when it first draws, and to stop when it closes. */
    (void)OSDMenuKeyboard_EventHandler(&event, &param1, &param2);
    return 0;
}

void optKeyboardFinished(void)
{
    optKeyboardOnScreen = 0;
    snprintf(mValOptRemotePassword, sizeof(mValOptRemotePassword), "%s", optKeyboardValue);
    optUpdateConfigStrings(1);
    KeyTranslate(0, TAP_EventHandler);
}

static dword optKeyConfigGeneric(dword key, dword state, dword index)
{
    (void)state, (void)index;
    (void)edMenuKey(key, state, index);
    return 0;
}

static dword optKeyConfigSave(dword key, dword state, dword index)
{
    (void)key, (void)state, (void)index;
    LOG(2, "Saving configuration.");
    if (!optSaveINISettings(optUniqueId)) {
        edShowSaveFailed(&cfgSaveFailedShown, SET_SAVE_FAILED_TEXT);
        return 0;
    }
    cfgClose();
    LOG(2, "Saved configuration.");
    return 0;
}

static dword optKeyConfigReload(dword key, dword state, dword index)
{
    (void)key, (void)state, (void)index;
    optLoadINISettings(optUniqueId);
    optUpdateConfigStrings(1);
    return 0;
}

static dword optKeyConfigPort(dword key, dword state, dword index)
{
    (void)state, (void)index;
    edTypeLine(&cfgDigits, gOptNumbers, OPT_NUMBERS, OSDMenuGetCurrentItem(), key);
    optUpdateConfigStrings(1);
    return 0;
}

static void optRegisterKeys(void)
{
    dword digit;

    khRegisterKey(1, 0, RKEY_Exit, 0, optKeyConfigExit);
    khRegisterKey(0, 0, RKEY_Left, 0, optKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Right, 0, optKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Forward, 0, optKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Rewind, 0, optKeyConfigChange);
    khRegisterKey(0, 0, RKEY_Ok, 0, optKeyConfigKeyboard);
    khRegisterKey(0, 0, RKEY_Up, 0, optKeyConfigGeneric);
    khRegisterKey(0, 0, RKEY_Down, 0, optKeyConfigGeneric);
    khRegisterKey(0, 0, RKEY_Record, 0, optKeyConfigSave);
    khRegisterKey(0, 0, RKEY_Menu, 0, optKeyConfigSave);
    khRegisterKey(0, 0, RKEY_Recall, 0, optKeyConfigReload);
    for (digit = RKEY_0; digit <= RKEY_9; digit++) {
        khRegisterKey(0, 0, digit, 0, optKeyConfigPort);
    }
}

void optDoConfigScreen(int serverIndex, CfgClosed closed)
{
    char title[CFG_TITLE_SIZE];
    const ServerRecord *server = &gServerTable[serverIndex];

    LOG(2, "Loading options screen for '%s' / '%s'.", server->name, server->uniqueId);
    snprintf(optUniqueId, sizeof(optUniqueId), "%s", server->uniqueId);
    cfgClosed = closed;
    cfgSaveFailedShown = 0;
    edDigitsReset(&cfgDigits);   /* digits typed before the screen opened are not joined */
    optLoadINISettings(optUniqueId);
    optRegisterKeys();
    /* A long name is cut to the 63 characters of the sub-heading. */
    if (snprintf(title, sizeof(title), "%s %s", LangGetStringDefault(20, "OPTIONS FOR"),
                 server->name) >= (int)sizeof(title)) {
        title[sizeof(title) - 1] = '\0';
    }
    OSDMenuInitialize(0, 1, 1, 1, "VornClient", title);
    OSDMenuItemAdd(LangGetStringDefault(21, "VORNREMOTE PASSWORD"), mStrOptRemotePassword, NULL,
                   NULL, 1, 0, OPT_LINE_PASSWORD);
    edAddLines(gOptNumbers, OPT_NUMBERS);
    cfgAddButtons();
    OSDMenuUpdate(0);
}
