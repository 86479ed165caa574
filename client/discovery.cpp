/* Server discovery: owns gServerTable, its two state counters and the UDP
 * socket bound to port 54492 on which the servers' broadcasts arrive and
 * from which the client's discovery request goes out. A record changes
 * state only through the disc* transitions below, which keep
 * gConnectionsPending and gConnectionsActive equal to the records in those
 * states and assert it; the connections module owns the sockets they hold.
 * checkBroadcast is called from the idle event and reads what is queued,
 * up to DISC_READS_PER_EVENT datagrams, never waiting. A datagram enters
 * the table only when its unique id is exactly 12 upper-case hex digits
 * (the id names the server's options file and keys the table, so an empty
 * or odd id must never get in) and its sender holds fewer than
 * DISC_MAX_PER_ADDRESS entries. */
#include "discovery.h"

#include <arpa/inet.h>
#include <assert.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging.h"
#include "settings.h"
#include "sysprobe.h"
#include "wire.h"

ServerRecord gServerTable[DISC_MAX_SERVERS]; /* the known servers */
int gConnectionsPending = 0;                 /* records in SERVER_PENDING */
int gConnectionsActive = 0;                  /* records in SERVER_CONNECTED */
int gBroadcastSocket = -1;                   /* UDP listening socket */
int gBroadcastListening = 0;                 /* 1 once bound */

#define DISC_BUFFER_SIZE 10240
/* Bytes of a datagram read at fixed places: the start marker, its tab, the id. */
#define DISC_DATAGRAM_NEEDS (WIRE_DGRAM_ID_OFFSET + WIRE_UNIQUE_ID_LENGTH + 1)
/* Datagrams read at most per idle event: with an idle event about every
 * 10 ms this drains 25,000 a second, more than a flood of junk brings,
 * so the queue never fills and a server's broadcast is not lost in it,
 * while one idle event stays a matter of milliseconds. */
#define DISC_READS_PER_EVENT 256
#define DISC_FAULT_SIZE 64
/* Entries one sender address may hold: a box has one address and runs one
 * server, so four leave room for a test rig or a few servers behind one
 * router, while a machine announcing many made-up ids still leaves twelve
 * entries to everybody else. */
#define DISC_MAX_PER_ADDRESS 4
/* The wait before a failed connect is tried again (ticks): 5 s after the
 * first failure, doubling with each further one up to 2 min, so that a
 * server announcing a dead address costs one connect per 2 min at most;
 * but never longer than one and a half times the server's own datagram
 * interval once that is a real broadcast period (10 s or more, the
 * shortest a server uses), so that a server reachable again is connected
 * within two of its broadcasts. */
#define DISC_RETRY_FIRST 500
#define DISC_RETRY_LONGEST 12000
#define DISC_PERIOD_SHORTEST 1000
/* Servers refused while the table is full, each logged once; the list
 * empties when an entry frees. Beyond its size one line says that more
 * are refused, so that a sender of made-up ids cannot fill the log. */
#define DISC_FULL_REPORTS DISC_MAX_SERVERS
static char discFullIds[DISC_FULL_REPORTS][WIRE_UNIQUE_ID_LENGTH + 1]; /* refused and logged */
static int discFullCount = 0;                /* entries of discFullIds in use */
static int discFullMoreLogged = 0;           /* 1 once the list overflowed */
static dword discRetryWait[DISC_MAX_SERVERS];    /* ticks before the next connect, 0 before a failure */
static dword discAttemptTick[DISC_MAX_SERVERS];  /* tick the last connect was asked for */
static dword discDatagramTick[DISC_MAX_SERVERS]; /* tick of the server's last datagram */
static dword discInterval[DISC_MAX_SERVERS];     /* ticks between its last two datagrams, 0 when unknown */

int discRecordsIn(int state)
{
    int count = 0;
    int i;

    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (gServerTable[i].inUse != 0 && gServerTable[i].state == state) {
            count++;
        }
    }
    return count;
}

