// The client's screens driven through the box's control socket, checked on
// the screen's pixels and in the files a save writes.
#include <gtest/gtest.h>

#include "box_test.h"

#include <sys/stat.h>

#include <filesystem>

#include "client_world.h"
#include "kit_layout.h"
#include "menu_lines.h"
#include "tap.h"
#include "wire.h"

namespace vorn::test::client {
namespace {

class ClientScreens : public BoxTest {};

// Without FreeType (cross builds) the box draws every glyph as the same
// filled cell, so texts of equal length look alike there.
#ifdef VORN_REAL_FONT
constexpr bool kRealFont = true;
#else
constexpr bool kRealFont = false;
#endif

// The colour constants hold red in bits 16-23, green in 8-15 and blue in 0-7, so 0xFF102030
// matches r=0x10, g=0x20, b=0x30. The top byte is ignored, and the match is exact: a blended edge
// pixel does not count.
bool sameColour(Rgba pixel, unsigned argb) {
    return pixel.r == ((argb >> 16) & 0xFF) && pixel.g == ((argb >> 8) & 0xFF) &&
           pixel.b == (argb & 0xFF);
}

int lineTop(int line) { return KIT_MENU_FIRST_LINE_Y + line * KIT_MENU_LINE_H; }

// Lines of the list drawn on the screen: a line shows its own background.
int linesShown(const std::vector<unsigned char> &rgba) {
    int count = 0;
    for (int line = 0; line < KIT_MENU_LINES_PER_PAGE; line++) {
        // One pixel stands for the whole line, near its left edge at half height. It has to hit
        // plain background: a glyph drawn over it would make the line go uncounted.
        Rgba pixel = pixelAt(rgba, KIT_MENU_LIST_X + 4, lineTop(line) + KIT_MENU_LINE_H / 2);
        // The highlighted line is filled with the selection colour instead of the line background,
        // so both count. With the first alone, a list of one server would come out as 0 lines.
        if (sameColour(pixel, KIT_COLOUR_LINE_BG) || sameColour(pixel, KIT_COLOUR_SELECTION)) {
            count++;
        }
    }
    return count;
}

// The pixels of a line's value column.
std::vector<unsigned char> valuePixels(const std::vector<unsigned char> &rgba, int line) {
    std::vector<unsigned char> out;
    // The line's first and last pixel rows are left out, and the columns stop short of the right
    // arrow, so a comparison sees the value and not what borders it.
    for (int y = lineTop(line) + 1; y < lineTop(line) + KIT_MENU_LINE_H - 1; y++) {
        for (int x = KIT_MENU_VALUE_X; x < KIT_MENU_ARROW_RIGHT_X; x++) {
            Rgba p = pixelAt(rgba, x, y);
            // Pixels are appended row by row without alpha. The result has the same size for any
            // line, so two results are equal exactly when the columns match pixel for pixel.
            out.insert(out.end(), {p.r, p.g, p.b});
        }
    }
    return out;
}

// Some text pixels in a line's value column.
bool valueHasText(const std::vector<unsigned char> &rgba, int line) {
    for (int y = lineTop(line) + 1; y < lineTop(line) + KIT_MENU_LINE_H - 1; y++) {
        for (int x = KIT_MENU_VALUE_X; x < KIT_MENU_ARROW_RIGHT_X; x++) {
            Rgba p = pixelAt(rgba, x, y);
            // A highlighted line draws its text in another colour than the rest, so either one
            // proves there is text.
            if (sameColour(p, KIT_COLOUR_TEXT) || sameColour(p, KIT_COLOUR_SELECTED_TEXT)) {
                return true;
            }
        }
    }
    return false;
}

// Announces a server from the server host and accepts its connection.
std::unique_ptr<FakeServer> addServer(ClientWorld &world, const std::string &mac,
                                      const std::string &name, int port) {
    // The fake server is created before the broadcast, because the client answers the datagram by
    // connecting to the port named in it. The caller owns the result and keeps it for as long as
    // the scenario needs the server.
    auto server = std::make_unique<FakeServer>(world.lan, world.serverHost, port);
    server->broadcast(datagram(mac, world.lan.ip(world.serverHost), name, 22010, port, ""));
    if (server->accept() == -1) {
        // The function returns a value, so gtest's ASSERT macros cannot be used here; the
        // exception fails the calling test instead of letting it go on without a connection.
        throw std::runtime_error("client did not connect to " + name);
    }
    return server;
}

TEST_F(ClientScreens, ListShowsUsedEntriesOnlyAndKeysActOnTheHighlightedServer) {
    ClientWorld world;
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    auto first = addServer(world, "0011223344AA", "First", 54492);
    auto second = addServer(world, "0011223344BB", "Second", 54493);
    auto third = addServer(world, "0011223344CC", "Third", 54494);
    second->send(shortMessage(4, "0011223344BB"));
    // The list does not follow later changes by itself, so the disconnect must have been processed
    // before the screen is opened; otherwise the list could still hold three lines.
    ASSERT_TRUE(world.box->waitConsole("Processing disconnect type 1 for server 'Second'."));

    world.box->key(RKEY_Sat);
    std::vector<unsigned char> shown = world.box->snapshot(world.disk.root() + "/list.png");
    EXPECT_EQ(linesShown(shown), 2) << "entries 0 and 2 in use, entry 1 free";

    // One step down reaches the second line, which is entry 2. The "[2]" in the expected message
    // is the entry number, not the line number 1.
    world.box->key(RKEY_Down);
    world.box->key(RKEY_Option);
    EXPECT_TRUE(world.box->waitConsole("Editing options for server 'Third' [2]."));
    // Back on the rebuilt list, the highlight is on the first line again.
    world.box->key(RKEY_Exit);
    world.box->key(RKEY_Ab);
    EXPECT_TRUE(world.box->waitConsole("Editing options for server 'First' [0]."));
    world.box->key(RKEY_Exit);
    world.box->key(RKEY_F3);
    EXPECT_TRUE(world.box->waitConsole("Starting remote control for server 'First' [0]."));
    // The second message shows that the entry number chosen on the screen is also the one the
    // connection is made with.
    EXPECT_TRUE(world.box->waitConsole("rmtConnect(): Connecting to server index 0"));
}

TEST_F(ClientScreens, ListChangesOnlyOnReload) {
    ClientWorld world;
    world.start();
    auto first = addServer(world, "0011223344AA", "First", 54492);
    world.box->key(RKEY_Sat);
    EXPECT_EQ(linesShown(world.box->snapshot(world.disk.root() + "/one.png")), 1);
    // The second server is already connected when addServer returns, so the unchanged count below
    // comes from the screen and not from a client that has yet to notice the server.
    auto second = addServer(world, "0011223344BB", "Second", 54493);
    EXPECT_EQ(linesShown(world.box->snapshot(world.disk.root() + "/still-one.png")), 1);
    world.box->key(RKEY_Recall);
    EXPECT_EQ(linesShown(world.box->snapshot(world.disk.root() + "/two.png")), 2);
    // A second reload must replace the lines rather than add to them: the count stays 2 and does
    // not grow to 4.
    world.box->key(RKEY_Recall);
    EXPECT_EQ(linesShown(world.box->snapshot(world.disk.root() + "/two-again.png")), 2);
}

// The pixels of a whole list line.
std::vector<unsigned char> linePixels(const std::vector<unsigned char> &rgba, int line) {
    std::vector<unsigned char> out;
    for (int y = lineTop(line) + 1; y < lineTop(line) + KIT_MENU_LINE_H - 1; y++) {
        for (int x = KIT_MENU_LIST_X; x < KIT_MENU_LIST_X + KIT_MENU_LIST_W; x++) {
            Rgba p = pixelAt(rgba, x, y);
            out.insert(out.end(), {p.r, p.g, p.b});
        }
    }
    return out;
}

// What a server calls itself reaches the list as plain text: a control
// character is drawn as its escape, and two servers of one name are told
// apart by their addresses. Each row's line must look exactly like the
// line of a server whose name is the expected text (neither line is the
// highlighted first one).
TEST_F(ClientScreens, ListLinesShowNetworkTextEscapedAndSharedNamesWithTheirAddresses) {
    ClientWorld world;
    world.start();
    int otherHost = world.lan.addHost();
    int thirdHost = world.lan.addHost();
    const std::string otherIp = world.lan.ip(otherHost);
    auto announce = [&](int host, const std::string &mac, const std::string &name, int port) {
        auto server = std::make_unique<FakeServer>(world.lan, host, port);
        server->broadcast(datagram(mac, world.lan.ip(host), name, 22010, port, ""));
        if (server->accept() == -1) {
            throw std::runtime_error("client did not connect to " + name);
        }
        return server;
    };
    std::vector<std::unique_ptr<FakeServer>> servers;
    servers.push_back(announce(world.serverHost, "0011223344A0", "Top", 54492));
    servers.push_back(announce(world.serverHost, "0011223344A1", "Den\nX\x7Fy", 54493));
    servers.push_back(announce(world.serverHost, "0011223344A2", "Den\\x0AX\\x7Fy", 54494));
    servers.push_back(announce(world.serverHost, "0011223344A3", "Lounge", 54495));
    servers.push_back(announce(otherHost, "0011223344A4", "Lounge", 54496));
    servers.push_back(announce(thirdHost, "0011223344A5", "Lounge (" + otherIp + ")", 54497));
    world.box->key(RKEY_Sat);
    std::vector<unsigned char> shown = world.box->snapshot(world.disk.root() + "/names.png");
    ASSERT_EQ(linesShown(shown), 6);
    EXPECT_TRUE(linePixels(shown, 1) == linePixels(shown, 2))
        << "a line feed and a delete in a name must be drawn as \\x0A and \\x7F";
    EXPECT_TRUE(linePixels(shown, 4) == linePixels(shown, 5))
        << "the second Lounge must be shown as 'Lounge (" << otherIp << ")'";
    if (kRealFont) {   // the two addresses differ in one digit
        EXPECT_FALSE(linePixels(shown, 3) == linePixels(shown, 4)) << "each with its own address";
    }
}

TEST_F(ClientScreens, EmptyListHasNoLinesAndItsActionKeysDoNothing) {
    ClientWorld world;
    world.start();
    world.box->key(RKEY_Sat);
    EXPECT_EQ(linesShown(world.box->snapshot(world.disk.root() + "/empty.png")), 0);
    world.box->key(RKEY_Option);
    world.box->key(RKEY_F3);
    world.box->key(RKEY_Exit);
    // The searches cover the whole console text since the start, so a message caused by any of the
    // keys above would be found.
    EXPECT_EQ(world.box->console().find("Editing options"), std::string::npos);
    EXPECT_EQ(world.box->console().find("Starting remote control"), std::string::npos);
}

// The settings screen: arrows step and wrap, digits are typed, the record
// key saves what the screen shows.
TEST_F(ClientScreens, SettingsScreenStepsWrapsAndTakesDigits) {
    struct Case {
        const char *what;
        // An empty string means that no file exists when the screen opens, which is not the same
        // as an empty file.
        std::string file;
        std::vector<dword> keys;
        std::string expected;   // a line the saved file holds
        dword saveKey = RKEY_Record;
    };
    const std::vector<Case> cases = {
        {"time-out 60 and right", "servertimeout=60\r\n", {RKEY_Right}, "servertimeout=1\r\n"},
        {"time-out 1 and left", "servertimeout=1\r\n", {RKEY_Left}, "servertimeout=60\r\n"},
        {"typed 0 and right", "servertimeout=10\r\n", {RKEY_0, RKEY_Right}, "servertimeout=1\r\n"},
        {"fast forward steps up", "servertimeout=10\r\n", {RKEY_Forward, RKEY_Forward},
         "servertimeout=12\r\n"},
        {"typed 4 then 5", "servertimeout=10\r\n", {RKEY_4, RKEY_5}, "servertimeout=45\r\n"},
        {"typed 7 then 5 is out of range", "servertimeout=10\r\n", {RKEY_7, RKEY_5},
         "servertimeout=0\r\n"},
        {"border 0 and left", "remoteborderwidth=0\r\n", {RKEY_Down, RKEY_Left},
         "remoteborderwidth=30\r\n"},
        {"border typed 2 then 5", "remoteborderwidth=0\r\n", {RKEY_Down, RKEY_2, RKEY_5},
         "remoteborderwidth=25\r\n"},
        {"logging 4 and right", "logginglevel=4\r\n", {RKEY_Down, RKEY_Down, RKEY_Right},
         "logginglevel=0\r\n"},
        {"digits on the logging level", "logginglevel=1\r\n", {RKEY_Down, RKEY_Down, RKEY_3},
         "logginglevel=1\r\n"},
        {"no file shows the preset 5", "", {}, "servertimeout=5\r\n"},
        {"the menu key saves too", "", {RKEY_Right}, "servertimeout=6\r\n", RKEY_Menu},
    };
    // One box: the settings screen reads the file at each opening, and the
    // rows follow each other at once: a digit never joins a number typed on
    // an earlier opening.
    ClientWorld world("");
    // This is set before start(). With the clock standing still, the pause that separates two
    // numbers cannot run out on a slow machine, so reopening the screen is the one thing that
    // keeps the rows' digits apart.
    world.manualClock = true;
    world.start();
    world.box->key(RKEY_Sat);
    const std::string file = world.disk.settingsDir() + "/VornClient.ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row's save is removed first; otherwise a row that wants no file would start
        // from those values instead of the presets.
        std::filesystem::remove(file);
        if (!c.file.empty()) {
            writeFile(file, c.file);
        }
        // The file must be in place before this key, because the screen takes its values from it
        // on opening.
        world.box->key(RKEY_F4);
        for (dword key : c.keys) {
            world.box->key(key);
        }
        world.box->key(c.saveKey);
        std::string saved = readFile(file);
        // The expected text includes the line end, so "servertimeout=1" cannot be satisfied by a
        // saved 12 or 10.
        EXPECT_NE(saved.find(c.expected), std::string::npos) << saved;
        // A row's file sets at most one of the settings, but a save writes all three, whichever
        // were there before.
        EXPECT_NE(saved.find("servertimeout="), std::string::npos);
        EXPECT_NE(saved.find("remoteborderwidth="), std::string::npos);
        EXPECT_NE(saved.find("logginglevel="), std::string::npos);
    }
}

// Digits typed within 5 s (500 ticks of the manual clock) of the one
// before make one number; a digit after that starts a new one. Each row on
// the settings screen opened anew, saved with Record.
TEST_F(ClientScreens, DigitAfterAPauseStartsANewNumber) {
    struct Case {
        unsigned long pause;    // ticks between the two digits
        const char *saved;
    };
    // These two rows sit on either side of the limit: after 499 ticks the 5 still joins the 4 to
    // make 45, after 500 it stands alone as 5.
    const Case cases[] = {{499, "servertimeout=45\r\n"}, {500, "servertimeout=5\r\n"}};
    ClientWorld world("servertimeout=10\r\n");
    world.manualClock = true;
    world.start();
    world.box->key(RKEY_Sat);
    // The second round opens on the 45 saved by the first, not on 10. That does not matter, since
    // the first digit typed replaces the value.
    for (const Case &c : cases) {
        SCOPED_TRACE("pause " + std::to_string(c.pause));
        world.box->key(RKEY_F4);
        world.box->key(RKEY_4);
        world.box->advance(c.pause);
        world.box->key(RKEY_5);
        world.box->key(RKEY_Record);
        EXPECT_NE(readFile(world.disk.settingsDir() + "/VornClient.ini").find(c.saved),
                  std::string::npos);
        // Twice the limit passes before the next round, so the closing 5 of this one cannot join
        // the 4 that follows.
        world.box->advance(1000);
    }
}

TEST_F(ClientScreens, SettingsScreenExitWithoutSaveKeepsTheFile) {
    const std::string file = "servertimeout=60\r\nremoteborderwidth=10\r\nlogginglevel=3\r\n";
    ClientWorld world(file);
    world.start();
    world.box->key(RKEY_Sat);
    world.box->key(RKEY_F4);
    std::vector<unsigned char> before = world.box->snapshot(world.disk.root() + "/settings.png");
    // The time-out goes from 60 to 1, which leaves an unsaved edit for Exit to discard.
    world.box->key(RKEY_Right);
    std::vector<unsigned char> stepped = world.box->snapshot(world.disk.root() + "/stepped.png");
    // Without a visible edit the checks after Exit would prove nothing, as there would be nothing
    // to throw away. The text check that follows rules out that the column changed merely by going
    // blank.
    EXPECT_NE(valuePixels(before, 0), valuePixels(stepped, 0)) << "the time-out shown changes";
    EXPECT_TRUE(valueHasText(stepped, 0));
    world.box->key(RKEY_Exit);
    EXPECT_EQ(readFile(world.disk.settingsDir() + "/VornClient.ini"), file);
    // Reopened, the screen shows the file's value again.
    world.box->key(RKEY_F4);
    EXPECT_EQ(valuePixels(world.box->snapshot(world.disk.root() + "/reopened.png"), 0),
              valuePixels(before, 0));
}

TEST_F(ClientScreens, SavingANewTimeOutReRegistersTheTimers) {
    ClientWorld world("servertimeout=60\r\nlogginglevel=2\r\n");
    world.start();
    world.box->key(RKEY_Sat);
    world.box->key(RKEY_F4);
    // From 60 the step wraps to 1, the value named in the reset message below.
    world.box->key(RKEY_Right);
    world.box->key(RKEY_Record);
    std::string log = world.logText();
    size_t saving = log.find("Saving configuration.\r\n");
    size_t resetting = log.find("Resetting server timeout tests to 1 secs.\r\n");
    size_t saved = log.find("Saved configuration.\r\n");
    // npos is the largest size_t, so a missing "Saved configuration." would pass the order check
    // below. All three positions must therefore be known to be real first.
    ASSERT_NE(saving, std::string::npos);
    ASSERT_NE(resetting, std::string::npos);
    ASSERT_NE(saved, std::string::npos);
    EXPECT_LT(saving, resetting);
    EXPECT_LT(resetting, saved);
    // The new time-out is in force: a connected server is polled every 75 ticks.
    auto server = addServer(world, "0011223344AA", "First", 54492);
    // At 100 ticks a second, 75 ticks are 0.75 s, so waiting 5 s leaves ample room for the first
    // 48-byte poll.
    EXPECT_EQ(server->receive(5s).size(), 48u);
}

// A time-out of 0 registers no timers at start; a save of a non-zero one
// registers both, so a connected server is polled from then on.
TEST_F(ClientScreens, SavingATimeOutAfterZeroStartsThePolls) {
    ClientWorld world("servertimeout=0\r\nlogginglevel=3\r\n");
    world.start();
    // The server connects while no timers exist. The poll received further down thus shows that
    // timers registered by a save also serve a connection made earlier.
    auto server = addServer(world, "0011223344AA", "First", 54492);
    world.box->key(RKEY_Sat);
    world.box->key(RKEY_F4);
    world.box->key(RKEY_Right);
    world.box->key(RKEY_Record);
    EXPECT_NE(world.logText().find("Resetting server timeout tests to 1 secs.\r\n"),
              std::string::npos);
    std::vector<uint8_t> poll = server->receive(5s);
    // The length is asserted before the message is indexed: if nothing arrived, reading at offset
    // 8 would run past an empty vector.
    ASSERT_EQ(poll.size(), 48u);
    // Bytes 8 to 11 hold a little-endian 32-bit number, which is 2 in a poll.
    EXPECT_EQ(wireGetLe32(&poll[8]), 2u);
}

TEST_F(ClientScreens, SavingTheSameTimeOutLeavesTheTimersAlone) {
    ClientWorld world("servertimeout=60\r\nlogginglevel=2\r\n");
    world.start();
    world.box->key(RKEY_Sat);
    world.box->key(RKEY_F4);
    // The value goes from 60 to 1 and back to 60. Keys were pressed, but the number saved equals
    // the one in force, and that comparison is what decides about the timers.
    world.box->key(RKEY_Right);
    world.box->key(RKEY_Left);
    world.box->key(RKEY_Record);
    std::string log = world.logText();
    size_t updating = log.find("Updating selected global variables.\r\n");
    // Finding this message proves that the save ran. Without it, the missing reset message could
    // just mean that nothing was saved.
    ASSERT_NE(updating, std::string::npos);
    EXPECT_NE(log.find("Saved configuration.\r\n", updating), std::string::npos);
    EXPECT_EQ(log.find("Resetting server timeout tests"), std::string::npos);
}

// The options screen of a server: the port steps and takes digits; the
// password is shown only masked, never logged, and the file holding it is
// its owner's alone.
TEST_F(ClientScreens, OptionsScreenPortStepsAndTakesDigits) {
    struct Case {
        const char *what;
        std::string file;
        std::vector<dword> keys;
        std::string expected;   // a line the options file holds afterwards
        dword saveKey = RKEY_Record;
    };
    const std::vector<Case> cases = {
        {"no file: 1413 and right", "", {RKEY_Down, RKEY_Right}, "vornremote_PORT=1414\r\n"},
        {"port 0 and left", "vornremote_PORT=0\r\n", {RKEY_Down, RKEY_Left},
         "vornremote_PORT=65535\r\n"},
        {"port 65535 and right", "vornremote_PORT=65535\r\n", {RKEY_Down, RKEY_Right},
         "vornremote_PORT=0\r\n"},
        {"typed 65536 is out of range", "",
         {RKEY_Down, RKEY_6, RKEY_5, RKEY_5, RKEY_3, RKEY_6}, "vornremote_PORT=0\r\n"},
        {"typed 8080", "", {RKEY_Down, RKEY_8, RKEY_0, RKEY_8, RKEY_0}, "vornremote_PORT=8080\r\n"},
        {"digits on the password line", "", {RKEY_4}, "vornremote_PORT=1413\r\n"},
        {"above 65535 in the file reads as 65535", "vornremote_PORT=70000\r\n", {},
         "vornremote_PORT=65535\r\n"},
        {"recall shows the file's values again", "vornremote_PORT=2000\r\n",
         {RKEY_Down, RKEY_Right, RKEY_Recall}, "vornremote_PORT=2000\r\n"},
        {"the menu key saves too", "", {RKEY_Down, RKEY_Left}, "vornremote_PORT=1412\r\n",
         RKEY_Menu},
        {"exit without save keeps the file", "vornremote_PORT=2000\r\n", {RKEY_Down, RKEY_Right},
         "vornremote_PORT=2000\r\n", RKEY_Exit},
    };
    // One box: the options screen reads the server's file at each opening,
    // and the rows follow each other at once: a digit never joins a number
    // typed on an earlier opening. Time-out 0 keeps the silent server.
    ClientWorld world("servertimeout=0\r\n");
    world.manualClock = true;
    world.start();
    // One connected server serves all the rows. It is the sole line of the list, so the option key
    // acts on it, and its MAC address names the file used below.
    auto server = addServer(world, "0011223344AA", "First", 54492);
    world.box->key(RKEY_Sat);
    const std::string path = world.disk.settingsDir() + "/0011223344AA.ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        if (!c.file.empty()) {
            world.disk.touchSettingsFile("0011223344AA.ini", c.file);
        }
        world.box->key(RKEY_Option);
        for (dword key : c.keys) {
            world.box->key(key);
        }
        world.box->key(c.saveKey);
        EXPECT_NE(readFile(path).find(c.expected), std::string::npos) << readFile(path);
        // No row sets a password, and a save then leaves the key out altogether instead of writing
        // it with an empty value.
        EXPECT_EQ(readFile(path).find("vornremote_Password"), std::string::npos);
    }
}

