/* Client main screen: owns the "SERVER LIST" menu and the map from its lines
 * to server table entries. Opened by the event dispatch (Sat key, launcher
 * sub-code 2); rebuilt by its reload key and by the settings screens when
 * they close; its reload key also sends a discovery request and starts
 * the failed shares again. The list is a snapshot of the table: a line's
 * server may have gone since, so every action checks the entry is still in
 * use. Names came from the network and are escaped where a line is made.
 * Below the servers it lists the highlighted server's shares and their
 * results, refreshed as the highlight moves and the results come in
 * (scnIdle). */
#include "screen.h"

#include "configscreen.h"
#include "discovery.h"
#include "keyhandler.h"
#include "logging.h"
#include "nettext.h"
#include "remote.h"
#include "scripts.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* A list line's text: the kit's menu keeps 127 characters of a line. */
#define SCN_LINE_SIZE 128

static void scnAddShareLines(void);

static int scnLineServer[DISC_MAX_SERVERS]; /* table index of each menu line */
static int scnLineCount = 0;                /* lines in the menu */
static int scnOpen = 0;                     /* 1 while the main screen is shown */
static int scnSharesOf = -1;                /* table index whose shares are listed, -1 none */
static int scnSharesShown = 0;              /* gScrResultsChanged when they were listed */
static int scnCovered = 0;                  /* 1 while a settings screen is shown over it */

#define SCN_SHARE_LINE_SIZE 160             /* one share line as shown */

/* 1 when another entry in use has the same name as entry index. */
static int scnNameShared(int index)
{
    int i;

    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (i != index && gServerTable[i].inUse != 0 &&
            strcmp(gServerTable[i].name, gServerTable[index].name) == 0) {
            return 1;
        }
    }
    return 0;
}

/* The list line of a server (SCN_LINE_SIZE bytes): its name as the network
 * gave it, escaped so that no control code reaches the screen, and its
 * address behind it when another server has the same name, so that the two
 * can be told apart. The address always fits: the name gives way. */
static void scnServerLine(int index, char *line)
{
    const ServerRecord *server = &gServerTable[index];
    char address[sizeof(server->ipAddress) + 3];
    int addressLength = 0;
    int length;

    address[0] = '\0';
    if (scnNameShared(index)) {
        addressLength = snprintf(address, sizeof(address), " (%s)", server->ipAddress);
    }
    length = ntEscape(line, SCN_LINE_SIZE - addressLength, server->name);
    memcpy(line + length, address, (size_t)addressLength + 1);
}

void buildScreen(void)
{
    char line[SCN_LINE_SIZE];
    int i;

    OSDMenuInitialize(0, 0, 0, 1, "VornClient", LangGetStringDefault(18, "SERVER LIST"));
    scnLineCount = 0;
    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (gServerTable[i].inUse == 0) {
            continue;
        }
        scnServerLine(i, line);
        if (OSDMenuItemAdd(line, "", NULL, NULL, 1, 0, (dword)i)) {
            scnLineServer[scnLineCount++] = i;
        }
    }
    scnAddShareLines();
    OSDMenuButtonAdd(2, BI_Blue, NULL, LangGetStringDefault(5, "CONFIGURE"));
    OSDMenuButtonAdd(2, BI_Exit, NULL, LangGetStringDefault(3, "EXIT"));
    OSDMenuButtonAdd(2, BI_Recall, NULL, LangGetStringDefault(6, "RELOAD"));
    OSDMenuButtonAdd(2, BI_Yellow, NULL, LangGetStringDefault(4, "CONTROL"));
    OSDMenuButtonAdd(2, BI_White, NULL, LangGetStringDefault(19, "OPTIONS"));
}

/* Below the servers, the shares the highlighted one's last status message
 * started, each with its last result: lines that cannot be selected, so
 * the keys still act on server lines only. */
static void scnAddShareLines(void)
{
    static char line[SCN_SHARE_LINE_SIZE];
    int listed = 0;

    for (int i = 0; i < scnLineCount; i++) {
        listed |= scnLineServer[i] == scnSharesOf;
    }
    /* A new menu highlights its first line. */
    if (!listed) {
        scnSharesOf = scnLineCount > 0 ? scnLineServer[0] : -1;
    }
    scnSharesShown = gScrResultsChanged;
    if (scnSharesOf < 0) {
        return;
    }
    for (int i = 0; i < scrShareCount(scnSharesOf); i++) {
        scrShareLine(scnSharesOf, i, line, (int)sizeof(line));
        LOG(2, "%s", line);
        (void)OSDMenuItemAdd(line, "", NULL, NULL, 0, 0, (dword)DISC_MAX_SERVERS);
    }
}