/* The counters must be what the records say after every transition, and
 * a free entry holds no socket and no state. */
static void discCheckCounters(void)
{
#ifndef NDEBUG
    int i;

    assert(gConnectionsPending == discRecordsIn(SERVER_PENDING));
    assert(gConnectionsActive == discRecordsIn(SERVER_CONNECTED));
    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        assert(gServerTable[i].inUse != 0 ||
               (gServerTable[i].socket == -1 && gServerTable[i].state == SERVER_NOT_CONNECTED &&
                gServerTable[i].uniqueId[0] == '\0'));
    }
#endif
}

static void discEmptyRecord(ServerRecord *server)
{
    memset(server, 0, sizeof(*server));
    server->socket = -1;
}

void discInitialiseTable(void)
{
    int i;

    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        discEmptyRecord(&gServerTable[i]);
        discRetryWait[i] = 0;
        discInterval[i] = 0;
    }
    gConnectionsPending = 0;
    gConnectionsActive = 0;
}

void discSetSocket(int index, int socket)
{
    assert(gServerTable[index].state == SERVER_PENDING);
    gServerTable[index].socket = socket;
}

void discSetConnected(int index)
{
    assert(gServerTable[index].state == SERVER_PENDING && gServerTable[index].socket != -1);
    gServerTable[index].state = SERVER_CONNECTED;
    /* A connect tried again may come long after the server was first
     * heard: the time-out counts from the connection. */
    gServerTable[index].lastHeardTick = TAP_GetTick();
    discRetryWait[index] = 0;
    gConnectionsPending--;
    gConnectionsActive++;
    discCheckCounters();
}

void discSetNotConnected(int index)
{
    assert(gServerTable[index].state == SERVER_PENDING);
    gServerTable[index].socket = -1;
    gServerTable[index].state = SERVER_NOT_CONNECTED;
    if (discRetryWait[index] == 0) {
        discRetryWait[index] = DISC_RETRY_FIRST;
    } else if (discRetryWait[index] < DISC_RETRY_LONGEST / 2) {
        discRetryWait[index] *= 2;
    } else {
        discRetryWait[index] = DISC_RETRY_LONGEST;
    }
    gConnectionsPending--;
    discCheckCounters();
}

void discFreeRecord(int index)
{
    ServerRecord *server = &gServerTable[index];

    if (server->state == SERVER_PENDING) {
        gConnectionsPending--;
    } else if (server->state == SERVER_CONNECTED) {
        gConnectionsActive--;
    }
    discEmptyRecord(server);
    discRetryWait[index] = 0;
    discInterval[index] = 0;
    discFullCount = 0;
    discFullMoreLogged = 0;
    discCheckCounters();
}

static void discSetPending(int index)
{
    assert(gServerTable[index].inUse != 0 && gServerTable[index].state == SERVER_NOT_CONNECTED);
    gServerTable[index].socket = -1;
    gServerTable[index].state = SERVER_PENDING;
    discAttemptTick[index] = TAP_GetTick();
    gConnectionsPending++;
    discCheckCounters();
}

/* The id must be the whole unique-id field: the marker's tab in front of
 * it, 12 upper-case hex digits and the field's tab behind them. 1 when it
 * is; else 0, with what is wrong in fault (DISC_FAULT_SIZE bytes) unless
 * fault is NULL: a datagram is only formatted for the log. */
