// PNG reader for snapshots; see png_read.h for the subset it accepts.
#include "png_read.h"

#include <cstdint>

#if VORN_HAVE_ZLIB
#include <zlib.h>
#endif

namespace vorn::test {

namespace {

uint32_t pngBe32(const std::string &s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Bitwise CRC-32 with the reflected polynomial. For a chunk, at must point to the type, since the
// CRC covers type and data but not the length.
uint32_t pngCrc(const std::string &s, size_t at, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint8_t(s[at + i]);
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

// Returning false lets a caller fail in one expression: in got == size || pngFail(...) the reason
// is set only when the sizes differ.
bool pngFail(std::string *why, const std::string &text) {
    *why = text;
    return false;
}

#if VORN_HAVE_ZLIB

// The zlib stream z, which must hold exactly size bytes.
bool pngInflate(const std::string &z, size_t size, std::string *raw, std::string *why) {
    // The spare byte exposes a stream that is one byte too long: got then comes back as size + 1,
    // while an even longer one makes uncompress fail.
    raw->assign(size + 1, '\0');
    uLongf got = static_cast<uLongf>(raw->size());
    int result = uncompress(reinterpret_cast<Bytef *>(&(*raw)[0]), &got,
                            reinterpret_cast<const Bytef *>(z.data()), static_cast<uLong>(z.size()));
    if (result != Z_OK) {
        return pngFail(why, "bad deflate data (zlib " + std::to_string(result) + ")");
    }
    raw->resize(got);
    return got == size || pngFail(why, "image data size does not match");
}

#else

// Without zlib (the MIPS builds, whose box writes stored blocks only).
bool pngInflate(const std::string &z, size_t size, std::string *raw, std::string *why) {
    raw->clear();
    size_t p = 2;  // zlib header
    for (bool last = false; !last;) {
        if (p + 5 > z.size()) {
            return pngFail(why, "truncated deflate block");
        }
        uint8_t head = uint8_t(z[p]);
        // The lowest bit marks the last block, and the bits above it must be 0 for a stored one:
        // 0x01 is the final stored block, 0x00 one with more to follow.
        last = head & 1;
        if ((head >> 1) != 0) {
            return pngFail(why, "compressed deflate block (only stored blocks are read)");
        }
        size_t len = uint8_t(z[p + 1]) | (size_t(uint8_t(z[p + 2])) << 8);
        size_t nlen = uint8_t(z[p + 3]) | (size_t(uint8_t(z[p + 4])) << 8);
        // The second length is the complement of the first, so 5 bytes are announced as 0x0005 and
        // 0xFFFA. The end is checked too, because substr would quietly shorten a truncated block.
        if ((len ^ 0xFFFF) != nlen || p + 5 + len > z.size()) {
            return pngFail(why, "bad stored block");
        }
        *raw += z.substr(p + 5, len);
        p += 5 + len;
    }
    if (p + 4 > z.size()) {
        return pngFail(why, "missing Adler-32");
    }
    // Adler-32 over the unpacked bytes, with a starting at 1: the single byte 97 gives a = 98 and
    // b = 98, so 0x00620062.
    uint32_t a = 1, b = 0;
    for (char c : *raw) {
        a = (a + uint8_t(c)) % 65521;
        b = (b + a) % 65521;
    }
    if (((b << 16) | a) != pngBe32(z, p)) {
        return pngFail(why, "bad Adler-32");
    }
    return raw->size() == size || pngFail(why, "image data size does not match");
}

#endif

}  // namespace

bool readPng(const std::string &file, std::vector<unsigned char> *rgba, int *width, int *height,
             std::string *why) {
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return pngFail(why, "no PNG signature");
    }
    std::string z;
    uint32_t w = 0, h = 0;
    bool ended = false;
    for (size_t pos = 8; pos < file.size() && !ended;) {
        if (pos + 12 > file.size()) {
            return pngFail(why, "truncated chunk");
        }
        uint32_t n = pngBe32(file, pos);
        if (pos + 12 + n > file.size()) {
            return pngFail(why, "truncated chunk data");
        }
        std::string type = file.substr(pos + 4, 4);
        if (pngCrc(file, pos + 4, 4 + n) != pngBe32(file, pos + 8 + n)) {
            return pngFail(why, "bad CRC in " + type);
        }
        if (type == "IHDR") {
            w = pngBe32(file, pos + 8);
            h = pngBe32(file, pos + 12);
            if (file[pos + 16] != 8 || file[pos + 17] != 6 || file[pos + 20] != 0) {
                return pngFail(why, "not 8-bit RGBA without interlace");
            }
        } else if (type == "IDAT") {
            // Image data may be split over several IDAT chunks at arbitrary places; only the
            // joined bytes form one zlib stream.
            z += file.substr(pos + 8, n);
        } else if (type == "IEND") {
            ended = true;
        }
        pos += 12 + n;
    }
    // The size limit bounds what pngInflate allocates; 6 bytes are the zlib header plus the
    // Adler-32.
    if (!ended || w == 0 || h == 0 || w > 8192 || h > 8192 || z.size() < 6) {
        return pngFail(why, "missing IHDR, IDAT or IEND");
    }
    // Each row has a filter byte before its pixels: width 2 gives a stride of 9, so row 1 starts
    // at 9 and its pixels are bytes 10 to 17.
    size_t stride = size_t(w) * 4 + 1;
    std::string raw;
    if (!pngInflate(z, stride * h, &raw, why)) {
        return false;
    }
    // From here on a failure can leave rgba partly filled; width and height are set only on
    // success.
    rgba->clear();
    rgba->reserve(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        if (raw[y * stride] != 0) {
            return pngFail(why, "row filter other than none");
        }
        rgba->insert(rgba->end(), raw.begin() + long(y * stride + 1), raw.begin() + long((y + 1) * stride));
    }
    *width = int(w);
    *height = int(h);
    return true;
}

}  // namespace vorn::test
