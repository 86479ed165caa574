/* Wire formats shared by both plug-ins: the discovery datagram's markers,
 * the TCP messages between VornServer and VornClient (signature, types,
 * field offsets and sizes), the remote-screen protocol's words, the default
 * ports, and the little-endian word helpers every reader and writer uses.
 * Fields are written and read byte by byte at these offsets, never through a
 * struct laid over a buffer, so the layout is the same on a big-endian box. */
#ifndef VORN_WIRE_H
#define VORN_WIRE_H

#include <stddef.h>
#include <string.h>

#include "tap.h"

/* ---- Ports. */
#define WIRE_DISCOVERY_PORT 54492   /* the client listens here (fixed) */
#define WIRE_DEFAULT_TCP_PORT 54492 /* the server's listening port, default */
#define WIRE_REMOTE_PORT 1413       /* VornRemote, default */

/* ---- Discovery datagram: "KOOKABURRA\tID\tADDR\tNAME\tSYSID\tPORT\tSERVICES\tARRUBAKOOK\r\n". */
#define WIRE_DGRAM_START "KOOKABURRA"
#define WIRE_DGRAM_END "ARRUBAKOOK"
#define WIRE_DGRAM_ID_OFFSET 11     /* the start marker and its tab */
#define WIRE_UNIQUE_ID_LENGTH 12    /* MAC address, upper-case hex */

/* ---- TCP messages between server and client. */
#define WIRE_SIGNATURE "Wollemi!"
#define WIRE_SIGNATURE_SIZE 8
#define WIRE_STATUS_SIZE 1216       /* Status Update / Status Changed */
#define WIRE_SHORT_SIZE 48          /* Poll, Alive, Exiting */

#define MSG_StatusUpdate 0
#define MSG_StatusChanged 1
#define MSG_Poll 2
#define MSG_Alive 3
#define MSG_Exiting 4
/* UDP only: a client's discovery request, a short message of 48 bytes sent
 * to the broadcast port. Servers of the older rules, which do not listen
 * there, and clients, which read only "KOOKABURRA" datagrams, drop it; a
 * server answers with its ordinary discovery datagram. */
#define MSG_Request 5
#define WIRE_REQUEST_TEXT "Request\r\n"

/* Header of every message. */
#define WIRE_OFS_TYPE 8             /* word */
#define WIRE_OFS_TICK 12            /* word: sender's tick */
#define WIRE_OFS_ID 16              /* text[16]: sender's unique id */
#define WIRE_ID_SIZE 16
/* Short messages: a text after the header. */
#define WIRE_OFS_SHORT_TEXT 32      /* text[16]: "Alive\r\n", "Exiting\r\n" */
#define WIRE_SHORT_TEXT_SIZE 16
/* Status messages. */
#define WIRE_OFS_NAME 32            /* text[64]: the server's name */
#define WIRE_NAME_SIZE 64
#define WIRE_OFS_ADDRESS 96         /* text[16]: dotted address */
#define WIRE_ADDRESS_SIZE 16
#define WIRE_OFS_RESERVED 112       /* word: 0 */
#define WIRE_OFS_SYSTEM_ID 116      /* word */
#define WIRE_OFS_TAP_COUNT 120      /* word: plug-in table entries looked at */
#define WIRE_OFS_TAP_IDS 124        /* 16 words: plug-in ids */
#define WIRE_TAP_SLOTS 16
#define WIRE_OFS_SERVICES_LENGTH 188 /* word */
#define WIRE_OFS_SERVICES 192       /* text[1024]: the services text */
#define WIRE_SERVICES_SIZE 1024

/* ---- Remote screen (VornRemote): a stream of 32-bit little-endian words. */
#define RMT_MSG_ALIVE 0             /* client -> VornRemote: alive */
#define RMT_MSG_CREDENTIALS 1       /* client -> VornRemote: 1, check */
#define RMT_MSG_KEY 3               /* client -> VornRemote: 3, key code */
#define RMT_TILE_SIZE 16            /* pixels on a side */
#define RMT_TILE_COLUMNS 45
#define RMT_TILE_ROWS 36
#define RMT_TILE_COUNT 1620         /* 45 x 36 */
#define RMT_TILE_ALT_BASE 3000      /* block 3000 + n is tile n too */
#define RMT_BLOCK_MESSAGE 2000      /* one word: a message id */
#define RMT_MESSAGE_BLOCK_WORDS 3
#define MID_RecordingDialog 0
#define MID_AuthFailed 1
#define MID_DirectOn 2
#define MID_DirectOff 3
#define MID_OSDframeComplete 4

/* ---- Little-endian words. */
static inline dword wireGetLe32(const byte *at)
{
    return (dword)at[0] | ((dword)at[1] << 8) | ((dword)at[2] << 16) | ((dword)at[3] << 24);
}

static inline void wirePutLe32(byte *at, dword value)
{
    at[0] = (byte)(value & 0xFF);
    at[1] = (byte)((value >> 8) & 0xFF);
    at[2] = (byte)((value >> 16) & 0xFF);
    at[3] = (byte)((value >> 24) & 0xFF);
}

/* Copies text into a zeroed field of fieldSize bytes, leaving room for its
 * NUL. A plain loop: the client imports no strnlen for it. */
static inline void wirePutText(byte *at, const char *text, size_t fieldSize)
{
    for (size_t i = 0; i + 1 < fieldSize && text[i] != '\0'; i++) {
        at[i] = (byte)text[i];
    }
}

/* A short message (Poll, Alive, Exiting, the discovery request) of
 * WIRE_SHORT_SIZE bytes: the header with the sender's tick and id (""
 * leaves the id zero) and its text. */
static inline void wirePutShort(byte *message, dword type, dword tick, const char *id,
                                const char *text)
{
    memset(message, 0, WIRE_SHORT_SIZE);
    memcpy(message, WIRE_SIGNATURE, WIRE_SIGNATURE_SIZE);
    wirePutLe32(message + WIRE_OFS_TYPE, type);
    wirePutLe32(message + WIRE_OFS_TICK, tick);
    wirePutText(message + WIRE_OFS_ID, id, WIRE_ID_SIZE);
    wirePutText(message + WIRE_OFS_SHORT_TEXT, text, WIRE_SHORT_TEXT_SIZE);
}

#endif
