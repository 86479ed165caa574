/* Server lifecycle and event dispatch: the plug-in header, the start-up
 * run once from TAP_Main (the broadcast and the listener are set up when
 * its scripts are done), TAP_EventHandler for every firmware event (the
 * idle event also moves the script runs on) and the exit steps shared by
 * the stop event, the launcher and the exit button.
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
static int mainExiting = 0;                       /* the exit steps have begun */

static dword mainKeyEvent(word event, dword param1, dword param2);
static dword keypressExitTAP(dword keyCode, dword state, dword keyIndex);
static dword mainLauncherEvent(dword subCode);
static void mainStarted(void);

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
    runScripts(RUN_Start, mainStarted);
    return 1;
}

/* The start run's end: the services are known, so the box is announced
 * and clients are taken from now on, each greeted with the services text. */
static void mainStarted(void)
{
    if (mainExiting) {
        return;
    }
    for (int i = 0; i < fileCount; i++) {
        LOG(2, "Name = '%s', protocol = '%s', description = '%s', status = '%d', bypass = '%d'.",
            svcText(fileArray[i]), svcText(protoArray[i]), svcText(descArray[i]), statusArray[i],
            bypassArray[i]);
    }
    if (gBroadcastFrequency != 0) {
        initialiseBroadcast();
    }
    initialiseServer();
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
        rnPoll();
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
    if (scrHoldKey(param1, param2)) {
        return 0;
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
 * pause and the shutdown scripts, so that they let go of the services first.
 * The plug-in is ending, so it waits here for the scripts still queued and
 * the shutdown run, at most SVC_SHUTDOWN_TIME_MS; the rest is dropped. */
void exitRoutine(void)
{
    mainExiting = 1;
    bcClose();
    lsClose();
    TAP_Delay(MAIN_EXIT_PAUSE);
    /* What was asked before the exit comes first (a start or stop typed
     * ahead of the screen, the status run it waits for). */
    if (!rnWait(SVC_SHUTDOWN_TIME_MS)) {
        LOG(1, "Scripts not done within %d s at the exit.", SVC_SHUTDOWN_TIME_MS / 1000);
    }
    runScripts(RUN_Shutdown, NULL);
    if (!rnWait(SVC_SHUTDOWN_TIME_MS)) {
        LOG(1, "Shutdown scripts not done within %d s, ending them.", SVC_SHUTDOWN_TIME_MS / 1000);
    }
    rnClose();
    svcClose();
    scrClose();
    UnloadFirmwareDat();
    LangUnloadStrings();
}

/* Exit button of the main screen; always 0. */
static dword keypressExitTAP(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    if (mainExiting) {
        return 0;   /* a key typed ahead, handled within the exit steps */
    }
    runScripts(RUN_Shutdown, NULL);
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
