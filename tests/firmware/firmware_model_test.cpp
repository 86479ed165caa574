// The box model in-process: libtap's TAP and FW_ calls as a plug-in sees
// them, set up through the host API. Each test configures a fresh box on a
// temporary disk; the fixture removes the disk again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "box.h"
#include "elf_fixture.h"
#include "firmware_host.hpp"
#include "fw_kit.h"
#include "png_read.h"

using namespace vorn::test;
namespace fw = vorn::fw;

namespace {

// Each test gets a fixture object of its own, so a disk folder of its own too. The box behind the
// TAP and FW_ calls is one for the whole process, which is why every test begins and ends with a
// configure.
class FirmwareModel : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fwmodel-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        disk_ = tmpl;
        fw::BoxConfig c;
        c.diskDir = disk_;
        fw::configure(c);
    }
    void TearDown() override {
        // The box is put back to its defaults before the folder goes, so that it is no longer
        // configured with a disk that is being deleted. The error_code form of remove_all keeps a
        // failed removal from throwing out of the fixture.
        fw::configure(fw::BoxConfig{});
        std::error_code ec;
        std::filesystem::remove_all(disk_, ec);
    }
    // Starts from the defaults and not from the settings in force: only the disk folder carries
    // over, and whatever an earlier call changed is lost unless the new change sets it again. An
    // empty change therefore brings back the wall clock after a manual one.
    void reconfigure(const std::function<void(fw::BoxConfig &)> &change) {
        fw::BoxConfig c;
        c.diskDir = disk_;
        change(c);
        fw::configure(c);
    }
    std::string disk_;
};

// ---- Ticks

// What a plug-in read in its TAP_Main, and the tick of each idle event after.
dword gMainTick = 0;
// Kept at file scope because the main and event functions of a plug-in take no context argument
// through which a test could hand them its own variables.
dword gMainUptime = 0;
std::vector<dword> gIdleTicks;
// Runs inside fw::addPlugin. Clearing the list here gives each newly added plug-in an empty
// record, and returning 1 keeps it loaded; a main that returns 0 is unloaded at once.
int clockMain() {
    gMainTick = TAP_GetTick();
    gMainUptime = FW_Uptime();
    gIdleTicks.clear();
    return 1;
}
// Notes only idle events and hands param1 back, which leaves the event unconsumed.
dword clockHandler(word event, dword param1, dword) {
    if (event == EVT_IDLE) {
        gIdleTicks.push_back(TAP_GetTick());
    }
    return param1;
}

// With the offset 6 ticks before the wrap, a pause of exactly 10 ticks ends at 4: six ticks reach
// 0 and four more follow. The same checks run on both clocks, so they allow for a wall clock that
// has moved on further than asked.
TEST_F(FirmwareModel, TickCounterStandsAtTheOffsetUntilTheFirstTapMainThenWraps) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual clock" : "wall clock");
        reconfigure([manual](fw::BoxConfig &c) {
            c.tickOffset = 0xFFFFFFFAu;  // 6 ticks before the wrap
            c.uptime = 17999;
            c.manualClock = manual;
        });
        ::usleep(30000);                                // a slow box loading its plug-ins
        // The 30 ms just slept are three ticks of 10 ms, yet the counter has not moved, since no
        // TAP_Main has run so far.
        EXPECT_EQ(TAP_GetTick(), 0xFFFFFFFAu);
        ASSERT_EQ(fw::addPlugin(0xC, "C", "/c.tap", clockMain, clockHandler), 1);
        EXPECT_EQ(gMainTick, 0xFFFFFFFAu);
        EXPECT_EQ(gMainUptime, 17999u);
        dword first = TAP_GetTick();
        TAP_Delay(10);                                  // 10 ticks, past the wrap
        dword later = TAP_GetTick();
        EXPECT_LT(later, 0x80000000u);                  // wrapped to a small count
        // The subtraction is cast back to dword so that it stays modulo 2^32: from 0xFFFFFFFA to 4
        // it gives 10, where a signed or wider difference would be hugely negative.
        EXPECT_GE(dword(later - first), 10u);           // unsigned difference still counts the pause
        // The uptime moves by the same number of ticks as the counter but does not wrap with it:
        // with later at 4 the expected value is 17999 + 10 = 18009.
        EXPECT_EQ(FW_Uptime(), 17999u + dword(later - 0xFFFFFFFAu));
    }
}

TEST_F(FirmwareModel, ManualClockRunsOneIdleEventPerTickAndDelayPassesAtOnce) {
    reconfigure([](fw::BoxConfig &c) {
        c.tickOffset = 0xFFFFFFFEu;
        c.manualClock = true;
    });
    ASSERT_EQ(fw::addPlugin(0xC, "C", "/c.tap", clockMain, clockHandler), 1);
    ::usleep(30000);
    EXPECT_EQ(TAP_GetTick(), 0xFFFFFFFEu);              // wall time does not move it
    // The counter is raised before each idle event goes out, so the first of the four events reads
    // 0xFFFFFFFF and not the starting 0xFFFFFFFE; the other three read 0, 1 and 2 after the wrap.
    ASSERT_TRUE(fw::advanceTicks(4));
    EXPECT_EQ(gIdleTicks, (std::vector<dword>{0xFFFFFFFFu, 0u, 1u, 2u}));
    // Measured on the machine's own clock: a delay that really waited would take 60 s, so 5 s
    // tells the two apart even on a slow machine.
    auto before = std::chrono::steady_clock::now();
    TAP_Delay(6000);                                    // a minute of the box's time
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // The four ticks above left the counter at 2, and the delay adds its 6000 in full.
    EXPECT_EQ(TAP_GetTick(), 6002u);
    EXPECT_EQ(gIdleTicks.size(), 4u);                   // no idle event during a pause

    reconfigure([](fw::BoxConfig &) {});
    EXPECT_FALSE(fw::advanceTicks(1));                  // the wall clock is not advanced
}

TEST_F(FirmwareModel, UptimeCountsFromTheConfiguredValue) {
    reconfigure([](fw::BoxConfig &c) {
        c.uptime = 123456;
        c.tickOffset = 0xFFFFFFF0u;
    });
    EXPECT_GE(FW_Uptime(), 123456u);
    // The upper bound leaves 100000 ticks, about 1000 s, for a slow run. It also fails if the tick
    // offset, close to the wrap here, leaks into the uptime.
    EXPECT_LT(FW_Uptime(), 123456u + 100000u);
}

// ---- Heap