static int discCheckId(const char *datagram, int length, char *fault)
{
    int end = WIRE_DGRAM_ID_OFFSET;
    int i;

    if (length < WIRE_DGRAM_ID_OFFSET || datagram[WIRE_DGRAM_ID_OFFSET - 1] != '\t') {
        if (fault != NULL) {
            snprintf(fault, DISC_FAULT_SIZE, "no tab after the start marker");
        }
        return 0;
    }
    while (end < length && datagram[end] != '\t') {
        end++;
    }
    if (end == length) {
        if (fault != NULL) {
            snprintf(fault, DISC_FAULT_SIZE, "it ends before the tab after the unique id");
        }
        return 0;
    }
    if (end - WIRE_DGRAM_ID_OFFSET != WIRE_UNIQUE_ID_LENGTH) {
        if (fault != NULL) {
            snprintf(fault, DISC_FAULT_SIZE, "the unique id has %d characters, not %d",
                     end - WIRE_DGRAM_ID_OFFSET, WIRE_UNIQUE_ID_LENGTH);
        }
        return 0;
    }
    for (i = WIRE_DGRAM_ID_OFFSET; i < end; i++) {
        char c = datagram[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            if (fault != NULL) {
                snprintf(fault, DISC_FAULT_SIZE, "the unique id is not %d upper-case hex digits",
                         WIRE_UNIQUE_ID_LENGTH);
            }
            return 0;
        }
    }
    return 1;
}

/* An IPv4 address as dotted text (INET_ADDRSTRLEN bytes): what inet_ntop
 * writes, at a small part of its cost, since every datagram needs two. */
static void discAddressText(const struct in_addr *address, char *text)
{
    const unsigned char *octet = (const unsigned char *)&address->s_addr;
    char *out = text;
    int i;

    for (i = 0; i < 4; i++) {
        unsigned value = octet[i];
        if (value >= 100) {
            *out++ = (char)('0' + value / 100);
        }
        if (value >= 10) {
            *out++ = (char)('0' + value / 10 % 10);
        }
        *out++ = (char)('0' + value % 10);
        *out++ = i < 3 ? '.' : '\0';
    }
}

/* The dotted address of "eth0"; the request's result is ignored, so the text
 * is whatever the request left (0.0.0.0 when it failed). */
static void discOwnAddress(int sock, char *text)
{
    struct ifreq request;
    struct sockaddr_in address;

    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    (void)ioctl(sock, SIOCGIFADDR, &request);
    memcpy(&address, &request.ifr_addr, sizeof(address));
    discAddressText(&address.sin_addr, text);
}

int initialiseBroadcastListen(void)
{
    struct sockaddr_in address;
    int result;
    int on = 1;

    LOG(3, "Initialising broadcast.");
    gBroadcastSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (gBroadcastSocket == -1) {
        LOG(3, "Failed to initialise broadcast socket.");
        return 0;
    }
    LOG(3, "Broadcast socket = {%d}.", gBroadcastSocket);
    /* A VornServer on the same box listens for requests on this port too,
     * and the request goes out to the broadcast address from here. */
    (void)setsockopt(gBroadcastSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    (void)setsockopt(gBroadcastSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));

    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(WIRE_DISCOVERY_PORT);
    result = bind(gBroadcastSocket, (struct sockaddr *)&address, sizeof(address));
    if (result != 0) {
        LOG(3, "bind() failed, %d.", result);
        return -1;
    }
    LOG(3, "bind() succeeded, %d.", result);
    (void)spSetNonBlocking(gBroadcastSocket);
    gBroadcastListening = 1;
    discSendRequest();
    return 1;
}

int discSendRequest(void)
{
    byte request[WIRE_SHORT_SIZE];
    struct sockaddr_in address;
    ssize_t sent;

    if (!gBroadcastListening) {
        return -1;
    }
    /* The client's own id field stays zero: it knows no MAC text. */
    wirePutShort(request, MSG_Request, TAP_GetTick(), "", WIRE_REQUEST_TEXT);

    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    address.sin_port = htons(WIRE_DISCOVERY_PORT);
    errno = 0;
    sent = sendto(gBroadcastSocket, request, sizeof(request), MSG_DONTWAIT,
                  (struct sockaddr *)&address, sizeof(address));
    if (sent != (ssize_t)sizeof(request)) {
        LOG(3, "Discovery request not sent, errno = %d.", errno);
        return -1;
    }
    LOG(3, "Discovery request sent.");
    return 0;
}

