/* Remote screen mode: owns rmtStatus, rmtSocket, the receive buffer, the
 * off-screen region, the alive timer and the key translation of both boxes'
 * remote-control types. Called by the event dispatch (idle event, keys, exit
 * steps), by the main screen's yellow key and by the kit's timer. Nothing
 * here waits: the connect is finished on later idle events, one idle event
 * reads until the socket is empty, RMT_READ_BUDGET_US have passed or
 * RMT_BLOCKS_PER_IDLE blocks were handled, and repaints once at most; sends
 * that cannot go out at once end the mode, and so does a connection the
 * server closed. The stream's words are little-endian on every host. */
#include "remote.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "discovery.h"
#include "keyhandler.h"
#include "logging.h"
#include "nettext.h"
#include "settings.h"
#include "wire.h"

#define RMT_SCREEN_WIDTH 720
#define RMT_SCREEN_HEIGHT 576
#define RMT_TILE_PIXELS (RMT_TILE_SIZE * RMT_TILE_SIZE)
#define RMT_PIXEL_FORMAT 1       /* TAP_Osd_DrawPixmap: bytes blue, green, red, alpha */
#define RMT_LAST_TILE (RMT_TILE_COUNT - 1)
#define RMT_FRAME_COLOUR 0xFFC0DEF1u
#define RMT_DARK_COLOUR 0xFF101010u
#define RMT_REFRESH_TIMEOUT 300    /* ticks after the last tile */
#define RMT_ALIVE_PERIOD 500
#define RMT_FIRST_ALIVE 10
#define RMT_PASSWORD_SIZE 128
#define RMT_KEY_ROWS 100
#define RMT_REMOTE_TYPES 4

int rmtStatus = 0;              /* 1 while the mode runs (connected) */
int rmtSocket = -1;             /* TCP socket, -1 when none */
int rmtConnecting = 0;          /* 1 while the connect is under way */
int rmtServerIndex = -1;        /* server table index of the connected server */
int rmtCron = -1;               /* alive timer, -1 when none */
word rmtRgn = 0;                /* the full-screen region, while rmtRgnMade */
int gLocalRemoteType = 1;       /* remote-control type of this box */
int gRemoteRemoteType = 1;      /* remote-control type of the server box */
dword gKeyMatrix[RMT_KEY_ROWS]; /* local key low byte -> remote key low byte */
dword rmtScreenRefreshFlag = 0; /* tick of the last tile painted; 0 = none pending */

/* Receive buffer: bufferRemaining whole words carried over from the last
 * read, then bufferPartial bytes of a word not yet complete. */
static dword *buffer = NULL;
static dword bufferCapacity = 0;  /* words */
static dword bufferRemaining = 0; /* words */
static dword bufferPartial = 0;   /* bytes, 0..3 */
/* Words still to skip of a block too long for the buffer. */
static dword rmtSkipWords = 0;
/* 1 when the last take stopped at its bound: whole blocks may wait. */
static int rmtBlocksWaiting = 0;
/* 1 when something asked for a repaint during this idle event. */
static int rmtRepaintWanted = 0;

static int rmtRgnMade = 0;        /* 1 while rmtRgn exists */
static int rmtTookNormal = 0;     /* 1 when the mode took the display itself */
static dword rmtConnectTick = 0;  /* tick the connect was started */
static dword rmtCheck = 0;        /* credentials check value for the connect */
static struct sockaddr_in rmtAddress; /* where the connect goes */
static char rmtServerName[WIRE_NAME_SIZE]; /* the server's name as at the start */
alignas(64) static dword rmtTile[RMT_TILE_PIXELS]; /* one decoded tile: pixel bytes blue, green, red, alpha */

/* Key translation: entry [key low byte][remote type]. Types 0 and 1, and
 * every row not listed, are the identity. */
static dword localToUniversal[RMT_KEY_ROWS][RMT_REMOTE_TYPES];
static dword universalToRemote[RMT_KEY_ROWS][RMT_REMOTE_TYPES];
static int rmtTablesBuilt = 0;

