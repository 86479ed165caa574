// The kit's firmware seam as built for a real box (kit/fw_box.cpp), linked
// on its own with the same --wrap of TAP_Hdd_ChangeDir as a box plug-in
// file: what it reads from Linux, and the fall-backs where Linux cannot say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "box.h"
#include "firmware_host.hpp"
#include "fw_kit.h"
#include "kit_fw.h"

// The last test expects this id back from kitFwCurrentTapId, so the two must change together.
extern "C" TAP_PLUGIN_HEADER(0x7E57B0C5, "BoxSeamTest", "Box seam test.", "1.0", "Vorn tests");

namespace {

// /proc/uptime holds two numbers with a blank between them. strtod stops at the blank, so this
// gives the first, the seconds since the start of Linux.
double uptimeSeconds() {
    return std::strtod(vorn::test::readFile("/proc/uptime").c_str(), nullptr);
}

TEST(KitBoxSeam, PluginHeaderIsReadFromTheFile) {
    TYPE_TapHeader seam{};
    TYPE_TapHeader firmware{};
    // Both readers get the same file, and their fields are compared with each other as well as
    // with known values.
    ASSERT_TRUE(kitFwReadTapHeader(KIT_INFO_PLUGIN, &seam));
    ASSERT_TRUE(FW_ReadTapHeader(KIT_INFO_PLUGIN, &firmware));
    EXPECT_EQ(seam.tapId, 0x8E0A1234u);
    EXPECT_EQ(seam.tapId, firmware.tapId);
    EXPECT_EQ(seam.headerVersion, 0x10u);
    EXPECT_STREQ(seam.name, firmware.name);
    EXPECT_STREQ(seam.description, firmware.description);
    EXPECT_STREQ(seam.buildDate, firmware.buildDate);
    std::string text = "/tmp/fw_box_test_" + std::to_string(::getpid());
    vorn::test::writeFile(text, "TFAPMIPS not an ELF file");
    // Refused are a program without a plug-in header, a file that is not a program, and a path
    // that does not exist.
    for (const char *path : {"/bin/sh", text.c_str(), "/nonexistent.tap"}) {
        EXPECT_FALSE(kitFwReadTapHeader(path, &seam)) << path;
    }
    std::remove(text.c_str());
}

TEST(KitBoxSeam, UptimeComesFromLinux) {
    double before = uptimeSeconds();
    dword ticks = kitFwUptime();
    double after = uptimeSeconds();
    // Ticks are hundredths of a second. With 12.34 s read before the call, 1233 ticks still pass;
    // the one tick of slack on either side absorbs rounding.
    EXPECT_GE(ticks + 1.0, before * 100);
    EXPECT_LE(ticks, after * 100 + 1);
}

TEST(KitBoxSeam, MacAddressIsEth0s) {
    if (!vorn::test::canMakeNamespaces()) {
        GTEST_SKIP() << "needs root to make network namespaces";
    }
    vorn::test::Lan lan;
    int host = lan.addHost("0211223344A5");
    byte mac[6] = {};
    bool found = false;
    // The lookup runs inside the test host's network namespace, so it must find that host's
    // address and not the one of the machine running the test.
    lan.runIn(host, [&] { found = kitFwMacAddress(mac); });
    ASSERT_TRUE(found);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    EXPECT_EQ(std::string(hex), lan.mac(host));
}

// The seam keeps the folder of every TAP_Hdd_ChangeDir that the firmware took.
TEST(KitBoxSeam, CurrentFolderFollowsTheFirmwaresChanges) {
    std::string disk = "/tmp/fw_box_disk_" + std::to_string(::getpid());
    std::filesystem::create_directories(disk + "/ProgramFiles/Settings");
    vorn::fw::BoxConfig config;
    config.diskDir = disk;
    vorn::fw::configure(config);
    EXPECT_STREQ(kitFwCurrentDir(), "/");
    // The slash at the end is dropped from the folder that the seam keeps.
    EXPECT_TRUE(TAP_Hdd_ChangeDir("/ProgramFiles/"));
    EXPECT_STREQ(kitFwCurrentDir(), "/ProgramFiles");
    EXPECT_FALSE(TAP_Hdd_ChangeDir("/Missing"));
    EXPECT_STREQ(kitFwCurrentDir(), "/ProgramFiles");
    EXPECT_TRUE(TAP_Hdd_ChangeDir("/ProgramFiles/Settings"));
    EXPECT_STREQ(kitFwCurrentDir(), FW_CurrentDir());
    // With an error code passed in, remove_all reports a failure there and does not throw out of
    // the test.
    std::error_code ec;
    std::filesystem::remove_all(disk, ec);
}

TEST(KitBoxSeam, WhatLinuxCannotSayTakesTheFallBack) {
    EXPECT_EQ(kitFwTapTable(), nullptr);                 // plug-in table not found
    EXPECT_EQ(kitFwBootReason(), 0u);
    EXPECT_EQ(kitFwCurrentTapId(), 0x7E57B0C5u);         // this file's own id
    EXPECT_EQ(kitFwSendEvent(0x8E0A4230u, EVT_CHANNEL, 1, 0), -1);
    // The buffer starts non-empty to show that a failed lookup clears it.
    char path[64] = "x";
    EXPECT_FALSE(kitFwFilePath(1, path, sizeof path));
    EXPECT_STREQ(path, "");
}

}  // namespace