TEST_F(ClientScreens, OptionsScreenShowsThePasswordMaskedOnly) {
    // Each call runs a world of its own, so the text returned in logged belongs to one password
    // alone. The picture is taken before the save, and the text is collected both before and after
    // it, which covers the opening of the screen as well as the save.
    auto valueOfPassword = [&](const std::string &password, std::string *logged) {
        ClientWorld world;
        if (!password.empty()) {
            world.disk.touchSettingsFile("0011223344AA.ini",
                                         "vornremote_PORT=1413\r\nvornremote_Password=" +
                                             password + "\r\n");
        }
        world.start();
        auto server = addServer(world, "0011223344AA", "First", 54492);
        world.box->key(RKEY_Sat);
        world.box->key(RKEY_Option);
        std::vector<unsigned char> rgba =
            world.box->snapshot(world.disk.root() + "/options-" + std::to_string(password.size()) +
                                ".png");
        *logged = world.box->console() + world.logText();
        world.box->key(RKEY_Record);
        struct stat info {};
        if (!password.empty()) {
            EXPECT_EQ(stat((world.disk.settingsDir() + "/0011223344AA.ini").c_str(), &info), 0);
            // The mask drops the file type bits from st_mode and leaves the permissions; 0600 is
            // read and write for the owner and nothing for anyone else.
            EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holding the password";
            EXPECT_NE(readFile(world.disk.settingsDir() + "/0011223344AA.ini")
                          .find("vornremote_Password=" + password + "\r\n"),
                      std::string::npos);
        }
        *logged += world.box->console() + world.logText();
        return valuePixels(rgba, 0);
    };
    std::string logA, logB, logC, logNone;
    // The first two passwords have four characters each and none in common, so equal pictures mean
    // that the characters do not influence what is drawn. The third starts like the first but has
    // six, so just its length can make the difference.
    std::vector<unsigned char> a = valueOfPassword("Zq7#", &logA);
    std::vector<unsigned char> b = valueOfPassword("wxyz", &logB);
    std::vector<unsigned char> c = valueOfPassword("Zq7#Zq", &logC);
    std::vector<unsigned char> none = valueOfPassword("", &logNone);
    EXPECT_EQ(a, b) << "two passwords of one length look the same";
    EXPECT_NE(a, c) << "one asterisk a character";
    EXPECT_NE(a, none);
    // The text before the asterisks and the full stop after them fix their number: a mask of three
    // or five would not match.
    EXPECT_NE(logA.find("  VornRemote password = ****."), std::string::npos);
    EXPECT_NE(logC.find("  VornRemote password = ******."), std::string::npos);
    EXPECT_NE(logNone.find("  VornRemote password = <NULL>."), std::string::npos);
    EXPECT_EQ(logA.find("Zq7#"), std::string::npos) << "the password is never logged";
    EXPECT_EQ(logB.find("wxyz"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test::client

namespace vorn::test::client {
namespace {

// The password typed on the options screen's keyboard reaches the options
// file by the save key only; the screen and the log show it masked.
TEST_F(ClientScreens, PasswordKeyboardEditsThePasswordAndSaveStoresIt) {
    struct Case {
        const char *what;
        std::string file;
        std::vector<std::string> commands;  // control commands while the keyboard shows
        std::string expectedLine;           // "" = no password line in the saved file
        std::string mask;
    };
    // Typing a, B and 7 gives three asterisks. Clearing the password removes its line from the
    // file, and the log says <NULL>. In the last row an x is typed and then recalled, so the four
    // characters of Old1 come back and the mask has four asterisks, not five.
    const std::vector<Case> cases = {
        {"typed on an empty password", "", {"char a", "char B", "char 7"}, "vornremote_Password=aB7\r\n",
         "***"},
        {"cleared password removes the key", "vornremote_Password=Old1\r\n", {"key 0x1003C"}, "",
         "<NULL>"},
        {"recall restores the start text", "vornremote_Password=Old1\r\n",
         {"char x", "key 0x1000B"}, "vornremote_Password=Old1\r\n", "****"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClientWorld world;
        if (!c.file.empty()) {
            world.disk.touchSettingsFile("0011223344AA.ini", c.file);
        }
        world.start();
        auto server = addServer(world, "0011223344AA", "First", 54492);
        world.box->key(RKEY_Sat);
        world.box->key(RKEY_Option);
        world.box->key(RKEY_Ok);
        std::vector<unsigned char> shown = world.box->snapshot(world.disk.root() + "/keyboard.png");
        // One pixel just inside the panel's left edge tells whether the keyboard is up. The same
        // pixel is read again after Exit, when it must have another colour.
        EXPECT_TRUE(sameColour(pixelAt(shown, KIT_KB_X + 4, KIT_KB_Y + KIT_KB_H / 2),
                               KIT_COLOUR_KB_PANEL))
            << "the keyboard shows";
        for (const std::string &command : c.commands) {
            // The control socket's answer is checked, so a command that was refused cannot pass
            // for an edit that had no effect.
            EXPECT_EQ(world.box->command(command), "ok");
        }
        world.box->key(RKEY_Exit);  // closes the keyboard, keeping the edit
        std::vector<unsigned char> back = world.box->snapshot(world.disk.root() + "/back.png");
        EXPECT_FALSE(sameColour(pixelAt(back, KIT_KB_X + 4, KIT_KB_Y + KIT_KB_H / 2),
                                KIT_COLOUR_KB_PANEL))
            << "the keyboard has closed";
        // This holds for the cleared password too: its value column shows some text rather than
        // staying blank.
        EXPECT_TRUE(valueHasText(back, 0));
        world.box->key(RKEY_Record);

        std::string path = world.disk.settingsDir() + "/0011223344AA.ini";
        std::string saved = readFile(path);
        if (c.expectedLine.empty()) {
            EXPECT_EQ(saved.find("vornremote_Password"), std::string::npos) << saved;
        } else {
            EXPECT_NE(saved.find(c.expectedLine), std::string::npos) << saved;
        }
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The owner-only mode is expected in each row, also where the password was cleared and the
        // saved file holds none.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::string logged = world.box->console() + world.logText();
        EXPECT_NE(logged.find("Saving options to 0011223344AA.ini.\r\n"), std::string::npos);
        EXPECT_NE(logged.find("  VornRemote password = " + c.mask + "."), std::string::npos);
        EXPECT_EQ(logged.find("aB7"), std::string::npos) << "the password is never logged";
        EXPECT_EQ(logged.find("Old1"), std::string::npos) << "the password is never logged";
    }
}

}  // namespace
}  // namespace vorn::test::client

namespace vorn::test::client {
namespace {

// The pixels of the screen's title bar.
std::vector<unsigned char> titlePixels(const std::vector<unsigned char> &rgba) {
    // The whole bar is collected, not just the words in it, so two titles are equal only if
    // everything drawn in the bar is the same.
    std::vector<unsigned char> out;
    for (int y = 0; y < KIT_MENU_TITLE_H; y++) {
        for (int x = 0; x < KIT_MENU_REGION_W; x++) {
            Rgba p = pixelAt(rgba, x, y);
            out.insert(out.end(), {p.r, p.g, p.b});
        }
    }
    return out;
}

// Without its settings folder a save makes it and writes the file there.
TEST_F(ClientScreens, SaveWithoutTheSettingsFolderMakesItAndWritesTheFile) {
    ClientWorld world("");
    world.start();
    // The folder is removed after the start, so it disappears under a running client. The settings
    // screen then finds no file and opens with the presets.
    std::filesystem::remove_all(world.disk.settingsDir());
    world.box->key(RKEY_Sat);
    world.box->key(RKEY_F4);
    world.box->key(RKEY_Right);                 // 5 -> 6 s
    world.box->key(RKEY_Record);
    // The whole content is compared, which also fixes the order of the keys and the presets 10 and
    // 0 for the two settings left alone.
    EXPECT_EQ(readFile(world.disk.settingsDir() + "/VornClient.ini"),
              "servertimeout=6\r\nremoteborderwidth=10\r\nlogginglevel=0\r\n");
    // With its folder gone, the file must not end up in one of the folders above it.
    EXPECT_FALSE(std::filesystem::exists(world.disk.root() + "/VornClient.ini"));
    EXPECT_FALSE(std::filesystem::exists(world.disk.root() + "/ProgramFiles/VornClient.ini"));
}

// A save that cannot write keeps the old file byte for byte, logs why and
// says so on the screen, which stays open with the edits.
TEST_F(ClientScreens, FailedSaveKeepsTheFileAndSaysSoOnTheScreen) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of the literal. As a plain C string it would end at the
    // \0, and the "mine" after it, which the failed save must also preserve, would never reach the
    // file.
    const std::string file = "servertimeout=60\r\nlogginglevel=1\r\n\0mine\r\n"s;
    ClientWorld world(file);
    world.start();
    // This needs a running box, so it follows start(). It is asserted because the save would
    // succeed if the folder stayed writable.
    ASSERT_EQ(makeReadOnlyInBox(*world.box, "/mnt/hd/ProgramFiles/Settings/VornClient"), 0);
    world.box->key(RKEY_Sat);
    world.box->key(RKEY_F4);
    world.box->key(RKEY_Right);
    std::vector<unsigned char> before = world.box->snapshot(world.disk.root() + "/before.png");
    // The console's length before the save is passed to waitConsole as the place to search from,
    // so the message has to come from this save.
    size_t from = world.box->console().size();
    world.box->key(RKEY_Record);
    EXPECT_TRUE(world.box->waitConsole(
        "Could not save /ProgramFiles/Settings/VornClient/VornClient.ini: it keeps what it held.",
        std::chrono::seconds(10), from));
    std::vector<unsigned char> after = world.box->snapshot(world.disk.root() + "/after.png");
    EXPECT_FALSE(menuLineHasColour(before, 3, KIT_COLOUR_DISABLED_TEXT));
    EXPECT_TRUE(menuLineHasColour(after, 3, KIT_COLOUR_DISABLED_TEXT))
        << "no failure line below the settings";
    EXPECT_EQ(valuePixels(after, 0), valuePixels(before, 0)) << "the edit was dropped";
    EXPECT_EQ(readFile(world.disk.settingsDir() + "/VornClient.ini"), file);
}

// The main screen's sub-heading is language string 18; a language without
// its own entry falls back to the English one, and without either the
// screen shows "SERVER LIST".
TEST_F(ClientScreens, LanguageFileReplacesTheSubHeading) {
    // The language file is written before start(), and each call uses a new world, so no title is
    // influenced by the strings of an earlier one.
    auto title = [](const std::string &language, const std::string &osdLanguage) {
        ClientWorld world;
        if (!language.empty()) {
            world.disk.touchSettingsFile("VornClient.lng", language);
        }
        world.start({"--osd-language", osdLanguage});
        world.box->key(RKEY_Sat);
        return titlePixels(world.box->snapshot(world.disk.root() + "/title.png"));
    };
    std::vector<unsigned char> plain = title("", "2");
    std::vector<unsigned char> german = title("de_018=SERVERLISTE\r\n", "2");
    // This has to hold for the rest to mean anything: if the language file were ignored, all the
    // titles would be equal.
    EXPECT_NE(german, plain);
    // The same word under the other prefix must give the same pixels, whichever entry it was taken
    // from.
    EXPECT_EQ(title("en_018=SERVERLISTE\r\n", "2"), german) << "English entry as the fallback";
    EXPECT_EQ(title("de_018=SERVERLISTE\r\n", "0"), plain) << "no English entry: the default";
    // An entry that spells out the default text looks just like the default, so a string from the
    // file is drawn the same way as the built-in one.
    EXPECT_EQ(title("en_018=SERVER LIST\r\n", "0"), plain);
}

}  // namespace
}  // namespace vorn::test::client
