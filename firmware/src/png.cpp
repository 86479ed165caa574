// The box's one PNG encoder: 8-bit RGBA, filter type 0 on every row, the
// image data deflated by zlib. The snapshot command writes its file with it
// and the web view serves /screen.png with it, so the same screen gives the
// same bytes on both. encodePng holds no state and may run on any thread
// (the web view's server threads call it). Cross builds for the box's MIPS
// have no zlib to link (Debian ships none for them); there the image data
// goes in stored deflate blocks, still a valid PNG, only not compressed.
// writePng writes a file whole or not at all (a temporary name renamed into
// place), so a reader never sees half a file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#if VORN_HAVE_ZLIB
#include <zlib.h>
#endif

#include "firmware_host.hpp"

namespace vorn::fw {

namespace {

void pngPut32(std::string *out, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    out->append(reinterpret_cast<const char *>(b), 4);
}

#if VORN_HAVE_ZLIB

constexpr int kPngLevel = 3;   // the web view encodes a frame a request: speed over the last bytes

uint32_t pngCrc(const char *bytes, size_t size) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef *>(bytes), static_cast<uInt>(size)));
}

bool pngDeflate(const std::string &raw, std::string *out) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    out->assign(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(&(*out)[0]), &size,
                  reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size()),
                  kPngLevel) != Z_OK) {
        return false;
    }
    out->resize(size);
    return true;
}

const char *pngCompression() { return "deflate (zlib)"; }

#else

// The CRC-32 of PNG chunks, a byte at a time from a table made once.
uint32_t pngCrc(const char *bytes, size_t size) {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// A zlib stream of stored blocks (at most 65535 bytes each) and the Adler-32.
bool pngDeflate(const std::string &raw, std::string *out) {
    *out = "\x78\x01";
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(65535, raw.size() - pos);
        out->push_back(pos + n == raw.size() ? 1 : 0);
        const unsigned char len[4] = {static_cast<unsigned char>(n),
                                      static_cast<unsigned char>(n >> 8),
                                      static_cast<unsigned char>(~n),
                                      static_cast<unsigned char>(~n >> 8)};
        out->append(reinterpret_cast<const char *>(len), 4);
        out->append(raw, pos, n);
        pos += n;
    } while (pos < raw.size());
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    pngPut32(out, (b << 16) | a);
    return true;
}

const char *pngCompression() { return "stored, not compressed (no zlib in this build)"; }

#endif

// The chunk's CRC covers its type and data, taken where they were appended.
void pngChunk(std::string *out, const char *type, const std::string &data) {
    pngPut32(out, static_cast<uint32_t>(data.size()));
    size_t from = out->size();
    out->append(type, 4);
    out->append(data);
    pngPut32(out, pngCrc(out->data() + from, out->size() - from));
}

int gSnapshotRoot = AT_FDCWD;   // where absolute snapshot paths are looked up
SnapshotWriter gSnapshotWriter;   // when set, writes the snapshots in place of this process

}  // namespace

std::string encodePng(const std::vector<uint8_t> &rgba, int width, int height) {
    if (width <= 0 || height <= 0 ||
        rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
        return "";
    }
    size_t rowBytes = static_cast<size_t>(width) * 4;
    std::string raw;
    raw.reserve(static_cast<size_t>(height) * (rowBytes + 1));
    for (int y = 0; y < height; ++y) {
        raw += '\0';   // filter type: none
        raw.append(reinterpret_cast<const char *>(rgba.data()) + static_cast<size_t>(y) * rowBytes,
                   rowBytes);
    }
    std::string image;
    if (!pngDeflate(raw, &image)) {
        return "";
    }
    std::string header;
    pngPut32(&header, static_cast<uint32_t>(width));
    pngPut32(&header, static_cast<uint32_t>(height));
    header += std::string("\x08\x06\x00\x00\x00", 5);   // 8 bits, RGBA, deflate, no filter, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    pngChunk(&png, "IHDR", header);
    pngChunk(&png, "IDAT", image);
    pngChunk(&png, "IEND", "");
    return png;
}

std::string pngDescription() { return pngCompression(); }

void setSnapshotRoot(int dirFd) { gSnapshotRoot = dirFd; }
int snapshotRoot() { return gSnapshotRoot; }
void setSnapshotWriter(SnapshotWriter writer) { gSnapshotWriter = std::move(writer); }

bool writePng(const std::string &path, const std::vector<uint8_t> &rgba, int width, int height) {
    std::string png = encodePng(rgba, width, height);
    if (png.empty()) {
        return false;
    }
    return gSnapshotWriter ? gSnapshotWriter(path, png) : writeFileAt(gSnapshotRoot, path, png);
}

bool writeFileAt(int root, const std::string &path, const std::string &bytes) {
    // Relative to the root: an absolute path loses its leading "/".
    int dir = root;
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
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace vorn::fw
