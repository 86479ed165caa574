/* Discovery broadcast: owns the UDP socket, the broadcast timer, the own
 * learning of the own IP text and servicesSaved, the services text as last
 * announced. Called from TAP_Main, from the timer table on idle events, from
 * the service table's announce callback, from a settings save and from the
 * exit steps. The status
 * kind (changed or update) is decided against servicesSaved once per call,
 * before any client is told, so every client hears the same kind. */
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

int gBroadcastSocket = -1;                  /* UDP socket, -1 when none */
int gBroadcastReady = 0;                    /* set once the socket and timer exist */
int gBroadcastTimer = -1;                   /* timer slot, -1 when none */
static char servicesSaved[SVC_SERVICES_SIZE]; /* services text at the previous call */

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
    gBroadcastSocket = -1;
    gBroadcastReady = 0;
}
