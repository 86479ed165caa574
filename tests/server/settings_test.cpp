// The server's two settings files: what a box without them announces, how
// values out of range are read, and what a save from the settings screen
// writes and changes at once.
#include <gtest/gtest.h>

#include "box_test.h"
#include <unistd.h>

#include <filesystem>

#include "menu_lines.h"
#include "server_rig.h"
#include "tap.h"

namespace vorn::test {
namespace {

using Snapshot = std::vector<unsigned char>;

class ServerSettings : public BoxTest {
  protected:
    // Main screen, then the settings screen over it.
    void openSettings()
    {
        rig.keyShown(RKEY_PlayList);
        rig.box->key(RKEY_F4);
    }
    // The main screen shows once its status run has answered.
    void keys(std::initializer_list<unsigned> codes)
    {
        for (unsigned code : codes) {
            if (code == RKEY_PlayList) {
                rig.keyShown(code);
            } else {
                rig.box->key(code);
            }
        }
    }
    std::string logText() const { return disk.read("VornServer.log"); }

    ServerDisk disk;
    ServerRig rig{disk};
};

TEST_F(ServerSettings, WithoutFilesTheBoxUsesTheDefaults)
{
    int udp = rig.udpReceiver(54492);
    rig.start();
    rig.firstTick();
    std::string datagram = readDatagram(udp);
    EXPECT_EQ(std::string("KOOKABURRA\t") + kServerMac + "\t" + rig.serverIp() + "\t" +
                  kServerMac + "\t22010\t54492\t\tARRUBAKOOK\r\n",
              datagram);
    int fd = rig.connectClient(54492);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kServerMac, textField(readBytes(fd, 1216), 32, 64));
    close(fd);
    EXPECT_EQ("ok", rig.box->command("quit"));
    EXPECT_EQ(0, rig.box->waitExit());
    EXPECT_FALSE(std::filesystem::exists(disk.settings() + "/VornServer.log"))
        << "level 0 writes no log";
}

TEST_F(ServerSettings, OutOfRangeAndBadValuesAreClampedOrDefaulted)
{
    disk.put("VornServer.ini",
             "logginglevel=9\r\nserverport=99999\r\nbroadcastport=abc\r\n"
             "broadcastfrequency=-2\r\n");
    writeFile(disk.general() + "/PVRName.ini", "pvrname=\r\n");
    rig.start();
    rig.waitListening();
    std::string log = logText();
    for (const char *line : {"  PVR Name = " "02A0B1C2D3E4" ".", "  UDP Broadcast Port = 54492.",
                             "  Broadcast Frequency = 0 (-1).", "  TCP Listening Port = 65535.",
                             "  Logging level = 3."}) {
        EXPECT_NE(std::string::npos, log.find(std::string(line) + "\r\n")) << line;
    }
    int fd = rig.connectClient(65535);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1216u, readBytes(fd, 1216).size());
    close(fd);
}

// The interval choice as read at start, the ticks it stands for and its
// label on the settings screen.
struct IntervalCase {
    const char *stored;
    const char *logged;                   // at start: choice (ticks)
    const char *label;                    // on the settings screen
};

void PrintTo(const IntervalCase &c, std::ostream *os) { *os << c.stored; }

