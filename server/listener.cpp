/* Connection listener: owns the listening socket, the 16 client slots and
 * the byte layouts of the client connection's messages, written field by
 * field, little-endian, at their offsets. Called from the idle event (one
 * admitted accept, one look at every slot and a receive pass on those with
 * something), from the broadcast and the exit steps. A message is handled only once whole (receiver.h). A slot is
 * freed by its peer's close, a failed read or send, keep-alive, or, only
 * while every slot is taken and a connection waits, by having been silent
 * longest (more than LS_SILENT_LIMIT); no address holds more than
 * LS_SLOTS_PER_ADDRESS slots. Every send is non-blocking and raises no
 * SIGPIPE; one refused or cut short frees the slot (the stream is out of step). */
#include <arpa/inet.h>
#include <assert.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit.h"
#include "listener.h"
#include "logging.h"
#include "receiver.h"
#include "services.h"
#include "settings.h"
#include "sysprobe.h"
#include "wire.h"

#define LS_MAX_PLUGINS 15
/* Connections the kernel queues for accepting: one is accepted per idle
 * event, so a burst of connects (and closes) must wait here rather than
 * have an honest client's connect dropped and retried seconds later. */
#define LS_BACKLOG 64
/* Keep-alive of accepted connections: a peer silent for LS_KEEPIDLE
 * seconds is probed every LS_KEEPINTVL seconds and dropped after
 * LS_KEEPCNT unanswered probes, so a vanished peer frees its slot within
 * 25 s. A live client answers the probes and keeps its slot however long
 * it stays silent. LS_USER_TIMEOUT (ms) bounds the same way a peer that
 * vanished while a message to it was still unacknowledged. */
#define LS_KEEPIDLE 10
#define LS_KEEPINTVL 5
#define LS_KEEPCNT 3
#define LS_USER_TIMEOUT 25000

static int gListenSocket = -1;                        /* -1 until listening */
int gServerStatus = 0;                                /* 1 while listening */
static int gClientSockets[LS_CLIENT_SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1};
static struct sockaddr_in gClientDetails[LS_CLIENT_SLOTS]; /* peer of each slot */
int gClientCount = 0;                                 /* occupied slots: lsTakeSlot and closeClientSocket alone change it */
static int lsFullLogged = 0;                          /* a waiting connection was logged */
/* How long a slot must have sent no whole message (ticks) before a waiting
 * connection may take it: a polling client polls at least every 45 s
 * (three quarters of the longest time-out, 60 s), and 15 s more is the
 * margin for a poll that is late. A client that never polls (time-out 0)
 * loses its slot only this way, and only while every slot is taken. */
#define LS_SILENT_LIMIT 6000
/* Slots one client address may hold: a client box connects once to each
 * server; three more cover a box whose plug-in restarted while its old
 * connections still wait for keep-alive to free them. Four of 16 means
 * that filling the server takes four machines, and one machine's many
 * connections leave twelve slots to the others. */
#define LS_SLOTS_PER_ADDRESS 4
/* Accepts per idle event while each one is refused for its address: a
 * refusal is an accept and a close, so a machine over its bound cannot
 * stand in the listen queue ahead of an honest client for long. */
#define LS_REFUSALS_PER_EVENT 8
/* Bytes read from one slot in one pass of NetClientRead (the receive
 * buffer of the connection's first design): enough for every Poll a
 * client can have queued, bounded so that one slot cannot hold the event. */
#define LS_PASS_BYTES 8192
static RcvBuffer lsReceived[LS_CLIENT_SLOTS];         /* each slot's message under way */
static dword lsHeardTick[LS_CLIENT_SLOTS];            /* tick of its last whole message, or its accept */
/* The plug-in ids of the table's entries, each read once from its file's
 * header and kept while the entry holds the same plug-in (its handle and
 * the CRC of its file name): a status message goes to every client. */
static dword lsTapHandle[TAP_TABLE_SLOTS];            /* 0: nothing read for the entry */
static dword lsTapNameCrc[TAP_TABLE_SLOTS];
static dword lsTapIdRead[TAP_TABLE_SLOTS];            /* the id, 0 when the header could not be read */

