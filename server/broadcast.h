/* Discovery broadcast: the UDP announcement datagram, its timer, and the
 * pushes to connected clients that go with each announcement. Called from
 * TAP_Main, the timer table (idle event), the service scripts and a settings
 * save. Only one datagram is sent per call; nothing here ever waits. */
#ifndef VORN_SERVER_BROADCAST_H
#define VORN_SERVER_BROADCAST_H

#include "tap.h"

#define BC_ADDRESS_SIZE 32
#define BC_DATAGRAM_SIZE 1400       /* the datagram is at most 1351 bytes */

extern int gBroadcastSocket;        /* UDP socket, -1 when none */
extern int gBroadcastReady;         /* 1 once initialiseBroadcast completed */
extern int gBroadcastTimer;         /* timer slot of the periodic broadcast, -1 when none */
extern char gIPAddress[BC_ADDRESS_SIZE]; /* dotted IPv4 of eth0 */

void initialiseBroadcast(void);
/* Interval in ticks for a frequency choice; -1 for 0 (off), 3000 when unknown. */
int getBroadcastTicks(int frequency);
/* Timer callback; 0 keeps the registered interval. */
int broadcastServices(void);
/* full 1: the services were just re-evaluated (status messages to the
 * clients); 0: periodic tick (Alive to the clients). Always 0. */
int broadcastNetworkServices(int full);
/* Formats the datagram into buf (BC_DATAGRAM_SIZE bytes); its length. */
int bcFormatDatagram(char *buf);

#endif
