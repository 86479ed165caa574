/* Server discovery: the server table, its state counters and the UDP
 * listening socket that fills it from the servers' broadcasts. The table is
 * read by every other module of the client; its records change state only
 * through the transitions declared here (the connections module calls them
 * for its connects and disconnects). An entry whose connect failed is
 * connected again when its server's datagrams keep coming, after a wait
 * that grows with each failure, and is reused for another server once it
 * has been silent for the time-out; one sender address holds a few entries
 * at most. */
#ifndef VORN_CLIENT_DISCOVERY_H
#define VORN_CLIENT_DISCOVERY_H

#include "sysprobe.h"
#include "tap.h"

#define DISC_MAX_SERVERS 16

#define SERVER_NOT_CONNECTED 0
#define SERVER_PENDING 1
#define SERVER_CONNECTED 2

typedef struct {
    int inUse;              /* 1 while the entry holds a server */
    char uniqueId[16];      /* 12 upper-case hex digits of the server's MAC */
    char name[64];          /* display name, at most 63 characters */
    char ipAddress[16];     /* dotted address the broadcast came from */
    word port;              /* the server's TCP port */
    dword lastHeardTick;    /* tick when the server was last heard from */
    int socket;             /* TCP socket, -1 when none */
    int state;              /* SERVER_NOT_CONNECTED, _PENDING or _CONNECTED */
    word systemId;          /* the server box's firmware system id */
    char services[1024];    /* services text received last */
} ServerRecord;

/* What a received datagram is (discReadDatagram). */
#define DISC_NOT_SERVER 0   /* no VornServer start marker */
#define DISC_BAD_ID 1       /* a VornServer's, but its id is not 12 upper-case hex digits */
#define DISC_SERVER 2       /* a VornServer's with a valid id */

/* The tab-separated fields of a server's datagram, each cut at its width. */
typedef struct {
    char marker[33];
    char idField[33];
    char ipField[33];
    char name[65];
    char sysId[33];
    char port[33];
    char rest[1035];        /* the services text, up to the line feed */
} DiscFields;

extern ServerRecord gServerTable[DISC_MAX_SERVERS];
extern int gConnectionsPending;   /* records in SERVER_PENDING */
extern int gConnectionsActive;    /* records in SERVER_CONNECTED */
extern int gBroadcastSocket;      /* UDP listening socket, -1 when none */
extern int gBroadcastListening;   /* 1 once the socket is bound */

/* Record transitions; each keeps the two counters true. The sockets are
 * the connections module's: it opens them and closes them before it
 * calls discSetNotConnected or discFreeRecord. */
/* Start: every record free, both counters 0. */
void discInitialiseTable(void);
/* A pending record's connect socket (-1 when none). */
void discSetSocket(int index, int socket);
/* Pending with a socket -> connected; counts as heard now. */
void discSetConnected(int index);
/* Pending -> not connected (socket -1): the entry stays in use, and the
 * wait before its connect is tried again grows. */
void discSetNotConnected(int index);
/* Any state -> free and cleared. */
void discFreeRecord(int index);
/* Records in use in the state. */
int discRecordsIn(int state);

/* Makes and binds the listening socket. 1 when listening, 0 when no socket
 * could be made, -1 when the port cannot be bound: the plug-in must end then. */
int initialiseBroadcastListen(void);
/* Handles the queued datagrams, at most 256 of them. */
void checkBroadcast(void);
/* Broadcasts one discovery request (a short message of type MSG_Request)
 * to the discovery port, which servers answer with their datagram. Sent
 * once when the socket is bound and on the list's reload key. 0 when sent,
 * -1 when not (no socket, or the send failed; logged at level 3). */
int discSendRequest(void);
/* Index of the entry in use with that unique id, or -1. */
int findServer(const char *uniqueId);
/* Index of the entry taken for a new server: a free one, else the one of a
 * server not connected and not heard for the time-out; -1 when none. */
int addServer(const char *uniqueId);
/* Reads a received datagram: length bytes with a NUL after them. Copies
 * the text of its unique-id field (at most 12 characters) into uniqueId
 * (13 bytes) and returns DISC_NOT_SERVER, DISC_BAD_ID or DISC_SERVER. */
int discReadDatagram(const char *datagram, int length, char *uniqueId);
/* Reads the fields of a server's datagram (a string). A field longer than
 * its width or without its tab ends the reading; those after it are empty. */
void discReadFields(const char *datagram, DiscFields *fields);
/* Exit steps: closes the listening socket. */
void discClose(void);

#endif