static void lsPutHeader(byte *message, int type)
{
    memcpy(message, WIRE_SIGNATURE, WIRE_SIGNATURE_SIZE);
    wirePutLe32(message + WIRE_OFS_TYPE, (dword)type);
    wirePutLe32(message + WIRE_OFS_TICK, TAP_GetTick());
    wirePutText(message + WIRE_OFS_ID, gMACAddress, WIRE_ID_SIZE);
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
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(gListeningPort);
    LOG(2, "About to 'bind' listening socket %d on port %d.", gListenSocket, (int)gListeningPort);
    if (bind(gListenSocket, (struct sockaddr *)&address, sizeof(address)) != 0) {
        LOG(1, "Failed to bind to listening socket.  errno=%d.", errno);
        lsFailListen();
        return 0;
    }
    LOG(2, "About to 'listen' listening socket %d.", gListenSocket);
    if (listen(gListenSocket, LS_BACKLOG) != 0) {
        LOG(1, "Failed to listen to listening socket.");
        lsFailListen();
        return 0;
    }
    gServerStatus = 1;
    LOG(2, "Listening socket %d initialisation complete.", gListenSocket);
    return 1;
}

static int lsNextFreeSlot(void)
{
    for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
        if (gClientSockets[slot] < 0) {
            return slot;
        }
    }
    return -1;
}

int lsSlotInUse(int slot)
{
    return gClientSockets[slot] >= 0;
}

/* gClientCount must be the slots that hold a socket after every change. */
static void lsCheckCount(void)
{
#ifndef NDEBUG
    int occupied = 0;
    for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
        occupied += gClientSockets[slot] >= 0 ? 1 : 0;
    }
    assert(gClientCount == occupied);
#endif
}

static void lsTakeSlot(int slot, int client)
{
    assert(gClientSockets[slot] < 0);
    gClientSockets[slot] = client;
    lsHeardTick[slot] = TAP_GetTick();
    rcvReset(&lsReceived[slot]);
    gClientCount++;
    lsCheckCount();
}

void closeClientSocket(int slot)
{
    if (gClientSockets[slot] >= 0) {
        close(gClientSockets[slot]);
        gClientCount--;
    }
    gClientSockets[slot] = -1;
    memset(&gClientDetails[slot], 0, sizeof(gClientDetails[slot]));
    lsCheckCount();
}

/* Turns on the keep-alive of an accepted connection. A kernel without one
 * of the options leaves the kernel's own value; the connection works all
 * the same. */
