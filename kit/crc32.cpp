/* CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, no
 * reflection and no final inversion, so the caller chains blocks by passing
 * the last result as start (begin with 0xFFFFFFFF). gCrcTable is built on
 * first use. */
#include "kit.h"

static dword gCrcTable[256]; /* remainder of each leading byte */
static bool gCrcTableReady = false;

static void crcBuildTable(void)
{
    for (dword i = 0; i < 256; i++) {
        dword crc = i << 24;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        gCrcTable[i] = crc;
    }
    gCrcTableReady = true;
}

dword CRC32(dword start, const void *data, dword length)
{
    if (!gCrcTableReady) {
        crcBuildTable();
    }
    const byte *p = (const byte *)data;
    dword crc = start;
    for (dword i = 0; i < length; i++) {
        crc = (crc << 8) ^ gCrcTable[((crc >> 24) ^ p[i]) & 0xFFu];
    }
    return crc;
}
