/* Server connections: owns the TCP connection of each server record (its
 * socket, opened and closed here; the record's state and counters change
 * through the discovery module's transitions) and the message each
 * connection is gathering: a message is handled only once whole, and a
 * connection found closed or reset drops its server at once. Called
 * from the idle event
 * (processPending, readActiveServers), from the two timers (askAlive,
 * checkServerTimeout) and from the exit steps. A connect is started on one
 * idle event and finished on later ones, failing after CONN_CONNECT_TIMEOUT;
 * no socket call waits, and no send may raise SIGPIPE, since a signal would
 * end the whole box. */
#include "connections.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "discovery.h"
#include "logging.h"
#include "receiver.h"
#include "scripts.h"
#include "settings.h"
#include "wire.h"

static RcvBuffer connReceived[DISC_MAX_SERVERS]; /* each connection's message under way */

/* Closes the record's socket; the record itself is left to the caller's
 * transition. */
static void connCloseSocket(const ServerRecord *server)
{
    if (server->socket != -1) {
        close(server->socket);
    }
}

/* The connect of a pending record fails once it has been under way this
 * long (ticks): a server that never answers must not keep the entry
 * pending, and the event thread never waits for it. */
#define CONN_CONNECT_TIMEOUT 300

static int connUnderWay[DISC_MAX_SERVERS];             /* 1 while a connect is started */
static dword connStartTick[DISC_MAX_SERVERS];          /* tick it was started */
static struct sockaddr_in connAddress[DISC_MAX_SERVERS]; /* where it goes */

static void connFailed(int index, int error)
{
    ServerRecord *server = &gServerTable[index];

    LOG(3, "processPending(): failed to connect to server '%s', errno = %d.", server->name, error);
    connUnderWay[index] = 0;
    connCloseSocket(server);
    discSetNotConnected(index);
}

static void connMade(int index)
{
    ServerRecord *server = &gServerTable[index];

    connUnderWay[index] = 0;
    LOG(3, "processPending(): connected to server '%s'.", server->name);
    rcvReset(&connReceived[index]);
    discSetConnected(index);
}

/* Starts the connect without waiting; it is made at once (a local peer),
 * under way, or failed. */
static void connStart(int index)
{
    ServerRecord *server = &gServerTable[index];
    struct sockaddr_in *address = &connAddress[index];

    LOG(3, "processPending(): processing server index %d, '%s:%d'.", index, server->ipAddress,
        server->port);
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_port = htons(server->port);
    if (inet_pton(AF_INET, server->ipAddress, &address->sin_addr) != 1) {
        address->sin_addr.s_addr = htonl(INADDR_NONE);
    }

    errno = 0;
    discSetSocket(index, socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (server->socket == -1) {
        LOG(3, "processPending(): failed to create socket for '%s', errno = %d.", server->name,
            errno);
        discSetNotConnected(index);
        return;
    }
    connUnderWay[index] = 1;
    connStartTick[index] = TAP_GetTick();
    errno = 0;
    if (connect(server->socket, (struct sockaddr *)address, sizeof(*address)) == 0) {
        connMade(index);
    } else if (errno != EINPROGRESS) {
        connFailed(index, errno);
    }
}

/* Asks again how the connect went, without waiting: made (0 or EISCONN),
 * still under way (EALREADY, EINPROGRESS) or failed with its error. */
static void connFinish(int index)
{
    ServerRecord *server = &gServerTable[index];
    int error;

    errno = 0;
    if (connect(server->socket, (struct sockaddr *)&connAddress[index], sizeof(connAddress[index])) ==
            0 ||
        errno == EISCONN) {
        connMade(index);
        return;
    }
    error = errno;
    if (error == EALREADY || error == EINPROGRESS) {
        if (TAP_GetTick() - connStartTick[index] >= CONN_CONNECT_TIMEOUT) {
            connFailed(index, ETIMEDOUT);
        }
        return;
    }
    connFailed(index, error);
}

void processPending(void)
{
    int i;

    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (gServerTable[i].state != SERVER_PENDING) {
            continue;
        }
        if (connUnderWay[i]) {
            connFinish(i);
        } else {
            connStart(i);
        }
    }
}

static void connCloseUnderWay(void)
{
    int i;

    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (connUnderWay[i] && gServerTable[i].state == SERVER_PENDING) {
            connCloseSocket(&gServerTable[i]);
            discSetNotConnected(i);
        }
        connUnderWay[i] = 0;
    }
}

