/* Remote screen mode: shows a server box's screen and sends it this box's
 * keys. The event dispatch calls rmtFinishConnect and rmtReadSocket from the
 * idle event, rmtSendKey for every key while rmtStatus is 1, rmtDisconnect
 * on the emergency exit key and rmtClose from the exit steps; the main
 * screen's yellow key and launcher sub-code 6 call rmtConnect. The connect
 * never waits: while rmtConnecting is 1 the mode is not yet entered. */
#ifndef VORN_CLIENT_REMOTE_H
#define VORN_CLIENT_REMOTE_H

#include "tap.h"

#define RMT_CONNECT_TIMEOUT 300    /* ticks a connect may take (3 s) */
#define RMT_READ_LIMIT 262144      /* bytes one receive takes at most */
#define RMT_READ_BUDGET_US 3000    /* an idle event reads for 3 ms at most */
#define RMT_BLOCKS_PER_IDLE 2048   /* blocks one idle event handles at most (a frame is 1621) */

extern int rmtStatus;           /* 1 while remote screen mode runs (connected) */
extern int rmtSocket;           /* its TCP socket, -1 when none */
extern int rmtConnecting;       /* 1 while a connect is under way */
extern int gLocalRemoteType;    /* remote-control type of this box, 0..3 */
extern int gRemoteRemoteType;   /* remote-control type of the server box, 0..3 */

/* Starts remote screen mode for the server in that table entry: the connect
 * is started, and rmtFinishConnect enters the mode once it is made. Ignored
 * while the mode runs or a connect is under way. */
void rmtConnect(int serverIndex);
/* Idle work while rmtConnecting is 1: enters the mode once the connect has
 * been made, gives up when it failed or took longer than the time-out. */
void rmtFinishConnect(void);
/* Leaves remote screen mode and redraws the client's menu. */
void rmtDisconnect(void);
/* Exit steps: closes the socket (or the connect under way) and frees what
 * the mode holds, without logging or redrawing. */
void rmtClose(void);
/* Translates and sends one key to the remote box. */
void rmtSendKey(dword keyCode);
/* Alive timer callback: sends an alive message. */
int rmtSendAlive(void);
/* Reads and paints what the remote box sent, until the socket is empty or
 * an idle event's bound is reached, then repaints once if a frame ended;
 * a connection the server closed ends the mode. */
void rmtReadSocket(void);
/* Draws the frame and the server's name and makes the region visible. */
void rmtRefreshScreen(void);
/* Fills the key translation matrix for that server. */
void rmtInitialiseKeyCodes(int serverIndex);
/* The block reader under rmtReadSocket: what it hands on. A tile block's
 * number (0..1619) and its count run words at runs; a message block's id. */
typedef void (*RmtTileFn)(dword tile, const byte *runs, dword count);
typedef void (*RmtMessageFn)(dword id);
/* Makes the receive buffer, words long and empty; 1 when the heap gave it.
 * rmtClose frees it. */
int rmtAllocateBuffer(dword words);
/* Where the next receive goes (behind what the buffer holds) and how many
 * bytes it may bring, at most RMT_READ_LIMIT; 0 when there is no buffer. */
dword rmtReceiveRoom(byte **at);
/* Takes the bytes a receive put at rmtReceiveRoom's place (0 to go on with
 * blocks left over): hands on blocks now complete to paint or message, at
 * most maxBlocks steps (a block, a skipped word), skips blocks too long for
 * the buffer and keeps the rest, with a partial word, for the next call.
 * Returns the steps taken. */
dword rmtTakeReceived(dword received, dword maxBlocks, RmtTileFn paint, RmtMessageFn message);
/* Decodes a tile's runs (count words, each a colour and a repeat count in
 * its top byte) into RMT_TILE_SIZE x RMT_TILE_SIZE 32-bit pixels whose bytes
 * are blue, green, red and alpha; pixels no run reaches are zero. */
void rmtDecodeTile(const byte *runs, dword count, dword *pixels);
/* Remote-control type of a model by its system id; 1 when not listed. */
int getRemoteType(word systemId);

#endif