class ServerInterval : public ServerSettings, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(ServerInterval, ChoiceGivesItsTicks)
{
    disk.put("VornServer.ini", std::string("logginglevel=2\r\nbroadcastfrequency=") +
                                   GetParam().stored + "\r\n");
    rig.start();
    rig.waitListening();
    EXPECT_NE(std::string::npos,
              logText().find(std::string("  Broadcast Frequency = ") + GetParam().logged +
                             ".\r\n"))
        << logText();
    size_t from = rig.mark();
    openSettings();
    EXPECT_TRUE(rig.waitLine(std::string("  Broadcast Frequency = ") + GetParam().label + ".",
                             from));
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ServerInterval,
    ::testing::Values(IntervalCase{"1", "1 (1000)", "10 Sec"},
                      IntervalCase{"5", "5 (5000)", "50 Sec"},
                      IntervalCase{"6", "6 (6000)", "1 Min"},
                      IntervalCase{"7", "7 (9000)", "90 Sec"},
                      IntervalCase{"8", "8 (12000)", "2 Min"},
                      IntervalCase{"9", "9 (18000)", "3 Min"},
                      IntervalCase{"10", "10 (24000)", "4 Min"},
                      IntervalCase{"11", "11 (30000)", "5 Min"},
                      IntervalCase{"12", "11 (30000)", "5 Min"}),
    [](const ::testing::TestParamInfo<IntervalCase> &info) {
        return std::string("Choice") + info.param.stored;
    });

// The labels of the settings screen come from the language file by their
// ids (19 Disabled, 20 Sec, 21 Min, 17 Detailed), the English default where
// it has none.
TEST_F(ServerSettings, LabelsComeFromTheLanguageFile)
{
    disk.config(2, 6);
    disk.put("VornServer.lng", "en_019=Aus\r\nen_020=Sek\r\nen_021=Minuten\r\nen_017=Genau\r\n");
    rig.start();
    size_t from = rig.mark();
    openSettings();
    EXPECT_TRUE(rig.waitLine("  Broadcast Frequency = 1 Minuten.", from));
    EXPECT_TRUE(rig.waitLine("  Logging level = Genau.", from));
    keys({RKEY_Down, RKEY_Down, RKEY_Left});    // 50 Sek
    from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("  Broadcast Frequency = 50 Sek.", from));
    keys({RKEY_F4, RKEY_Down, RKEY_Down, RKEY_Left, RKEY_Left, RKEY_Left, RKEY_Left, RKEY_Left});
    keys({RKEY_Down, RKEY_Down, RKEY_Right});   // logging level 3, which has no entry
    from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("  Broadcast Frequency = Aus.", from));
    EXPECT_TRUE(rig.waitLine("  Logging level = Detailed + Network.", from));
}

TEST_F(ServerSettings, SaveWithNewIntervalReplacesTheTimer)
{
    disk.config(2, 3);
    int udp = rig.udpReceiver();
    rig.start();
    rig.firstTick();
    ASSERT_NE("", readDatagram(udp));           // the first tick after the start
    openSettings();                             // its status run sends one more
    ASSERT_NE("", readDatagram(udp));
    keys({RKEY_Down, RKEY_Down, RKEY_Right, RKEY_Right, RKEY_Right, RKEY_Right, RKEY_Right});
    size_t from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("Resetting broadcast frequency.", from));
    EXPECT_TRUE(rig.waitLine("  Broadcast Frequency = 2 Min.", from));
    // The replaced timer fires 10 ticks after the save, long before the
    // 30 s of the old one are up.
    rig.box->advance(9);
    EXPECT_EQ("", readDatagram(udp, 100)) << "the new timer fired before its first 10 ticks";
    rig.box->advance(1);
    EXPECT_NE("", readDatagram(udp));
    EXPECT_NE(std::string::npos, disk.read("VornServer.ini").find("broadcastfrequency=8\r\n"));
    close(udp);
}

TEST_F(ServerSettings, TurningBroadcastsOffAndOnAgainRemovesAndRemakesTheTimer)
{
    disk.config(2, 1);
    rig.start();
    openSettings();
    keys({RKEY_Down, RKEY_Down, RKEY_Left});    // 10 Sec -> Disabled
    size_t from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("Broadcasts were just disabled.", from));
    EXPECT_NE(std::string::npos, disk.read("VornServer.ini").find("broadcastfrequency=0\r\n"));
    rig.box->key(RKEY_F4);
    keys({RKEY_Down, RKEY_Down, RKEY_Right});   // Disabled -> 10 Sec
    from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("Broadcasts were just enabled.", from));
    EXPECT_TRUE(rig.waitLine("Broadcast event ID = ", from));
    EXPECT_NE(std::string::npos, disk.read("VornServer.ini").find("broadcastfrequency=1\r\n"));
}

