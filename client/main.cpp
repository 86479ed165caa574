/* Client lifecycle: the plug-in's identity, TAP_Main's start-up sequence, the
 * event dispatch and the exit steps. The firmware calls TAP_EventHandler for
 * every event on its one thread; the idle event does the network polling in
 * a fixed order (broadcasts, pending connects, reads, timers, remote screen)
 * so that a server found in one idle event is connected in the next. */
#include "main.h"

#include <string.h>
#include <unistd.h>

#include "configscreen.h"
#include "connections.h"
#include "discovery.h"
#include "keyhandler.h"
#include "logging.h"
#include "remote.h"
#include "runner.h"
#include "screen.h"
#include "settings.h"

extern "C" TAP_PLUGIN_HEADER(CLIENT_TAP_ID, CLIENT_NAME " " CLIENT_VERSION,
                  "Automatically connect to VornServer.", CLIENT_VERSION, "Vorn");

const PluginFiles gPluginFiles = {"VornClient", "/ProgramFiles/Settings/VornClient",
                                  "VornClient.log", "VornClient.lng", 27};

#define MAIN_SCREEN_KEY RKEY_Sat
#define EMERGENCY_EXIT_KEY RKEY_Mute
#define FIRST_ALIVE_POLL 10 /* ticks after start */

void initGlobalVariables(void)
{
    gLocalRemoteType = getRemoteType((word)(TAP_GetSystemId() & 0xFFFF));
    initialiseSettings();
}

int TAP_Main(void)
{
    dword now;

    khInitialise();
    TAP_ExitNormal();
    initialiseLanguage();
    initGlobalVariables();
    memset(gServerTable, 0, sizeof(gServerTable));
    if (initialiseBroadcastListen() == -1) {
        exitRoutine();
        return 1;
    }
    now = TAP_GetTick();
    gAliveTimer = cronRegisterEvent((3 * gServerTimeout) / 4, now + FIRST_ALIVE_POLL, askAlive);
    gTimeoutTimer = cronRegisterEvent(gServerTimeout, now + (dword)gServerTimeout,
                                      checkServerTimeout);
    return 1;
}

void exitRoutine(void)
{
    int i;

    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (gServerTable[i].state == SERVER_CONNECTED) {
            serverDisconnect(i, DISCONNECT_EXITING);
        }
    }
    connCloseUnderWay();
    if (gBroadcastSocket != -1) {
        close(gBroadcastSocket);
        gBroadcastSocket = -1;
        gBroadcastListening = 0;
    }
    if (rmtStatus == 1) {
        rmtClose();
        TAP_EnterNormal();
    } else if (rmtConnecting) {
        rmtClose();
    }
    rnReapLeftovers();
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

dword TAP_EventHandler(word event, dword param1, dword param2)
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
