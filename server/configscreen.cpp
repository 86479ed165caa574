/* Server settings screen: owns the display texts of the five settings and
 * the digit-entry clock lastTick; edits the edit copies of the settings.
 * Opened by the main screen's blue key; on leaving it rebuilds the main
 * screen from the service table as it stands, without a status run. The
 * line index is what the key handlers act on, so the lines keep their order. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "configscreen.h"
#include "keyhandler.h"
#include "kit.h"
#include "logging.h"
#include "main.h"
#include "screen.h"
#include "settings.h"

#define CFG_LINE_NAME 0
#define CFG_LINE_BROADCAST_PORT 1
#define CFG_LINE_FREQUENCY 2
#define CFG_LINE_SERVER_PORT 3
#define CFG_LINE_LOGGING 4
#define CFG_LINES 5
#define CFG_MAX_PORT 65535
#define CFG_KEYBOARD_LENGTH 127

char mStrPVRName[CFG_TEXT_SIZE];            /* name or "<NULL>" */
char mStrBroadcastPort[CFG_TEXT_SIZE];      /* UDP port, decimal */
char mStrBroadcastFrequency[CFG_TEXT_SIZE]; /* interval label */
char mStrServerPort[CFG_TEXT_SIZE];         /* TCP port, decimal */
char mStrLogging[CFG_TEXT_SIZE];            /* logging label */
int lastTick = 0;                           /* tick of the last digit typed */

static void cfgFrequencyText(char *text)
{
    static const int amount[12] = {0, 10, 20, 30, 40, 50, 1, 90, 2, 3, 4, 5};
    static const int minutes[12] = {0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 1};
    int value = mValBroadcastFrequency;
    if (value <= 0 || value > 11) {
        snprintf(text, CFG_TEXT_SIZE, "%s", LangGetStringDefault(19, "Disabled"));
        return;
    }
    const char *unit = minutes[value] ? LangGetStringDefault(21, "Min")
                                      : LangGetStringDefault(20, "Sec");
    snprintf(text, CFG_TEXT_SIZE, "%d %s", amount[value], unit);
}

static void cfgLoggingText(char *text)
{
    static const char *const names[4] = {"None", "Basic", "Detailed", "Detailed + Network"};
    int value = mValLogging;
    if (value < 0 || value > 3) {
        value = 0;
    }
    snprintf(text, CFG_TEXT_SIZE, "%s", LangGetStringDefault((dword)(15 + value), names[value]));
}

void updateConfigStrings(int redraw)
{
    cfgLoggingText(mStrLogging);
    cfgFrequencyText(mStrBroadcastFrequency);
    snprintf(mStrBroadcastPort, sizeof(mStrBroadcastPort), "%d", mValBroadcastPort);
    snprintf(mStrServerPort, sizeof(mStrServerPort), "%d", mValServerPort);
    snprintf(mStrPVRName, sizeof(mStrPVRName), "%s",
             mValPVRName[0] != '\0' ? mValPVRName : "<NULL>");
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
    khRegisterKey(0, 0, RKEY_Up, 0, cfgKeyConfigGeneric);
    khRegisterKey(0, 0, RKEY_Down, 0, cfgKeyConfigGeneric);
    khRegisterKey(0, 0, RKEY_Record, 0, cfgKeyConfigSave);
    khRegisterKey(0, 0, RKEY_Menu, 0, cfgKeyConfigSave);
    khRegisterKey(0, 0, RKEY_Recall, 0, cfgKeyConfigReload);
    for (dword key = RKEY_0; key <= RKEY_9; key++) {
        khRegisterKey(0, 0, key, 0, cfgKeyConfigPort);
    }
}

