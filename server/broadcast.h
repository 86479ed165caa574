/* Discovery broadcast: the UDP announcement datagram, its timer, the
 * pushes to connected clients that go with each announcement, and the
 * answers to the clients' discovery requests. Called from TAP_Main, the
 * idle event (the timer table, bcReadRequests), the service table's
 * announce callback, the settings screen's save and the exit steps. Only
 * one datagram is sent per call; nothing here ever waits. */
#ifndef VORN_SERVER_BROADCAST_H
#define VORN_SERVER_BROADCAST_H

#include "tap.h"

#define BC_DATAGRAM_SIZE 1400       /* the datagram is at most 1351 bytes */

extern int gBroadcastSocket;        /* UDP socket, -1 when none */
extern int gBroadcastReady;         /* 1 once initialiseBroadcast completed */
extern int gBroadcastTimer;         /* timer slot of the periodic broadcast, -1 when none */

void initialiseBroadcast(void);
/* Timer callback; 0 keeps the registered interval. */
int broadcastServices(void);
/* full 1: the services were just re-evaluated (status messages to the
 * clients); 0: periodic tick (Alive to the clients). Always 0. */
int broadcastNetworkServices(int full);
/* After a settings save: starts, stops or restarts the timer for the
 * interval choice now (gBroadcastTicks already set), old being the one before. */
void bcApplyFrequency(int old, int now);
/* The services were re-evaluated: announce them when the broadcast is ready. */
void bcAnnounceServices(void);
/* Idle event: reads the waiting discovery requests (a bounded number) and
 * answers them with the datagram once the answer bounds allow. Requests
 * are dropped unanswered while broadcasts are off. */
void bcReadRequests(void);
/* Exit step: closes the socket; the broadcast is not ready afterwards. */
void bcClose(void);
/* Formats the datagram into buf (BC_DATAGRAM_SIZE bytes); its length. */
int bcFormatDatagram(char *buf);

#endif