static const dword rmtLocalRows[][3] = {   /* row, type 2, type 3 */
    {35, 35, 63}, {36, 72, 36}, {37, 69, 37}, {38, 70, 38}, {62, 73, 62}, {63, 71, 63},
    {69, 68, 69}, {71, 63, 71}, {72, 36, 72}, {73, 37, 73}, {74, 38, 74},
};
static const dword rmtRemoteRows[][3] = {  /* row, type 2, type 3 */
    {36, 72, 36}, {37, 73, 37}, {38, 74, 38}, {63, 71, 35}, {68, 69, 68},
    {69, 37, 69}, {70, 38, 70}, {71, 63, 71}, {72, 36, 72}, {73, 62, 73},
};

static void rmtBuildTables(void)
{
    dword i;
    int type;

    for (i = 0; i < RMT_KEY_ROWS; i++) {
        for (type = 0; type < RMT_REMOTE_TYPES; type++) {
            localToUniversal[i][type] = i;
            universalToRemote[i][type] = i;
        }
    }
    for (i = 0; i < sizeof rmtLocalRows / sizeof rmtLocalRows[0]; i++) {
        localToUniversal[rmtLocalRows[i][0]][2] = rmtLocalRows[i][1];
        localToUniversal[rmtLocalRows[i][0]][3] = rmtLocalRows[i][2];
    }
    for (i = 0; i < sizeof rmtRemoteRows / sizeof rmtRemoteRows[0]; i++) {
        universalToRemote[rmtRemoteRows[i][0]][2] = rmtRemoteRows[i][1];
        universalToRemote[rmtRemoteRows[i][0]][3] = rmtRemoteRows[i][2];
    }
    rmtTablesBuilt = 1;
}

int getRemoteType(word systemId)
{
    return khRemoteType(systemId);
}

static int rmtTypeColumn(int type)
{
    return type >= 0 && type < RMT_REMOTE_TYPES ? type : 1;
}

void rmtInitialiseKeyCodes(int serverIndex)
{
    int local;
    int remote;
    dword i;

    LOG(4, "rmtInitialiseKeyCodes(): Initialising RCU translation matrix.");
    if (!rmtTablesBuilt) {
        rmtBuildTables();
    }
    gRemoteRemoteType = getRemoteType(gServerTable[serverIndex].systemId);
    LOG(4, "Local RCU type = %d, remote RCU type = %d.", gLocalRemoteType, gRemoteRemoteType);
    local = rmtTypeColumn(gLocalRemoteType);
    remote = rmtTypeColumn(gRemoteRemoteType);
    for (i = 0; i < RMT_KEY_ROWS; i++) {
        gKeyMatrix[i] = local == remote ? i
                                        : universalToRemote[localToUniversal[i][local]][remote];
    }
}

/* Sends words as one message; 0 when all of it went out at once. A peer
 * that closed gives an error, never a signal; a peer that stopped reading
 * gives a short send, which counts as failed too. */
