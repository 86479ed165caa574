// In-process box for the kit tests: the test program links the kit and the
// firmware's libtap directly and plays the firmware itself. main() puts the
// process into the box's private namespaces first (the disk on /mnt/hd, a
// console of its own), so that nothing the kit writes reaches the host's
// files or terminals. Each test starts from a fresh box on an empty disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware_host.hpp"
#include "kit.h"

namespace kittest {

// The disk folder of this process (the host path bound on /mnt/hd).
const std::string &diskDir();

// Empties the disk and configures a fresh box; adjust may change the
// configuration first (tick offset, language, heap limit, ...).
void freshBox(const std::function<void(vorn::fw::BoxConfig &)> &adjust = {});

// Files by firmware path ("/ProgramFiles/x.ini"), on the disk folder.
void writeFile(const std::string &fwPath, const std::string &content);
std::string readFile(const std::string &fwPath);
bool fileExists(const std::string &fwPath);
void makeFolder(const std::string &fwPath);

// Everything written to the box's console since the last call, including
// what the terminal is still handing over.
std::string takeConsole();

// The screen as composed at the last sync.
struct Screen {
    std::vector<uint8_t> rgba;
    uint32_t argb(int x, int y) const;   // 0xAARRGGBB
    // Pixels in the rectangle whose colour differs from colour.
    int countNot(int x, int y, int w, int h, uint32_t colour) const;
    int count(int x, int y, int w, int h, uint32_t colour) const;
};
Screen screen();

// The firmware data file the tests use: two models, 22010 with remote
// type 2 and 11111 with remote type 1. Written once; returns its host path.
std::string modelsDat();

// A fixture that starts each test on a fresh box and leaves the kit's
// shared state (INI text, language strings, menu, keyboard, timers) clean.
class KitTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace kittest
