/* Firmware facts for the plug-ins: the firmware data file (models and their
 * remote types, decoded once into gFwDatHeader/gFwDatModels), system
 * information, the running plug-ins and their file headers, the
 * inter-plug-in channel, playback and path conversion. The data file and
 * plug-in files are decoded field by field, so the result is the same on a
 * big-endian build. */
#include "kit_fw.h"
#include "kit_internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Answers the plug-ins' questions about the box, mostly by passing them to the kitFw layer. The
// exception is the firmware data file: the first LoadFirmwareDat reads it whole, checks and
// decodes it into two heap blocks, and frees the raw bytes; later calls hand out the same blocks
// until UnloadFirmwareDat. kitRemoteType looks up its answer through that cache. ConvertPathType
// maps firmware paths to Linux ones and serves HDD_TAP_GetInfo as well.
#define FWDAT_HEADER_SIZE 16
#define FWDAT_MODEL_SIZE 348
#define FWDAT_MAX_MODELS 4096

static tFWDATHeader *gFwDatHeader = nullptr; /* decoded header, once loaded */
static tFWDATModel *gFwDatModels = nullptr;  /* decoded model records */
static byte gMacAddress[6];                  /* copy handed to the plug-ins */
static int gChannelNext = 0;                 /* last channel number handed out */

static dword sysLe16(const byte *p)
{
    return (dword)p[0] | ((dword)p[1] << 8);
}

// Each byte is widened to dword before its shift, so a top byte of 0x80 or more never reaches a
// sign bit. Bytes 78 56 34 12 give 0x12345678.
static dword sysLe32(const byte *p)
{
    return (dword)p[0] | ((dword)p[1] << 8) | ((dword)p[2] << 16) | ((dword)p[3] << 24);
}

/* Reads a whole Linux file into the firmware heap; null when unreadable. */
static byte *sysReadFile(const char *path, dword *length)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    // An empty file counts as unreadable, and the 16 MiB cap keeps the cast to dword lossless.
    if (size <= 0 || size > 16 * 1024 * 1024 || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return nullptr;
    }
    byte *data = (byte *)TAP_MemAlloc((dword)size);
    dword got = 0;
    // read may deliver less than asked, so it repeats until size bytes are in. An error or an
    // early end of file discards the block, so the caller gets the whole file or null, and frees
    // it with TAP_MemFree.
    while (data != nullptr && got < (dword)size) {
        ssize_t n = read(fd, data + got, (size_t)size - got);
        if (n <= 0) {
            TAP_MemFree(data);
            data = nullptr;
            break;
        }
        got += (dword)n;
    }
    close(fd);
    *length = got;
    return data;
}

static bool sysDecodeFirmwareDat(const byte *data, dword length)
{
    if (length < FWDAT_HEADER_SIZE || memcmp(data, "VORNFWDT", 8) != 0) {
        return false;
    }
    dword count = sysLe32(data + 12);
    // The count is bounded first, so the product cannot wrap: 4096 * 348 + 16 is 1425424. Bytes
    // after the last record are tolerated.
    if (count > FWDAT_MAX_MODELS || FWDAT_HEADER_SIZE + count * FWDAT_MODEL_SIZE > length) {
        return false;
    }
    tFWDATHeader *header = (tFWDATHeader *)TAP_MemAlloc(sizeof(tFWDATHeader));
    // With no models one record is still allocated, so the request is never for zero bytes.
    tFWDATModel *models =
        (tFWDATModel *)TAP_MemAlloc((count > 0 ? count : 1) * sizeof(tFWDATModel));
    if (header == nullptr || models == nullptr) {
        if (header != nullptr) {
            TAP_MemFree(header);
        }
        if (models != nullptr) {
            TAP_MemFree(models);
        }
        return false;
    }
    memcpy(header->magic, data, 8);
    header->version = sysLe32(data + 8);
    header->modelCount = count;
    for (dword i = 0; i < count; i++) {
        const byte *record = data + FWDAT_HEADER_SIZE + i * FWDAT_MODEL_SIZE;
        tFWDATModel *model = &models[i];
        model->systemId = (word)sysLe16(record);
        memcpy(model->modelName, record + 2, sizeof model->modelName);
        // The file's name field may fill all its bytes, so the last one is given up for the
        // terminator.
        model->modelName[sizeof model->modelName - 1] = '\0';
        memcpy(model->reserved1, record + 66, sizeof model->reserved1);
        model->remoteType = sysLe32(record + 320);
        memcpy(model->reserved2, record + 324, sizeof model->reserved2);
    }
    // The globals are set only after everything has decoded; a failure above leaves both null.
    gFwDatHeader = header;
    gFwDatModels = models;
    return true;
}