void doConfigScreen(void)
{
    char title[CFG_TEXT_SIZE];
    loadINISettings();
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

/* Steps value by step within 1..65535, wrapping at both ends. */
static int cfgStepPort(int value, int step)
{
    value += step;
    if (value > CFG_MAX_PORT) {
        return 1;
    }
    if (value <= 0) {
        return CFG_MAX_PORT;
    }
    return value;
}

static int cfgStepChoice(int value, int step, int count)
{
    value += step;
    if (value >= count) {
        return 0;
    }
    if (value < 0) {
        return count - 1;
    }
    return value;
}

dword cfgKeyConfigChange(dword keyCode, dword state, dword keyIndex)
{
    (void)state;
    (void)keyIndex;
    lastTick = 0;
    int step = (keyCode == RKEY_Left || keyCode == RKEY_Rewind) ? -1 : 1;
    switch (OSDMenuGetCurrentItem()) {
    case CFG_LINE_BROADCAST_PORT:
        mValBroadcastPort = cfgStepPort(mValBroadcastPort, step);
        break;
    case CFG_LINE_SERVER_PORT:
        mValServerPort = cfgStepPort(mValServerPort, step);
        break;
    case CFG_LINE_FREQUENCY:
        mValBroadcastFrequency = cfgStepChoice(mValBroadcastFrequency, step, 12);
        break;
    case CFG_LINE_LOGGING:
        mValLogging = cfgStepChoice(mValLogging, step, 4);
        break;
    default:
        break;
    }
    updateConfigStrings(1);
    return 0;
}

/* Appends or starts the number on a port line's display text; the value,
 * 0 when it is above the largest port. */
static int cfgTypeDigit(char *text, char digit, dword now)
{
    size_t length = strlen(text);
    /* lastTick 0 means no digit since the last step, whatever the tick. */
    if (lastTick != 0 && now - (dword)lastTick < CFG_DIGIT_TICKS && length < CFG_TEXT_SIZE - 1) {
        text[length] = digit;
        text[length + 1] = '\0';
    } else {
        text[0] = digit;
        text[1] = '\0';
    }
    unsigned long value = strtoul(text, NULL, 10);
    return value > CFG_MAX_PORT ? 0 : (int)value;
}

dword cfgKeyConfigPort(dword keyCode, dword state, dword keyIndex)
{
    (void)state;
    (void)keyIndex;
    dword now = TAP_GetTick();
    char digit = (char)('0' + (keyCode - RKEY_0));
    int line = OSDMenuGetCurrentItem();
    if (line == CFG_LINE_BROADCAST_PORT) {
        mValBroadcastPort = cfgTypeDigit(mStrBroadcastPort, digit, now);
        lastTick = (int)TAP_GetTick();
    } else if (line == CFG_LINE_SERVER_PORT) {
        mValServerPort = cfgTypeDigit(mStrServerPort, digit, now);
        lastTick = (int)TAP_GetTick();
    }
    updateConfigStrings(1);
    return 0;
}

dword cfgKeyConfigKeyboard(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    if (OSDMenuGetCurrentItem() != CFG_LINE_NAME) {
        return 0;
    }
    snprintf(tempKeyboardValue, sizeof(tempKeyboardValue), "%s", mValPVRName);
    keyboardOnScreen = 1;
    KeyTranslate(1, TAP_EventHandler);
    OSDMenuKeyboard_Setup(LangGetStringDefault(22, "Enter PVR Name"), tempKeyboardValue,
                          CFG_KEYBOARD_LENGTH);
    OSDMenuKeyboard_LegendButton(2, BI_Exit, LangGetStringDefault(3, "Exit"));
    OSDMenuKeyboard_LegendButton(1, BI_Play, LangGetStringDefault(23, "Character Set"));
    OSDMenuKeyboard_LegendButton(1, BI_Pause, LangGetStringDefault(24, "Toggle CAPS"));
    OSDMenuKeyboard_LegendButton(2, BI_Recall, LangGetStringDefault(9, "Reset"));
    return 0;
}

/* The same as the main screen: the kit's menu moves the selection. */
dword cfgKeyConfigGeneric(dword keyCode, dword state, dword keyIndex)
{
    return keypressGeneric(keyCode, state, keyIndex);
}

dword cfgKeyConfigExit(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    khDeRegisterLevel();
    OSDMenuDestroyNoOSDUpdate();
    buildScreen();
    OSDMenuUpdate(0);
    return 0;
}

dword cfgKeyConfigSave(dword keyCode, dword state, dword keyIndex)
{
    LOG(2, "Saving configuration.");
    saveINISettings();
    cfgKeyConfigExit(keyCode, state, keyIndex);
    LOG(2, "Saved configuration.");
    return 0;
}

dword cfgKeyConfigReload(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    loadINISettings();
    updateConfigStrings(1);
    return 0;
}
