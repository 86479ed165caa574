// Fabricates small ELF files for the plug-in header reader: ELF32 or ELF64,
// either byte order, with or without the ".tap_header" section.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::test {

struct ElfFixture {
    bool is64 = false;
    bool bigEndian = false;
    bool withHeader = true;
    std::string magic = "TFAPMIPS";
    uint32_t headerVersion = 0x10;
    uint32_t tapId = 0x12345678;
    std::string name = "Fixture";
};

// The file's bytes.
std::string makeElf(const ElfFixture &f);

}  // namespace vorn::test