TEST_F(FirmwareModel, HeapCountsBytesInUseAndThePeak) {
    void *a = TAP_MemAlloc(100);
    void *b = TAP_MemAlloc(200);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The count is the sum of the sizes asked for, 100 + 200, with no allocator overhead in it.
    EXPECT_EQ(fw::heapInUse(), 300u);
    TAP_MemSet(b, 0xAB, 200);  // the whole block is usable
    EXPECT_EQ(static_cast<unsigned char *>(b)[199], 0xAB);
    TAP_MemFree(a);
    EXPECT_EQ(fw::heapInUse(), 200u);
    // The peak keeps the highest count reached and does not fall with the free above.
    EXPECT_EQ(fw::heapPeak(), 300u);
    TAP_MemFree(nullptr);
    EXPECT_EQ(fw::heapInUse(), 200u);
    TAP_MemFree(b);
    EXPECT_EQ(fw::heapInUse(), 0u);
}

TEST_F(FirmwareModel, HeapLimitRefusesWhatWouldPassIt) {
    reconfigure([](fw::BoxConfig &c) { c.heapLimit = 1000; });
    void *a = TAP_MemAlloc(600);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(TAP_MemAlloc(401), nullptr);  // 600 + 401 > 1000
    void *b = TAP_MemAlloc(400);            // exactly up to the limit
    EXPECT_NE(b, nullptr);
    // The refused 401 bytes must not have been counted, or the 400 after them would not have
    // fitted. The limit itself may be reached: 600 + 400 = 1000 is granted.
    EXPECT_EQ(fw::heapInUse(), 1000u);
    TAP_MemFree(a);
    TAP_MemFree(b);
}

// ---- Files

TEST_F(FirmwareModel, ChangeDirFollowsFirmwarePathsAndNeverLeavesTheDisk) {
    // The folders are made directly on the machine's disk. The cases below depend on their order,
    // because each starts in the folder the one before it left current.
    std::filesystem::create_directories(disk_ + "/ProgramFiles/Settings/VornServer");
    struct Case {
        const char *path;
        bool ok;
        const char *after;  // FW_CurrentDir afterwards
    } cases[] = {
        {"/ProgramFiles", true, "/ProgramFiles"},
        {"Settings", true, "/ProgramFiles/Settings"},
        {"VornServer/", true, "/ProgramFiles/Settings/VornServer"},
        {"..", true, "/ProgramFiles/Settings"},
        {"../../..", false, "/ProgramFiles/Settings"},
        {"/", true, "/"},
        {"..", false, "/"},
        {"/../etc", false, "/"},
        {"/ProgramFiles/../../tmp", false, "/"},
        {"/NoSuchFolder", false, "/"},
        {"", false, "/"},
        {"/ProgramFiles/./Settings//VornServer", true, "/ProgramFiles/Settings/VornServer"},
    };
    // A refused change must leave the current folder alone. From /ProgramFiles/Settings,
    // "../../.." reaches the root after two steps and would leave the disk with the third, so the
    // whole path is refused rather than stopped at the root.
    for (const auto &c : cases) {
        EXPECT_EQ(TAP_Hdd_ChangeDir(c.path), c.ok) << c.path;
        EXPECT_STREQ(FW_CurrentDir(), c.after) << c.path;
    }
}

TEST_F(FirmwareModel, NamesOutsideTheDiskAreNeitherFoundNorOpened) {
    std::filesystem::create_directories(disk_ + "/ProgramFiles");
    // Being one level down matters for the relative names: the first ".." of "../../etc/passwd" is
    // legal and only the second would leave the disk.
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/ProgramFiles"));
    const char *escapes[] = {"../../etc/passwd", "/../etc/passwd", "../../../../../etc/hostname"};
    for (const char *name : escapes) {
        EXPECT_FALSE(TAP_Hdd_Exist(name)) << name;
        // 0 is the handle that stands for no file, for Fopen and Create alike, while Delete
        // returns 0 for success; hence the opposite check on the Delete line.
        EXPECT_EQ(TAP_Hdd_Fopen(name), 0u) << name;
        EXPECT_EQ(TAP_Hdd_Create(name, ATTR_NORMAL), 0u) << name;
        EXPECT_NE(TAP_Hdd_Delete(name), 0) << name;
    }
}

TEST_F(FirmwareModel, FilesAreCreatedWrittenReadAndDeletedInTheCurrentFolder) {
    ASSERT_NE(TAP_Hdd_Create("Settings", ATTR_FOLDER), 0u);
    ASSERT_TRUE(TAP_Hdd_ChangeDir("Settings"));
    TYPE_File f = TAP_Hdd_Create("a.ini", ATTR_NORMAL);
    ASSERT_NE(f, 0u);
    // The arguments are block size and then block count, and the result counts blocks: one block
    // of 11 bytes gives 1. The read further down asks for blocks of one byte and so gets 11.
    EXPECT_EQ(TAP_Hdd_Fwrite("key=value\r\n", 11, 1, f), 1u);
    char path[256];
    ASSERT_TRUE(FW_FilePath(f, path, sizeof path));
    EXPECT_STREQ(path, "/mnt/hd/Settings/a.ini");
    TAP_Hdd_Fclose(f);
    // Closing ends the handle: it no longer leads to a path, although the file is still on the
    // disk.
    EXPECT_FALSE(FW_FilePath(f, path, sizeof path));
    EXPECT_EQ(readFile(disk_ + "/Settings/a.ini"), "key=value\r\n");

    TYPE_File g = TAP_Hdd_Fopen("a.ini");
    ASSERT_NE(g, 0u);
    EXPECT_EQ(TAP_Hdd_Flen(g), 11u);
    char buf[32] = {};
    EXPECT_EQ(TAP_Hdd_Fread(buf, 1, sizeof buf, g), 11u);  // whole blocks read
    EXPECT_STREQ(buf, "key=value\r\n");
    TAP_Hdd_Fclose(g);

    // Create truncates an existing file.
    TYPE_File h = TAP_Hdd_Create("a.ini", ATTR_NORMAL);
    // Closed without a write, so any byte found afterwards would be left over from the old
    // content.
    TAP_Hdd_Fclose(h);
    EXPECT_EQ(readFile(disk_ + "/Settings/a.ini"), "");
    EXPECT_TRUE(TAP_Hdd_Exist("a.ini"));
    EXPECT_EQ(TAP_Hdd_Delete("a.ini"), 0);
    EXPECT_FALSE(TAP_Hdd_Exist("a.ini"));
    EXPECT_EQ(TAP_Hdd_Fopen("a.ini"), 0u);
}

