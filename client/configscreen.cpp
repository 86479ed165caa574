/* Client settings and options screens: owns their screen state (digit-entry
 * tick, the server being edited, its options file name, the password
 * keyboard). Opened from the main screen's keys; each pushes one key level
 * and pops it when it closes, then rebuilds the main screen underneath.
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
#include "screen.h"
#include "settings.h"

int optThisIndex = 0;                           /* server whose options are shown */
char optIniFileName[OPT_FILE_NAME_SIZE];        /* "<unique id>.ini", "" when none */
int optKeyboardOnScreen = 0;                    /* password keyboard open */
char optKeyboardValue[OPT_KEYBOARD_SIZE];       /* the keyboard's edit buffer */

static EdDigits cfgDigits = {0};                /* digit entry of both screens */

#define CFG_TITLE_SIZE 64

#define CFG_ITEM_TIMEOUT 0
#define CFG_ITEM_BORDER 1
#define CFG_ITEM_LOGGING 2
#define OPT_ITEM_PASSWORD 0
#define OPT_ITEM_PORT 1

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
    buildScreen();
    OSDMenuUpdate(0);
}

/* ---- settings screen */

void updateConfigStrings(int flag)
{
    snprintf(mStrServerTimeOut, sizeof(mStrServerTimeOut), "%d", mValServerTimeOut);
    snprintf(mStrRemoteBorderWidth, sizeof(mStrRemoteBorderWidth), "%d", mValRemoteBorderWidth);
    snprintf(mStrLogging, sizeof(mStrLogging), "%s", setLoggingName(mValLogging));
    if (flag == 1) {
        OSDMenuItemModifyValue(CFG_ITEM_TIMEOUT, mStrServerTimeOut);
        OSDMenuItemModifyValue(CFG_ITEM_BORDER, mStrRemoteBorderWidth);
        OSDMenuItemModifyValue(CFG_ITEM_LOGGING, mStrLogging);
        OSDMenuUpdate(0);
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
    int step = edStepOfKey(key);

    (void)state, (void)index;
    edDigitsReset(&cfgDigits);
    switch (OSDMenuGetCurrentItem()) {
    case CFG_ITEM_TIMEOUT:
        /* The arrows cycle through 1..60; 0 can only be typed. */
        mValServerTimeOut = edStep(mValServerTimeOut, step, 1, 60);
        break;
    case CFG_ITEM_BORDER:
        mValRemoteBorderWidth = edStep(mValRemoteBorderWidth, step, 0, 30);
        break;
    case CFG_ITEM_LOGGING:
        mValLogging = edStep(mValLogging, step, 0, 4);
        break;
    default:
        break;
    }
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
    saveINISettings();
    cfgClose();
    LOG(2, "Saved configuration.");
    return 0;
}

static dword cfgKeyConfigPort(dword key, dword state, dword index)
{
    (void)state, (void)index;
    switch (OSDMenuGetCurrentItem()) {
    case CFG_ITEM_TIMEOUT:
        mValServerTimeOut = edTypeDigit(&cfgDigits, mStrServerTimeOut, sizeof(mStrServerTimeOut), key, 60);
        break;
    case CFG_ITEM_BORDER:
        mValRemoteBorderWidth = edTypeDigit(&cfgDigits, mStrRemoteBorderWidth, sizeof(mStrRemoteBorderWidth), key, 30);
        break;
    default:
        break;
    }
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

void doConfigScreen(void)
{
    char title[CFG_TITLE_SIZE];

    LOG(2, "Loading configuration screen.");
    loadINISettings();
    cfgRegisterKeys();
    snprintf(title, sizeof(title), "%s v%s: %s", "VornClient", CLIENT_VERSION,
             LangGetStringDefault(12, "Configure Settings"));
    OSDMenuInitialize(0, 1, 1, 1, "VornClient", title);
    OSDMenuItemAdd(LangGetStringDefault(13, "SERVER TIMEOUT"), mStrServerTimeOut, NULL, NULL, 1,
                   0, CFG_ITEM_TIMEOUT);
    OSDMenuItemAdd(LangGetStringDefault(14, "REMOTE BORDER WIDTH"), mStrRemoteBorderWidth, NULL,
                   NULL, 1, 1, CFG_ITEM_BORDER);
    OSDMenuItemAdd(LangGetStringDefault(15, "Logging Level"), mStrLogging, NULL, NULL, 1, 1,
                   CFG_ITEM_LOGGING);
    cfgAddButtons();
    OSDMenuUpdate(0);
}

/* ---- options screen */

void optUpdateConfigStrings(int flag)
{
    size_t length = strlen(mValOptRemotePassword);

    snprintf(mStrOptPort, sizeof(mStrOptPort), "%d", mValOptPort);
    if (length == 0) {
        snprintf(mStrOptRemotePassword, sizeof(mStrOptRemotePassword), "%s", "<NULL>");
    } else {
        if (length > sizeof(mStrOptRemotePassword) - 1) {
            length = sizeof(mStrOptRemotePassword) - 1;
        }
        memset(mStrOptRemotePassword, '*', length);
        mStrOptRemotePassword[length] = '\0';
    }
    if (flag == 1) {
        OSDMenuItemModifyValue(OPT_ITEM_PASSWORD, mStrOptRemotePassword);
        OSDMenuItemModifyValue(OPT_ITEM_PORT, mStrOptPort);
        OSDMenuUpdate(0);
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
    if (OSDMenuGetCurrentItem() == OPT_ITEM_PORT) {
        mValOptPort = edStep(mValOptPort, edStepOfKey(key), 0, 65535);
    }
    optUpdateConfigStrings(1);
    return 0;
}

static dword optKeyConfigKeyboard(dword key, dword state, dword index)
{
    word event = EVT_KEY;
    dword param1 = 0;
    dword param2 = 0;

    (void)key, (void)state, (void)index;
    if (OSDMenuGetCurrentItem() != OPT_ITEM_PASSWORD) {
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
    optSaveINISettings();
    cfgClose();
    LOG(2, "Saved configuration.");
    return 0;
}

static dword optKeyConfigReload(dword key, dword state, dword index)
{
    (void)key, (void)state, (void)index;
    optLoadINISettings();
    optUpdateConfigStrings(1);
    return 0;
}

static dword optKeyConfigPort(dword key, dword state, dword index)
{
    (void)state, (void)index;
    if (OSDMenuGetCurrentItem() == OPT_ITEM_PORT) {
        mValOptPort = edTypeDigit(&cfgDigits, mStrOptPort, sizeof(mStrOptPort), key, 65535);
    }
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

void optDoConfigScreen(int serverIndex)
{
    char title[CFG_TITLE_SIZE];
    const ServerRecord *server = &gServerTable[serverIndex];

    optThisIndex = serverIndex;
    LOG(2, "Loading options screen for '%s' / '%s'.", server->name, server->uniqueId);
    /* Only a plain file name may name a file in the settings folder. */
    if (discIsPlainName(server->uniqueId)) {
        snprintf(optIniFileName, sizeof(optIniFileName), "%s.ini", server->uniqueId);
    } else {
        optIniFileName[0] = '\0';
    }
    optLoadINISettings();
    optRegisterKeys();
    /* A long name is cut to the 63 characters of the sub-heading. */
    if (snprintf(title, sizeof(title), "%s %s", LangGetStringDefault(20, "OPTIONS FOR"),
                 server->name) >= (int)sizeof(title)) {
        title[sizeof(title) - 1] = '\0';
    }
    OSDMenuInitialize(0, 1, 1, 1, "VornClient", title);
    OSDMenuItemAdd(LangGetStringDefault(21, "VORNREMOTE PASSWORD"), mStrOptRemotePassword, NULL,
                   NULL, 1, 0, OPT_ITEM_PASSWORD);
    OSDMenuItemAdd(LangGetStringDefault(22, "VORNREMOTE PORT"), mStrOptPort, NULL, NULL, 1, 1,
                   OPT_ITEM_PORT);
    cfgAddButtons();
    OSDMenuUpdate(0);
}
