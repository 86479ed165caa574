/* Discovery broadcast: owns the UDP socket, the broadcast timer, the
 * learning of the own IP text, servicesSaved (the services text as last
 * announced), and the answers to the clients' discovery requests with their
 * socket and rate bounds. Called from TAP_Main, from the timer table and
 * bcReadRequests on idle events, from the service table's announce
 * callback, from a settings save and from the exit steps. The status kind
 * (changed or update) is decided against servicesSaved once per call,
 * before any client is told, so every client hears the same kind. An
 * answer is the periodic datagram itself, broadcast, so that one answer
 * serves every request pending, whichever socket of the asking box took it. */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broadcast.h"
#include "kit.h"
#include "listener.h"
#include "logging.h"
#include "services.h"
#include "settings.h"
#include "wire.h"

#define BC_FIRST_DELAY 10            /* first datagram 0.1 s after start */
/* Requests read per idle event at most: one answer serves them all, so
 * more gain nothing; a flood beyond this waits in the socket's buffer,
 * where the kernel drops what does not fit, and costs the event at most
 * this many short reads. */
#define BC_REQUESTS_PER_EVENT 16
/* Ticks between two answers at least, whoever asked: at most 4 answers a
 * second in all, a few datagrams of at most 1351 bytes, however many
 * addresses a flood comes from. */
#define BC_ANSWER_SPACING 25
/* Ticks before a request from an address that was just answered is
 * answered again: at most one answer a second per sender address. */
#define BC_SENDER_SPACING 100
/* Sender addresses remembered for their spacing; a new sender takes the
 * entry answered longest ago (the global spacing bounds the rest). */
#define BC_SENDERS 16
#define BC_REQUEST_BUFFER 64         /* more than a request, so a longer datagram shows */

int gBroadcastSocket = -1;                  /* UDP socket, -1 when none */
int gBroadcastReady = 0;                    /* set once the socket and timer exist */
int gBroadcastTimer = -1;                   /* timer slot, -1 when none */
static char servicesSaved[SVC_SERVICES_SIZE]; /* services text at the previous call */
static in_addr_t bcOwnAddress = 0;          /* eth0's address (network order), 0 when unknown */
static int bcRequestSocket = -1;            /* bound to gBroadcastPort for requests, -1 when none */

typedef struct {
    in_addr_t address;                      /* the sender, network order; 0: entry free */
    dword answeredTick;                     /* tick of the last answer that served it */
    int waiting;                            /* 1 while its request waits for an answer */
} BcSender;

static BcSender bcSenders[BC_SENDERS];      /* senders of recent requests */
static int bcAnswerPending = 0;             /* 1 while a request waits for an answer */
static dword bcAnswerDue = 0;               /* earliest tick the pending answer may go */
static int bcAnswerSent = 0;                /* 1 once an answer went out */
static dword bcLastAnswerTick = 0;          /* tick of the last answer */

static void bcLearnAddress(void)
{
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    /* Without an IPv4 address on eth0 the text stays empty rather than
     * announcing a made-up address. */
    if (ioctl(gBroadcastSocket, SIOCGIFADDR, &request) != 0) {
        return;
    }
    struct sockaddr_in address;
    memcpy(&address, &request.ifr_addr, sizeof(address));
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    snprintf(gIPAddress, sizeof(gIPAddress), "%s", text);
    bcOwnAddress = address.sin_addr.s_addr;
}

/* The socket the clients' requests arrive on: bound to the broadcast port
 * with SO_REUSEADDR, so that a VornClient on the same box can bind the same
 * port for the servers' datagrams. Without it requests go unanswered and
 * the periodic broadcast goes on. */