TEST_F(FirmwareModel, PlaybackKeepsTheLinuxPathAsGivenUntilStopped) {
    std::filesystem::create_directories(disk_ + "/DataFiles");
    writeFile(disk_ + "/DataFiles/x.rec", "ts");
    // The link's target is relative to its own folder. Playing through the link must report the
    // link's name and not x.rec, which shows that the path is not resolved.
    std::filesystem::create_symlink("x.rec", disk_ + "/DataFiles/link.rec");
    struct Case {
        std::string play;
        std::string linuxPath;  // "" when refused
    } cases[] = {
        {"/DataFiles/x.rec", "/mnt/hd/DataFiles/x.rec"},
        {"/mnt/hd/DataFiles/link.rec", "/mnt/hd/DataFiles/link.rec"},
        {"/DataFiles/none.rec", ""},
        {"/mnt/hd/../etc/passwd", ""},
        {"relative.rec", ""},
    };
    for (const auto &c : cases) {
        // Stops what the case before started. Without this a refused case would still find the
        // earlier recording playing and fail its check for PLAYMODE_None.
        FW_StopPlaying();
        std::string why;
        // A firmware path gets /mnt/hd put in front of it, a path already below /mnt/hd is kept as
        // it is, and a relative one is refused. The reason is printed only when the outcome is not
        // the expected one.
        EXPECT_EQ(fw::play(c.play, &why), !c.linuxPath.empty()) << c.play << ": " << why;
        TYPE_PlayInfo info;
        std::memset(&info, 0, sizeof info);
        TAP_Hdd_GetPlayInfo(&info);
        if (c.linuxPath.empty()) {
            EXPECT_EQ(info.playMode, PLAYMODE_None) << c.play;
            continue;
        }
        EXPECT_EQ(info.playMode, PLAYMODE_Playing) << c.play;
        char path[256];
        ASSERT_TRUE(FW_FilePath(info.file, path, sizeof path));
        EXPECT_EQ(path, c.linuxPath);
        // The host's view and the plug-in's view through the file handle must name the same path.
        EXPECT_EQ(fw::playingPath(), c.linuxPath);
    }
    FW_StopPlaying();
    TYPE_PlayInfo info;
    std::memset(&info, 0, sizeof info);
    TAP_Hdd_GetPlayInfo(&info);
    EXPECT_EQ(info.playMode, PLAYMODE_None);
    EXPECT_EQ(fw::playingPath(), "");
}

// ---- Dates

TEST(FirmwareDates, ExtractMjdGivesTheCalendarDateAndWeekday) {
    // The weekday can be checked by hand as (mjd + 2) % 7 + 1, because day 0 was a Wednesday:
    // 40587 + 2 leaves 3 when divided by 7, which gives 4, a Thursday.
    struct Case {
        word mjd;
        int year, month, day, weekDay;  // weekday 1 Monday .. 7 Sunday
    } cases[] = {
        {56723, 2014, 3, 7, 5},   // a Friday
        {40587, 1970, 1, 1, 4},   // the Unix epoch, a Thursday
        {51603, 2000, 2, 29, 2},  // leap day, a Tuesday
        {51544, 2000, 1, 1, 6},   // a Saturday
        {15079, 1900, 3, 1, 4},   // after the non-leap 1900-02-28
    };
    for (const auto &c : cases) {
        word y = 0;
        byte m = 0, d = 0, wd = 0;
        TAP_ExtractMjd(c.mjd, &y, &m, &d, &wd);
        EXPECT_EQ(y, c.year) << c.mjd;
        EXPECT_EQ(m, c.month) << c.mjd;
        EXPECT_EQ(d, c.day) << c.mjd;
        EXPECT_EQ(wd, c.weekDay) << c.mjd;
    }
}

TEST(FirmwareDates, GetTimeGivesTodaysLocalDate) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    word mjd = 0;
    byte h = 0, mi = 0, s = 0;
    TAP_GetTime(&mjd, &h, &mi, &s);
    word y = 0;
    byte m = 0, d = 0, wd = 0;
    TAP_ExtractMjd(mjd, &y, &m, &d, &wd);
    // The local time was read before TAP_GetTime, so at 23:59 the day may change between the two
    // readings and the dates would rightly differ. The test is skipped for that minute.
    if (local.tm_hour == 23 && local.tm_min == 59) {
        GTEST_SKIP() << "too close to midnight";
    }
    EXPECT_EQ(y, local.tm_year + 1900);
    EXPECT_EQ(m, local.tm_mon + 1);
    EXPECT_EQ(d, local.tm_mday);
    EXPECT_EQ(h, local.tm_hour);
}

// ---- Plug-in file header

TEST(TapHeaderReader, ReadsBothClassesAndByteOrders) {
    // The process id in the name keeps test processes running side by side from writing the same
    // file.
    std::string path = "/tmp/fwmodel_elf_" + std::to_string(::getpid());
    for (bool is64 : {false, true}) {
        for (bool big : {false, true}) {
            ElfFixture f;
            f.is64 = is64;
            f.bigEndian = big;
            // The bytes of this id are all different and its top bit is set, so a swapped byte
            // order or a sign slip on the way would show.
            f.tapId = 0x8E0A4240;
            // The name differs in each of the four rounds, from Fixture00 to Fixture11, so a
            // header left from the round before cannot pass.
            f.name = "Fixture" + std::to_string(is64) + std::to_string(big);
            writeFile(path, makeElf(f));
            TYPE_TapHeader h;
            ASSERT_TRUE(FW_ReadTapHeader(path.c_str(), &h)) << is64 << big;
            EXPECT_EQ(h.tapId, 0x8E0A4240u);
            EXPECT_EQ(h.headerVersion, 0x10u);
            EXPECT_STREQ(h.name, f.name.c_str());
            // The fixture struct has no field for the description; this text comes from makeElf
            // itself.
            EXPECT_STREQ(h.description, "A fixture.");
        }
    }
    std::remove(path.c_str());
}

