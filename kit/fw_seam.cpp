/* The kit's one firmware seam (kit_fw.h), the same in every plug-in file:
 * each firmware internal of fw_kit.h is a weak reference, bound by the
 * loader where the firmware has it (the emulated one has them all) and null
 * where it does not, so a box's firmware never refuses the file. Without an
 * internal the seam answers from Linux where Linux knows (eth0's address,
 * the up time, a plug-in file's header, the folder reached by the last
 * TAP_Hdd_ChangeDir) and otherwise takes the fall-back of kit_fw.h, writing
 * once, at level 1, what the plug-in goes without. Every plug-in file is
 * linked with --wrap=TAP_Hdd_ChangeDir, so every change of folder passes
 * fwSeamChangeDir here. Uses the C library only. */
#include "fw_kit.h"
#include "kit_fw.h"

#include <fcntl.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#define FWSEAM_PATH_MAX 512
#define FWSEAM_DAT_PATH "/mnt/hd/ProgramFiles/Settings/firmware.dat"

/* Weak: null when the firmware does not export the internal. */
extern "C" {
__attribute__((weak)) const char *FW_CurrentDir(void);
__attribute__((weak)) const byte *FW_MacAddress(void);
__attribute__((weak)) dword FW_BootReason(void);
__attribute__((weak)) dword FW_Uptime(void);
__attribute__((weak)) const char *FW_FirmwareDatPath(void);
__attribute__((weak)) tTAPTableEntry *FW_TapTable(void);
__attribute__((weak)) dword FW_CurrentTapId(void);
__attribute__((weak)) int FW_SendEvent(dword tapId, word event, dword param1, dword param2);
__attribute__((weak)) bool FW_FilePath(TYPE_File file, char *linuxPath, dword size);
__attribute__((weak)) void FW_StopPlaying(void);
__attribute__((weak)) bool FW_ReadTapHeader(const char *linuxPath, TYPE_TapHeader *out);
/* The plug-in's log (common/logging.cpp); without it the notes are dropped. */
__attribute__((weak)) int kitLogLine(int level, const char *text);

__attribute__((weak)) extern const TYPE_TapHeader __tap_header; /* this plug-in's own header */
bool __real_TAP_Hdd_ChangeDir(const char *path);
}

/* The fall-backs that give something up, each noted once. */
enum {
    FWSEAM_TAP_TABLE,
    FWSEAM_BOOT_REASON,
    FWSEAM_SEND_EVENT,
    FWSEAM_FILE_PATH,
    FWSEAM_STOP_PLAYING,
    FWSEAM_DAT_PATH_NOTE,
    FWSEAM_NOTES
};

static const char *const gFwSeamNotes[FWSEAM_NOTES] = {
    "Firmware has no plug-in table: no running plug-in is listed",
    "Firmware gives no boot reason: taken as 0",
    "Firmware cannot pass events to other plug-ins: none is reached",
    "Firmware does not name the playing file: its path stays unknown",
    "Firmware cannot stop the playback for a plug-in: playback goes on",
    "Firmware does not say where its data file lies: " FWSEAM_DAT_PATH " is read when it exists",
};

static bool gFwSeamNoted[FWSEAM_NOTES];                 /* the note has been written */
static char gFwSeamDir[FWSEAM_PATH_MAX] = "/";          /* folder of the last change */

/* Writes the note once; it is tried again while the level keeps it out, so
 * that a note taken before the settings set the level is not lost. */
static void fwSeamNote(int note)
{
    if (gFwSeamNoted[note] || kitLogLine == nullptr) {
        return;
    }
    gFwSeamNoted[note] = true;
    gFwSeamNoted[note] = kitLogLine(1, gFwSeamNotes[note]) != 0;
}

/* The firmware's change call, passed through, keeping the folder it reached. */
extern "C" bool __wrap_TAP_Hdd_ChangeDir(const char *path)
{
    if (!__real_TAP_Hdd_ChangeDir(path)) {
        return false;
    }
    char next[FWSEAM_PATH_MAX];
    size_t used = 0;
    if (path[0] != '/') {
        used = strlen(gFwSeamDir);
        memcpy(next, gFwSeamDir, used);
        if (used > 1) {
            next[used++] = '/';
        }
    }
    size_t length = strlen(path);
    if (used + length + 1 > sizeof next) {
        return true; /* the firmware took it; the kit keeps the last folder it can hold */
    }
    memcpy(next + used, path, length + 1);
    used += length;
    while (used > 1 && next[used - 1] == '/') {
        next[--used] = '\0';
    }
    memcpy(gFwSeamDir, next, used + 1);
    return true;
}

