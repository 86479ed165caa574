/* Remote screen mode: the entry points the event dispatch and the main
 * screen call, and the remote-control type of this box. While rmtStatus is
 * 1 every key goes here; this build never enters the mode, so rmtStatus
 * stays 0. */
#ifndef VORN_CLIENT_REMOTE_H
#define VORN_CLIENT_REMOTE_H

#include "tap.h"

extern int rmtStatus;           /* 1 while remote screen mode runs */
extern int rmtSocket;           /* its TCP socket, -1 when none */
extern int gLocalRemoteType;    /* remote-control type of this box, 0..3 */

/* Starts remote screen mode for the server in that table entry. */
void rmtConnect(int serverIndex);
/* Leaves remote screen mode. */
void rmtDisconnect(void);
/* Sends one key to the remote box. */
void rmtSendKey(dword keyCode);
/* Reads and paints what the remote box sent. */
void rmtReadSocket(void);
/* Remote-control type of a model by its system id; 1 when not listed. */
int getRemoteType(word systemId);

#endif
