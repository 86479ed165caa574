// CRC-32, paths, the inter-plug-in channel, plug-in headers, system facts
// and playback, as a plug-in sees them through the kit.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kit_box.h"

namespace {

// Checks the plug-in API against the emulated firmware: a test sets up files, folders, box
// settings or fake plug-ins through the kit, makes the call a plug-in would make, and compares the
// answer with fixed values. The channel test also registers two small plug-ins whose handlers run
// when events arrive. They report back through file-level variables, which outlive a test and so
// have to be reset before each count.
class System : public kittest::KitTest {};

struct Received {
    word event;
    dword param1;
    dword param2;
};
// The handler is a plain function with no context argument, so what it sees has to be kept at file
// level.
std::vector<Received> gRemoteGot;   // events that reached the fake remote plug-in

int remoteMain() { return 1; }
dword remoteHandler(word event, dword param1, dword param2)
{
    gRemoteGot.push_back({event, param1, param2});
    return param1;
}

// Starts at -2, apart from the -1 of a failed open, so a handler that never ran can be told from
// one that was refused.
int gOpened = -2;   // what ChannelOpen gave inside the sender plug-in
int senderMain() { return 1; }
dword senderHandler(word event, dword param1, dword param2)
{
    (void)param2;
    if (event == EVT_LAUNCHER) {
        // Opening from inside the handler makes this plug-in the caller, so the remote side can be
        // told its id. The launcher event's param1 is passed on as the service number.
        gOpened = ChannelOpen(0x8E0A4230u, param1);
        ChannelClose(gOpened);
    }
    return param1;
}

}  // namespace

TEST_F(System, Crc32IsTheMpeg2Variant)
{
    const char *check = "123456789";
    EXPECT_EQ(CRC32(0xFFFFFFFFu, check, 9), 0x0376E6E7u);
    // Chained in two steps it is the same.
    EXPECT_EQ(CRC32(CRC32(0xFFFFFFFFu, check, 4), check + 4, 5), 0x0376E6E7u);
    // With no bytes to read, the start value comes back unchanged.
    EXPECT_EQ(CRC32(0x12345678u, check, 0), 0x12345678u);
    // Without reflection or final inversion, data followed by its CRC
    // (most significant byte first) leaves a remainder of 0.
    dword crc = CRC32(0xFFFFFFFFu, check, 9);
    byte withCrc[13];
    std::memcpy(withCrc, check, 9);
    for (int i = 0; i < 4; i++) {
        // For 0x0376E6E7 the shifts 24, 16, 8 and 0 store 03, 76, E6, E7.
        withCrc[9 + i] = static_cast<byte>(crc >> (24 - 8 * i));
    }
    EXPECT_EQ(CRC32(0xFFFFFFFFu, withCrc, 13), 0u);
    // Flips one bit, turning '4' (0x34) into 0x24; a CRC catches every single-bit error.
    withCrc[3] ^= 0x10;
    EXPECT_NE(CRC32(0xFFFFFFFFu, withCrc, 13), 0u);
}

