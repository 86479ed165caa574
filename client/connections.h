/* Server connections: the TCP connection to each server in the table, its
 * messages, the alive poll, the time-out check and the disconnect steps.
 * Called from the idle event, the two timers and the exit steps; no socket
 * call waits: a connect is finished on later idle events, and a message
 * that arrives in pieces is handled once its last piece is read. */
#ifndef VORN_CLIENT_CONNECTIONS_H
#define VORN_CLIENT_CONNECTIONS_H

#include <stddef.h>

#include "tap.h"
#include "wire.h"

/* Disconnect kinds, named in the first log line of serverDisconnect. */
#define DISCONNECT_EXITING 1
#define DISCONNECT_POLL_FAILED 2
#define DISCONNECT_TIMED_OUT 3
#define DISCONNECT_CLOSED 4       /* a read found the connection closed or reset */

/* A message from a server, as connReadMessage reads it. */
typedef struct {
    int type;                               /* MSG_StatusUpdate ... MSG_Exiting, or any other */
    dword tapCount;                         /* plug-in count the peer claims */
    dword tapIds[WIRE_TAP_SLOTS];           /* the 16 plug-in id slots */
    dword servicesLength;                   /* services text length the peer claims */
    char services[WIRE_SERVICES_SIZE + 1];  /* the services field, a string */
} ConnMessage;

/* Reads a whole message of a server: size bytes (any shorter than a status
 * message read as if zeros followed). 1 when it starts with the signature, 0 when it
 * is unknown data. */
int connReadMessage(const unsigned char *data, size_t size, ConnMessage *message);

/* Starts the connect of every pending record, or finishes one under way
 * (made, failed, or failed for taking 3 s). */
void processPending(void);
/* One non-blocking read per connected record. */
void readActiveServers(void);
/* Timer callbacks; 0 keeps the registered period. */
int askAlive(void);
int checkServerTimeout(void);
/* Drops a connected server: playback check, stop scripts, socket, entry. 0. */
int serverDisconnect(int index, int kind);
/* Exit steps: drops every connected server (its stop scripts run) and
 * closes the connects still under way. */
void connClose(void);

#endif
