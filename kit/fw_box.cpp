/* The kit's firmware seam for a real box, whose firmware exports only the
 * TAP calls: answers from Linux where Linux knows (eth0's address, the up
 * time, a plug-in file's header read from the file) and otherwise gives the
 * fall-backs of kit_fw.h. The box build's plug-in file is linked with
 * --wrap=TAP_Hdd_ChangeDir, so that every change of folder passes
 * fwBoxChangeDir here and the kit knows the current folder. Uses the C
 * library only; the file's header is decoded field by field. */
#include "kit_fw.h"

#include <fcntl.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#define FWBOX_PATH_MAX 512
#define FWBOX_DAT_PATH "/mnt/hd/ProgramFiles/Settings/firmware.dat"

extern "C" const TYPE_TapHeader __tap_header; /* this plug-in's own header */
extern "C" bool __real_TAP_Hdd_ChangeDir(const char *path);

static char gFwBoxDir[FWBOX_PATH_MAX] = "/"; /* current firmware folder */

/* The firmware's change call, passed through, keeping the folder it reached. */
extern "C" bool __wrap_TAP_Hdd_ChangeDir(const char *path)
{
    if (!__real_TAP_Hdd_ChangeDir(path)) {
        return false;
    }
    char next[FWBOX_PATH_MAX];
    size_t used = 0;
    if (path[0] != '/') {
        used = strlen(gFwBoxDir);
        memcpy(next, gFwBoxDir, used);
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
    memcpy(gFwBoxDir, next, used + 1);
    return true;
}

const char *kitFwCurrentDir(void)
{
    return gFwBoxDir;
}

bool kitFwMacAddress(byte mac[6])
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

dword kitFwBootReason(void)
{
    return 0;
}

/* "SECONDS.FRACTION ..." of /proc/uptime, in ticks; 0 when unreadable. */
dword kitFwUptime(void)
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

const char *kitFwFirmwareDatPath(void)
{
    return access(FWBOX_DAT_PATH, R_OK) == 0 ? FWBOX_DAT_PATH : nullptr;
}

tTAPTableEntry *kitFwTapTable(void)
{
    return nullptr;
}

dword kitFwCurrentTapId(void)
{
    return __tap_header.tapId;
}

int kitFwSendEvent(dword tapId, word event, dword param1, dword param2)
{
    (void)tapId;
    (void)event;
    (void)param1;
    (void)param2;
    return -1;
}

bool kitFwFilePath(TYPE_File file, char *linuxPath, dword size)
{
    (void)file;
    if (linuxPath != nullptr && size > 0) {
        linuxPath[0] = '\0';
    }
    return false;
}

void kitFwStopPlaying(void)
{
}

/* ---- The plug-in file's header: the ELF section ".tap_header", ELF32 or
 * ELF64 of either byte order. */

typedef struct {
    int fd;
    bool big;   /* most significant byte first */
} FwBoxElf;

static bool fwBoxRead(const FwBoxElf *elf, unsigned long long offset, void *buf, size_t n)
{
    return pread(elf->fd, buf, n, (off_t)offset) == (ssize_t)n;
}

static unsigned long long fwBoxNum(const FwBoxElf *elf, const byte *p, int size)
{
    unsigned long long v = 0;
    for (int i = 0; i < size; i++) {
        v = (v << 8) | p[elf->big ? i : size - 1 - i];
    }
    return v;
}

/* Offset of the named section, 0 when it is missing or smaller than minSize. */
static unsigned long long fwBoxFindSection(const FwBoxElf *elf, const byte *ehdr, bool is64,
                                           const char *name, unsigned long long minSize)
{
    unsigned long long shoff = fwBoxNum(elf, ehdr + (is64 ? 40 : 32), is64 ? 8 : 4);
    unsigned entry = (unsigned)fwBoxNum(elf, ehdr + (is64 ? 58 : 46), 2);
    unsigned count = (unsigned)fwBoxNum(elf, ehdr + (is64 ? 60 : 48), 2);
    unsigned names = (unsigned)fwBoxNum(elf, ehdr + (is64 ? 62 : 50), 2);
    unsigned minEntry = is64 ? 64 : 40;
    byte sh[64];
    if (shoff == 0 || entry < minEntry || names >= count || count > 4096 ||
        !fwBoxRead(elf, shoff + (unsigned long long)names * entry, sh, minEntry)) {
        return 0;
    }
    unsigned long long namesAt = fwBoxNum(elf, sh + (is64 ? 24 : 16), is64 ? 8 : 4);
    size_t wanted = strlen(name) + 1;
    for (unsigned i = 0; i < count; i++) {
        char text[32];
        if (!fwBoxRead(elf, shoff + (unsigned long long)i * entry, sh, minEntry) ||
            wanted > sizeof text ||
            !fwBoxRead(elf, namesAt + fwBoxNum(elf, sh, 4), text, wanted) ||
            memcmp(text, name, wanted) != 0) {
            continue;
        }
        unsigned long long size = fwBoxNum(elf, sh + (is64 ? 32 : 20), is64 ? 8 : 4);
        return size >= minSize ? fwBoxNum(elf, sh + (is64 ? 24 : 16), is64 ? 8 : 4) : 0;
    }
    return 0;
}

bool kitFwReadTapHeader(const char *linuxPath, TYPE_TapHeader *out)
{
    if (linuxPath == nullptr || out == nullptr) {
        return false;
    }
    FwBoxElf elf = {open(linuxPath, O_RDONLY | O_CLOEXEC), false};
    if (elf.fd < 0) {
        return false;
    }
    byte ehdr[64];
    byte raw[sizeof(TYPE_TapHeader)];
    bool ok = fwBoxRead(&elf, 0, ehdr, 16) && memcmp(ehdr, "\x7f" "ELF", 4) == 0 &&
              (ehdr[4] == 1 || ehdr[4] == 2) && (ehdr[5] == 1 || ehdr[5] == 2);
    bool is64 = ok && ehdr[4] == 2;
    elf.big = ok && ehdr[5] == 2;
    ok = ok && fwBoxRead(&elf, 0, ehdr, is64 ? 64 : 52);
    unsigned long long at = ok ? fwBoxFindSection(&elf, ehdr, is64, TAP_HEADER_SECTION, sizeof raw) : 0;
    ok = at != 0 && fwBoxRead(&elf, at, raw, sizeof raw);
    close(elf.fd);
    if (!ok || memcmp(raw, TAP_HEADER_MAGIC, 8) != 0 ||
        fwBoxNum(&elf, raw + 8, 4) != TAP_HEADER_VERSION) {
        return false;
    }
    memcpy(out, raw, sizeof *out);
    out->headerVersion = (dword)fwBoxNum(&elf, raw + 8, 4);
    out->tapId = (dword)fwBoxNum(&elf, raw + 12, 4);
    out->name[sizeof out->name - 1] = '\0';
    out->description[sizeof out->description - 1] = '\0';
    out->version[sizeof out->version - 1] = '\0';
    out->author[sizeof out->author - 1] = '\0';
    out->buildDate[sizeof out->buildDate - 1] = '\0';
    return true;
}