TEST(TapHeaderReader, RefusesFilesWithoutAValidHeader) {
    std::string path = "/tmp/fwmodel_elf_bad_" + std::to_string(::getpid());
    struct Case {
        ElfFixture f;
        std::string why;
    } cases[4];
    // Each case starts from the valid default fixture and spoils it in one respect, so the reason
    // given can be tied to that change.
    cases[0].f.withHeader = false;
    cases[0].why = "no .tap_header section";
    cases[1].f.magic = "TFAPARM!";
    cases[1].why = "plug-in header without";
    cases[2].f.headerVersion = 0x11;
    cases[2].why = "plug-in header without";
    cases[3].f.bigEndian = true;
    // Stored big-endian this is the bytes 10 00 00 00, which a reader ignoring the file's byte
    // order would take for the valid 0x10. It has to be refused as 0x10000000.
    cases[3].f.headerVersion = 0x10000000;  // the version in the wrong byte order
    cases[3].why = "plug-in header without";
    for (const auto &c : cases) {
        writeFile(path, makeElf(c.f));
        TYPE_TapHeader h;
        std::string why;
        EXPECT_FALSE(fw::readTapHeader(path, &h, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // A file that is no ELF file at all, and below it a path that does not exist, must end in a
    // plain false as well.
    writeFile(path, "#!/bin/sh\n");
    TYPE_TapHeader h;
    EXPECT_FALSE(FW_ReadTapHeader(path.c_str(), &h));
    EXPECT_FALSE(FW_ReadTapHeader("/nonexistent/file.tap", &h));
    std::remove(path.c_str());
}

TEST(TapHeaderReader, ReadsABuiltPlugin) {
    TYPE_TapHeader h;
    ASSERT_TRUE(FW_ReadTapHeader(tapPath("TestPluginA").c_str(), &h));
    EXPECT_EQ(h.tapId, 0x7E570001u);
    EXPECT_STREQ(h.name, "TestPluginA");
    EXPECT_STREQ(h.version, "1.0");
    EXPECT_STREQ(h.author, "Vorn tests");
    // The date changes with each build of the plug-in, so only its presence is checked.
    EXPECT_NE(h.buildDate[0], '\0');
}

// ---- OSD

TEST_F(FirmwareModel, DrawingShowsOnlyAfterSyncAndDeleteTakesItOffAtOnce) {
    word rgn = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    ASSERT_NE(rgn, 0xFFFF);
    // Position, then width and height, then a colour as 0xAARRGGBB, here opaque blue. The box
    // covers x 10 to 39 and y 20 to 59, so the points at x 40 and y 60 below are the first ones
    // outside it.
    TAP_Osd_FillBox(rgn, 10, 20, 30, 40, 0xFF0000FF);
    EXPECT_EQ(pixelAt(fw::screenRgba(), 15, 25).b, 0);  // pending
    TAP_Osd_Sync();
    Rgba p = pixelAt(fw::screenRgba(), 15, 25);
    EXPECT_EQ(p.b, 255);
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(p.a, 255);
    EXPECT_EQ(pixelAt(fw::screenRgba(), 40, 25).b, 0);  // right of the box
    EXPECT_EQ(pixelAt(fw::screenRgba(), 15, 60).b, 0);  // below it
    // No sync follows: a deleted region leaves the screen by itself, unlike drawing.
    EXPECT_EQ(TAP_Osd_Delete(rgn), 0);
    EXPECT_EQ(pixelAt(fw::screenRgba(), 15, 25).b, 0);
}

// A viewer redraws when the generation differs from the one of its picture.
TEST_F(FirmwareModel, DisplayGenerationChangesWhenTheScreenMayHaveChanged) {
    word rgn = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    uint64_t shown = fw::displayGeneration();
    TAP_Osd_FillBox(rgn, 10, 20, 30, 40, 0xFF0000FF);
    EXPECT_EQ(fw::displayGeneration(), shown);          // drawing alone shows nothing yet
    TAP_Osd_Sync();
    EXPECT_NE(fw::displayGeneration(), shown);
    shown = fw::displayGeneration();
    TAP_Osd_Delete(rgn);
    EXPECT_NE(fw::displayGeneration(), shown);          // the region is gone at once
}

// What each picture changed: every pixel that differs between two pictures
// lies in the box the firmware names, which for boxes filled is exactly
// their box on the screen; composing that box gives the snapshot's pixels.
TEST_F(FirmwareModel, SyncsSayWhereTheScreenChanged) {
    struct Case {
        const char *what;
        std::function<void(word)> draw;   // on a region at (100, 50), 400 x 300
        fw::ScreenRect exact;             // w == 0: only "holds every change"
        bool empty;
    };
    // Static, so that the lambda in the table can use it without a capture.
    static uint32_t tile[16 * 16];
    for (uint32_t &p : tile) {
        p = 0xFF123456;
    }
    // Expected boxes are in screen coordinates: the region's corner (100, 50) is added to what was
    // drawn. The fill at (10, 20) is thus expected at (110, 70), and of the pixmap at (390, 290)
    // only the 10 x 10 pixels inside the 400 x 300 region count.
    const Case cases[] = {
        {"one box", [](word r) { TAP_Osd_FillBox(r, 10, 20, 30, 40, 0xFF0000FF); },
         {110, 70, 30, 40}, false},
        {"two boxes", [](word r) {
             // Two separate fills are reported as the one box around both: x from 110 to 310 and y
             // from 55 to 110, so 200 x 55, including unchanged pixels between them.
             TAP_Osd_FillBox(r, 10, 20, 30, 40, 0xFF00FF00);
             TAP_Osd_FillBox(r, 200, 5, 10, 10, 0xFF00FF00);
         }, {110, 55, 200, 55}, false},
        {"a pixmap past the region's corner",
         [](word r) { TAP_Osd_DrawPixmap(r, 390, 290, 16, 16, tile, false, 1); },
         {490, 340, 10, 10}, false},
        {"text", [](word r) { TAP_Osd_PutString(r, 5, 5, 400, "Hi there", 0xFFFFFFFF, 0, 22); },
         {}, false},
        {"nothing drawn", [](word) {}, {}, true},
        {"the region deleted", [](word r) { TAP_Osd_Delete(r); }, {100, 50, 400, 300}, false},
        {"a new region", [](word) {
             // Reaches past the screen's edge, so the expected box is cut to 720 - 600 = 120 by
             // 576 - 500 = 76.
             word other = TAP_Osd_Create(600, 500, 200, 200, 0, 0);
             TAP_Osd_FillBox(other, 0, 0, 200, 200, 0xFFFFFFFF);
         }, {600, 500, 120, 76}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the regions of the case before, which would otherwise still be on the screen and
        // mix into this one's pictures.
        fw::configure(fw::BoxConfig{});
        word rgn = TAP_Osd_Create(100, 50, 400, 300, 0, 0);
        // An opaque grey under everything makes each later fill a visible change, and makes the
        // deletion of the region change all of its pixels.
        TAP_Osd_FillBox(rgn, 0, 0, 400, 300, 0xFF202020);
        TAP_Osd_Sync();
        std::vector<uint8_t> before = fw::screenRgba();
        // Must be read after the first sync and before the drawing, together with the picture it
        // belongs to: the damage asked for below is everything that came after it.
        uint64_t since = fw::displayGeneration();
        c.draw(rgn);
        TAP_Osd_Sync();
        std::vector<uint8_t> after = fw::screenRgba();
        fw::ScreenRect box;
        ASSERT_TRUE(fw::screenDamage(since, &box));
        EXPECT_EQ(c.empty, box.empty());
        if (c.exact.w != 0) {
            EXPECT_EQ(c.exact.x, box.x);
            EXPECT_EQ(c.exact.y, box.y);
            EXPECT_EQ(c.exact.w, box.w);
            EXPECT_EQ(c.exact.h, box.h);
        }
        size_t outside = 0;
        size_t changed = 0;
        // The filler has a top byte other than zero while composed pixels are 0x00RRGGBB, so a
        // pixel written outside the box cannot pass for an untouched one.
        std::vector<uint32_t> rgb(720 * 576, 0xDEADBEEF);
        fw::composeRgb(box, rgb.data());
        size_t wrong = 0;
        for (int y = 0; y < 576; ++y) {
            for (int x = 0; x < 720; ++x) {
                // Four bytes a pixel, row by row: the pixel at (110, 70) starts at (70 * 720 +
                // 110) * 4 = 202040.
                size_t i = (size_t(y) * 720 + x) * 4;
                bool inBox = x >= box.x && x < box.x + box.w && y >= box.y && y < box.y + box.h;
                bool differs = std::memcmp(&before[i], &after[i], 4) != 0;
                changed += differs;
                outside += differs && !inBox;
                uint32_t want = inBox ? (uint32_t(after[i]) << 16 | uint32_t(after[i + 1]) << 8 |
                                         after[i + 2])
                                      : 0xDEADBEEF;
                wrong += rgb[size_t(y) * 720 + x] != want;
            }
        }
        EXPECT_EQ(0u, outside) << "changed pixels outside the box";
        // For the drawn cases this guards the check above it: had nothing changed on the screen,
        // "no change outside the box" would hold without proving anything.
        EXPECT_EQ(c.empty, changed == 0);
        EXPECT_EQ(0u, wrong) << "composed pixels that are not the snapshot's (or outside the box)";
    }
}

// The firmware remembers the latest pictures' changes only: asked about an
// older picture it says it does not know, and then anything may differ.
TEST_F(FirmwareModel, ChangesOfLongAgoAreNotKnown) {
    word rgn = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    TAP_Osd_Sync();
    uint64_t old = fw::displayGeneration();
    // Each round is a picture of its own that changes just the pixel at x = i in the top row, so
    // the box of a span of pictures tells exactly which ones were counted.
    for (int i = 0; i < 200; ++i) {
        TAP_Osd_FillBox(rgn, static_cast<dword>(i), 0, 1, 1, 0xFF000000u | static_cast<dword>(i));
        TAP_Osd_Sync();
    }
    fw::ScreenRect box;
    EXPECT_FALSE(fw::screenDamage(old, &box));
    EXPECT_TRUE(fw::screenDamage(fw::displayGeneration() - 10, &box));
    // The last ten pictures drew x 190 to 199, hence a box that starts at 190 and is 10 wide.
    EXPECT_EQ(190, box.x);
    EXPECT_EQ(10, box.w);
    EXPECT_FALSE(fw::screenDamage(fw::displayGeneration() + 1, &box)) << "a picture yet to come";
}

TEST_F(FirmwareModel, RegionsComposeInCreationOrderWithAlpha) {
    word under = TAP_Osd_Create(100, 100, 50, 50, 0, 0);
    // Overlaps the first region from x 120 to 149. The three points read below lie in the first
    // region alone (110), in both (130) and in the second alone (160).
    word over = TAP_Osd_Create(120, 100, 50, 50, 0, 0);
    TAP_Osd_FillBox(under, 0, 0, 50, 50, 0xFFFF0000);
    TAP_Osd_FillBox(over, 0, 0, 50, 50, 0x800000FF);  // half-transparent blue
    TAP_Osd_Sync();
    auto screen = fw::screenRgba();
    Rgba onlyRed = pixelAt(screen, 110, 110);
    Rgba mixed = pixelAt(screen, 130, 110);
    Rgba blueOverBlack = pixelAt(screen, 160, 110);
    EXPECT_EQ(onlyRed.r, 255);
    // An alpha of 0x80 is 128 of 255, so 127 parts of the red below remain and 128 parts of blue
    // come on top. The tolerance of 2 leaves room for rounding.
    EXPECT_NEAR(mixed.r, 127, 2);
    EXPECT_NEAR(mixed.b, 128, 2);
    EXPECT_EQ(blueOverBlack.r, 0);
    EXPECT_NEAR(blueOverBlack.b, 128, 2);
}

TEST_F(FirmwareModel, RegionPastTheEdgeIsClippedAndBadRegionsAreRefused) {
    word edge = TAP_Osd_Create(700, 560, 50, 50, 0, 0);
    ASSERT_NE(edge, 0xFFFF);
    // Only 20 x 16 pixels of the region lie on the screen. Filling all of it must reach the last
    // pixel (719, 575) and must not spill over to x 699.
    TAP_Osd_FillBox(edge, 0, 0, 50, 50, 0xFFFFFFFF);
    TAP_Osd_Sync();
    EXPECT_EQ(pixelAt(fw::screenRgba(), 719, 575).g, 255);
    EXPECT_EQ(pixelAt(fw::screenRgba(), 699, 575).g, 0);
    // 720 is the first column beyond the screen, so nothing of this region could be seen. A width
    // of 0 is refused in the same way.
    EXPECT_EQ(TAP_Osd_Create(720, 0, 10, 10, 0, 0), 0xFFFF);
    EXPECT_EQ(TAP_Osd_Create(0, 0, 0, 10, 0, 0), 0xFFFF);
    EXPECT_EQ(TAP_Osd_FillBox(0x1234, 0, 0, 1, 1, 0), -1);
    EXPECT_EQ(TAP_Osd_Delete(0x1234), -1);
}

TEST_F(FirmwareModel, PixmapBytesAreBlueGreenRedAlpha) {
    word rgn = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    unsigned char tile[16 * 16 * 4];
    for (int i = 0; i < 256; ++i) {
        tile[i * 4 + 0] = 10;   // blue
        tile[i * 4 + 1] = 20;   // green
        tile[i * 4 + 2] = 30;   // red
        tile[i * 4 + 3] = 255;  // alpha
    }
    // The very first byte of the tile. Finding it at (300, 200) shows that rows run from the top
    // and pixels from the left.
    tile[0] = 200;  // top left pixel bluer
    TAP_Osd_DrawPixmap(rgn, 300, 200, 16, 16, tile, false, 1);
    TAP_Osd_Sync();
    auto screen = fw::screenRgba();
    Rgba p = pixelAt(screen, 310, 210);
    EXPECT_EQ(p.r, 30);
    EXPECT_EQ(p.g, 20);
    EXPECT_EQ(p.b, 10);
    EXPECT_EQ(pixelAt(screen, 300, 200).b, 200);
    EXPECT_EQ(pixelAt(screen, 316, 210).r, 0);  // the tile is 16 wide
}

TEST_F(FirmwareModel, TextIsDrawnInTheColourAndMeasured) {
    word rgn = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    dword wide = TAP_Osd_GetStringWidth("Hello world", 19);
    dword narrow = TAP_Osd_GetStringWidth("Hi", 19);
    EXPECT_GT(wide, narrow);
    EXPECT_GT(narrow, 0u);
    // The same text in a larger size must measure wider, so the size is not ignored.
    EXPECT_GT(TAP_Osd_GetStringWidth("Hello world", 22), wide);
    int drawn = TAP_Osd_PutString(rgn, 50, 50, 700, "Hello world", 0xFFFFFF00, 0xFF000080, 19);
    EXPECT_EQ(static_cast<dword>(drawn), wide);
    // Clipped at maxX: fewer characters fit.
    int clipped = TAP_Osd_PutString(rgn, 50, 100, 50 + narrow, "Hello world", 0xFFFFFF00, 0, 19);
    EXPECT_LE(static_cast<dword>(clipped), narrow);
    TAP_Osd_Sync();
    auto screen = fw::screenRgba();
    // Pixels are counted by colour with loose limits, because the exact shapes and smoothed edges
    // of the letters are not what is tested here.
    int yellow = 0, background = 0;
    for (int y = 50; y < 75; ++y) {
        for (int x = 50; x < 50 + static_cast<int>(wide); ++x) {
            Rgba p = pixelAt(screen, x, y);
            yellow += (p.r > 200 && p.g > 200 && p.b < 60) ? 1 : 0;
            background += (p.r == 0 && p.g == 0 && p.b == 0x80) ? 1 : 0;
        }
    }
    EXPECT_GT(yellow, 40);
    EXPECT_GT(background, 100);
    EXPECT_EQ(pixelAt(screen, 60 + static_cast<int>(wide), 60).b, 0);  // background only under the text
}

// A text drawn again after another size was used looks the same as the
// first time, pixel for pixel, and is measured the same.
TEST_F(FirmwareModel, TextRedrawnAfterAnotherSizeIsTheSame) {
    word rgn = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    const char *text = "Grüße, Vorn 42";
    dword first = TAP_Osd_GetStringWidth(text, 19);
    TAP_Osd_PutString(rgn, 20, 40, 700, text, 0xFFFFFFFF, 0xFF000000, 19);
    // The other size comes between the two equal texts on purpose, so that anything kept from the
    // first size has been replaced by the time it is needed again.
    TAP_Osd_PutString(rgn, 20, 100, 700, text, 0xFFFFFFFF, 0xFF000000, 26);
    TAP_Osd_PutString(rgn, 20, 200, 700, text, 0xFFFFFFFF, 0xFF000000, 19);
    EXPECT_EQ(TAP_Osd_GetStringWidth(text, 19), first);
    TAP_Osd_Sync();
    auto screen = fw::screenRgba();
    int lit = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 20; x < 20 + static_cast<int>(first); ++x) {
            Rgba a = pixelAt(screen, x, 40 + y), b = pixelAt(screen, x, 200 + y);
            // An assertion and not an expectation, so that the first differing pixel ends the test
            // instead of reporting thousands.
            ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
            lit += a.r > 128 ? 1 : 0;
        }
    }
    // Two blank strips would be equal too; this makes sure there was text to compare.
    EXPECT_GT(lit, 50);
}

TEST_F(FirmwareModel, SnapshotPngReadsBackAsTheScreen) {
    word rgn = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    // Fills the last 20 x 16 pixels up to the bottom right corner, where a picture with swapped
    // sides or lost rows would show it.
    TAP_Osd_FillBox(rgn, 700, 560, 20, 16, 0xFF102030);
    TAP_Osd_Sync();
    std::string path = disk_ + "/shot.png";
    ASSERT_TRUE(fw::writeSnapshot(path));
    std::vector<unsigned char> rgba;
    int w = 0, h = 0;
    std::string why;
    ASSERT_TRUE(readPng(readFile(path), &rgba, &w, &h, &why)) << why;
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 576);
    EXPECT_EQ(rgba, fw::screenRgba());
    Rgba corner = pixelAt(rgba, 719, 575);
    EXPECT_EQ(corner.r, 0x10);
    EXPECT_EQ(corner.g, 0x20);
    EXPECT_EQ(corner.b, 0x30);
    // A flipped byte in the image data is caught by the checksums.
    std::string damaged = readFile(path);
    // One flipped bit is enough, since each PNG chunk carries a CRC-32 over its content.
    damaged[damaged.size() / 2] ^= 0x01;
    EXPECT_FALSE(readPng(damaged, &rgba, &w, &h, &why));
}

// ---- Plug-ins and events

struct Seen {
    // All handlers append to the one list, so it shows the order across plug-ins as well. Tests
    // empty it before they begin.
    std::vector<std::string> events;  // "A key 0x1001E" ...
} gSeen;
dword gIdInMain = 0;
// Despite its name this is the id handler A reads after its nested call has returned, so it should
// be A's own again.
dword gIdInNested = 0;
bool gAConsumes = true;

std::string fmtEvent(const char *who, word event, dword p1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s 0x%X 0x%X", who, event, p1);
    return buf;
}

int mainA() {
    gIdInMain = FW_CurrentTapId();
    return 1;
}
// Passes idle events on unrecorded, as they would only clutter the list. A channel event is
// forwarded to B from within the handler, with the running id as the sender, and a stop event
// makes A unload itself.
dword handlerA(word event, dword p1, dword) {
    if (event == EVT_IDLE) {
        return p1;
    }
    gSeen.events.push_back(fmtEvent("A", event, p1));
    if (event == EVT_CHANNEL) {
        FW_SendEvent(0xB, EVT_CHANNEL, 5, FW_CurrentTapId());
        gIdInNested = FW_CurrentTapId();  // back to A after the nested call
    }
    if (event == EVT_STOP) {
        TAP_Exit();
    }
    // Returning 0 consumes the event, so plug-ins loaded later do not get it; returning the
    // parameter passes it on.
    return gAConsumes ? 0 : p1;
}
int mainB() { return 1; }
dword handlerB(word event, dword p1, dword p2) {
    if (event == EVT_IDLE) {
        gSeen.events.push_back("B idle");
        return p1;
    }
    // For channel events the line also has the sender's id and the id running at that moment, in
    // decimal: sent by A it reads "B 0xFFC 0x5 from 10 running 11".
    gSeen.events.push_back(fmtEvent("B", event, p1) + (event == EVT_CHANNEL ? " from " + std::to_string(p2) + " running " + std::to_string(FW_CurrentTapId()) : ""));
    return p1;
}
int mainEnds() { return 0; }

TEST_F(FirmwareModel, EventsGoInLoadOrderAndAConsumedKeyStops) {
    gSeen = {};
    gAConsumes = true;
    ASSERT_EQ(fw::addPlugin(0xA, "A", "/mnt/hd/ProgramFiles/A.tap", mainA, handlerA), 1);
    ASSERT_EQ(fw::addPlugin(0xB, "B", "/mnt/hd/ProgramFiles/B.tap", mainB, handlerB), 1);
    // Already set, because fw::addPlugin runs the plug-in's main before it returns, with that
    // plug-in as the running one.
    EXPECT_EQ(gIdInMain, 0xAu);
    fw::dispatch(EVT_KEY, RKEY_Ok, 0);
    gAConsumes = false;
    fw::dispatch(EVT_KEY, RKEY_Menu, 0);
    fw::dispatch(EVT_IDLE, 0, 0);
    // The Ok key (0x1001E) stops at A, while Menu (0x1001C) reaches both once A no longer
    // consumes. Of the idle event only B's line is seen, since A does not record it.
    std::vector<std::string> expected = {"A 0x100 0x1001E", "A 0x100 0x1001C", "B 0x100 0x1001C",
                                         "B idle"};
    EXPECT_EQ(gSeen.events, expected);

    tTAPTableEntry *table = FW_TapTable();
    EXPECT_NE(table[0].handle, 0u);
    EXPECT_STREQ(table[0].fileName, "/mnt/hd/ProgramFiles/A.tap");
    EXPECT_STREQ(table[1].fileName, "/mnt/hd/ProgramFiles/B.tap");
    // A handle of 0 marks a free entry of the table.
    EXPECT_EQ(table[2].handle, 0u);
}

// A service of the box program in the plug-in table: reached by the events
// sent to its id, never by the events that go to every plug-in.
std::vector<std::string> gServiceSeen;
dword serviceHandler(word event, dword p1, dword p2) {
    gServiceSeen.push_back(fmtEvent("S", event, p1) + " from " + std::to_string(p2) + " running " +
                           std::to_string(FW_CurrentTapId()));
    return 0;
}

TEST_F(FirmwareModel, BuiltInServiceIsListedAndReachedOnlyBySentEvents) {
    gSeen = {};
    gServiceSeen.clear();
    gAConsumes = false;
    ASSERT_EQ(fw::addService(0x8E0A4230u, "VornRemote", "/ProgramFiles/VornRemote.tap",
                             serviceHandler), 0);
    // An id can be registered only once; the second attempt is refused even with another name and
    // path.
    EXPECT_EQ(fw::addService(0x8E0A4230u, "Again", "/x.tap", serviceHandler), -1);
    ASSERT_EQ(fw::addPlugin(0xA, "A", "/a.tap", mainA, handlerA), 1);
    EXPECT_STREQ(FW_TapTable()[0].fileName, "/ProgramFiles/VornRemote.tap");
    // The service takes the first place in the table, ahead of A, but is not counted or listed as
    // a plug-in.
    EXPECT_EQ(fw::pluginCount(), 1u);
    EXPECT_EQ(fw::plugins().size(), 1u);
    fw::dispatch(EVT_KEY, RKEY_Ok, 0);
    fw::dispatch(EVT_IDLE, 0, 0);
    fw::dispatch(EVT_STOP, 0, 0);
    EXPECT_TRUE(gServiceSeen.empty());
    EXPECT_EQ(FW_SendEvent(0x8E0A4230u, EVT_CHANNEL, 7, 0xA), 0);
    // The ids are printed in decimal: 10 is the sender 0xA and 2383036976 is the service's own
    // 0x8E0A4230, so the service counts as running during its handler.
    EXPECT_EQ(gServiceSeen, (std::vector<std::string>{"S 0xFFC 0x7 from 10 running 2383036976"}));
    fw::removeService(0x8E0A4230u);
    EXPECT_EQ(FW_SendEvent(0x8E0A4230u, EVT_CHANNEL, 7, 0xA), -1);
    EXPECT_EQ(FW_TapTable()[0].handle, 0u);
}

TEST_F(FirmwareModel, SendEventCallsThePluginAtOnceAsTheRunningOne) {
    gSeen = {};
    gAConsumes = true;
    fw::addPlugin(0xA, "A", "/a.tap", mainA, handlerA);
    fw::addPlugin(0xB, "B", "/b.tap", mainB, handlerB);
    EXPECT_EQ(FW_SendEvent(0xA, EVT_CHANNEL, 1, 0), 0);
    // A's line comes first because A records its event before it sends on to B; B's handler then
    // runs inside A's, with its own id as the running one.
    std::vector<std::string> expected = {"A 0xFFC 0x1", "B 0xFFC 0x5 from 10 running 11"};
    EXPECT_EQ(gSeen.events, expected);
    EXPECT_EQ(gIdInNested, 0xAu);
    EXPECT_EQ(FW_CurrentTapId(), 0u);  // no plug-in code runs now
    EXPECT_EQ(FW_SendEvent(0xC, EVT_CHANNEL, 1, 0), -1);
}

TEST_F(FirmwareModel, ExitUnloadsAfterTheHandlerAndMainReturningZeroUnloads) {
    gSeen = {};
    // The result is what main returned: 0 here, and neither the list nor the table keeps anything
    // of the plug-in.
    EXPECT_EQ(fw::addPlugin(0xE, "Ends", "/e.tap", mainEnds, handlerB), 0);
    EXPECT_TRUE(fw::plugins().empty());
    EXPECT_EQ(FW_TapTable()[0].handle, 0u);

    fw::addPlugin(0xA, "A", "/a.tap", mainA, handlerA);
    fw::addPlugin(0xB, "B", "/b.tap", mainB, handlerB);
    ASSERT_EQ(FW_SendEvent(0xA, EVT_STOP, 0, 0), 0);  // A calls TAP_Exit
    auto left = fw::plugins();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "B");
    EXPECT_EQ(FW_TapTable()[0].handle, 0u);  // A's slot is free again
    // B stays in its second slot and does not move up, so a reader of the table may find a free
    // entry before a used one.
    EXPECT_NE(FW_TapTable()[1].handle, 0u);
    EXPECT_EQ(FW_SendEvent(0xA, EVT_KEY, 1, 0), -1);
}