TEST_F(ServerSettings, EmptyNameRemovesTheKeyAndKeepsTheOtherLines)
{
    disk.config(2, 11);
    writeFile(disk.general() + "/PVRName.ini",
              "# general box settings\r\npvrname=Old Name\r\nvolume=7\r\n");
    rig.start();
    openSettings();
    rig.box->key(RKEY_Ok);                      // name line: the keyboard opens
    rig.box->key(RKEY_Stop);                    // the keyboard's clear key
    rig.box->key(RKEY_Exit);                    // closes it, keeping the empty text
    size_t from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("  PVR Name = .", from));
    EXPECT_EQ("# general box settings\r\nvolume=7\r\n",
              readFile(disk.general() + "/PVRName.ini"));
}

TEST_F(ServerSettings, SavedPortsAndNameWaitForTheNextStart)
{
    disk.config(2, 11);
    int udp = rig.udpReceiver();
    rig.start();
    rig.firstTick();
    ASSERT_NE("", readDatagram(udp));           // the first tick
    openSettings();
    ASSERT_NE("", readDatagram(udp));           // the status run's announcement
    keys({RKEY_Ok, RKEY_1, RKEY_2, RKEY_Exit}); // name "12" with the keyboard
    keys({RKEY_Down, RKEY_Down, RKEY_Down});    // TCP port
    keys({RKEY_5, RKEY_0, RKEY_0, RKEY_0, RKEY_0});
    // UDP port; its step ends the number typed on the other line.
    keys({RKEY_Up, RKEY_Up, RKEY_Right});
    keys({RKEY_5, RKEY_0, RKEY_0, RKEY_0, RKEY_1});
    rig.box->key(RKEY_Record);
    std::string ini = disk.read("VornServer.ini");
    EXPECT_NE(std::string::npos, ini.find("serverport=50000\r\n")) << ini;
    EXPECT_NE(std::string::npos, ini.find("broadcastport=50001\r\n")) << ini;
    EXPECT_EQ("pvrname=12\r\n", readFile(disk.general() + "/PVRName.ini"));
    int fd = rig.connectClient(54492);
    ASSERT_GE(fd, 0) << "the running listener moved";
    EXPECT_EQ(kServerMac, textField(readBytes(fd, 1216), 32, 64)) << "the running name changed";
    // Opening the main screen again announces, still to the old port and name.
    keys({RKEY_Exit, RKEY_PlayList});
    std::string datagram = readDatagram(udp);
    EXPECT_NE(std::string::npos, datagram.find(std::string("\t") + kServerMac + "\t22010\t"))
        << datagram;
    close(fd);
    close(udp);
}

// Broadcasts off at start leave no socket: turning them on by a save starts
// only the timer, whose datagrams cannot go out, while the connected
// clients get its Alive messages.
TEST_F(ServerSettings, BroadcastsTurnedOnAfterAStartWithoutThemSendOnlyAlive)
{
    disk.config(3, 0);
    int udp = rig.udpReceiver();
    rig.start();
    int fd = rig.connectClient();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0u, le32(readBytes(fd, 1216), 8));
    openSettings();
    keys({RKEY_Down, RKEY_Down, RKEY_Right});   // Disabled -> 10 Sec
    size_t from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("Broadcasts were just enabled.", from));
    rig.firstTick();
    std::string alive = readMessage(fd);
    EXPECT_EQ(48u, alive.size());
    EXPECT_EQ(3u, le32(alive, 8)) << "the first message after the save is the tick's Alive";
    EXPECT_TRUE(rig.waitLine("(-1 octets), errno = ", from));
    rig.box->advance(1000);                     // the timer's second call
    EXPECT_TRUE(rig.waitLine("(-1 octets), errno = ", rig.box->console().find("(-1 octets)", from) + 1));
    EXPECT_EQ("", readDatagram(udp, 200)) << "a datagram went out without a socket";
    close(fd);
    close(udp);
}

