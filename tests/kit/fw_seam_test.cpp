// The kit's firmware seam on a firmware without the internals (libtap with
// no FW_ names, as a box's may be): what it reads from Linux, the
// fall-backs where Linux cannot say, and the one note each writes in the
// plug-in's log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "box.h"
#include "firmware_host.hpp"
#include "kit_fw.h"

extern "C" TAP_PLUGIN_HEADER(0x7E57B0C5, "BoxSeamTest", "Box seam test.", "1.0", "Vorn tests");

namespace {

struct LogLine {
    int level;
    std::string text;
};
std::vector<LogLine> gLogged;  // every line the seam wrote through kitLogLine
int gLevel = 1;                // the plug-in's running level

}  // namespace

// The plug-in's log as the seam sees it: it records what was asked.
extern "C" int kitLogLine(int level, const char *text) {
    gLogged.push_back({level, text});
    return gLevel >= level;
}

namespace {

double uptimeSeconds() {
    return std::strtod(vorn::test::readFile("/proc/uptime").c_str(), nullptr);
}

TEST(KitBoxSeam, TheFirmwareLacksEveryInternal) {
    for (const char *name : {"FW_CurrentDir", "FW_MacAddress", "FW_BootReason", "FW_Uptime",
                             "FW_FirmwareDatPath", "FW_TapTable", "FW_CurrentTapId",
                             "FW_SendEvent", "FW_FilePath", "FW_StopPlaying", "FW_ReadTapHeader"}) {
        EXPECT_EQ(::dlsym(RTLD_DEFAULT, name), nullptr) << name;
    }
    EXPECT_NE(::dlsym(RTLD_DEFAULT, "TAP_GetTick"), nullptr);
}

TEST(KitBoxSeam, PluginHeaderIsReadFromTheFile) {
    TYPE_TapHeader seam{};
    ASSERT_TRUE(kitFwReadTapHeader(KIT_INFO_PLUGIN, &seam));
    EXPECT_EQ(seam.tapId, 0x8E0A1234u);
    EXPECT_EQ(seam.headerVersion, 0x10u);
    EXPECT_STREQ(seam.name, "KitInfo");
    EXPECT_STREQ(seam.description, "A plug-in that carries a header.");
    EXPECT_STREQ(seam.version, "1.2.3");
    EXPECT_STREQ(seam.author, "Kit tests");
    std::string text = "/tmp/fw_seam_test_" + std::to_string(::getpid());
    vorn::test::writeFile(text, "TFAPMIPS not an ELF file");
    for (const char *path : {"/bin/sh", text.c_str(), "/nonexistent.tap"}) {
        EXPECT_FALSE(kitFwReadTapHeader(path, &seam)) << path;
    }
    std::remove(text.c_str());
}

TEST(KitBoxSeam, UptimeComesFromLinux) {
    double before = uptimeSeconds();
    dword ticks = kitFwUptime();
    double after = uptimeSeconds();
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
    lan.runIn(host, [&] { found = kitFwMacAddress(mac); });
    ASSERT_TRUE(found);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    EXPECT_EQ(std::string(hex), lan.mac(host));
}

// The seam keeps the folder of every TAP_Hdd_ChangeDir that the firmware took.
TEST(KitBoxSeam, CurrentFolderFollowsTheFirmwaresChanges) {
    std::string disk = "/tmp/fw_seam_disk_" + std::to_string(::getpid());
    std::filesystem::create_directories(disk + "/ProgramFiles/Settings");
    vorn::fw::BoxConfig config;
    config.diskDir = disk;
    vorn::fw::configure(config);
    struct Step {
        const char *path;
        bool taken;
        const char *folder;
    } steps[] = {
        {"/ProgramFiles/", true, "/ProgramFiles"},
        {"/Missing", false, "/ProgramFiles"},
        {"Settings", true, "/ProgramFiles/Settings"},
        {"/", true, "/"},
    };
    EXPECT_STREQ(kitFwCurrentDir(), "/");
    for (const Step &s : steps) {
        EXPECT_EQ(TAP_Hdd_ChangeDir(s.path), s.taken) << s.path;
        EXPECT_STREQ(kitFwCurrentDir(), s.folder) << s.path;
    }
    std::error_code ec;
    std::filesystem::remove_all(disk, ec);
}

// Each fall-back that gives something up says so once, at level 1; one
// taken while the level keeps the line out says it at its next use.
TEST(KitBoxSeam, WhatLinuxCannotSayTakesTheFallBackAndSaysSoOnce) {
    char path[64] = "x";
    struct Case {
        const char *note;
        std::function<void()> use;
    } cases[] = {
        {"Firmware has no plug-in table: no running plug-in is listed",
         [] { EXPECT_EQ(kitFwTapTable(), nullptr); }},
        {"Firmware gives no boot reason: taken as 0", [] { EXPECT_EQ(kitFwBootReason(), 0u); }},
        {"Firmware cannot pass events to other plug-ins: none is reached",
         [] { EXPECT_EQ(kitFwSendEvent(0x8E0A4230u, EVT_CHANNEL, 1, 0), -1); }},
        {"Firmware does not name the playing file: its path stays unknown",
         [&] {
             EXPECT_FALSE(kitFwFilePath(1, path, sizeof path));
             EXPECT_STREQ(path, "");
         }},
        {"Firmware cannot stop the playback for a plug-in: playback goes on",
         [] { kitFwStopPlaying(); }},
        {"Firmware does not say where its data file lies: "
         "/mnt/hd/ProgramFiles/Settings/firmware.dat is read when it exists",
         [] { (void)kitFwFirmwareDatPath(); }},
    };
    EXPECT_EQ(kitFwCurrentTapId(), 0x7E57B0C5u);  // this file's own id
    for (const Case &c : cases) {
        gLogged.clear();
        gLevel = 0;
        c.use();
        gLevel = 1;
        c.use();
        c.use();
        ASSERT_EQ(gLogged.size(), 2u) << c.note;  // kept out at level 0, then written once
        for (const LogLine &line : gLogged) {
            EXPECT_EQ(line.level, 1);
            EXPECT_EQ(line.text, c.note);
        }
    }
    gLogged.clear();
    (void)kitFwCurrentTapId();
    (void)kitFwUptime();
    (void)kitFwCurrentDir();
    EXPECT_TRUE(gLogged.empty()) << "answers Linux gives whole need no note";
}

}  // namespace