static void lsKeepAlive(int client)
{
    int on = 1;
    int idle = LS_KEEPIDLE;
    int interval = LS_KEEPINTVL;
    int count = LS_KEEPCNT;
    unsigned int userTimeout = LS_USER_TIMEOUT;
    if (setsockopt(client, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        setsockopt(client, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        setsockopt(client, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
        setsockopt(client, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0) {
        LOG(2, "Failed to set keep-alive on client socket {%d}. errno = %d.", client, errno);
    }
    (void)setsockopt(client, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
}

/* 1 when a connection waits to be accepted. */
static int lsConnectionWaiting(void)
{
    struct pollfd listening = {gListenSocket, POLLIN, 0};
    return poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

/* The slot that has sent no whole message for longest, when that is
 * more than LS_SILENT_LIMIT ticks; -1 otherwise. The lowest slot wins a tie. */
static int lsLongestSilent(void)
{
    dword now = TAP_GetTick();
    int longest = -1;
    dword longestSilent = 0;

    for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
        dword silent = now - lsHeardTick[slot];
        if (gClientSockets[slot] >= 0 && silent > LS_SILENT_LIMIT &&
            (longest < 0 || silent > longestSilent)) {
            longest = slot;
            longestSilent = silent;
        }
    }
    return longest;
}

/* Slots held by the address, the slot `except` not counted (-1: none). */
static int lsAddressSlots(struct in_addr address, int except)
{
    int held = 0;

    for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
        if (slot != except && gClientSockets[slot] >= 0 &&
            gClientDetails[slot].sin_addr.s_addr == address.s_addr) {
            held++;
        }
    }
    return held;
}

/* Every slot is taken: said once while a connection waits, not on every
 * idle event, as a hundred lines a second would fill the box's disk. */
static void lsReportFull(void)
{
    if (!lsFullLogged && lsConnectionWaiting()) {
        LOG(1, "Too many client connections.");
        lsFullLogged = 1;
    }
}

/* Pressure on a full listener: the slot silent longest goes to the
 * connection that waits. */
static void lsCloseSilent(int slot)
{
    LOG(1, "Client socket {%d} [%d] sent no message for %d ticks.  Closing socket.",
        gClientSockets[slot], slot, (int)(TAP_GetTick() - lsHeardTick[slot]));
    closeClientSocket(slot);
}

/* Accepts one waiting connection. 1: admitted into a slot (greeted); 0:
 * nothing waited or the accept failed; -1: refused for its address. */
static int lsAcceptOne(int slot, int victim)
{
    struct sockaddr_in peer;
    socklen_t size = sizeof(peer);
    char text[INET_ADDRSTRLEN];

    memset(&peer, 0, sizeof(peer));
    int client = accept4(gListenSocket, (struct sockaddr *)&peer, &size, SOCK_CLOEXEC);
    if (client < 0) {
        return 0;
    }
    text[0] = '\0';
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    if (lsAddressSlots(peer.sin_addr, victim) >= LS_SLOTS_PER_ADDRESS) {
        LOG(1, "Too many client connections from %s, closing the new one.", text);
        close(client);
        return -1;
    }
    if (victim >= 0) {
        lsCloseSilent(victim);
        slot = victim;
    }
    lsFullLogged = 0;
    gClientDetails[slot] = peer;
    lsTakeSlot(slot, client);
    lsKeepAlive(client);
    LOG(2, "Got connection from %s {%d} [%d].", text, client, slot);
    sendWelcomeMessage(slot, MSG_StatusUpdate);
    return 1;
}

void NetServerCheck(void)
{
    for (int refused = 0; refused < LS_REFUSALS_PER_EVENT; refused++) {
        int slot = lsNextFreeSlot();
        int victim = -1;
        if (slot < 0) {
            victim = lsLongestSilent();
            if (victim < 0) {
                lsReportFull();
                return;
            }
        } else {
            lsFullLogged = 0;
        }
        /* A poll costs a fraction of an accept that finds nothing, and
         * nearly every idle event finds nothing. */
        if (!lsConnectionWaiting() || lsAcceptOne(slot, victim) >= 0) {
            return;
        }
    }
}

int lsReadMessage(const byte *data, size_t size, int *type)
{
    byte header[WIRE_OFS_TYPE + 4];
    memset(header, 0, sizeof(header));
    memcpy(header, data, size < sizeof(header) ? size : sizeof(header));
    if (memcmp(header, WIRE_SIGNATURE, WIRE_SIGNATURE_SIZE) != 0) {
        return 0;
    }
    *type = (int)wireGetLe32(header + WIRE_OFS_TYPE);
    return 1;
}

/* What one receive pass took from a slot. */
typedef struct {
    int octets;                                       /* bytes of the messages handled */
    int polls;                                        /* whole Polls among them */
    int unknown;                                      /* 1 when data without the signature came */
} LsPass;

/* Counts one whole message or unknown data of a slot into the pass. */
static void lsTakeMessage(int slot, const RcvBuffer *received, int known, LsPass *pass)
{
    int type = 0;

    pass->octets += (int)received->have;
    if (!known || !lsReadMessage(received->bytes, received->have, &type)) {
        pass->unknown = 1;
        return;
    }
    lsHeardTick[slot] = TAP_GetTick();
    if (type == MSG_Poll) {
        pass->polls++;
    }
}

/* Logs a pass and answers its Polls, however many, with one Alive: a
 * client that sent several at once learns no more from several answers. */
static void lsAnswerPass(int slot, const LsPass *pass)
{
    int client = gClientSockets[slot];

    LOG(3, "NetServerRead()");
    LOG(3, "Got %d octets of data from socket {%d} [%d].", pass->octets, client, slot);
    if (pass->unknown) {
        LOG(3, "Recieved unknown data from socket {%d} [%d].", client, slot);
    }
    if (pass->polls > 0) {
        LOG(3, "Got 'statusPoll', sending 'alive' message to socket {%d} [%d].", client, slot);
        sendAliveMessage(slot);
    }
}

/* One receive pass: every whole message the slot has queued, up to
 * LS_PASS_BYTES; the rest waits for the next idle event. */
static void lsReadSlot(int slot)
{
    int client = gClientSockets[slot];
    RcvBuffer *received = &lsReceived[slot];
    LsPass pass = {0, 0, 0};

    while (pass.octets < LS_PASS_BYTES) {
        int result = rcvRead(client, received);
        if (result == RCV_CLOSED || result == RCV_ERROR) {
            LOG(1, "Error reading client socket [%d] {%d}. errno = %d.  Closing socket.", slot,
                client, result == RCV_ERROR ? received->error : 0);
            closeClientSocket(slot);
            return;
        }
        if (result != RCV_WHOLE && result != RCV_UNKNOWN) {
            break;
        }
        lsTakeMessage(slot, received, result == RCV_WHOLE, &pass);
    }
    if (pass.octets > 0) {
        lsAnswerPass(slot, &pass);
    }
}

void NetClientRead(void)
{
    /* One look at every socket an idle event; only a slot with something
     * queued (or closed) is read. */
    byte ready[LS_CLIENT_SLOTS];

    rcvReadable(gClientSockets, LS_CLIENT_SLOTS, ready);
    for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
        if (ready[slot]) {
            lsReadSlot(slot);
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
        const char *name = table[entry].fileName;
        dword crc = CRC32(0xFFFFFFFFu, name, (dword)strnlen(name, sizeof(table[entry].fileName)));
        if (lsTapHandle[entry] != table[entry].handle || lsTapNameCrc[entry] != crc) {
            tTAPInfo info;
            memset(&info, 0, sizeof(info));
            lsTapIdRead[entry] = HDD_TAP_GetInfo(name, &info, NULL) ? info.tapId : 0;
            lsTapHandle[entry] = table[entry].handle;
            lsTapNameCrc[entry] = crc;
        }
        if (lsTapIdRead[entry] != 0) {
            wirePutLe32(ids + 4 * entry, lsTapIdRead[entry]);
        }
        count++;
    }
    return count;
}

void sendWelcomeMessage(int slot, int type)
{
    static byte message[WIRE_STATUS_SIZE];
    memset(message, 0, sizeof(message));
    lsPutHeader(message, type);
    wirePutText(message + WIRE_OFS_NAME, gPVRName, WIRE_NAME_SIZE);
    wirePutText(message + WIRE_OFS_ADDRESS, gIPAddress, WIRE_ADDRESS_SIZE);
    wirePutLe32(message + WIRE_OFS_RESERVED, 0);
    wirePutLe32(message + WIRE_OFS_SYSTEM_ID, TAP_GetSystemId());
    wirePutLe32(message + WIRE_OFS_TAP_COUNT, lsPutPlugins(message + WIRE_OFS_TAP_IDS));
    wirePutLe32(message + WIRE_OFS_SERVICES_LENGTH, (dword)strlen(gServicesString));
    wirePutText(message + WIRE_OFS_SERVICES, gServicesString, WIRE_SERVICES_SIZE);
    int client = gClientSockets[slot];
    if (!lsSend(slot, message, sizeof(message))) {
        LOG(1, "Failed to send 'Welcome', closing client socket %d, [%d].", client, slot);
        closeClientSocket(slot);
    }
}

static void lsShortMessage(byte *message, int type, const char *text)
{
    wirePutShort(message, (dword)type, TAP_GetTick(), gMACAddress, text);
}

void sendAliveMessage(int slot)
{
    byte message[WIRE_SHORT_SIZE];
    lsShortMessage(message, MSG_Alive, "Alive\r\n");
    int client = gClientSockets[slot];
    errno = 0;
    if (!lsSend(slot, message, sizeof(message))) {
        LOG(1, "Failed to send 'Alive', closing client socket {%d}, [%d]. errno = %d.", client,
            slot, errno);
        closeClientSocket(slot);
    }
}

void sendExitingMessage(int slot)
{
    char peer[INET_ADDRSTRLEN];
    int client = gClientSockets[slot];
    LOG(2, "Sending 'Exiting', to client socket %d, [%s].", client,
        lsPeerText(slot, peer, sizeof(peer)));
    byte message[WIRE_SHORT_SIZE];
    lsShortMessage(message, MSG_Exiting, "Exiting\r\n");
    errno = 0;
    if (!lsSend(slot, message, sizeof(message))) {
        LOG(2, "Error sending 'Exiting', to client socket %d, [%s]. errno = %d.", client,
            lsPeerText(slot, peer, sizeof(peer)), errno);
    }
}

void lsClose(void)
{
    LOG(2, "exitRoutine(): Closing listening socket.");
    if (gListenSocket >= 0) {
        close(gListenSocket);
    }
    gListenSocket = -1;
    gServerStatus = 0;
    for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
        if (gClientSockets[slot] < 0) {
            continue;
        }
        LOG(2, "exitRoutine(): Cleaning up client socket %d [%d].", gClientSockets[slot], slot);
        sendExitingMessage(slot);
        closeClientSocket(slot);
    }
}