int findServer(const char *uniqueId)
{
    int i;

    LOG(3, "Searching for server ID '%s'.", uniqueId);
    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (gServerTable[i].inUse != 0 && strcmp(gServerTable[i].uniqueId, uniqueId) == 0) {
            return i;
        }
    }
    return -1;
}

/* The entry of a server that is not connected (its connect failed) and
 * has not been heard for the time-out, the longest silent first; -1 when
 * none. Such an entry would otherwise hold its place for good, and a table
 * full of them would keep every live server out. */
static int discStaleEntry(void)
{
    dword now = TAP_GetTick();
    dword longest = 0;
    int found = -1;
    int i;

    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        const ServerRecord *server = &gServerTable[i];
        dword silent = now - server->lastHeardTick;
        if (server->inUse == 0 || server->state != SERVER_NOT_CONNECTED ||
            silent < (dword)gServerTimeout) {
            continue;
        }
        if (found == -1 || silent > longest) {
            found = i;
            longest = silent;
        }
    }
    return found;
}


/* Entries in use that hold a server of the address. */
static int discEntriesOf(const char *ipAddress)
{
    int count = 0;
    int i;

    for (i = 0; i < DISC_MAX_SERVERS; i++) {
        if (gServerTable[i].inUse != 0 && strcmp(gServerTable[i].ipAddress, ipAddress) == 0) {
            count++;
        }
    }
    return count;
}

/* The wait before the entry's failed connect is tried again: its growing
 * wait, but at most one and a half of the server's broadcast periods. */
static dword discRetryAfter(int index)
{
    dword wait = discRetryWait[index];
    dword period = discInterval[index];

    if (period >= DISC_PERIOD_SHORTEST && wait > period + period / 2) {
        wait = period + period / 2;
    }
    return wait;
}

/* Another datagram of a server in the table. Only an entry that is not
 * connected has anything to do: its connect is asked for again once its
 * wait is over. Its last-heard tick is not refreshed: its silence counts
 * from the first datagram, so a sender that keeps announcing dead servers
 * cannot hold the table against a live one. */
static void discHeardAgain(int index)
{
    ServerRecord *server = &gServerTable[index];
    dword now = TAP_GetTick();
    dword waited = now - discAttemptTick[index];

    discInterval[index] = now - discDatagramTick[index];
    discDatagramTick[index] = now;
    if (server->state != SERVER_NOT_CONNECTED) {
        server->lastHeardTick = now;
        return;
    }
    if (waited < discRetryAfter(index)) {
        return;
    }
    LOG(3, "Server '%s' [%d]: connecting again, %d ticks after the last attempt.",
        server->uniqueId, index, (int)waited);
    discSetPending(index);
}

int addServer(const char *uniqueId)
{
    int i;

    LOG(3, "Adding server ID '%s'.", uniqueId);
    for (i = 0; i < DISC_MAX_SERVERS && gServerTable[i].uniqueId[0] != '\0'; i++) {
    }
    if (i == DISC_MAX_SERVERS) {
        i = discStaleEntry();
        if (i == -1) {
            return -1;
        }
        LOG(3, "Dropping server '%s' [%d]: not connected and not heard for %d ticks.",
            gServerTable[i].uniqueId, i, (int)(TAP_GetTick() - gServerTable[i].lastHeardTick));
        discFreeRecord(i);
    }
    gServerTable[i].inUse = 1;
    snprintf(gServerTable[i].uniqueId, sizeof(gServerTable[i].uniqueId), "%s", uniqueId);
    gServerTable[i].lastHeardTick = TAP_GetTick();
    return i;
}

/* Reads one field of at most width characters, ended by the separator, into
 * field (width + 1 bytes). Returns the position behind the separator, or
 * NULL when the field is longer than width or the separator is missing: the
 * reading then stops and the fields behind stay empty. An empty field is
 * read as empty and the reading goes on, so that a server without a name
 * keeps its port and system id. */