const char *kitFwCurrentDir(void)
{
    return FW_CurrentDir != nullptr ? FW_CurrentDir() : gFwSeamDir;
}

/* eth0's hardware address, asked of Linux. */
static bool fwSeamEth0Address(byte mac[6])
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    struct ifreq req;
    memset(&req, 0, sizeof req);
    memcpy(req.ifr_name, "eth0", 5);
    bool ok = ioctl(s, SIOCGIFHWADDR, &req) == 0;
    close(s);
    if (ok) {
        memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    }
    return ok;
}

bool kitFwMacAddress(byte mac[6])
{
    if (FW_MacAddress == nullptr) {
        return fwSeamEth0Address(mac);
    }
    const byte *fw = FW_MacAddress();
    if (fw == nullptr) {
        return false;
    }
    memcpy(mac, fw, 6);
    return true;
}

dword kitFwBootReason(void)
{
    if (FW_BootReason != nullptr) {
        return FW_BootReason();
    }
    fwSeamNote(FWSEAM_BOOT_REASON);
    return 0;
}

/* "SECONDS.FRACTION ..." of /proc/uptime, in ticks; 0 when unreadable. */
static dword fwSeamLinuxUptime(void)
{
    char text[64];
    int fd = open("/proc/uptime", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    dword ticks = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        ticks = ticks * 10 + (dword)(*p - '0');
    }
    ticks *= 100;
    if (*p == '.') {
        int scale = 10;
        for (p++; *p >= '0' && *p <= '9' && scale > 0; p++, scale /= 10) {
            ticks += (dword)(*p - '0') * (dword)scale;
        }
    }
    return ticks;
}

dword kitFwUptime(void)
{
    return FW_Uptime != nullptr ? FW_Uptime() : fwSeamLinuxUptime();
}

const char *kitFwFirmwareDatPath(void)
{
    if (FW_FirmwareDatPath != nullptr) {
        return FW_FirmwareDatPath();
    }
    fwSeamNote(FWSEAM_DAT_PATH_NOTE);
    return access(FWSEAM_DAT_PATH, R_OK) == 0 ? FWSEAM_DAT_PATH : nullptr;
}

tTAPTableEntry *kitFwTapTable(void)
{
    if (FW_TapTable != nullptr) {
        return FW_TapTable();
    }
    fwSeamNote(FWSEAM_TAP_TABLE);
    return nullptr;
}

dword kitFwCurrentTapId(void)
{
    if (FW_CurrentTapId != nullptr) {
        return FW_CurrentTapId();
    }
    return &__tap_header != nullptr ? __tap_header.tapId : 0;
}

int kitFwSendEvent(dword tapId, word event, dword param1, dword param2)
{
    if (FW_SendEvent != nullptr) {
        return FW_SendEvent(tapId, event, param1, param2);
    }
    fwSeamNote(FWSEAM_SEND_EVENT);
    return -1;
}

bool kitFwFilePath(TYPE_File file, char *linuxPath, dword size)
{
    if (FW_FilePath != nullptr) {
        return FW_FilePath(file, linuxPath, size);
    }
    fwSeamNote(FWSEAM_FILE_PATH);
    if (linuxPath != nullptr && size > 0) {
        linuxPath[0] = '\0';
    }
    return false;
}

void kitFwStopPlaying(void)
{
    if (FW_StopPlaying != nullptr) {
        FW_StopPlaying();
        return;
    }
    fwSeamNote(FWSEAM_STOP_PLAYING);
}

bool kitFwReadTapHeader(const char *linuxPath, TYPE_TapHeader *out)
{
    if (FW_ReadTapHeader != nullptr) {
        return FW_ReadTapHeader(linuxPath, out);
    }
    return tapHeaderRead(linuxPath, out, nullptr);
}
