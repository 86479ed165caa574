/* Server main screen: builds the kit menu from the service table and holds
 * the keys of its level. Opened by the event dispatch once its status run
 * is done, and rebuilt by the settings screen when that closes; a start or
 * stop refreshes its line when the script's result comes in. Every service gets a line, its name
 * standing in for an empty description, because the start, stop and
 * exclusion keys take the line index as the service index. */
#include <stddef.h>

#include "configscreen.h"
#include "editing.h"
#include "icons.h"
#include "keyhandler.h"
#include "kit.h"
#include "logging.h"
#include "screen.h"
#include "services.h"

static int scrOpen = 0;                   /* main screen (and maybe settings) shown, or its status run under way */
static int scrShown = 0;                  /* 1 while its menu is built: lines may be refreshed */
static KeyHandler scrExitTap = NULL;      /* the exit button's handler, for the status run's end */

#define SCR_HELD_KEYS 16                  /* keys typed ahead of the screen: a few presses' worth */
static dword scrHeldKey[SCR_HELD_KEYS];   /* their key values, in the order pressed */
static dword scrHeldParam[SCR_HELD_KEYS]; /* and their second parameters */
static int scrHeldCount = 0;              /* keys held */

static dword scrKeyExit(dword keyCode, dword state, dword keyIndex);
static dword scrKeyStart(dword keyCode, dword state, dword keyIndex);
static dword scrKeyStop(dword keyCode, dword state, dword keyIndex);
static dword scrKeyToggleBypass(dword keyCode, dword state, dword keyIndex);
static dword scrKeyConfigure(dword keyCode, dword state, dword keyIndex);
static void scrStatusIn(void);
static void scrReplayHeld(void);

static const TYPE_GrData *scrIcon(int bypass, int status)
{
    int running = status == 1 || status == 2;
    icnInitialise();
    if (bypass != 0) {
        return running ? &_forbidden_greenGd : &_forbidden_redGd;
    }
    return running ? &_greenGd : &_redGd;
}

static void scrRegisterKeys(KeyHandler exitTap)
{
    khRegisterKey(1, 0, RKEY_Exit, 0, scrKeyExit);
    khRegisterKey(0, 0, RKEY_Up, 0, edMenuKey);
    khRegisterKey(0, 0, RKEY_Down, 0, edMenuKey);
    khRegisterKey(0, 0, RKEY_Stop, 0, scrKeyStop);
    khRegisterKey(0, 0, RKEY_Play, 0, scrKeyStart);
    khRegisterKey(0, 0, RKEY_Pause, 0, scrKeyToggleBypass);
    khRegisterKey(0, 0, RKEY_F1, 0, exitTap);
    khRegisterKey(0, 0, RKEY_NewF1, 0, exitTap);
    khRegisterKey(0, 0, RKEY_F4, 0, scrKeyConfigure);
}

void displayScreen(KeyHandler exitTap)
{
    /* A second opening would stack a second key level under which the
     * first could never be closed. */
    if (scrOpen) {
        return;
    }
    LOG(2, "Displaying screen.");
    scrOpen = 1;
    scrExitTap = exitTap;
    runScripts(RUN_Status, scrStatusIn);
}

/* The status run's end: the screen shows its results. */
static void scrStatusIn(void)
{
    LOG(2, "Got status.");
    if (!scrOpen) {
        return;
    }
    scrRegisterKeys(scrExitTap);
    scrShown = 1;
    buildScreen();
    OSDMenuUpdate(0);
    scrReplayHeld();
}

int scrHoldKey(dword keyValue, dword param2)
{
    if (!scrOpen || scrShown) {
        return 0;
    }
    if (scrHeldCount < SCR_HELD_KEYS) {
        scrHeldKey[scrHeldCount] = keyValue;
        scrHeldParam[scrHeldCount] = param2;
        scrHeldCount++;
    }
    return 1;
}

/* A held key may close the screen or open another: each goes to whatever
 * key level is on top when its turn comes. */
static void scrReplayHeld(void)
{
    int count = scrHeldCount;
    scrHeldCount = 0;
    for (int i = 0; i < count; i++) {
        (void)khEventHandler(scrHeldKey[i], scrHeldParam[i]);
    }
}

/* The kit takes no line without text: the description, else the name,
 * else (a script called ".control" has an empty name) its file name. */
static const char *scrLineText(int index)
{
    const char *description = svcText(descArray[index]);
    if (description[0] != '\0') {
        return description;
    }
    if (fileArray[index][0] != '\0') {
        return fileArray[index];
    }
    return ".control";
}

void buildScreen(void)
{
    OSDMenuInitialize(0, 0, 0, 1, "VornServer", "VornServer");
    LOG(2, "buildScreen(): %d servers found.", fileCount);
    for (int i = 0; i < fileCount; i++) {
        const char *description = svcText(descArray[i]);
        LOG(2, "Name = '%s', description = '%s', status = '%d', bypass = '%d'.", fileArray[i],
            description, statusArray[i], bypassArray[i]);
        OSDMenuItemAdd(scrLineText(i), "", scrIcon(bypassArray[i], statusArray[i]), NULL, 1, 0,
                       (dword)i);
    }
    OSDMenuButtonAdd(2, BI_Red, NULL, LangGetStringDefault(4, "EXIT TAP"));
    OSDMenuButtonAdd(2, BI_Blue, NULL, LangGetStringDefault(5, "CONFIGURE"));
    OSDMenuButtonAdd(2, BI_Exit, NULL, LangGetStringDefault(3, "EXIT"));
    OSDMenuButtonAdd(2, BI_Play, NULL, LangGetStringDefault(0, "START"));
    OSDMenuButtonAdd(2, BI_Stop, NULL, LangGetStringDefault(1, "STOP"));
    OSDMenuButtonAdd(2, BI_Pause, NULL, LangGetStringDefault(2, "STARTUP"));
}

void scrClose(void)
{
    /* The plug-in's menu would otherwise stay on the screen after it ends. */
    if (scrShown) {
        OSDMenuDestroy();
    }
    scrOpen = 0;
    scrShown = 0;
}

static dword scrKeyExit(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    khDeRegisterLevel();
    OSDMenuDestroyNoOSDUpdate();
    scrOpen = 0;
    scrShown = 0;
    TAP_EnterNormal();
    return 0;
}

/* The selected line's service index, -1 when the menu is empty. */
static int scrSelected(void)
{
    return OSDMenuGetCurrentItem();
}

/* A start's or stop's result is in: its line shows it, when the screen
 * is still there to show it. */
static void scrRefreshLine(int index)
{
    if (!scrShown || index >= OSDMenuGetItemCount()) {
        return;
    }
    OSDMenuItemModifyNameIcon(index, scrIcon(bypassArray[index], statusArray[index]));
    OSDMenuUpdate(0);
}

static void scrControl(int action)
{
    (void)controlServer(scrSelected(), action, scrRefreshLine);
}

static dword scrKeyStart(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    scrControl(0);
    return 0;
}

static dword scrKeyStop(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    scrControl(2);
    return 0;
}

static dword scrKeyToggleBypass(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    int index = scrSelected();
    if (svcToggleBypass(index)) {
        scrRefreshLine(index);
    }
    return 0;
}

static void scrSettingsClosed(void)
{
    buildScreen();
    OSDMenuUpdate(0);
}

static dword scrKeyConfigure(dword keyCode, dword state, dword keyIndex)
{
    (void)keyCode;
    (void)state;
    (void)keyIndex;
    doConfigScreen(scrSettingsClosed);
    return 0;
}