// Edits that are not saved are dropped: the next opening and a reload
// both fetch the stored values, so a later save writes those.
struct DropCase {
    const char *label;
    std::vector<unsigned> keys;           // after the interval was stepped from 30 to 40 Sec
};

void PrintTo(const DropCase &c, std::ostream *os) { *os << c.label; }

class ServerUnsavedEdits : public ServerSettings, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ServerUnsavedEdits, AreReplacedByTheStoredValues)
{
    disk.config(2, 3);
    rig.start();
    openSettings();
    keys({RKEY_Down, RKEY_Down, RKEY_Right});
    size_t from = rig.mark();
    for (unsigned key : GetParam().keys) {
        rig.box->key(key);
    }
    EXPECT_TRUE(rig.waitLine("  Broadcast Frequency = 30 Sec.", from));
    from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("Saving configuration to INI file.", from));
    std::string ini = disk.read("VornServer.ini");
    EXPECT_NE(std::string::npos, ini.find("broadcastfrequency=3\r\n")) << ini;
    EXPECT_EQ(std::string::npos, rig.box->console().find("Resetting broadcast frequency."));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ServerUnsavedEdits,
    ::testing::Values(DropCase{"LeftAndOpenedAgain", {RKEY_Exit, RKEY_F4}},
                      DropCase{"Reloaded", {RKEY_Recall}}),
    [](const ::testing::TestParamInfo<DropCase> &info) { return info.param.label; });

// Without a ProgramFiles folder a save makes the folders and writes both
// files into them; nothing lands at the disk's root.
TEST_F(ServerSettings, SaveWithoutTheFoldersMakesThemAndWritesThere)
{
    rig.start();
    // The plug-in file is loaded: its folder may go.
    std::filesystem::remove_all(disk.path() + "/ProgramFiles");
    openSettings();
    keys({RKEY_Down, RKEY_Down, RKEY_Right});   // 40 Sec
    rig.box->key(RKEY_Record);
    EXPECT_EQ("broadcastport=54492\r\nbroadcastfrequency=4\r\nserverport=54492\r\n"
              "logginglevel=0\r\n",
              readFile(disk.settings() + "/VornServer.ini"));
    EXPECT_TRUE(std::filesystem::exists(disk.general() + "/PVRName.ini"));
    for (const char *name : {"/PVRName.ini", "/VornServer.ini", "/ProgramFiles/PVRName.ini",
                             "/ProgramFiles/VornServer.ini"}) {
        EXPECT_FALSE(std::filesystem::exists(disk.path() + name)) << name;
    }
}

// A save that cannot write keeps the old file byte for byte, logs why at
// level 1 and says so on the settings screen, which stays open.
TEST_F(ServerSettings, FailedSaveKeepsTheFileAndSaysSoOnTheScreen)
{
    const std::string old = "logginglevel=1\r\nbroadcastfrequency=3\r\n# mine\r\n";
    disk.put("VornServer.ini", old);
    rig.start();
    ASSERT_EQ(0, makeReadOnlyInBox(*rig.box, kScriptFolder));
    openSettings();
    keys({RKEY_Down, RKEY_Down, RKEY_Right});   // 40 Sec
    Snapshot before = rig.box->snapshot(disk.path() + "/before.png");
    size_t from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine(
        "Could not save /ProgramFiles/Settings/VornServer/VornServer.ini: it keeps what it held.",
        from));
    Snapshot after = rig.box->snapshot(disk.path() + "/after.png");
    EXPECT_FALSE(menuLineHasColour(before, 5, KIT_COLOUR_DISABLED_TEXT));
    EXPECT_TRUE(menuLineHasColour(after, 5, KIT_COLOUR_DISABLED_TEXT))
        << "no failure line below the settings";
    EXPECT_EQ(old, readFile(disk.settings() + "/VornServer.ini"));
    EXPECT_FALSE(std::filesystem::exists(disk.settings() + "/VornServer.ini.new"));
    EXPECT_EQ(std::string::npos, rig.box->console().find("Resetting broadcast frequency.", from))
        << "the running interval changed though nothing was saved";
}

