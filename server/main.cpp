/* Server lifecycle and event dispatch: the plug-in header, the start-up
 * run once from TAP_Main, TAP_EventHandler for every firmware event and the
 * exit steps shared by the stop event, the launcher and the exit button.
 * The exit steps tell the clients before the one-second pause, so that they
 * hear of the exit before the shutdown scripts take their services away. */
#include <stdio.h>
#include <string.h>

#include "broadcast.h"
#include "configscreen.h"
#include "keyhandler.h"
#include "kit.h"
#include "listener.h"
#include "logging.h"
#include "main.h"
#include "runner.h"
#include "screen.h"
#include "services.h"
#include "settings.h"

#define MAIN_TAP_ID 0x4B525712
#define MAIN_EARLY_BOOT_REASON 2
#define MAIN_EARLY_UPTIME 18000      /* 180 s in ticks */
#define MAIN_EXIT_PAUSE 100          /* one second */

/* C linkage keeps the header's const object external in C++, so that the
 * firmware finds it under its C name. */
TAP_PLUGIN_HEADER(MAIN_TAP_ID, "VornServer " VORN_VERSION, "Start various Linux services.",
                  VORN_VERSION, "Vorn project");

const PluginFiles gPluginFiles = {"VornServer", "/ProgramFiles/Settings/VornServer",
                                  "VornServer.log", "VornServer.lng", 26};

static int commanderExitFlag = 0;                 /* launcher exit request seen */

static dword mainKeyEvent(word event, dword param1, dword param2);
static dword keypressExitTAP(dword keyCode, dword state, dword keyIndex);
static dword mainLauncherEvent(dword subCode);

int TAP_Main(void)
{
    initialiseSettingsFolder();
    initialiseSettings();
    dword bootReason = BootReason();
    dword upTime = GetUptime();
    if (bootReason == MAIN_EARLY_BOOT_REASON && upTime < MAIN_EARLY_UPTIME) {
        LOG(2, "TAP exiting: Boot reason = '%d', Up time = %d.", (int)bootReason, (int)upTime);
        return 0;
    }
    khInitialise();
    TAP_ExitNormal();
    if (initialiseLanguage() == 0) {
        LOG(1, "Language file not found - default to English");
    }
    svcSetAnnounce(bcAnnounceServices);
    runScripts(RUN_Start);
    for (int i = 0; i < fileCount; i++) {
        LOG(2, "Name = '%s', protocol = '%s', description = '%s', status = '%d', bypass = '%d'.",
            svcText(fileArray[i]), svcText(protoArray[i]), svcText(descArray[i]), statusArray[i],
            bypassArray[i]);
    }
    if (gBroadcastFrequency != 0) {
        initialiseBroadcast();
    }
    initialiseServer();
    return 1;
}

static dword mainEvent(word event, dword param1, dword param2)
{
    if (commanderExitFlag) {
        exitRoutine();
        TAP_EnterNormal();
        TAP_Exit();
    }
    switch (event) {
    case EVT_KEY:
        return mainKeyEvent(event, param1, param2);
    case EVT_IDLE:
        if (gServerStatus == 1) {
            NetServerCheck();
        }
        if (gClientCount > 0) {
            NetClientRead();
        }
        bcReadRequests();
        cronEventHandler();
        return param1;
    case EVT_STOP:
        exitRoutine();
        TAP_Exit();
        return param1;
    case EVT_LAUNCHER:
        return mainLauncherEvent(param1);
    default:
        return param1;
    }
}

/* The open keyboard takes every key, whatever the firmware state: the
 * firmware does not always leave normal viewing while a plug-in shows its
 * keyboard, and the settings keys below it must not act meanwhile. */
static dword mainKeyEvent(word event, dword param1, dword param2)
{
    dword state = 0;
    dword subState = 0;
    if (cfgKeyboardOpen()) {
        return cfgKeyboardEvent(event, param1, param2);
    }
    TAP_GetState(&state, &subState);
    if (state == STATE_Normal && subState == SUBSTATE_Normal && param1 == RKEY_PlayList) {
        displayScreen(keypressExitTAP);
        return 0;
    }
    return khEventHandler(param1, param2);
}

static dword mainLauncherEvent(dword subCode)
{
    switch (subCode) {
    case 1:
        commanderExitFlag = 1;
        return 1;
    case 2:
        displayScreen(keypressExitTAP);
        return 1;
    case 3:
        return 0x01000003;
    case 5:
    case 6:
        return 1;
    default:
        return 0;
    }
}

/* Each module closes what it owns. The clients hear "Exiting" before the
 * pause and the shutdown scripts, so that they let go of the services first. */
void exitRoutine(void)
{
    bcClose();
    lsClose();
    TAP_Delay(MAIN_EXIT_PAUSE);
    runScripts(RUN_Shutdown);
    svcClose();
    scrClose();
    rnReapLeftovers();
    UnloadFirmwareDat();
    LangUnloadStrings();
}

/* Exit button of the main screen; always 0. */
static dword keypressExitTAP(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    runScripts(RUN_Shutdown);
    exitRoutine();
    TAP_EnterNormal();
    TAP_Exit();
    return 0;
}

/* The log entries of one event are written together at its end. */
dword TAP_EventHandler(word event, dword param1, dword param2)
{
    LogHold();
    dword result = mainEvent(event, param1, param2);
    LogRelease();
    return result;
}