// ---- Firmware data file

TEST(FirmwareData, ShippedFileIsTheGeneratedOneWithItsModels) {
    std::string out = "/tmp/fwmodel_dat_" + std::to_string(::getpid());
    std::string cmd = std::string(FWDAT_GEN) + " " + FIRMWARE_DIR + "/models.txt " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string generated = readFile(out);
    std::string shipped = readFile(std::string(FIRMWARE_DIR) + "/firmware.dat");
    std::remove(out.c_str());
    EXPECT_EQ(generated, shipped) << "firmware.dat is out of date: regenerate it from models.txt";
    ASSERT_GE(shipped.size(), 16u);
    EXPECT_EQ(shipped.substr(0, 8), "VORNFWDT");
    // Reads n bytes at a position as a little-endian number, starting with the highest: the bytes
    // FA 55 give 0x55 first and then 0x55FA, which is 22010.
    auto le = [&](size_t at, int n) {
        unsigned v = 0;
        for (int i = n - 1; i >= 0; --i) {
            v = (v << 8) | static_cast<unsigned char>(shipped[at + static_cast<size_t>(i)]);
        }
        return v;
    };
    unsigned count = le(12, 4);
    // The file is a header of 16 bytes, with the record count at byte 12, and then records of 348
    // bytes each. An exact size rules out a cut-off record as well as trailing bytes.
    ASSERT_EQ(shipped.size(), 16 + count * 348u);
    std::map<unsigned, unsigned> remote;  // system id -> remote type
    for (unsigned i = 0; i < count; ++i) {
        size_t rec = 16 + i * 348;
        // Within a record the system id is the first two bytes, the name follows at byte 2 and the
        // remote type is at byte 320.
        remote[le(rec, 2)] = le(rec + 320, 4);
    }
    // Looking up an id the file lacks yields 0, which none of these four expects, so a missing
    // model fails as well.
    EXPECT_EQ(remote[22010], 1u);
    EXPECT_EQ(remote[22121], 2u);
    EXPECT_EQ(remote[22122], 3u);
    EXPECT_EQ(remote[456], 1u);
    // The length is given so that the terminating zero is part of the comparison; without it a
    // longer name with the same beginning would pass.
    EXPECT_EQ(shipped.substr(16 + 2, 10), std::string("TF5000PVR\0", 10));
    EXPECT_EQ(fw::defaultFirmwareDat(), std::string(FIRMWARE_DIR) + "/firmware.dat");
}