/* Lists the shares anew when the highlight moved to another server or a
 * result came in, keeping the highlighted line. */
static void scnRefreshShares(void)
{
    /* The kit has one menu: a settings screen over this one, or the remote
     * screen, must not be replaced. */
    if (!scnOpen || scnCovered || rmtStatus == 1 || rmtConnecting) {
        return;
    }
    int line = OSDMenuGetCurrentItem();
    int server = line >= 0 && line < scnLineCount ? scnLineServer[line] : -1;

    if (server == scnSharesOf && scnSharesShown == gScrResultsChanged) {
        return;
    }
    scnSharesOf = server;
    buildScreen();
    if (line >= 0) {
        (void)OSDMenuSelectItem(line);
    }
    OSDMenuUpdate(0);
}

void scnIdle(void)
{
    scnRefreshShares();
}

/* Table index of the highlighted line's server, or -1 when there is no
 * line or its entry is no longer in use. */
static int scnHighlightedServer(void)
{
    int line = OSDMenuGetCurrentItem();
    int index;

    if (line < 0 || line >= scnLineCount) {
        return -1;
    }
    index = scnLineServer[line];
    if (gServerTable[index].inUse == 0) {
        return -1;
    }
    return index;
}

static dword keypressExit(dword key, dword state, dword keyIndex)
{
    (void)key, (void)state, (void)keyIndex;
    khDeRegisterLevel();
    OSDMenuDestroyNoOSDUpdate();
    scnOpen = 0;
    TAP_EnterNormal();
    return 0;
}

static dword keypressGeneric(dword key, dword state, dword keyIndex)
{
    word event = EVT_KEY;
    dword param1 = key;
    dword param2 = 0;

    (void)state, (void)keyIndex;
    (void)OSDMenuEvent(&event, &param1, &param2);
    scnRefreshShares();
    return 0;
}

static dword keypressReloadServers(dword key, dword state, dword keyIndex)
{
    (void)key, (void)state, (void)keyIndex;
    scrRetryNow();
    /* Servers that answer the request show on the next reload. */
    (void)discSendRequest();
    buildScreen();
    OSDMenuUpdate(0);
    return 0;
}

static dword keypressRemoteControl(dword key, dword state, dword keyIndex)
{
    int index = scnHighlightedServer();

    (void)key, (void)state, (void)keyIndex;
    if (index == -1) {
        return 0;
    }
    LOG(2, "Starting remote control for server '%s' [%d].", gServerTable[index].name, index);
    rmtConnect(index);
    return 0;
}

/* A settings screen has closed: the list is shown again, rebuilt. */
static void scnSettingsClosed(void)
{
    scnCovered = 0;
    buildScreen();
    OSDMenuUpdate(0);
}

static dword keypressLoadConfiguration(dword key, dword state, dword keyIndex)
{
    (void)key, (void)state, (void)keyIndex;
    scnCovered = 1;
    doConfigScreen(scnSettingsClosed);
    return 0;
}

static dword keypressRemoteOptions(dword key, dword state, dword keyIndex)
{
    int index = scnHighlightedServer();

    (void)key, (void)state, (void)keyIndex;
    if (index == -1) {
        return 0;
    }
    LOG(2, "Editing options for server '%s' [%d].", gServerTable[index].name, index);
    scnCovered = 1;
    optDoConfigScreen(index, scnSettingsClosed);
    return 0;
}

void displayScreen(void)
{
    /* A second open (launcher sub-code 2 while shown) must not push a
     * second key level that no Exit would ever pop, nor replace a settings
     * screen shown on top. */
    if (scnOpen) {
        return;
    }
    scnOpen = 1;
    scnCovered = 0;
    TAP_ExitNormal();
    khRegisterKey(1, 0, RKEY_Exit, 0, keypressExit);
    khRegisterKey(0, 0, RKEY_Up, 0, keypressGeneric);
    khRegisterKey(0, 0, RKEY_Down, 0, keypressGeneric);
    khRegisterKey(0, 0, RKEY_Recall, 0, keypressReloadServers);
    khRegisterKey(0, 0, RKEY_F3, 0, keypressRemoteControl);
    khRegisterKey(0, 0, RKEY_F4, 0, keypressLoadConfiguration);
    khRegisterKey(0, 0, RKEY_Option, 0, keypressRemoteOptions);
    khRegisterKey(0, 0, RKEY_Ab, 0, keypressRemoteOptions);
    buildScreen();
    OSDMenuUpdate(0);
}