// A save writes both files beside the old ones and puts them in place only
// when both were written, and puts the first back when the second cannot
// be put in place: whichever of the two fails, each file keeps what it
// held and no NAME.new or NAME.old is left behind.
class ServerSettingsSet : public BoxTest {};

TEST_F(ServerSettingsSet, FailedSaveOfEitherFileLeavesBothAsTheyWere)
{
    enum class Fault {
        PluginFolderReadOnly,     // VornServer.ini.new cannot be written
        FolderInTheWay,           // a folder stands where PVRName.ini.new goes
        VornServerIniPinned,      // both written, VornServer.ini cannot be replaced
    };
    struct FailCase {
        const char *label;
        Fault fault;
        const char *line;         // the save's failure in the log
    };
    const FailCase cases[] = {
        {"VornServer.ini cannot be written", Fault::PluginFolderReadOnly, "it keeps what it held."},
        {"PVRName.ini cannot be written", Fault::FolderInTheWay, "it keeps what it held."},
        {"VornServer.ini cannot be replaced after PVRName.ini was", Fault::VornServerIniPinned,
         "Could not save /ProgramFiles/Settings/VornServer/VornServer.ini: errno = "},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.label);
        ServerDisk disk;
        ServerRig rig{disk};
        const std::string numbers = "logginglevel=2\r\nbroadcastfrequency=3\r\n# mine\r\n";
        const std::string name = "# general box settings\r\npvrname=Old Name\r\n";
        disk.put("VornServer.ini", numbers);
        writeFile(disk.general() + "/PVRName.ini", name);
        if (c.fault == Fault::FolderInTheWay) {
            std::filesystem::create_directory(disk.general() + "/PVRName.ini.new");
            writeFile(disk.general() + "/PVRName.ini.new/in-the-way", "");
        }
        rig.start();
        if (c.fault == Fault::PluginFolderReadOnly) {
            ASSERT_EQ(0, makeReadOnlyInBox(*rig.box, kScriptFolder));
        }
        if (c.fault == Fault::VornServerIniPinned) {
            // A mount point: readable and writable, but no rename replaces it.
            const std::string pinned = std::string(kScriptFolder) + "/VornServer.ini";
            ASSERT_EQ(0, rig.box->shellInBox("mount --bind '" + pinned + "' '" + pinned + "'"));
        }
        rig.keyShown(RKEY_PlayList);
        rig.box->key(RKEY_F4);                  // the settings screen
        rig.box->key(RKEY_Ok);                  // name line: the keyboard opens
        rig.box->key(RKEY_Stop);                // the keyboard's clear key
        rig.box->key(RKEY_Exit);                // closes it, keeping the empty text
        for (unsigned key : {RKEY_Down, RKEY_Down, RKEY_Right}) {   // 40 Sec
            rig.box->key(key);
        }
        size_t from = rig.mark();
        rig.box->key(RKEY_Record);
        EXPECT_TRUE(rig.waitLine(c.line, from));
        EXPECT_EQ(name, readFile(disk.general() + "/PVRName.ini"));
        EXPECT_EQ(numbers, readFile(disk.settings() + "/VornServer.ini"));
        EXPECT_FALSE(std::filesystem::exists(disk.settings() + "/VornServer.ini.new"));
        EXPECT_FALSE(std::filesystem::exists(disk.settings() + "/VornServer.ini.old"));
        EXPECT_FALSE(std::filesystem::exists(disk.general() + "/PVRName.ini.old"));
        if (c.fault != Fault::FolderInTheWay) {
            EXPECT_FALSE(std::filesystem::exists(disk.general() + "/PVRName.ini.new"));
        }
    }
}

}  // namespace
}  // namespace vorn::test
