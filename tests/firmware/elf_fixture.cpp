// Builds the ELF fixtures field by field at their offsets, in the chosen
// byte order: a null section, the section name table and the plug-in header.
#include "elf_fixture.h"

#include <vector>

namespace vorn::test {

namespace {

// makeElf builds one image in a Writer, whose put and text first grow the buffer with zero bytes
// to the end of each write, so fields may be set in any order and gaps read as zero. The byte
// order is chosen once per Writer and applies to numbers only. All offsets are computed before the
// first write, because the ELF header, written first, already points at the section table at the
// end.
struct Writer {
    std::string bytes;
    bool big;
    void put(size_t at, uint64_t v, int size) {
        if (bytes.size() < at + static_cast<size_t>(size)) {
            bytes.resize(at + static_cast<size_t>(size), '\0');
        }
        for (int i = 0; i < size; ++i) {
            // For 0x10 in four bytes the big order gives 00 00 00 10 and the little order 10 00 00
            // 00.
            int shift = big ? 8 * (size - 1 - i) : 8 * i;
            bytes[at + static_cast<size_t>(i)] = static_cast<char>((v >> shift) & 0xFF);
        }
    }
    void text(size_t at, const std::string &s) {
        if (bytes.size() < at + s.size()) {
            bytes.resize(at + s.size(), '\0');
        }
        bytes.replace(at, s.size(), s);
    }
};

}  // namespace

std::string makeElf(const ElfFixture &f) {
    Writer w{std::string(), f.bigEndian};
    const size_t ehsize = f.is64 ? 64 : 52;
    const size_t shentsize = f.is64 ? 64 : 40;
    // The explicit length 11 keeps the embedded nulls, and the section entries' name offsets 1 and
    // 11 rely on it. Without the header only the name changes; the 400-byte record is still
    // written.
    const std::string names = std::string("\0.shstrtab\0", 11) + (f.withHeader ? ".tap_header" : ".data") + '\0';
    const size_t namesAt = ehsize;
    const size_t headerAt = namesAt + names.size() + 4;
    const size_t shoff = headerAt + 400;

    w.text(0, std::string("\x7f" "ELF", 4));
    w.put(4, f.is64 ? 2 : 1, 1);
    w.put(5, f.bigEndian ? 2 : 1, 1);
    w.put(6, 1, 1);
    w.put(16, 3, 2);  // shared object
    w.put(18, f.is64 ? 62 : 8, 2);
    w.put(20, 1, 4);
    w.put(f.is64 ? 40 : 32, shoff, f.is64 ? 8 : 4);
    w.put(f.is64 ? 52 : 40, ehsize, 2);
    w.put(f.is64 ? 58 : 46, shentsize, 2);
    w.put(f.is64 ? 60 : 48, 3, 2);
    w.put(f.is64 ? 62 : 50, 1, 2);

    w.text(namesAt, names);
    w.text(headerAt, f.magic);
    w.put(headerAt + 8, f.headerVersion, 4);
    w.put(headerAt + 12, f.tapId, 4);
    w.text(headerAt + 16, f.name);
    w.text(headerAt + 80, "A fixture.");
    w.put(headerAt + 399, 0, 1);

    struct Sec {
        uint32_t name, type;
        uint64_t offset, size;
    } secs[3] = {{0, 0, 0, 0},
                 {1, 3, namesAt, names.size()},
                 {11, 1, headerAt, 400}};
    for (int i = 0; i < 3; ++i) {
        size_t at = shoff + static_cast<size_t>(i) * shentsize;
        w.put(at, secs[i].name, 4);
        w.put(at + 4, secs[i].type, 4);
        if (f.is64) {
            w.put(at + 24, secs[i].offset, 8);
            w.put(at + 32, secs[i].size, 8);
        } else {
            w.put(at + 16, secs[i].offset, 4);
            w.put(at + 20, secs[i].size, 4);
        }
    }
    // The last entry's fields end before its full size, so this byte extends the file to the
    // table's end.
    w.put(shoff + 3 * shentsize - 1, 0, 1);
    return w.bytes;
}

}  // namespace vorn::test
