/* The one reader of a plug-in file's header: the ELF section ".tap_header"
 * that holds the 400-byte TYPE_TapHeader, in an ELF32 or ELF64 file of
 * either byte order (EI_DATA decides). Compiled into the emulated firmware
 * (its loader and FW_ReadTapHeader) and into the kit (the box's fall-back),
 * so it uses the C library only and decodes every field at its offset. */
#include "fw_kit.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#define TAPHDR_MAX_SECTIONS 4096
#define TAPHDR_MAX_NAME 32          /* longest section name compared */

typedef struct {
    int fd;                         /* the open file */
    bool big;                       /* most significant byte first */
    bool is64;                      /* ELF64 offsets and sizes */
} TapHdrElf;

static bool tapHdrRead(const TapHdrElf *elf, unsigned long long offset, void *buf, size_t n)
{
    return pread(elf->fd, buf, n, (off_t)offset) == (ssize_t)n;
}

static unsigned long long tapHdrNum(const TapHdrElf *elf, const byte *p, int size)
{
    unsigned long long v = 0;
    for (int i = 0; i < size; i++) {
        v = (v << 8) | p[elf->big ? i : size - 1 - i];
    }
    return v;
}

/* An address-sized field: 8 bytes in ELF64, 4 in ELF32. */
static unsigned long long tapHdrWord(const TapHdrElf *elf, const byte *p)
{
    return tapHdrNum(elf, p, elf->is64 ? 8 : 4);
}

/* Finds the header section; its offset into *at, else the reason. */
static const char *tapHdrFindSection(const TapHdrElf *elf, const byte *ehdr, unsigned long long *at)
{
    unsigned long long shoff = tapHdrWord(elf, ehdr + (elf->is64 ? 40 : 32));
    unsigned entry = (unsigned)tapHdrNum(elf, ehdr + (elf->is64 ? 58 : 46), 2);
    unsigned count = (unsigned)tapHdrNum(elf, ehdr + (elf->is64 ? 60 : 48), 2);
    unsigned names = (unsigned)tapHdrNum(elf, ehdr + (elf->is64 ? 62 : 50), 2);
    unsigned minEntry = elf->is64 ? 64 : 40;
    byte sh[64];
    if (shoff == 0 || count == 0 || entry < minEntry || names >= count || count > TAPHDR_MAX_SECTIONS) {
        return "no section headers";
    }
    if (!tapHdrRead(elf, shoff + (unsigned long long)names * entry, sh, minEntry)) {
        return "short section header table";
    }
    unsigned long long namesAt = tapHdrWord(elf, sh + (elf->is64 ? 24 : 16));
    unsigned long long namesSize = tapHdrWord(elf, sh + (elf->is64 ? 32 : 20));
    size_t wanted = strlen(TAP_HEADER_SECTION) + 1;
    for (unsigned i = 0; i < count; i++) {
        char text[TAPHDR_MAX_NAME];
        if (!tapHdrRead(elf, shoff + (unsigned long long)i * entry, sh, minEntry)) {
            return "short section header table";
        }
        unsigned long long name = tapHdrNum(elf, sh, 4);
        if (name + wanted > namesSize || !tapHdrRead(elf, namesAt + name, text, wanted) ||
            memcmp(text, TAP_HEADER_SECTION, wanted) != 0) {
            continue;
        }
        if (tapHdrWord(elf, sh + (elf->is64 ? 32 : 20)) < sizeof(TYPE_TapHeader)) {
            return "plug-in header section too small";
        }
        *at = tapHdrWord(elf, sh + (elf->is64 ? 24 : 16));
        return nullptr;
    }
    return "no " TAP_HEADER_SECTION " section";
}

/* The header at offset at, its numbers in host order; else the reason. */
static const char *tapHdrDecode(const TapHdrElf *elf, unsigned long long at, TYPE_TapHeader *out)
{
    byte raw[sizeof(TYPE_TapHeader)];
    if (!tapHdrRead(elf, at, raw, sizeof raw)) {
        return "short plug-in header";
    }
    if (memcmp(raw, TAP_HEADER_MAGIC, 8) != 0 || tapHdrNum(elf, raw + 8, 4) != TAP_HEADER_VERSION) {
        return "plug-in header without \"TFAPMIPS\" and version 0x10";
    }
    memcpy(out, raw, sizeof *out);
    out->headerVersion = (dword)tapHdrNum(elf, raw + 8, 4);
    out->tapId = (dword)tapHdrNum(elf, raw + 12, 4);
    /* Text fields are fixed-size; each must end within its field. */
    out->name[sizeof out->name - 1] = '\0';
    out->description[sizeof out->description - 1] = '\0';
    out->version[sizeof out->version - 1] = '\0';
    out->author[sizeof out->author - 1] = '\0';
    out->buildDate[sizeof out->buildDate - 1] = '\0';
    return nullptr;
}

static const char *tapHdrReadOpen(TapHdrElf *elf, TYPE_TapHeader *out)
{
    byte ehdr[64];
    if (!tapHdrRead(elf, 0, ehdr, 16) || memcmp(ehdr, "\x7f" "ELF", 4) != 0) {
        return "not an ELF file";
    }
    if ((ehdr[4] != 1 && ehdr[4] != 2) || (ehdr[5] != 1 && ehdr[5] != 2)) {
        return "unknown ELF class or byte order";
    }
    elf->is64 = ehdr[4] == 2;
    elf->big = ehdr[5] == 2;
    if (!tapHdrRead(elf, 0, ehdr, elf->is64 ? 64 : 52)) {
        return "short ELF header";
    }
    unsigned long long at = 0;
    const char *why = tapHdrFindSection(elf, ehdr, &at);
    return why != nullptr ? why : tapHdrDecode(elf, at, out);
}

bool tapHeaderRead(const char *linuxPath, TYPE_TapHeader *out, const char **why)
{
    const char *reason = "no file";
    TapHdrElf elf = {-1, false, false};
    if (linuxPath != nullptr && out != nullptr) {
        elf.fd = open(linuxPath, O_RDONLY | O_CLOEXEC);
        reason = elf.fd < 0 ? "cannot open the file" : tapHdrReadOpen(&elf, out);
    }
    if (elf.fd >= 0) {
        close(elf.fd);
    }
    if (why != nullptr) {
        *why = reason;
    }
    return reason == nullptr;
}