static int rmtSendWords(dword first, dword second, int count)
{
    byte message[8];
    ssize_t sent;
    size_t length = (size_t)count * 4;

    if (rmtSocket == -1) {
        return -1;
    }
    wirePutLe32(message, first);
    wirePutLe32(message + 4, second);
    sent = send(rmtSocket, message, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent == (ssize_t)length ? 0 : -1;
}

static void rmtConnectFailed(int error)
{
    LOG(3, "rmtConnect(): failed to connect to server '%s', errno = %d.", rmtServerName, error);
    if (rmtSocket != -1) {
        close(rmtSocket);
    }
    rmtSocket = -1;
    rmtConnecting = 0;
    rmtStatus = 0;
}

void rmtConnect(int serverIndex)
{
    const ServerRecord *server;
    char password[RMT_PASSWORD_SIZE];
    int port;

    if (rmtStatus == 1 || rmtConnecting) {
        return;
    }
    rmtServerName[0] = '\0';
    if (serverIndex < 0 || serverIndex >= DISC_MAX_SERVERS) {
        rmtConnectFailed(EINVAL);
        return;
    }
    server = &gServerTable[serverIndex];
    memcpy(rmtServerName, server->name, sizeof rmtServerName);
    rmtServerName[sizeof rmtServerName - 1] = '\0';
    optReadServerOptions(server->uniqueId, password, sizeof password, &port);
    rmtCheck = password[0] != '\0' ? CRC32(0xFFFFFFFFu, password, (dword)strlen(password)) : 0;
    memset(password, 0, sizeof password);
    LOG(4, "rmtConnect(): trying VornRemote on port %d.", port);
    LOG(3, "rmtConnect(): Connecting to server index %d, '%s' '%s'.", serverIndex,
        server->ipAddress, server->name);

    errno = 0;
    rmtSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (rmtSocket == -1) {
        LOG(3, "Failed to connect to server '%s', errno = %d.", rmtServerName, errno);
        return;
    }
    /* A key is one small write: it goes out at once, not when the last one
     * has been acknowledged. */
    {
        int one = 1;
        setsockopt(rmtSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    memset(&rmtAddress, 0, sizeof rmtAddress);
    rmtAddress.sin_family = AF_INET;
    rmtAddress.sin_port = htons((uint16_t)port);
    if (server->inUse == 0 || inet_pton(AF_INET, server->ipAddress, &rmtAddress.sin_addr) != 1) {
        rmtConnectFailed(EINVAL);
        return;
    }
    rmtServerIndex = serverIndex;
    rmtConnectTick = TAP_GetTick();
    rmtConnecting = 1;
    if (connect(rmtSocket, (struct sockaddr *)&rmtAddress, sizeof rmtAddress) == 0) {
        rmtFinishConnect();
    } else if (errno != EINPROGRESS) {
        rmtConnectFailed(errno);
    }
}

int rmtAllocateBuffer(dword words)
{
    if (buffer != NULL) {
        TAP_MemFree(buffer);
    }
    buffer = (dword *)TAP_MemAlloc(words * 4);
    bufferCapacity = buffer != NULL ? words : 0;
    bufferRemaining = 0;
    bufferPartial = 0;
    rmtSkipWords = 0;
    rmtBlocksWaiting = 0;
    return buffer != NULL;
}

/* The connect has been made: the mode starts. */
static void rmtEnterMode(void)
{
    static const dword sizes[] = {RMT_SCREEN_WIDTH * RMT_SCREEN_HEIGHT,
                                  RMT_SCREEN_WIDTH * RMT_SCREEN_HEIGHT / 2, 8192};
    size_t i;

    rmtConnecting = 0;
    LOG(4, "rmtConnect(): connected to server '%s'.", rmtServerName);
    rmtStatus = 1;
    if (rmtSendWords(RMT_MSG_CREDENTIALS, rmtCheck, 2) != 0) {
        LOG(1, "Failed to send 'credentials', closing VornRemote connection.");
        rmtDisconnect();
        return;
    }
    for (i = 0; i < sizeof sizes / sizeof sizes[0] && !rmtAllocateBuffer(sizes[i]); i++) {
    }
    rmtScreenRefreshFlag = 0;
    LOG(4, "Buffer capacity = %d.", (int)bufferCapacity);
    if (buffer == NULL) {
        LOG(1, "No memory for the VornRemote receive buffer, closing VornRemote connection.");
        rmtDisconnect();
        return;
    }
    rmtInitialiseKeyCodes(rmtServerIndex);
    rmtCron = cronRegisterEvent(RMT_ALIVE_PERIOD, TAP_GetTick() + RMT_FIRST_ALIVE, rmtSendAlive);

    TAP_ExitNormal();
    rmtTookNormal = 1;
    rmtRgn = TAP_Osd_Create(0, 0, RMT_SCREEN_WIDTH, RMT_SCREEN_HEIGHT, 0, 0);
    if (rmtRgn == 0xFFFF) {
        LOG(1, "No OSD region for the remote screen, closing VornRemote connection.");
        rmtDisconnect();
        return;
    }
    rmtRgnMade = 1;
    TAP_Osd_FillBox(rmtRgn, 0, 0, RMT_SCREEN_WIDTH, RMT_SCREEN_HEIGHT,
                    gRemoteBorderWidth != 0 ? RMT_FRAME_COLOUR : RMT_DARK_COLOUR);
    TAP_Osd_Sync();
}

void rmtFinishConnect(void)
{
    int error;

    if (!rmtConnecting) {
        return;
    }
    /* Asking again tells how the connect went without waiting: made (0 or
     * EISCONN), still under way (EALREADY) or failed (its error). */
    errno = 0;
    if (connect(rmtSocket, (struct sockaddr *)&rmtAddress, sizeof rmtAddress) == 0 ||
        errno == EISCONN) {
        rmtEnterMode();
        return;
    }
    error = errno;
    if (error == EALREADY || error == EINPROGRESS) {
        if (TAP_GetTick() - rmtConnectTick > RMT_CONNECT_TIMEOUT) {
            rmtConnectFailed(ETIMEDOUT);
        }
        return;
    }
    rmtConnectFailed(error);
}

/* Frees what the mode holds; 1 when it was running. */
static int rmtRelease(void)
{
    int wasRunning = rmtStatus == 1 || rmtConnecting;

    if (rmtCron != -1) {
        cronUnregisterEvent(rmtCron);
        rmtCron = -1;
    }
    if (rmtSocket != -1) {
        close(rmtSocket);
    }
    rmtSocket = -1;
    rmtStatus = 0;
    rmtConnecting = 0;
    if (buffer != NULL) {
        TAP_MemFree(buffer);
        buffer = NULL;
    }
    bufferCapacity = 0;
    bufferRemaining = 0;
    bufferPartial = 0;
    rmtSkipWords = 0;
    rmtBlocksWaiting = 0;
    rmtRepaintWanted = 0;
    rmtScreenRefreshFlag = 0;
    if (rmtRgnMade) {
        TAP_Osd_Delete(rmtRgn);
        rmtRgnMade = 0;
    }
    return wasRunning;
}

void rmtDisconnect(void)
{
    LOG(1, "rmtDisconnect(): Disconnecting from remote control '%s'.", rmtServerName);
    rmtRelease();
    /* The menu the mode was started from stayed open beneath; without one
     * the display goes back to the firmware. */
    if (OSDMenuIsVisible()) {
        OSDMenuUpdate(0);
    } else if (rmtTookNormal) {
        TAP_EnterNormal();
    }
    rmtTookNormal = 0;
}

void rmtClose(void)
{
    rmtRelease();
    rmtTookNormal = 0;
}

void rmtSendKey(dword keyCode)
{
    dword low = keyCode & 0xFFu;
    dword translated = keyCode;

    if (rmtStatus != 1) {
        return;
    }
    if (low < RMT_KEY_ROWS) {
        translated = gKeyMatrix[low] | (keyCode & ~(dword)0xFFu);
    }
    if (translated != keyCode) {
        LOG(4, "Local key code '0x%08x' translated to remote key code '0x%08x'.",
            (unsigned)keyCode, (unsigned)translated);
    }
    if (rmtSendWords(RMT_MSG_KEY, translated, 2) != 0) {
        LOG(1, "Failed to send 'key', closing VornRemote connection.");
        rmtDisconnect();
    }
}

int rmtSendAlive(void)
{
    if (rmtStatus != 1) {
        return -1;
    }
    LOG(3, "rmtSendAlive(): Sending 'alive'.");
    if (rmtSendWords(RMT_MSG_ALIVE, 0, 1) != 0) {
        LOG(1, "Failed to send 'alive', closing VornRemote connection.");
        rmtDisconnect();
    }
    return 0;
}

void rmtRefreshScreen(void)
{
    int w = gRemoteBorderWidth;

    if (!rmtRgnMade) {
        return;
    }
    if (w > 0 && w <= RMT_SCREEN_HEIGHT / 2) {
        dword b = (dword)w;
        TAP_Osd_FillBox(rmtRgn, 0, 0, RMT_SCREEN_WIDTH, b, RMT_FRAME_COLOUR);
        TAP_Osd_FillBox(rmtRgn, 0, 0, b, RMT_SCREEN_HEIGHT, RMT_FRAME_COLOUR);
        TAP_Osd_FillBox(rmtRgn, 0, RMT_SCREEN_HEIGHT - b, RMT_SCREEN_WIDTH, b, RMT_FRAME_COLOUR);
        TAP_Osd_FillBox(rmtRgn, RMT_SCREEN_WIDTH - b, 0, b, RMT_SCREEN_HEIGHT, RMT_FRAME_COLOUR);
        char title[4 * WIRE_NAME_SIZE]; /* the name escaped: a peer's words */
        (void)ntEscape(title, (int)sizeof(title), rmtServerName);
        FM_PutString(rmtRgn, 2, 2, RMT_SCREEN_WIDTH, title, RMT_DARK_COLOUR,
                     RMT_FRAME_COLOUR, FNT_Size_1218, 0, 0);
    }
    TAP_Osd_Sync();
    rmtScreenRefreshFlag = 0;
}

static dword rmtWord(const byte *bytes, dword index)
{
    return wireGetLe32(bytes + (size_t)index * 4);
}

/* The 32-bit pixel whose bytes are a run's blue, green and red, then an
 * opaque alpha, in memory order on any host. */
static dword rmtPixelWord(dword run)
{
    byte bytes[4];
    dword word;

    bytes[0] = (byte)(run & 0xFF);
    bytes[1] = (byte)((run >> 8) & 0xFF);
    bytes[2] = (byte)((run >> 16) & 0xFF);
    bytes[3] = 0xFF;
    memcpy(&word, bytes, sizeof word);
    return word;
}

void rmtDecodeTile(const byte *runs, dword count, dword *pixels)
{
    dword pixel = 0;
    dword i;

    for (i = 0; i < count && pixel < RMT_TILE_PIXELS; i++) {
        dword run = wireGetLe32(runs + (size_t)i * 4);
        dword end = pixel + (run >> 24) + 1;
        dword value = rmtPixelWord(run);

        dword *at;

        if (end > RMT_TILE_PIXELS) {
            end = RMT_TILE_PIXELS;
        }
        /* Four at a time, which the compiler makes one wide store. */
        at = pixels + pixel;
        for (; pixel + 4 <= end; pixel += 4, at += 4) {
            at[0] = value;
            at[1] = value;
            at[2] = value;
            at[3] = value;
        }
        for (; pixel < end; pixel++) {
            *at++ = value;
        }
    }
    if (pixel < RMT_TILE_PIXELS) {
        memset(pixels + pixel, 0, (size_t)(RMT_TILE_PIXELS - pixel) * 4);
    }
}

/* Decodes one tile's runs (count words from runs on) and paints it; the
 * last tile asks for the picture to be shown. */
static void rmtPaintTile(dword tile, const byte *runs, dword count)
{
    rmtDecodeTile(runs, count, rmtTile);
    TAP_Osd_DrawPixmap(rmtRgn, (tile % RMT_TILE_COLUMNS) * RMT_TILE_SIZE,
                       (tile / RMT_TILE_COLUMNS) * RMT_TILE_SIZE, RMT_TILE_SIZE, RMT_TILE_SIZE,
                       rmtTile, false, RMT_PIXEL_FORMAT);
    rmtScreenRefreshFlag = TAP_GetTick();
    if (rmtScreenRefreshFlag == 0) {
        rmtScreenRefreshFlag = 1;
    }
    if (tile == RMT_LAST_TILE) {
        rmtRepaintWanted = 1;
    }
}

static void rmtMessage(dword id)
{
    switch (id) {
    case MID_RecordingDialog:
        LOG(4, "Message Block Received - MID_RecordingDialog.");
        break;
    case MID_AuthFailed:
        LOG(4, "Message Block Received - MID_AuthFailed.");
        break;
    case MID_DirectOn:
        LOG(4, "Message Block Received - MID_DirectOn.");
        break;
    case MID_DirectOff:
        LOG(4, "Message Block Received - MID_DirectOff.");
        break;
    case MID_OSDframeComplete:
        LOG(4, "Message Block Received - MID_OSDframeComplete.");
        rmtRepaintWanted = 1;
        break;
    default:
        LOG(4, "Message Block Received - Unknown Message 0x%08x.", (unsigned)id);
        break;
    }
}

/* Tile number of a tile block, or -1 for any other block number. */
static long rmtTileNumber(dword block)
{
    if (block <= RMT_LAST_TILE) {
        return (long)block;
    }
    if (block >= RMT_TILE_ALT_BASE && block <= RMT_TILE_ALT_BASE + RMT_LAST_TILE) {
        return (long)(block - RMT_TILE_ALT_BASE);
    }
    return -1;
}

dword rmtReceiveRoom(byte **at)
{
    dword held;
    dword room;

    if (buffer == NULL) {
        return 0;
    }
    held = bufferRemaining * 4 + bufferPartial;
    room = bufferCapacity * 4 - held;
    if (room > RMT_READ_LIMIT) {
        room = RMT_READ_LIMIT;
    }
    if (room == 0 && rmtBlocksWaiting) {
        return 0;   /* whole blocks wait for the next idle event */
    }
    if (room == 0) {
        /* Cannot happen: a block that fits is complete once the buffer is
         * full, and one that does not fit is skipped. Start afresh. */
        bufferRemaining = 0;
        bufferPartial = 0;
        return 0;
    }
    *at = (byte *)buffer + held;
    return room;
}

dword rmtTakeReceived(dword received, dword maxBlocks, RmtTileFn paint, RmtMessageFn message)
{
    byte *bytes = (byte *)buffer;
    dword total;
    dword position = 0;
    dword partial;
    dword handled = 0;

    total = bufferRemaining + (bufferPartial + received) / 4;
    partial = (bufferPartial + received) % 4;
    if (received > 0) {
        LOG(4, "rmtReadSocket(): Received %d octets, %d dwords.", (int)received,
            (int)((bufferPartial + received) / 4));
    }
    rmtBlocksWaiting = 0;

    while (position < total) {
        dword remaining = total - position;
        dword block;
        dword length;
        long tile;

        if (handled == maxBlocks) {
            rmtBlocksWaiting = 1;
            break;
        }
        handled++;   /* a block, a skipped word or a skip: each a step */
        if (rmtSkipWords > 0) {
            dword skip = rmtSkipWords < remaining ? rmtSkipWords : remaining;
            position += skip;
            rmtSkipWords -= skip;
            continue;
        }
        if (remaining < 3) {
            LOG(4, "Not enough data remaining in buffer: len = %ld, remainder = %ld.",
                (long)(remaining >= 2 ? rmtWord(bytes, position + 1) : 0), (long)remaining);
            handled--;
            break;
        }
        block = rmtWord(bytes, position);
        length = rmtWord(bytes, position + 1);
        LOG(4, "Found Block %ld, len = %ld.  bufferPosition = %ld, bufferRemaining = %ld.",
            (long)block, (long)length, (long)position, (long)remaining);
        tile = rmtTileNumber(block);
        if (tile < 0 && block != RMT_BLOCK_MESSAGE) {
            LOG(4, "Invalid block number %d.", (int)block);
            position += 1;
            continue;
        }
        if ((uint64_t)length + 2 > bufferCapacity) {
            /* It could never be complete: drop it and skip its words. */
            LOG(1, "Block %lu with %lu data words does not fit the buffer; skipping it.",
                (unsigned long)block, (unsigned long)length);
            if (tile < 0) {
                position += RMT_MESSAGE_BLOCK_WORDS;
            } else {
                position += 2;
                rmtSkipWords = length;
            }
            continue;
        }
        if (remaining < length + 2) {
            LOG(4, "Not enough data remaining in buffer: len = %ld, remainder = %ld.",
                (long)length, (long)remaining);
            handled--;
            break;
        }
        if (tile < 0) {
            message(rmtWord(bytes, position + 2));
            position += RMT_MESSAGE_BLOCK_WORDS;
            continue;
        }
        paint((dword)tile, bytes + (size_t)(position + 2) * 4, length);
        position += length + 2;
    }

    if (buffer == NULL) {
        return handled; /* a handler cannot end the mode, but stay safe */
    }
    if (position < total) {
        /* An incomplete block, or blocks left for the next call: their
         * words and a partial word after them move to the start. */
        memmove(bytes, bytes + (size_t)position * 4, (size_t)(total - position) * 4 + partial);
        bufferRemaining = total - position;
        bufferPartial = partial;
        return handled;
    }
    LOG(4, "Exiting rmtReadSocket(). bufferPosition = %ld, bufferRemaining = %ld.",
        (long)position, (long)(total - position));
    memmove(bytes, bytes + (size_t)total * 4, partial);
    bufferRemaining = 0;
    bufferPartial = partial;
    return handled;
}

/* Microseconds of the wall clock, in 32 bits that wrap (differences of
 * less than an hour stay right; the box's C library has no 64-bit division
 * helpers, and clock_gettime would ask for a newer one than the box's). A
 * step of the clock ends one read budget early or late at most: the block
 * bound still holds. */
static dword rmtMicroseconds(void)
{
    struct timeval now;

    gettimeofday(&now, NULL);
    return (dword)now.tv_sec * 1000000u + (dword)now.tv_usec;
}

/* The server ended the stream (or it broke): the mode ends at once. */
static void rmtReadFailed(ssize_t received, int error)
{
    if (received == 0) {
        LOG(1, "VornRemote closed the connection, closing VornRemote connection.");
    } else {
        LOG(1, "Failed to receive from VornRemote, errno = %d, closing VornRemote connection.",
            error);
    }
    rmtDisconnect();
}

void rmtReadSocket(void)
{
    byte *at = NULL;
    dword room;
    ssize_t received;
    dword handled = 0;
    dword start;

    if (rmtStatus != 1 || buffer == NULL) {
        return;
    }
    rmtRepaintWanted = 0;
    if (rmtScreenRefreshFlag != 0 &&
        TAP_GetTick() - rmtScreenRefreshFlag > RMT_REFRESH_TIMEOUT) {
        LOG(4, "Forcing a screen refresh due to timeout.");
        rmtRepaintWanted = 1;
    }
    start = rmtMicroseconds();
    if (rmtBlocksWaiting) {
        handled += rmtTakeReceived(0, RMT_BLOCKS_PER_IDLE, rmtPaintTile, rmtMessage);
    }
    while (handled < RMT_BLOCKS_PER_IDLE && rmtMicroseconds() - start < RMT_READ_BUDGET_US) {
        room = rmtReceiveRoom(&at);
        if (room == 0) {
            break;
        }
        received = recv(rmtSocket, at, room, MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        if (received <= 0) {
            rmtReadFailed(received, errno);
            return;
        }
        handled += rmtTakeReceived((dword)received, RMT_BLOCKS_PER_IDLE - handled, rmtPaintTile,
                                   rmtMessage);
    }
    if (rmtRepaintWanted) {
        rmtRefreshScreen();
    }
    rmtRepaintWanted = 0;
}
