/* Connection listener: owns the listening socket, the 16 client slots and
 * the byte layouts of the client connection's messages, which are written
 * field by field, little-endian, at their offsets. Called from the idle
 * event (one accept, one receive per slot), from the broadcast and from the
 * exit steps. Every send is non-blocking and raises no SIGPIPE; one that is
 * refused or cut short frees the slot, since a half-sent message would
 * leave the stream out of step anyway. */
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broadcast.h"
#include "kit.h"
#include "listener.h"
#include "logging.h"
#include "services.h"
#include "settings.h"
#include "sysprobe.h"

#define LS_SIGNATURE "Wollemi!"
#define LS_SIGNATURE_SIZE 8
#define LS_MAX_PLUGINS 15

int gListenSocket = -1;                               /* -1 until listening */
struct sockaddr_in gServerSocket;                     /* bound address */
int gServerStatus = 0;                                /* 1 while listening */
int gClientSockets[LS_CLIENT_SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1};
struct sockaddr_in gClientDetails[LS_CLIENT_SLOTS];   /* peer of each slot */
int gClientCount = 0;                                 /* occupied slots */
static int lsFullLogged = 0;                          /* a waiting connection was logged */

static void lsPutLe32(byte *at, dword value)
{
    at[0] = (byte)(value & 0xFF);
    at[1] = (byte)((value >> 8) & 0xFF);
    at[2] = (byte)((value >> 16) & 0xFF);
    at[3] = (byte)((value >> 24) & 0xFF);
}

static dword lsGetLe32(const byte *at)
{
    return (dword)at[0] | ((dword)at[1] << 8) | ((dword)at[2] << 16) | ((dword)at[3] << 24);
}

/* Copies text into a zeroed field, leaving room for its NUL. */
static void lsPutText(byte *at, const char *text, size_t fieldSize)
{
    size_t length = strnlen(text, fieldSize - 1);
    memcpy(at, text, length);
}

static void lsPutHeader(byte *message, int type)
{
    memcpy(message, LS_SIGNATURE, LS_SIGNATURE_SIZE);
    lsPutLe32(message + 8, (dword)type);
    lsPutLe32(message + 12, TAP_GetTick());
    lsPutText(message + 16, gMACAddress, 16);
}

/* 1 when the whole message went out at once. */
static int lsSend(int slot, const byte *message, size_t size)
{
    ssize_t sent = send(gClientSockets[slot], message, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent == (ssize_t)size;
}

static const char *lsPeerText(int slot, char *text, size_t size)
{
    text[0] = '\0';
    inet_ntop(AF_INET, &gClientDetails[slot].sin_addr, text, (socklen_t)size);
    return text;
}

static void lsFailListen(void)
{
    close(gListenSocket);
    gListenSocket = -1;
}

int initialiseServer(void)
{
    for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
        gClientSockets[slot] = -1;
        memset(&gClientDetails[slot], 0, sizeof(gClientDetails[slot]));
    }
    LOG(2, "Initialising listening socket.");
    gListenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (gListenSocket < 0) {
        gListenSocket = -1;
        LOG(2, "Error opening listening socket.");
        return 0;
    }
    LOG(2, "Setting listening socket %d to non-blocking mode.", gListenSocket);
    spSetNonBlocking(gListenSocket);
    int on = 1;
    if (setsockopt(gListenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        LOG(2, "Failed to set socket option on listening socket. errno=%d.", errno);
        lsFailListen();
        return 0;
    }
    memset(&gServerSocket, 0, sizeof(gServerSocket));
    gServerSocket.sin_family = AF_INET;
    gServerSocket.sin_addr.s_addr = htonl(INADDR_ANY);
    gServerSocket.sin_port = htons(gListeningPort);
    LOG(2, "About to 'bind' listening socket %d on port %d.", gListenSocket, (int)gListeningPort);
    if (bind(gListenSocket, (struct sockaddr *)&gServerSocket, sizeof(gServerSocket)) != 0) {
        LOG(1, "Failed to bind to listening socket.  errno=%d.", errno);
        lsFailListen();
        return 0;
    }
    LOG(2, "About to 'listen' listening socket %d.", gListenSocket);
    if (listen(gListenSocket, 1) != 0) {
        LOG(1, "Failed to listen to listening socket.");
        lsFailListen();
        return 0;
    }
    gServerStatus = 1;
    LOG(2, "Listening socket %d initialisation complete.", gListenSocket);
    return 1;
}

int nextFreeClientSocket(void)
{
    for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
        if (gClientSockets[slot] < 0) {
            return slot;
        }
    }
    return -1;
}

void closeClientSocket(int slot)
{
    if (gClientSockets[slot] >= 0) {
        close(gClientSockets[slot]);
    }
    gClientSockets[slot] = -1;
    memset(&gClientDetails[slot], 0, sizeof(gClientDetails[slot]));
}