// ---- The box's namespaces, in a child process (they change the process for good)

TEST(BoxNamespaces, DiskOnMntHdAndTheConsoleIsTheBoxsOwnTerminal) {
    char tmpl[] = "/tmp/fwmodel-ns-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string disk = tmpl;
    // A failed check in the child would not reach the parent's test result, so the child sends
    // what it saw as one line through this pipe and the parent does the checking.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string report;
        std::string error;
        int master = fw::enterBoxNamespaces(disk, &error);
        if (master < 0) {
            report = "error " + error;
        } else {
            FILE *f = std::fopen("/mnt/hd/from-box", "w");
            if (f) {
                std::fputs("written inside", f);
                std::fclose(f);
            }
            // O_NOCTTY keeps the terminal from becoming the child's controlling terminal.
            int tty = ::open("/dev/pts/0", O_RDWR | O_NOCTTY);
            ssize_t w = tty >= 0 ? ::write(tty, "VornServer: hi\n", 15) : -1;
            char buf[64] = {};
            ssize_t n = -1;
            // Gives the text up to 100 reads with 10 ms after each, about a second, so a missing
            // line ends in a failed comparison rather than an endless loop.
            for (int i = 0; i < 100 && n <= 0; ++i) {
                n = ::read(master, buf, sizeof buf - 1);
                ::usleep(10000);
            }
            report = "wrote " + std::to_string(w) + " read " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        ssize_t ignored = ::write(out[1], report.data(), report.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    // Ends when every writing end of the pipe is closed, which is why the parent has closed its
    // own copy first; otherwise it would wait for ever.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        report.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Raw mode: the line comes back exactly, without a CR added.
    EXPECT_EQ(report, "wrote 15 read VornServer: hi\n");
    // Read by its real path outside the namespace: what the child wrote below /mnt/hd landed in
    // the disk folder.
    EXPECT_EQ(readFile(disk + "/from-box"), "written inside");
    struct stat st;
    EXPECT_NE(::stat("/mnt/hd/from-box", &st), 0);  // the machine's /mnt is untouched
    std::error_code ec;
    std::filesystem::remove_all(disk, ec);
}

// The one reader of the numbers an operator types (options, control
// commands, the web page's requests, key codes): decimal or 0x hex up to 32
// bits and nothing around the digits, which strtoull alone would let by.
TEST(BoxVocabulary, NumbersAreDecimalOrHexUpTo32BitsAndNothingElse) {
    const struct {
        const char *text;
        bool taken;
        unsigned long value;
    } cases[] = {
        {"0", true, 0},           {"16", true, 16},          {"0x10", true, 16},
        {"0X1f", true, 31},       {"4294967295", true, 0xFFFFFFFFul},
        {"0xFFFFFFFF", true, 0xFFFFFFFFul},
        {"4294967296", false, 0}, {"0x100000000", false, 0}, {"", false, 0},
        {"0x", false, 0},         {"-1", false, 0},          {"+1", false, 0},
        {" 1", false, 0},         {"1 ", false, 0},          {"0x-1", false, 0},
        {"0x 1", false, 0},       {"0x0x5", false, 0},       {"1a", false, 0},
        {"a", false, 0},          {"99999999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        // A starting value that no case expects: refused text must leave the caller's variable as
        // it was, and the second check relies on finding 12345 there.
        unsigned long value = 12345;
        EXPECT_EQ(fw::parseNumber(c.text, &value), c.taken) << "\"" << c.text << "\"";
        EXPECT_EQ(value, c.taken ? c.value : 12345ul) << "\"" << c.text << "\"";
    }
}

// Key names in any case, aliases to the key they name, other text as a
// number (a raw code); only names and numbers are keys.
TEST(BoxVocabulary, KeyNamesAliasesAndCodesReadAsTheTableSays) {
    const struct {
        const char *text;
        bool taken;
        dword code;
    } cases[] = {
        {"Play", true, RKEY_Play},     {"pLaYlIsT", true, RKEY_PlayList},
        {"7", true, RKEY_7},           {"Uhf", true, RKEY_Uhf},
        {"red", true, RKEY_F1},        {"Green", true, RKEY_F2},
        {"YELLOW", true, RKEY_F3},     {"Blue", true, RKEY_F4},
        {"White", true, RKEY_Option},  {"0x10039", true, RKEY_Play},
        {"65593", true, RKEY_Play},    {"0x12345", true, 0x12345},
        {"Plays", false, 0},           {"", false, 0},
        {"Play ", false, 0},           {"-0x10039", false, 0},
    };
    for (const auto &c : cases) {
        dword code = 0;
        EXPECT_EQ(fw::keyCode(c.text, &code), c.taken) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
        // A raw code such as 0x12345 is accepted as a key code without being in the table. For
        // refused text the code is 0, which must not be a known key either.
        EXPECT_EQ(fw::keyKnown(c.code), c.taken && c.code != 0x12345) << c.text;
    }
    // Every name of the table is one key, and an alias names a key of the table.
    for (const fw::KeyName &k : fw::keyNames()) {
        dword named = 0;
        EXPECT_TRUE(fw::keyNamed(k.name, &named) && named == k.code) << k.name;
        // An alias and the name it stands for must lead to the same code, and the name it refers
        // to has to exist in the table itself.
        if (k.aliasOf) {
            EXPECT_TRUE(fw::keyNamed(k.aliasOf, &named) && named == k.code) << k.name;
        }
    }
}

}  // namespace
