// Builds the firmware data file from its text source (firmware/models.txt):
// a 16-byte header ("VORNFWDT", version, model count) and one 348-byte
// record a model, every number little-endian, encoded byte by byte so that
// the file is the same whichever machine builds it.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kRecordSize = 348;
constexpr uint32_t kVersion = 1;

// Stores the low 16 bits, low byte first: 0x1234 becomes 34 12. Higher bits are dropped silently,
// so the caller checks the range beforehand.
void fwdatPut16(std::vector<uint8_t> &buf, size_t at, uint32_t v) {
    buf[at] = static_cast<uint8_t>(v);
    buf[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The shifts are 0, 8, 16 and 24, so 1 is stored as 01 00 00 00.
void fwdatPut32(std::vector<uint8_t> &buf, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        buf[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: fwdat_gen MODELS.txt OUT.dat\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "fwdat_gen: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<uint8_t> records;
    std::string line;
    int lineNo = 0;
    uint32_t count = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Skipped lines have already been counted, so the number in an error message matches the
        // text file. The '#' must be the first character; an indented one fails as a bad model
        // line.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        unsigned long id = 0, remote = 0;
        std::string name;
        // After the two decimal numbers, std::ws eats the blanks and getline takes the rest, so a
        // name may contain spaces. The id must fit its 16-bit field. A name of 63 bytes ends at
        // offset 64, leaving a zero byte behind it.
        if (!(fields >> id >> remote) || !(fields >> std::ws, std::getline(fields, name)) ||
            id > 0xFFFF || name.empty() || name.size() > 63) {
            std::cerr << "fwdat_gen: " << argv[1] << ":" << lineNo << ": bad model line\n";
            return 1;
        }
        // Starting from zeros ends the name with a NUL and leaves every byte not set below at 0.
        std::vector<uint8_t> rec(kRecordSize, 0);
        fwdatPut16(rec, 0, static_cast<uint32_t>(id));
        for (size_t i = 0; i < name.size(); ++i) {
            rec[2 + i] = static_cast<uint8_t>(name[i]);
        }
        fwdatPut32(rec, 320, static_cast<uint32_t>(remote));
        records.insert(records.end(), rec.begin(), rec.end());
        ++count;
    }
    // The header is built last because the model count is known only once every line has been
    // read.
    std::vector<uint8_t> out(16, 0);
    const char magic[] = "VORNFWDT";
    for (int i = 0; i < 8; ++i) {
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(magic[i]);
    }
    fwdatPut32(out, 8, kVersion);
    fwdatPut32(out, 12, count);
    out.insert(out.end(), records.begin(), records.end());
    // Opened only after all lines have passed, so a bad line leaves an earlier output file
    // untouched. Binary mode keeps bytes of value 10 from being expanded on systems that translate
    // line ends.
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
    // A failed open also makes the write fail, so this one test covers both.
    if (!file) {
        std::cerr << "fwdat_gen: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
