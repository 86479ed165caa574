/* Client lifecycle: the plug-in's identity, TAP_Main's start-up sequence, the
 * event dispatch and the exit steps. The firmware calls TAP_EventHandler for
 * every event on its one thread; the idle event does the network polling in
 * a fixed order (broadcasts, pending connects, reads, script runs, timers,
 * remote screen)
 * so that a server found in one idle event is connected in the next. It
 * owns the two poll timers (alive poll and time-out check) and registers
 * them at start and whenever a save changes the time-out; the exit steps
 * call each module's close function in order. */
#include "main.h"

#include <string.h>

#include "configscreen.h"
#include "connections.h"
#include "discovery.h"
#include "keyhandler.h"
#include "logging.h"
#include "remote.h"
#include "runner.h"
#include "screen.h"
#include "scripts.h"
#include "settings.h"

TAP_PLUGIN_HEADER(CLIENT_TAP_ID, CLIENT_NAME " " CLIENT_VERSION,
                  "Automatically connect to VornServer.", CLIENT_VERSION, "Vorn");

const PluginFiles gPluginFiles = {"VornClient", "/ProgramFiles/Settings/VornClient",
                                  "VornClient.log", "VornClient.lng", 28};

#define MAIN_SCREEN_KEY RKEY_Sat
#define EMERGENCY_EXIT_KEY RKEY_Mute
#define FIRST_ALIVE_POLL 10 /* ticks after start */

static int mainAliveTimer = -1;     /* askAlive's timer slot */
static int mainTimeoutTimer = -1;   /* checkServerTimeout's timer slot */

/* Registers both poll timers anew for a time-out of ticks: the alive poll
 * every three quarters of it, the first one shortly after now. */
static void mainRegisterTimers(int ticks)
{
    dword now = TAP_GetTick();

    if (mainAliveTimer != -1) {
        cronUnregisterEvent(mainAliveTimer);
    }
    if (mainTimeoutTimer != -1) {
        cronUnregisterEvent(mainTimeoutTimer);
    }
    mainAliveTimer = cronRegisterEvent((3 * ticks) / 4, now + FIRST_ALIVE_POLL, askAlive);
    mainTimeoutTimer = cronRegisterEvent(ticks, now + (dword)ticks, checkServerTimeout);
}

static void exitRoutine(void);

int TAP_Main(void)
{
    initialiseSettingsFolder();
    khInitialise();
    TAP_ExitNormal();
    initialiseLanguage();
    gLocalRemoteType = getRemoteType((word)(TAP_GetSystemId() & 0xFFFF));
    initialiseSettings(mainRegisterTimers);
    discInitialiseTable();
    if (initialiseBroadcastListen() == -1) {
        exitRoutine();
        return 1;
    }
    mainRegisterTimers(gServerTimeout);
    return 1;
}

/* Servers first (their stop scripts run, waited for, while the network is
 * up), then the discovery socket, the remote screen and the kit's data. */
static void exitRoutine(void)
{
    connClose();
    /* The plug-in is ending: the stops just queued run now, bounded. */
    if (!rnWait(SCR_EXIT_TIME_MS)) {
        LOG(1, "Stop scripts not done within %d s at the exit.", SCR_EXIT_TIME_MS / 1000);
    }
    rnClose();
    discClose();
    if (rmtStatus == 1) {
        rmtClose();
        TAP_EnterNormal();
    } else if (rmtConnecting) {
        rmtClose();
    }
    UnloadFirmwareDat();
    LangUnloadStrings();
    TAP_Exit();
}

static dword mainLauncher(dword subCode)
{
    switch (subCode) {
    case 1:
        exitRoutine();
        return 1;
    case 2:
        displayScreen();
        return 1;
    case 3:
        return 0x01000007;
    case 5:
        return 1;
    case 6:
        rmtConnect(0);
        return 1;
    default:
        return 0;
    }
}

static dword mainCharacter(word event, dword param1, dword param2)
{
    if (!optKeyboardOnScreen) {
        return param1;
    }
    if (OSDMenuKeyboard_EventHandler(&event, &param1, &param2) == 1) {
        TAP_ExitNormal();
        optKeyboardFinished();
    }
    return 0;
}

static void mainIdle(void)
{
    if (gBroadcastListening) {
        checkBroadcast();
    }
    if (gConnectionsPending > 0) {
        processPending();
    }
    if (gConnectionsActive > 0) {
        readActiveServers();
    }
    scrPoll();
    scnIdle();
    cronEventHandler();
    if (rmtConnecting) {
        rmtFinishConnect();
    }
    if (rmtStatus == 1) {
        rmtReadSocket();
    }
}

static dword mainKey(word event, dword param1, dword param2)
{
    dword state = 0;
    dword subState = 0;
    int ended;

    if (rmtStatus == 1) {
        if (param1 == EMERGENCY_EXIT_KEY) {
            LOG(3, "Emergency exit activated.");
            rmtDisconnect();
        } else {
            rmtSendKey(param1);
        }
        return 0;
    }
    /* The open keyboard takes every key whatever the firmware's state: a
     * menu shown over normal viewing leaves the state at normal viewing, and
     * the keyboard must not lose its keys to the screen beneath it. */
    if (optKeyboardOnScreen) {
        TAP_ExitNormal();
        ended = OSDMenuKeyboard_EventHandler(&event, &param1, &param2);
        if (!OSDMenuKeyboard_isVisible() || ended == 1) {
            TAP_ExitNormal();
            optKeyboardFinished();
        }
        return khEventHandler(0, param2);
    }
    TAP_GetState(&state, &subState);
    if (state == STATE_Normal && subState == SUBSTATE_Normal && param1 == MAIN_SCREEN_KEY) {
        displayScreen();
        return 0;
    }
    return khEventHandler(param1, param2);
}

static dword mainEvent(word event, dword param1, dword param2)
{
    switch (event) {
    case EVT_STOP:
        exitRoutine();
        return param1;
    case EVT_LAUNCHER:
        return mainLauncher(param1);
    case EVT_CHAR:
        return mainCharacter(event, param1, param2);
    case EVT_IDLE:
        mainIdle();
        return param1;
    case EVT_KEY:
        return mainKey(event, param1, param2);
    default:
        return param1;
    }
}

/* The log entries of one event are written together at its end. */
dword TAP_EventHandler(word event, dword param1, dword param2)
{
    LogHold();
    dword result = mainEvent(event, param1, param2);
    LogRelease();
    return result;
}