static const char *discReadField(const char *text, char separator, char *field, int width)
{
    int length = 0;

    while (text[length] != '\0' && text[length] != separator && length < width) {
        field[length] = text[length];
        length++;
    }
    field[length] = '\0';
    if (text[length] != separator) {
        return NULL;
    }
    return text + length + 1;
}

void discReadFields(const char *datagram, DiscFields *fields)
{
    static const int widths[6] = {32, 32, 32, 64, 32, 32};
    char *texts[6] = {fields->marker, fields->idField, fields->ipField,
                      fields->name,   fields->sysId,   fields->port};
    const char *position = datagram;
    int i;

    for (i = 0; i < 6; i++) {
        texts[i][0] = '\0';
    }
    fields->rest[0] = '\0';
    for (i = 0; i < 6 && position != NULL; i++) {
        position = discReadField(position, '\t', texts[i], widths[i]);
    }
    if (position != NULL) {
        (void)discReadField(position, '\n', fields->rest, 1034);
    }
}

/* Fills a new entry from the datagram's fields: marker, unique id, address,
 * name, system id, port and the rest of the line. */
static void discFillRecord(int index, const char *datagram, const char *sender)
{
    static DiscFields fields;
    ServerRecord *server = &gServerTable[index];

    discReadFields(datagram, &fields);
    LOG(3, "Server '%s', name = '%s', IP = '%s'/'%s', SysID = '%s', Port = '%s'.",
        fields.idField, fields.name, fields.ipField, sender, fields.sysId, fields.port);
    LOG(3, "Services = '%s'", fields.rest);
    if (fields.name[0] == '\0') {
        LOG(3, "Server '%s' does not have a name, using uniqueID instead.", fields.idField);
        snprintf(fields.name, sizeof(fields.name), "%s", fields.idField);
    }
    snprintf(server->ipAddress, sizeof(server->ipAddress), "%s", sender);
    snprintf(server->name, sizeof(server->name), "%.63s", fields.name);
    server->port = (word)strtoul(fields.port, NULL, 10);
    server->systemId = (word)strtoul(fields.sysId, NULL, 10);
    server->lastHeardTick = TAP_GetTick();
    discDatagramTick[index] = server->lastHeardTick;
    discInterval[index] = 0;
    discSetPending(index);
}

int discReadDatagram(const char *datagram, int length, char *uniqueId)
{
    int copied = length - WIRE_DGRAM_ID_OFFSET;

    if (copied < 0) {
        copied = 0;
    } else if (copied > WIRE_UNIQUE_ID_LENGTH) {
        copied = WIRE_UNIQUE_ID_LENGTH;
    }
    memset(uniqueId, 0, WIRE_UNIQUE_ID_LENGTH + 1);
    if (copied > 0) {
        memcpy(uniqueId, datagram + WIRE_DGRAM_ID_OFFSET, (size_t)copied);
    }
    if (strncmp(datagram, WIRE_DGRAM_START, strlen(WIRE_DGRAM_START)) != 0) {
        return DISC_NOT_SERVER;
    }
    return discCheckId(datagram, length, NULL) ? DISC_SERVER : DISC_BAD_ID;
}

/* A server the table cannot take, full (perAddress 0) or holding its
 * address's share of entries (1): logged at level 1 with its name and
 * address the first time only, not at each of its broadcasts. */
