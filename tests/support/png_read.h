// Reads the PNG files the box writes: 8-bit RGBA, filter type 0 on every
// row, the image data deflated by zlib (stored deflate blocks in a build
// without zlib, as the box then writes). Every chunk CRC and the zlib
// Adler-32 are checked, so a damaged file is refused rather than misread.
#pragma once

#include <string>
#include <vector>

namespace vorn::test {

// true with the pixels (RGBA row by row) and the size; else *why says what is wrong.
bool readPng(const std::string &file, std::vector<unsigned char> *rgba, int *width, int *height,
             std::string *why);

}  // namespace vorn::test