int connReadMessage(const unsigned char *data, size_t size, ConnMessage *message)
{
    static unsigned char bytes[WIRE_STATUS_SIZE];
    dword i;

    memset(bytes, 0, sizeof(bytes));
    memcpy(bytes, data, size < sizeof(bytes) ? size : sizeof(bytes));
    if (memcmp(bytes, WIRE_SIGNATURE, WIRE_SIGNATURE_SIZE) != 0) {
        return 0;
    }
    message->type = (int)wireGetLe32(bytes + WIRE_OFS_TYPE);
    message->tapCount = wireGetLe32(bytes + WIRE_OFS_TAP_COUNT);
    for (i = 0; i < WIRE_TAP_SLOTS; i++) {
        message->tapIds[i] = wireGetLe32(bytes + WIRE_OFS_TAP_IDS + 4 * i);
    }
    message->servicesLength = wireGetLe32(bytes + WIRE_OFS_SERVICES_LENGTH);
    memcpy(message->services, bytes + WIRE_OFS_SERVICES, WIRE_SERVICES_SIZE);
    message->services[WIRE_SERVICES_SIZE] = '\0';
    return 1;
}

/* A status message (types 0 and 1): log its plug-ins, run the start
 * scripts for the services it lists. */
static void connHandleStatus(int index, const ConnMessage *message, int changed)
{
    ServerRecord *server = &gServerTable[index];
    dword i;

    if (changed) {
        LOG(3, "Got 'Status Changed' from '%s' (%s).", server->uniqueId, server->name);
    } else {
        LOG(3, "Got 'Status Update' from '%s' (%s).", server->uniqueId, server->name);
    }
    LOG(1, "TAP count = %d.", (int)message->tapCount);
    if (changed) {
        /* The message holds 16 id slots, whatever count the peer claims. */
        for (i = 0; i < message->tapCount && i < WIRE_TAP_SLOTS; i++) {
            LOG(1, "TAP '0x%08x' found.", (unsigned)message->tapIds[i]);
        }
    }
    runClientScript(0, index, message->services, (int)message->servicesLength);
    server->lastHeardTick = TAP_GetTick();
}

static ConnMessage connMessage; /* the message connReadOne read last */

/* A read found the connection ended: the server is gone (its box was
 * killed, or it closed without Exiting), so it is dropped at once, with
 * the same steps as Exiting, rather than at the next poll or time-out. */
static void connEnded(int index, int result, int error)
{
    ServerRecord *server = &gServerTable[index];

    if (result == RCV_CLOSED) {
        LOG(1, "Server '%s' closed the connection.", server->name);
    } else {
        LOG(1, "Server '%s' connection failed, errno = %d.", server->name, error);
    }
    serverDisconnect(index, DISCONNECT_CLOSED);
}

/* Reads on the record's connection; a message whole (or data that is no
 * message) is handled, a part is kept for later reads. A connection closed
 * or reset drops the server. */
static void connReadOne(int index)
{
    ServerRecord *server = &gServerTable[index];
    RcvBuffer *received = &connReceived[index];
    int result = rcvRead(server->socket, received);
    int type;

    if (result == RCV_CLOSED || result == RCV_ERROR) {
        connEnded(index, result, received->error);
        return;
    }
    if (result != RCV_WHOLE && result != RCV_UNKNOWN) {
        return;
    }
    LOG(3, "readActiveServers()");
    LOG(3, "Got %d octets of data from socket {%d} [%d].", (int)received->have, server->socket,
        index);
    if (result == RCV_UNKNOWN ||
        !connReadMessage(received->bytes, received->have, &connMessage)) {
        server->lastHeardTick = TAP_GetTick();
        return;
    }
    type = connMessage.type;
    switch (type) {
    case MSG_StatusUpdate:
    case MSG_StatusChanged:
        connHandleStatus(index, &connMessage, type == MSG_StatusChanged);
        break;
    case MSG_Alive:
        LOG(3, "Got 'Alive' from '%s' (%s). %d/%d ticks since the last status.", server->uniqueId,
            server->name, (int)(TAP_GetTick() - server->lastHeardTick), gServerTimeout);
        server->lastHeardTick = TAP_GetTick();
        break;
    case MSG_Exiting:
        LOG(3, "Got 'Exiting' from '%s' (%s).", server->uniqueId, server->name);
        serverDisconnect(index, DISCONNECT_EXITING);
        break;
    default:
        LOG(3, "Got unknown message type %d from '%s' (%s) [%d] {%d}.", type, server->uniqueId,
            server->name, index, server->socket);
        server->lastHeardTick = TAP_GetTick();
        break;
    }
}

void readActiveServers(void)
{
    int sockets[DISC_MAX_SERVERS];
    byte ready[DISC_MAX_SERVERS];
    int i;

    /* One look at every connection, then reads only where something came. */
    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        sockets[i] = gServerTable[i].state == SERVER_CONNECTED ? gServerTable[i].socket : -1;
    }
    rcvReadable(sockets, DISC_MAX_SERVERS, ready);
    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (ready[i] && gServerTable[i].state == SERVER_CONNECTED) {
            connReadOne(i);
        }
    }
}