/* 1 when a connection waits to be accepted. */
static int lsConnectionWaiting(void)
{
    struct pollfd listening = {gListenSocket, POLLIN, 0};
    return poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

void NetServerCheck(void)
{
    int slot = nextFreeClientSocket();
    if (slot < 0) {
        /* Once while a connection waits for a slot, not on every idle
         * event: a hundred lines a second would fill the box's disk. */
        if (!lsFullLogged && lsConnectionWaiting()) {
            LOG(1, "Too many client connections.");
            lsFullLogged = 1;
        }
        return;
    }
    lsFullLogged = 0;
    socklen_t size = sizeof(gClientDetails[slot]);
    int client = accept4(gListenSocket, (struct sockaddr *)&gClientDetails[slot], &size,
                         SOCK_CLOEXEC);
    if (client < 0) {
        memset(&gClientDetails[slot], 0, sizeof(gClientDetails[slot]));
        return;
    }
    gClientSockets[slot] = client;
    gClientCount++;
    char peer[INET_ADDRSTRLEN];
    LOG(2, "Got connection from %s {%d} [%d].", lsPeerText(slot, peer, sizeof(peer)), client,
        slot);
    sendWelcomeMessage(slot, MSG_StatusUpdate);
}

static void lsReadSlot(int slot, byte *buffer)
{
    int client = gClientSockets[slot];
    memset(buffer, 0, LS_RECEIVE_SIZE);
    errno = 0;
    ssize_t got = recv(client, buffer, LS_RECEIVE_SIZE, MSG_DONTWAIT);
    int error = errno;
    if ((got < 0 && error != 0 && error != EAGAIN && error != EWOULDBLOCK) ||
        (got == 0 && error == 0)) {
        LOG(1, "Error reading client socket [%d] {%d}. errno = %d.  Closing socket.", slot,
            client, error);
        closeClientSocket(slot);
        gClientCount--;
        return;
    }
    if (got <= 0) {
        return;
    }
    LOG(3, "NetServerRead()");
    LOG(3, "Got %d octets of data from socket {%d} [%d].", (int)got, client, slot);
    if (memcmp(buffer, LS_SIGNATURE, LS_SIGNATURE_SIZE) != 0) {
        LOG(3, "Recieved unknown data from socket {%d} [%d].", client, slot);
        return;
    }
    if ((int)lsGetLe32(buffer + 8) == MSG_Poll) {
        LOG(3, "Got 'statusPoll', sending 'alive' message to socket {%d} [%d].", client, slot);
        sendAliveMessage(slot);
    }
}

void NetClientRead(void)
{
    static byte buffer[LS_RECEIVE_SIZE];
    for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
        if (gClientSockets[slot] >= 0) {
            lsReadSlot(slot, buffer);
        }
    }
}

/* Up to 15 ids of the running plug-ins, each in the position of its table
 * entry; the count of occupied entries looked at. */
static dword lsPutPlugins(byte *ids)
{
    tTAPTableEntry *table = FIS_vTAPTable();
    dword count = 0;
    if (table == NULL) {
        return 0;
    }
    for (int entry = 0; entry < TAP_TABLE_SLOTS && count < LS_MAX_PLUGINS; entry++) {
        if (table[entry].handle == 0) {
            continue;
        }
        tTAPInfo info;
        memset(&info, 0, sizeof(info));
        if (HDD_TAP_GetInfo(table[entry].fileName, &info, NULL)) {
            lsPutLe32(ids + 4 * entry, info.tapId);
        }
        count++;
    }
    return count;
}

void sendWelcomeMessage(int slot, int type)
{
    static byte message[LS_STATUS_SIZE];
    memset(message, 0, sizeof(message));
    lsPutHeader(message, type);
    lsPutText(message + 32, gPVRName, 64);
    lsPutText(message + 96, gIPAddress, 16);
    lsPutLe32(message + 112, 0);
    lsPutLe32(message + 116, TAP_GetSystemId());
    lsPutLe32(message + 120, lsPutPlugins(message + 124));
    lsPutLe32(message + 188, (dword)strlen(gServicesString));
    lsPutText(message + 192, gServicesString, SVC_SERVICES_SIZE);
    int client = gClientSockets[slot];
    if (!lsSend(slot, message, sizeof(message))) {
        LOG(1, "Failed to send 'Welcome', closing client socket %d, [%d].", client, slot);
        closeClientSocket(slot);
        gClientCount--;
    }
}

static void lsShortMessage(byte *message, int type, const char *text)
{
    memset(message, 0, LS_SHORT_SIZE);
    lsPutHeader(message, type);
    lsPutText(message + 32, text, 16);
}

void sendAliveMessage(int slot)
{
    byte message[LS_SHORT_SIZE];
    lsShortMessage(message, MSG_Alive, "Alive\r\n");
    int client = gClientSockets[slot];
    errno = 0;
    if (!lsSend(slot, message, sizeof(message))) {
        LOG(1, "Failed to send 'Alive', closing client socket {%d}, [%d]. errno = %d.", client,
            slot, errno);
        closeClientSocket(slot);
        gClientCount--;
    }
}

void sendExitingMessage(int slot)
{
    char peer[INET_ADDRSTRLEN];
    int client = gClientSockets[slot];
    LOG(2, "Sending 'Exiting', to client socket %d, [%s].", client,
        lsPeerText(slot, peer, sizeof(peer)));
    byte message[LS_SHORT_SIZE];
    lsShortMessage(message, MSG_Exiting, "Exiting\r\n");
    errno = 0;
    if (!lsSend(slot, message, sizeof(message))) {
        LOG(2, "Error sending 'Exiting', to client socket %d, [%s]. errno = %d.", client,
            lsPeerText(slot, peer, sizeof(peer)), errno);
    }
}
