/* Remote screen mode: owns rmtStatus, rmtSocket and the remote-control type
 * of this box. Called by the event dispatch (keys, idle event) and by the
 * main screen's yellow key. This build has no remote screen: rmtConnect only
 * says so, so rmtStatus stays 0 and the other entry points are never reached
 * from the dispatch; they do nothing if they are. */
#include "remote.h"

#include <stddef.h>

#include "discovery.h"
#include "keyhandler.h"
#include "logging.h"

int rmtStatus = 0;              /* 1 while remote screen mode runs */
int rmtSocket = -1;             /* its TCP socket */
int gLocalRemoteType = 1;       /* remote-control type of this box */

void rmtConnect(int serverIndex)
{
    LOG(1, "rmtConnect(): remote screen mode is not available (server index %d).", serverIndex);
    rmtStatus = 0;
}

void rmtDisconnect(void)
{
}

void rmtSendKey(dword keyCode)
{
    (void)keyCode;
}

void rmtReadSocket(void)
{
}

int getRemoteType(word systemId)
{
    return khRemoteType(systemId);
}