static void connPollOne(int index)
{
    unsigned char poll[WIRE_SHORT_SIZE];
    ServerRecord *server = &gServerTable[index];
    ssize_t sent;
    int error;

    LOG(3, "%s(): Asking server '%s' [%d] {%d} if it is still alive.", "askAlive", server->name,
        index, server->socket);
    /* The MAC text field stays zero: the client sends no MAC text. */
    wirePutShort(poll, MSG_Poll, TAP_GetTick(), "", "Poll\r\n");

    errno = 0;
    sent = send(server->socket, poll, sizeof(poll), MSG_DONTWAIT | MSG_NOSIGNAL);
    error = (sent == -1) ? errno : 0;
    if (sent == -1) {
        if (error == ECONNRESET) {
            LOG(3, "%s(): Failed to send 'Poll' due to connectin reset by pier, {%d}, [%d].",
                "askAlive", server->socket, index);
        }
        if (error != EAGAIN) {
            LOG(3, "%s(): Failed to send 'Poll', errno = %d. Closing server socket {%d}, [%d].",
                "askAlive", error, server->socket, index);
            serverDisconnect(index, DISCONNECT_POLL_FAILED);
        } else {
            LOG(3, "%s(): Failed to send 'Poll' due to blocked socket, errno = %d, {%d}, [%d].",
                "askAlive", error, server->socket, index);
        }
    }
    if (error != 0) {
        LOG(3, "%s(): Error polling server socket {%d}, [%d], errno = %d.", "askAlive",
            server->socket, index, error);
    }
}

int askAlive(void)
{
    int i;

    if (gConnectionsActive == 0) {
        return 0;
    }
    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (gServerTable[i].state == SERVER_CONNECTED) {
            connPollOne(i);
        }
    }
    return 0;
}

int checkServerTimeout(void)
{
    dword now;
    dword silent;
    int i;

    if (gConnectionsActive == 0) {
        return 0;
    }
    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (gServerTable[i].state != SERVER_CONNECTED) {
            continue;
        }
        /* Elapsed ticks, so that the test holds across the tick counter's wrap. */
        now = TAP_GetTick();
        silent = now - gServerTable[i].lastHeardTick;
        if (silent >= (dword)gServerTimeout) {
            LOG(1, "Server '%s' timed-out by %d ticks. Disconnecting services.",
                gServerTable[i].name, (int)(silent - (dword)gServerTimeout));
            serverDisconnect(i, DISCONNECT_TIMED_OUT);
        }
    }
    return 0;
}

/* Stops playback when the playing file lies on a share of the server (its
 * address as the mount device's host, or mounted under its id's folder). */
static void connStopPlaybackFrom(const ServerRecord *server)
{
    static char path[512], linkTarget[512], resolved[512], mountPoint[512], mountDevice[512];
    TYPE_PlayInfo info;
    size_t addressLength = strlen(server->ipAddress);

    memset(&info, 0, sizeof(info));
    TAP_Hdd_GetPlayInfo(&info);
    if (info.playMode != PLAYMODE_Playing && info.playMode != PLAYMODE_RecPlaying &&
        info.playMode != PLAYMODE_Mp3) {
        return;
    }
    path[0] = linkTarget[0] = resolved[0] = mountPoint[0] = mountDevice[0] = '\0';
    if (!HDD_GetAbsolutePathByTypeFile(info.file, path)) {
        path[0] = '\0';
    }
    LOG(2, "Current playback file '%s'.", path);
    if (findSymbolicLink(path, linkTarget, resolved) != 0) {
        snprintf(path, sizeof(path), "%s", linkTarget);
    }
    HDD_FindMountPointDevice(path, mountPoint, mountDevice);
    LOG(2, "Current playback mount point '%s'.", mountPoint);
    LOG(2, "Current playback mount device '%s'.", mountDevice);
    if (addressLength > 0 &&
        scrIsShareOf(server->ipAddress, server->uniqueId, mountPoint, mountDevice)) {
        LOG(2, "Playback in progress, stopping as a precaution.");
        Appl_StopPlaying();
        TAP_EnterNormal();
    }
}

int serverDisconnect(int index, int kind)
{
    /* runClientScript stores the text it was given into the record, so it
     * must not be handed the record's own buffer. */
    static char services[sizeof(gServerTable[0].services)];
    ServerRecord *server = &gServerTable[index];

    LOG(1, "Processing disconnect type %d for server '%s'.", kind, server->name);
    connStopPlaybackFrom(server);
    memcpy(services, server->services, sizeof(services));
    services[sizeof(services) - 1] = '\0';
    runClientScript(2, index, services, (int)strlen(services));
    connCloseSocket(server);
    discFreeRecord(index);
    return 0;
}

void connClose(void)
{
    for (int i = 0; i < DISC_MAX_SERVERS; i++) {
        if (gServerTable[i].state == SERVER_CONNECTED) {
            serverDisconnect(i, DISCONNECT_EXITING);
        }
    }
    connCloseUnderWay();
}
