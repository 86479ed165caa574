// Reads the plug-in header back from a plug-in file: the ELF section
// ".tap_header" holds the 400-byte TYPE_TapHeader. ELF32 and ELF64 of either
// byte order are read (EI_DATA decides), and the header's numbers come back
// in host order. Used when loading a plug-in and by the kit's HDD_TAP_GetInfo.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_host.hpp"
#include "fw_kit.h"

namespace vorn::fw {

namespace {

struct ElfReader {
    FILE *f = nullptr;
    bool big = false;
    ~ElfReader() {
        if (f) {
            std::fclose(f);
        }
    }
    bool read(uint64_t offset, void *buf, size_t n) {
        return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
               std::fread(buf, 1, n, f) == n;
    }
    uint64_t num(const uint8_t *p, int size) const {
        uint64_t v = 0;
        for (int i = 0; i < size; ++i) {
            int k = big ? i : size - 1 - i;
            v = (v << 8) | p[k];
        }
        return v;
    }
};

}  // namespace

bool readTapHeader(const std::string &path, TYPE_TapHeader *out, std::string *error) {
    std::string dummy;
    std::string &why = error ? *error : dummy;
    ElfReader elf;
    elf.f = std::fopen(path.c_str(), "rb");
    if (!elf.f) {
        why = "cannot open the file";
        return false;
    }
    uint8_t ident[64] = {};
    if (!elf.read(0, ident, 16) || std::memcmp(ident, "\x7f" "ELF", 4) != 0) {
        why = "not an ELF file";
        return false;
    }
    bool is64 = ident[4] == 2;
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) {
        why = "unknown ELF class or byte order";
        return false;
    }
    elf.big = ident[5] == 2;
    if (!elf.read(0, ident, is64 ? 64 : 52)) {
        why = "short ELF header";
        return false;
    }
    uint64_t shoff = is64 ? elf.num(ident + 40, 8) : elf.num(ident + 32, 4);
    unsigned shentsize = static_cast<unsigned>(elf.num(ident + (is64 ? 58 : 46), 2));
    unsigned shnum = static_cast<unsigned>(elf.num(ident + (is64 ? 60 : 48), 2));
    unsigned shstrndx = static_cast<unsigned>(elf.num(ident + (is64 ? 62 : 50), 2));
    unsigned minEntry = is64 ? 64 : 40;
    if (shoff == 0 || shnum == 0 || shentsize < minEntry || shstrndx >= shnum || shnum > 4096) {
        why = "no section headers";
        return false;
    }
    struct Section {
        uint32_t name;
        uint64_t offset;
        uint64_t size;
    };
    std::vector<Section> sections;
    for (unsigned i = 0; i < shnum; ++i) {
        uint8_t sh[64];
        if (!elf.read(shoff + static_cast<uint64_t>(i) * shentsize, sh, minEntry)) {
            why = "short section header table";
            return false;
        }
        Section s;
        s.name = static_cast<uint32_t>(elf.num(sh, 4));
        s.offset = is64 ? elf.num(sh + 24, 8) : elf.num(sh + 16, 4);
        s.size = is64 ? elf.num(sh + 32, 8) : elf.num(sh + 20, 4);
        sections.push_back(s);
    }
    const Section &strtab = sections[shstrndx];
    if (strtab.size > (1u << 24)) {
        why = "bad section name table";
        return false;
    }
    std::vector<char> names(static_cast<size_t>(strtab.size) + 1, '\0');
    if (!elf.read(strtab.offset, names.data(), static_cast<size_t>(strtab.size))) {
        why = "short section name table";
        return false;
    }
    for (const Section &s : sections) {
        if (s.name >= strtab.size || std::strcmp(&names[s.name], TAP_HEADER_SECTION) != 0) {
            continue;
        }
        if (s.size < sizeof(TYPE_TapHeader)) {
            why = "plug-in header section too small";
            return false;
        }
        uint8_t raw[sizeof(TYPE_TapHeader)];
        if (!elf.read(s.offset, raw, sizeof raw)) {
            why = "short plug-in header";
            return false;
        }
        TYPE_TapHeader h;
        std::memcpy(&h, raw, sizeof h);
        h.headerVersion = static_cast<dword>(elf.num(raw + 8, 4));
        h.tapId = static_cast<dword>(elf.num(raw + 12, 4));
        if (std::memcmp(h.magic, TAP_HEADER_MAGIC, 8) != 0 || h.headerVersion != TAP_HEADER_VERSION) {
            why = "plug-in header without \"TFAPMIPS\" and version 0x10";
            return false;
        }
        // Text fields are fixed-size; make sure each ends within its field.
        h.name[sizeof h.name - 1] = '\0';
        h.description[sizeof h.description - 1] = '\0';
        h.version[sizeof h.version - 1] = '\0';
        h.author[sizeof h.author - 1] = '\0';
        h.buildDate[sizeof h.buildDate - 1] = '\0';
        *out = h;
        return true;
    }
    why = "no " TAP_HEADER_SECTION " section";
    return false;
}

}  // namespace vorn::fw

extern "C" bool FW_ReadTapHeader(const char *linuxPath, TYPE_TapHeader *out) {
    return linuxPath && out &&
           (vorn::fw::serviceHeader(linuxPath, out) || vorn::fw::readTapHeader(linuxPath, out, nullptr));
}
