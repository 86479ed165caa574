/* Connection listener: the TCP listening socket, the 16 client slots and
 * the messages of the client connection. Called from the idle event, the
 * broadcast and the exit steps. Sends never wait: a send that cannot be
 * completed at once counts as failed and frees the slot, so a client that
 * stops reading cannot stall the box. */
#ifndef VORN_SERVER_LISTENER_H
#define VORN_SERVER_LISTENER_H

#include <netinet/in.h>

#include "tap.h"

#define LS_CLIENT_SLOTS 16
#define LS_RECEIVE_SIZE 8192
#define LS_SHORT_SIZE 48
#define LS_STATUS_SIZE 1216

#define MSG_StatusUpdate 0
#define MSG_StatusChanged 1
#define MSG_Poll 2
#define MSG_Alive 3
#define MSG_Exiting 4

extern int gListenSocket;                             /* listening socket, -1 when none */
extern struct sockaddr_in gServerSocket;              /* address the listener is bound to */
extern int gServerStatus;                             /* 1 while listening */
extern int gClientSockets[LS_CLIENT_SLOTS];           /* client sockets, -1 when free */
extern struct sockaddr_in gClientDetails[LS_CLIENT_SLOTS]; /* peer of each slot */
extern int gClientCount;                              /* occupied slots */

/* 1 when listening, 0 on failure. */
int initialiseServer(void);
void NetServerCheck(void);
void NetClientRead(void);
void sendWelcomeMessage(int slot, int type);
void sendAliveMessage(int slot);
void sendExitingMessage(int slot);
void closeClientSocket(int slot);
/* Lowest free slot, -1 when all are taken. */
int nextFreeClientSocket(void);

#endif
