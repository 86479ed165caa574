// PNG output of the screen: 8-bit RGBA, no filtering, the image data in
// stored (uncompressed) deflate blocks, so the encoder needs no library.
// Called by the snapshot command; the file is written whole or not at all
// (a temporary name renamed into place), so a reader never sees half a file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware_host.hpp"

namespace vorn::fw {

namespace {

uint32_t pngCrc(const uint8_t *data, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[i] = c;
        }
        ready = true;
    }
    for (size_t i = 0; i < n; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

void pngPut32(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void pngChunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data) {
    pngPut32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uint32_t crc = pngCrc(out.data() + start, out.size() - start) ^ 0xFFFFFFFFu;
    pngPut32(out, crc);
}

}  // namespace

namespace {
int gSnapshotRoot = AT_FDCWD;   // where absolute snapshot paths are looked up
}  // namespace

void setSnapshotRoot(int dirFd) { gSnapshotRoot = dirFd; }

bool writePng(const std::string &path, const std::vector<uint8_t> &rgba, int width, int height) {
    if (width <= 0 || height <= 0 ||
        rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
        return false;
    }
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 4 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type: none
        auto row = rgba.begin() + static_cast<long>(y) * width * 4;
        raw.insert(raw.end(), row, row + width * 4);
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(65535, raw.size() - pos);
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos),
                 raw.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < raw.size());
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    pngPut32(z, (b << 16) | a);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    pngPut32(ihdr, static_cast<uint32_t>(width));
    pngPut32(ihdr, static_cast<uint32_t>(height));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
    pngChunk(png, "IHDR", ihdr);
    pngChunk(png, "IDAT", z);
    pngChunk(png, "IEND", {});

    // Relative to the snapshot root: an absolute path loses its leading "/".
    int dir = gSnapshotRoot;
    std::string name = path;
    if (dir != AT_FDCWD && !name.empty() && name[0] == '/') {
        name.erase(0, name.find_first_not_of('/'));
    } else {
        dir = AT_FDCWD;
    }
    std::string tmp = name + ".part";
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace vorn::fw