static void discReportRefused(const char *uniqueId, const char *datagram, const char *sender,
                              int perAddress)
{
    static DiscFields fields;
    int i;

    for (i = 0; i < discFullCount; i++) {
        if (strcmp(discFullIds[i], uniqueId) == 0) {
            return;
        }
    }
    if (discFullCount == DISC_FULL_REPORTS) {
        if (!discFullMoreLogged) {
            LOG(1, "Servers refused: further ones are not logged.");
            discFullMoreLogged = 1;
        }
        return;
    }
    snprintf(discFullIds[discFullCount], sizeof(discFullIds[0]), "%s", uniqueId);
    discFullCount++;
    discReadFields(datagram, &fields);
    if (perAddress) {
        LOG(1, "Server '%s' (%s) at %s is not added: %d servers of that address are listed.",
            fields.name[0] != '\0' ? fields.name : uniqueId, uniqueId, sender,
            DISC_MAX_PER_ADDRESS);
    } else {
        LOG(1, "Server table full: server '%s' (%s) at %s is not added.",
            fields.name[0] != '\0' ? fields.name : uniqueId, uniqueId, sender);
    }
}

/* Handles one queued datagram; 0 when none was queued. */
static int discReadOne(void)
{
    static char datagram[DISC_BUFFER_SIZE + 1]; /* one more byte keeps it a string */
    struct sockaddr_in from;
    socklen_t fromLength = sizeof(from);
    char sender[INET_ADDRSTRLEN];
    char own[INET_ADDRSTRLEN];
    char uniqueId[WIRE_UNIQUE_ID_LENGTH + 1];
    ssize_t length;
    int index;

    memset(&from, 0, sizeof(from));
    errno = 0;
    length = recvfrom(gBroadcastSocket, datagram, DISC_BUFFER_SIZE, MSG_DONTWAIT,
                      (struct sockaddr *)&from, &fromLength);
    if (length <= 0) {
        return 0;
    }
    /* The text ends after what came; a short one reads as zeros up to the
     * end of its fixed-place id. Nothing is cleared while none comes. */
    datagram[length] = '\0';
    if (length < DISC_DATAGRAM_NEEDS) {
        memset(datagram + length, 0, (size_t)(DISC_DATAGRAM_NEEDS - length));
    }
    discAddressText(&from.sin_addr, sender);
    LOG(3, "%s(): Received %d octets from '%s'.", "checkBroadcast", (int)length, sender);
    int kind = discReadDatagram(datagram, (int)length, uniqueId);
    if (kind == DISC_NOT_SERVER) {
        return 1;
    }
    LOG(3, "%s(): Packet is from VornServer.", "checkBroadcast");

    discOwnAddress(gBroadcastSocket, own);
    if (strcmp(own, sender) == 0) {
        LOG(3, "My packet [%s = %s], ignoring.", own, sender);
        return 1;
    }
    LOG(3, "Not my packet [%s != %s], processing!", own, sender);

    LOG(3, "Server IniqueID = '%s'.", uniqueId);
    if (kind != DISC_SERVER) {
        /* Checked again only to say why, when the line is logged. */
        if (gLoggingLevel >= 3) {
            char fault[DISC_FAULT_SIZE];
            (void)discCheckId(datagram, (int)length, fault);
            LOG(3, "Datagram from '%s' ignored: %s.", sender, fault);
        }
        return 1;
    }

    index = findServer(uniqueId);
    if (index != -1) {
        LOG(3, "Server ID '%s' found in slot %d.", uniqueId, index);
        discHeardAgain(index);
        return 1;
    }
    if (discEntriesOf(sender) >= DISC_MAX_PER_ADDRESS) {
        discReportRefused(uniqueId, datagram, sender, 1);
        return 1;
    }
    LOG(3, "Server '%s' not found.  Adding server.", uniqueId);
    index = addServer(uniqueId);
    LOG(3, "Server '%s' added in slot %d.", uniqueId, index);
    if (index == -1) {
        discReportRefused(uniqueId, datagram, sender, 0);
        return 1;
    }
    discFillRecord(index, datagram, sender);
    return 1;
}

void checkBroadcast(void)
{
    int i;

    for (i = 0; i < DISC_READS_PER_EVENT && discReadOne(); i++) {
    }
}

void discClose(void)
{
    if (gBroadcastSocket != -1) {
        close(gBroadcastSocket);
        gBroadcastSocket = -1;
        gBroadcastListening = 0;
    }
}
