/* Message receiver: the reassembly of one message of the server-client
 * connection from the pieces TCP delivers. A message is its 12 bytes of
 * signature and type, then the rest that its type gives; no message is
 * shorter than WIRE_SHORT_SIZE, so the first receive may ask for that many
 * without reaching into the next message. */
#include "receiver.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

/* Receives per call at most: the header part, the rest of a status
 * message, and one more that finds nothing. */
#define RCV_RECEIVES 3

void rcvReset(RcvBuffer *buffer)
{
    buffer->have = 0;
    buffer->done = 0;
    buffer->error = 0;
}

size_t rcvMessageSize(const byte *bytes, size_t have)
{
    dword type;

    if (have < WIRE_OFS_TYPE + 4) {
        return WIRE_SHORT_SIZE;
    }
    type = wireGetLe32(bytes + WIRE_OFS_TYPE);
    if (type == MSG_StatusUpdate || type == MSG_StatusChanged) {
        return WIRE_STATUS_SIZE;
    }
    return WIRE_SHORT_SIZE;
}

/* 1 while the bytes held can still be the start of the signature. */
static int rcvSigned(const RcvBuffer *buffer)
{
    size_t length = buffer->have < WIRE_SIGNATURE_SIZE ? buffer->have : WIRE_SIGNATURE_SIZE;

    return memcmp(buffer->bytes, WIRE_SIGNATURE, length) == 0;
}

int rcvRead(int socket, RcvBuffer *buffer)
{
    size_t need;
    size_t asked;
    ssize_t got;
    int i;

    if (buffer->done) {
        rcvReset(buffer);
    }
    for (i = 0; i < RCV_RECEIVES; i++) {
        need = rcvMessageSize(buffer->bytes, buffer->have);
        asked = need - buffer->have;
        errno = 0;
        got = recv(socket, buffer->bytes + buffer->have, asked, MSG_DONTWAIT);
        if (got == 0) {
            rcvReset(buffer);
            return RCV_CLOSED;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return RCV_PARTIAL;
            }
            buffer->error = errno;
            buffer->have = 0;
            return RCV_ERROR;
        }
        buffer->have += (size_t)got;
        if (!rcvSigned(buffer)) {
            buffer->done = 1;
            return RCV_UNKNOWN;
        }
        if (buffer->have == rcvMessageSize(buffer->bytes, buffer->have)) {
            buffer->done = 1;
            return RCV_WHOLE;
        }
        if ((size_t)got < asked) {
            return RCV_PARTIAL;
        }
    }
    return RCV_PARTIAL;
}

void rcvReadable(const int *sockets, int count, byte *ready)
{
    struct pollfd looks[RCV_POLL_MAX];
    int i;
    int found;
    int first = 0;

    if (count > RCV_POLL_MAX) {
        count = RCV_POLL_MAX;
    }
    while (first < count && sockets[first] < 0) {
        first++;
    }
    for (i = 0; i < count; i++) {
        looks[i].fd = sockets[i]; /* poll passes over a negative one */
        looks[i].events = POLLIN;
        looks[i].revents = 0;
    }
    /* No connection: no system call. */
    found = first < count ? poll(looks, (nfds_t)count, 0) : 0;
    for (i = 0; i < count; i++) {
        ready[i] = sockets[i] >= 0 && (found < 0 || looks[i].revents != 0);
    }
}