static void bcOpenRequests(void)
{
    int on = 1;
    struct sockaddr_in address;

    bcRequestSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (bcRequestSocket < 0) {
        bcRequestSocket = -1;
        LOG(1, "Failed to open the discovery request socket. errno = %d.", errno);
        return;
    }
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(gBroadcastPort);
    if (setsockopt(bcRequestSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(bcRequestSocket, (struct sockaddr *)&address, sizeof(address)) != 0) {
        LOG(1, "Failed to bind the discovery request socket to port %d. errno = %d.",
            (int)gBroadcastPort, errno);
        close(bcRequestSocket);
        bcRequestSocket = -1;
        return;
    }
    LOG(2, "Discovery request socket = %d, port %d.", bcRequestSocket, (int)gBroadcastPort);
}

void initialiseBroadcast(void)
{
    LOG(2, "Initialising broadcast.");
    gBroadcastSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (gBroadcastSocket < 0) {
        gBroadcastSocket = -1;
        LOG(2, "Failed to initialise broadcast socket.");
        return;
    }
    LOG(2, "Broadcast socket = %d.", gBroadcastSocket);
    int on = 1;
    if (setsockopt(gBroadcastSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        LOG(2, "Failed to initialise broadcast permissions.");
        close(gBroadcastSocket);
        gBroadcastSocket = -1;
        return;
    }
    if (gBroadcastFrequency != 0) {
        gBroadcastTimer = cronRegisterEvent(gBroadcastTicks, TAP_GetTick() + BC_FIRST_DELAY,
                                            broadcastServices);
        LOG(2, "Broadcast event ID = %d.", gBroadcastTimer);
    }
    bcLearnAddress();
    bcOpenRequests();
    gBroadcastReady = 1;
    LOG(2, "Broadcast initialised, my IP Address = '%s'.", gIPAddress);
}

int broadcastServices(void)
{
    LOG(3, "broadcastServices().");
    broadcastNetworkServices(0);
    return 0;
}

int bcFormatDatagram(char *buf)
{
    int length = snprintf(buf, BC_DATAGRAM_SIZE,
                          WIRE_DGRAM_START "\t%s\t%s\t%s\t%d\t%d\t%s\t" WIRE_DGRAM_END "\r\n", gMACAddress,
                          gIPAddress, gPVRName, (int)TAP_GetSystemId(), (int)gListeningPort,
                          gServicesString);
    if (length < 0) {
        return 0;
    }
    if (length >= BC_DATAGRAM_SIZE) {
        return BC_DATAGRAM_SIZE - 1;
    }
    return length;
}

/* A datagram went out: every request pending has its answer. */
static void bcServeWaiting(void)
{
    dword now = TAP_GetTick();

    for (int i = 0; i < BC_SENDERS; i++) {
        if (bcSenders[i].waiting) {
            bcSenders[i].waiting = 0;
            bcSenders[i].answeredTick = now;
        }
    }
    bcAnswerPending = 0;
}

static void bcSendDatagram(void)
{
    char datagram[BC_DATAGRAM_SIZE];
    int length = bcFormatDatagram(datagram);
    struct sockaddr_in target;
    memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_port = htons(gBroadcastPort);
    target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    errno = 0;
    int sent = (int)sendto(gBroadcastSocket, datagram, (size_t)length,
                           MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr *)&target,
                           sizeof(target));
    LOG(3, "Broadcast sent '%s' (%d octets), errno = %d.", datagram, sent, errno);
    bcServeWaiting();
}

int broadcastNetworkServices(int full)
{
    LOG(1, "Broadcasting services '%d'.", full);
    if (gBroadcastFrequency != 0) {
        bcSendDatagram();
    } else {
        LOG(3, "Broadcast disabled.");
    }
    if (gClientCount != 0) {
        int changed = strcmp(gServicesString, servicesSaved) != 0;
        for (int slot = 0; slot < LS_CLIENT_SLOTS; slot++) {
            if (!lsSlotInUse(slot)) {
                continue;
            }
            if (full == 1) {
                sendWelcomeMessage(slot, changed ? MSG_StatusChanged : MSG_StatusUpdate);
            } else {
                sendAliveMessage(slot);
            }
        }
    }
    memcpy(servicesSaved, gServicesString, sizeof(servicesSaved));
    return 0;
}

/* A new broadcast timer, first firing 0.1 s from now. */
static int bcRegisterTimer(void)
{
    return cronRegisterEvent(gBroadcastTicks, TAP_GetTick() + BC_FIRST_DELAY, broadcastServices);
}

static void bcUnregisterTimer(void)
{
    if (gBroadcastTimer >= 0) {
        cronUnregisterEvent(gBroadcastTimer);
    }
}

void bcApplyFrequency(int old, int now)
{
    if (old != 0 && now == 0) {
        LOG(2, "Broadcasts were just disabled.");
        bcUnregisterTimer();
        gBroadcastTimer = -1;
    }
    if (old == 0 && now != 0) {
        LOG(2, "Broadcasts were just enabled.");
        if (gBroadcastTimer == -1) {
            gBroadcastTimer = bcRegisterTimer();
            LOG(2, "Broadcast event ID = %d.", gBroadcastTimer);
        }
    }
    if (old != now && old != 0 && now != 0) {
        LOG(2, "Resetting broadcast frequency.");
        bcUnregisterTimer();
        gBroadcastTimer = bcRegisterTimer();
    }
}

void bcAnnounceServices(void)
{
    if (gBroadcastReady) {
        LOG(2, "runScripts: About to broadcast services.");
        broadcastNetworkServices(1);
    }
}

void bcClose(void)
{
    LOG(2, "exitRoutine(): Closing broadcast socket.");
    if (gBroadcastSocket >= 0) {
        close(gBroadcastSocket);
    }
    if (bcRequestSocket >= 0) {
        close(bcRequestSocket);
    }
    gBroadcastSocket = -1;
    bcRequestSocket = -1;
    bcAnswerPending = 0;
    gBroadcastReady = 0;
}

/* The entry of a sender: its own, else a free one, else the one answered
 * longest ago that does not wait; NULL when all 16 wait (the pending
 * answer serves this sender too). */
static BcSender *bcSenderEntry(in_addr_t address)
{
    dword now = TAP_GetTick();
    BcSender *oldest = NULL;

    for (int i = 0; i < BC_SENDERS; i++) {
        if (bcSenders[i].address == address) {
            return &bcSenders[i];
        }
    }
    for (int i = 0; i < BC_SENDERS; i++) {
        BcSender *entry = &bcSenders[i];
        if (entry->address == 0) {
            return entry;
        }
        if (!entry->waiting &&
            (oldest == NULL || now - entry->answeredTick > now - oldest->answeredTick)) {
            oldest = entry;
        }
    }
    return oldest;
}

/* A request from address: due at once, or a second after the answer that
 * last served this sender. */
static void bcTakeRequest(in_addr_t address)
{
    dword now = TAP_GetTick();
    dword due = now;
    BcSender *sender = bcSenderEntry(address);

    if (sender != NULL) {
        if (sender->address == address && now - sender->answeredTick < BC_SENDER_SPACING) {
            due = sender->answeredTick + BC_SENDER_SPACING;
        }
        sender->address = address;
        sender->waiting = 1;
    }
    if (!bcAnswerPending || (int)(due - bcAnswerDue) < 0) {
        bcAnswerDue = due;
    }
    bcAnswerPending = 1;
}

/* 1 when the datagram is a request: exactly 48 bytes, the signature and
 * the request's type. Nothing else of it is trusted or used. */
static int bcIsRequest(const byte *data, ssize_t size)
{
    return size == WIRE_SHORT_SIZE && memcmp(data, WIRE_SIGNATURE, WIRE_SIGNATURE_SIZE) == 0 &&
           wireGetLe32(data + WIRE_OFS_TYPE) == MSG_Request;
}

/* Reads one datagram of the request socket and takes it when a request;
 * 0 when none was waiting. */
static int bcReadOne(void)
{
    byte data[BC_REQUEST_BUFFER];
    struct sockaddr_in from;
    socklen_t size = sizeof(from);
    char text[INET_ADDRSTRLEN];

    memset(&from, 0, sizeof(from));
    ssize_t got = recvfrom(bcRequestSocket, data, sizeof(data), MSG_DONTWAIT,
                           (struct sockaddr *)&from, &size);
    if (got < 0) {
        return 0;
    }
    /* The box's own datagrams come back to it, and other servers'
     * announcements share the port: neither is a request to answer. */
    if (from.sin_addr.s_addr == bcOwnAddress ||
        (got >= (ssize_t)strlen(WIRE_DGRAM_START) &&
         memcmp(data, WIRE_DGRAM_START, strlen(WIRE_DGRAM_START)) == 0)) {
        return 1;
    }
    text[0] = '\0';
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    if (!bcIsRequest(data, got)) {
        LOG(3, "Rejected a datagram of %d octets from %s on the broadcast port.", (int)got, text);
        return 1;
    }
    LOG(3, "Discovery request from %s.", text);
    bcTakeRequest(from.sin_addr.s_addr);
    return 1;
}

void bcReadRequests(void)
{
    if (bcRequestSocket < 0) {
        return;
    }
    for (int i = 0; i < BC_REQUESTS_PER_EVENT && bcReadOne(); i++) {
    }
    /* The owner turned the announcements off: a request is not one. */
    if (gBroadcastFrequency == 0) {
        bcAnswerPending = 0;
        return;
    }
    dword now = TAP_GetTick();
    if (!bcAnswerPending || (int)(now - bcAnswerDue) < 0 ||
        (bcAnswerSent && now - bcLastAnswerTick < BC_ANSWER_SPACING)) {
        return;
    }
    LOG(3, "Answering discovery requests.");
    bcAnswerSent = 1;
    bcLastAnswerTick = now;
    bcSendDatagram();
}