TEST_F(System, ConvertPathTypeGivesTheLinuxPath)
{
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/"));
    kittest::makeFolder("/ProgramFiles");
    // A path from the root gains /mnt/hd, one already below /mnt stays as it is, and a bare name
    // is joined to the current folder. The last row shows that "/" means the disk's root even when
    // the current folder is another.
    struct Case {
        const char *folder;
        const char *source;
        const char *expected;
    } cases[] = {
        {"/", "/DataFiles/news.rec", "/mnt/hd/DataFiles/news.rec"},
        {"/", "/mnt/hd/DataFiles/news.rec", "/mnt/hd/DataFiles/news.rec"},
        {"/", "/mnt/sdb1/film.ts", "/mnt/sdb1/film.ts"},
        {"/", "news.rec", "/mnt/hd/news.rec"},
        {"/ProgramFiles", "VornServer.tap", "/mnt/hd/ProgramFiles/VornServer.tap"},
        {"/ProgramFiles", "/", "/mnt/hd/"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(TAP_Hdd_ChangeDir(c.folder));
        char out[512];
        EXPECT_TRUE(ConvertPathType(c.source, out, 2)) << c.source;
        EXPECT_STREQ(out, c.expected) << c.source;
    }
    char out[512];
    EXPECT_FALSE(ConvertPathType("/DataFiles/x", out, 1));
    // The name alone is longer than the 512-byte buffer, so no complete result could fit.
    EXPECT_FALSE(ConvertPathType(std::string(600, 'a').c_str(), out, 2));
}

TEST_F(System, TheChannelTellsTheOtherPlugInTheServiceAndTheSender)
{
    gRemoteGot.clear();
    EXPECT_EQ(ChannelOpen(0x8E0A4230u, 1), -1);   // no such plug-in runs
    ASSERT_EQ(vorn::fw::addPlugin(0x8E0A4230u, "VornRemote", "/ProgramFiles/VornRemote.tap",
                                  remoteMain, remoteHandler),
              1);
    ASSERT_EQ(vorn::fw::addPlugin(0x8E0A5555u, "Sender", "/ProgramFiles/Sender.tap", senderMain,
                                  senderHandler),
              1);
    // Drops whatever arrived while the plug-ins were being added, so the count below covers this
    // open and close alone.
    gRemoteGot.clear();
    int channel = ChannelOpen(0x8E0A4230u, 1);
    EXPECT_GE(channel, 0);
    ChannelClose(channel);
    // Exactly one event: the open is announced, the close adds nothing.
    ASSERT_EQ(gRemoteGot.size(), 1u);
    EXPECT_EQ(gRemoteGot[0].event, EVT_CHANNEL);
    EXPECT_EQ(gRemoteGot[0].param1, 1u);

    gRemoteGot.clear();
    // The 2 travels from the launcher event through senderHandler into ChannelOpen and comes out
    // as the remote's param1.
    vorn::fw::sendEvent(0x8E0A5555u, EVT_LAUNCHER, 2, 0);
    EXPECT_GE(gOpened, 0);
    ASSERT_EQ(gRemoteGot.size(), 1u);
    EXPECT_EQ(gRemoteGot[0].event, EVT_CHANNEL);
    EXPECT_EQ(gRemoteGot[0].param1, 2u);
    EXPECT_EQ(gRemoteGot[0].param2, 0x8E0A5555u);   // the sender's id

    // The plug-in table lists both.
    tTAPTableEntry *table = FIS_vTAPTable();
    ASSERT_NE(table, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < TAP_TABLE_SLOTS; i++) {
        // A handle of 0 marks a free slot.
        if (table[i].handle != 0) {
            names.push_back(table[i].fileName);
        }
    }
    EXPECT_EQ(names, std::vector<std::string>(
                         {"/ProgramFiles/VornRemote.tap", "/ProgramFiles/Sender.tap"}));
}

TEST_F(System, HeaderOfAPlugInFile)
{
    kittest::makeFolder("/ProgramFiles/Auto Start");
    std::filesystem::copy_file(KIT_INFO_PLUGIN,
                               kittest::diskDir() + "/ProgramFiles/Auto Start/KitInfo.tap");
    kittest::writeFile("/ProgramFiles/Auto Start/Broken.tap", "not a plug-in");
    // A firmware path, the same file below the disk's mount, and the file
    // the test built, where the firmware's plug-in table would name it.
    const char *names[] = {"/ProgramFiles/Auto Start/KitInfo.tap",
                           "/mnt/hd/ProgramFiles/Auto Start/KitInfo.tap", KIT_INFO_PLUGIN};
    for (const char *name : names) {
        tTAPInfo info;
        // Filled with non-zero bytes, so a field the call leaves unwritten cannot pass for a zero
        // or an empty string.
        std::memset(&info, 0x55, sizeof info);
        ASSERT_TRUE(HDD_TAP_GetInfo(name, &info, nullptr)) << name;
        EXPECT_EQ(info.tapId, 0x8E0A1234u);
        EXPECT_EQ(info.headerVersion, 0x10u);
        EXPECT_STREQ(info.name, "KitInfo");
        EXPECT_STREQ(info.description, "A plug-in that carries a header.");
        EXPECT_STREQ(info.version, "1.2.3");
        EXPECT_STREQ(info.author, "Kit tests");
        // The date changes with each build, so only its length is checked.
        EXPECT_GT(std::strlen(info.buildDate), 10u);
    }
    tTAPInfo info;
    EXPECT_FALSE(HDD_TAP_GetInfo("/ProgramFiles/Auto Start/Broken.tap", &info, nullptr));
    EXPECT_FALSE(HDD_TAP_GetInfo("/ProgramFiles/Auto Start/Missing.tap", &info, nullptr));
}

TEST_F(System, MacBootReasonAndUptimeComeFromTheFirmware)
{
    kittest::freshBox([](vorn::fw::BoxConfig &c) {
        c.mac = {0x00, 0x1C, 0xA2, 0xAB, 0xCD, 0xEF};
        c.bootReason = 2;
        c.uptime = 12345;
    });
    const byte *mac = GetMacAddress();
    EXPECT_EQ(std::vector<byte>(mac, mac + 6), std::vector<byte>({0x00, 0x1C, 0xA2, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(BootReason(), 2u);
    // The clock may run on after the start, so a range is checked instead of one value.
    EXPECT_GE(GetUptime(), 12345u);
    EXPECT_LT(GetUptime(), 12345u + 100000u);
}

TEST_F(System, PlaybackPathAndStop)
{
    kittest::writeFile("/DataFiles/news.rec", "recording");
    std::string error;
    ASSERT_TRUE(vorn::fw::play("/DataFiles/news.rec", &error)) << error;
    TYPE_PlayInfo info;
    // Zeroed first, so a non-zero file afterwards must come from the call.
    std::memset(&info, 0, sizeof info);
    TAP_Hdd_GetPlayInfo(&info);
    ASSERT_NE(info.file, 0u);
    char path[512];
    EXPECT_TRUE(HDD_GetAbsolutePathByTypeFile(info.file, path));
    EXPECT_STREQ(path, "/mnt/hd/DataFiles/news.rec");
    Appl_StopPlaying();
    EXPECT_EQ(vorn::fw::playingPath(), "");
    // A number that belongs to no open file is refused.
    EXPECT_FALSE(HDD_GetAbsolutePathByTypeFile(0x7777, path));
}