// Pointers handed out by LoadFirmwareDat dangle after this; the next load reads the file again.
void UnloadFirmwareDat(void)
{
    if (gFwDatHeader != nullptr) {
        TAP_MemFree(gFwDatHeader);
    }
    if (gFwDatModels != nullptr) {
        TAP_MemFree(gFwDatModels);
    }
    gFwDatHeader = nullptr;
    gFwDatModels = nullptr;
}

// Either out pointer may be null. The blocks stay owned here, so callers must not free them. A
// failure is not remembered: the next call tries the file again.
bool LoadFirmwareDat(tFWDATHeader **header, tFWDATModel **models, void *reserved)
{
    (void)reserved;
    if (gFwDatHeader == nullptr) {
        const char *path = kitFwFirmwareDatPath();
        dword length = 0;
        byte *data = path != nullptr ? sysReadFile(path, &length) : nullptr;
        if (data == nullptr) {
            return false;
        }
        bool ok = sysDecodeFirmwareDat(data, length);
        TAP_MemFree(data);
        if (!ok) {
            return false;
        }
    }
    if (header != nullptr) {
        *header = gFwDatHeader;
    }
    if (models != nullptr) {
        *models = gFwDatModels;
    }
    return true;
}

// Falls back to type 1 both when the data file cannot be loaded and when it does not list this
// system id. The first matching record wins.
dword kitRemoteType(void)
{
    tFWDATHeader *header = nullptr;
    tFWDATModel *models = nullptr;
    if (!LoadFirmwareDat(&header, &models, nullptr)) {
        return 1;
    }
    word systemId = TAP_GetSystemId();
    for (dword i = 0; i < header->modelCount; i++) {
        if (models[i].systemId == systemId) {
            return models[i].remoteType;
        }
    }
    return 1;
}

// Returns the shared static buffer, rewritten by each call, or six zero bytes when the address
// cannot be had.
byte *GetMacAddress(void)
{
    if (!kitFwMacAddress(gMacAddress)) {
        memset(gMacAddress, 0, sizeof gMacAddress);
    }
    return gMacAddress;
}

dword BootReason(void)
{
    return kitFwBootReason();
}

dword GetUptime(void)
{
    return kitFwUptime();
}

tTAPTableEntry *FIS_vTAPTable(void)
{
    return kitFwTapTable();
}

int ChannelOpen(dword tapId, dword service)
{
    // The receiver gets the service and the caller's id with the event. A failed send uses up no
    // channel number.
    if (kitFwSendEvent(tapId, EVT_CHANNEL, service, kitFwCurrentTapId()) < 0) {
        return -1;
    }
    /* Nothing comes back over a channel, so it needs no state; the number
     * only tells the caller that the plug-in was there. */
    gChannelNext = (gChannelNext + 1) & 0x7FFFFFFF;
    return gChannelNext;
}

void ChannelClose(int channel)
{
    (void)channel;
}

// absPath must hold KIT_PATH_MAX bytes.
bool HDD_GetAbsolutePathByTypeFile(TYPE_File file, char *absPath)
{
    if (absPath == nullptr) {
        return false;
    }
    absPath[0] = '\0';
    return kitFwFilePath(file, absPath, KIT_PATH_MAX);
}

void Appl_StopPlaying(void)
{
    kitFwStopPlaying();
}

// Only type 2 is handled; dest must hold KIT_PATH_MAX bytes. A refused argument leaves dest
// untouched, while a result that is too long empties it.
bool ConvertPathType(const char *source, char *dest, int type)
{
    if (source == nullptr || dest == nullptr || type != 2) {
        return false;
    }
    int n = 0;
    // The slash is part of the test, so "/mnt/a" stays as it is but "/mntx" counts as a firmware
    // path and gets the mount prefix.
    if (strcmp(source, "/mnt") == 0 || strncmp(source, "/mnt/", 5) == 0) {
        n = snprintf(dest, KIT_PATH_MAX, "%s", source);
    } else if (source[0] == '/') {
        n = snprintf(dest, KIT_PATH_MAX, KIT_DISK_MOUNT "%s", source);
    } else {
        const char *dir = HDD_TAP_GetCurrentDir();
        size_t dirLength = strlen(dir);
        // Avoids a doubled slash: "b.tap" becomes "/b.tap" in directory "/" and "/A/b.tap" in
        // "/A", each after the mount prefix.
        const char *sep = (dirLength > 0 && dir[dirLength - 1] == '/') ? "" : "/";
        n = snprintf(dest, KIT_PATH_MAX, KIT_DISK_MOUNT "%s%s%s", dir, sep, source);
    }
    // snprintf returns the length the full text needs, so a value of KIT_PATH_MAX already means
    // the last character was cut. A shortened path could name another file, hence the failure.
    if (n < 0 || n >= KIT_PATH_MAX) {
        dest[0] = '\0';
        return false;
    }
    return true;
}
