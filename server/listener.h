/* Connection listener: the TCP listening socket, the 16 client slots and
 * the messages of the client connection. Called from the idle event, the
 * broadcast and the exit steps. Sends never wait: a send that cannot be
 * completed at once counts as failed and frees the slot, so a client that
 * stops reading cannot stall the box. */
#ifndef VORN_SERVER_LISTENER_H
#define VORN_SERVER_LISTENER_H

#include <stddef.h>

#include "tap.h"
#include "wire.h"

#define LS_CLIENT_SLOTS 16

extern int gServerStatus;                             /* 1 while listening */
extern int gClientCount;                              /* occupied slots */

/* Reads what a client sent: size bytes, any shorter than a header read as
 * if zeros followed. 1 when it starts with the signature, with its type
 * word in *type; 0 when it is unknown data. */
int lsReadMessage(const byte *data, size_t size, int *type);
/* 1 when listening, 0 on failure. */
int initialiseServer(void);
void NetServerCheck(void);
void NetClientRead(void);
void sendWelcomeMessage(int slot, int type);
void sendAliveMessage(int slot);
void sendExitingMessage(int slot);
void closeClientSocket(int slot);
/* 1 when the slot holds a client. */
int lsSlotInUse(int slot);
/* Exit step: closes the listener, tells every client "Exiting" and closes it. */
void lsClose(void);

#endif
