/* Message receiver shared by both plug-ins: gathers the bytes of one TCP
 * message of the server-client connection until it is whole, over as many
 * idle events as the peer takes. Called from the server's slot reads and
 * the client's server reads, each with its own RcvBuffer per connection,
 * after one look at all their connections (rcvReadable).
 * A receive never asks for more than the message still lacks, so the
 * buffer is bounded by the largest message and the bytes of the next
 * message stay in the socket for the next call. */
#ifndef VORN_RECEIVER_H
#define VORN_RECEIVER_H

#include <stddef.h>

#include "tap.h"
#include "wire.h"

/* Results of rcvRead. */
#define RCV_ERROR -2     /* the receive failed; the error number in error */
#define RCV_CLOSED -1    /* the peer closed its end (a part held is dropped) */
#define RCV_PARTIAL 0    /* no whole message yet: nothing came, or a part */
#define RCV_WHOLE 1      /* bytes[0..have) is one whole message */
#define RCV_UNKNOWN 2    /* bytes[0..have) cannot begin a message (no signature) */

typedef struct {
    byte bytes[WIRE_STATUS_SIZE]; /* the message gathered so far */
    size_t have;                  /* bytes of it received */
    int done;                     /* 1 once the bytes were handed out whole or unknown */
    int error;                    /* error number of an RCV_ERROR */
} RcvBuffer;

/* Empties the buffer, for a new connection. */
void rcvReset(RcvBuffer *buffer);
/* The size of the message that bytes[0..have) begins: WIRE_SHORT_SIZE while
 * its type is not read yet or for any type but a status message's. */
size_t rcvMessageSize(const byte *bytes, size_t have);
/* Receives, without waiting, what the message under way still lacks. A
 * whole or unknown message is kept in the buffer until the next call. */
int rcvRead(int socket, RcvBuffer *buffer);

/* The most sockets one rcvReadable call looks at. */
#define RCV_POLL_MAX 16

/* Sets ready[i] to 1 for each of sockets[0..count) that a read would not
 * wait on (data, its end or an error), else 0; sockets below 0 are never
 * ready. One system call for all of them, where a receive on each would
 * cost one each on nearly every idle event. When the look fails, every
 * socket is ready, so that the reads find out. count <= RCV_POLL_MAX. */
void rcvReadable(const int *sockets, int count, byte *ready);

#endif
