// The server's screens as the user sees them in snapshots: status icons
// after Play, Stop and Pause, the selection wrapping, one line per service,
// and the settings screen's stepping and digit entry.
#include <gtest/gtest.h>

#include "box_test.h"
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <cstdlib>
#include <filesystem>

#include "kit_layout.h"
#include "server_rig.h"
#include "tap.h"

namespace vorn::test {
namespace {

using Snapshot = std::vector<unsigned char>;

// Without FreeType (cross builds) the box draws every glyph as the same
// filled cell, so texts of equal length look alike there.
#ifdef VORN_REAL_FONT
constexpr bool kRealFont = true;
#else
constexpr bool kRealFont = false;
#endif

std::string switchable(const std::string &name, const std::string &description)
{
    std::string state = std::string(kScriptFolder) + "/" + name + ".state";
    return "printf '%s|%s\\n' \"$0\" \"$1\" >> /mnt/hd/calls.txt\n"
           "case \"$1\" in start) : > " + state + ";; stop) rm -f " + state + ";; esac\n" +
           "if [ -f " + state + " ]; then echo '1,nfs," + description + "'; " +
           "else echo '0,nfs," + description + "'; fi\n";
}

int lineTop(int line) { return KIT_MENU_FIRST_LINE_Y + line * KIT_MENU_LINE_H; }

bool same(Rgba pixel, unsigned argb)
{
    return pixel.r == ((argb >> 16) & 0xFF) && pixel.g == ((argb >> 8) & 0xFF) &&
           pixel.b == (argb & 0xFF);
}

enum class Lamp { Green, Red, Other };

Lamp lampOf(Rgba pixel)
{
    if (pixel.g > 150 && pixel.r < 90 && pixel.b < 90) {
        return Lamp::Green;
    }
    if (pixel.r > 150 && pixel.g < 90 && pixel.b < 90) {
        return Lamp::Red;
    }
    return Lamp::Other;
}

// The upper part of the lamp shows its colour; its middle is crossed by a
// light bar when the service is excluded from the automatic start.
Lamp lampAt(const Snapshot &shot, int line)
{
    return lampOf(pixelAt(shot, KIT_MENU_ICON_X + 14, lineTop(line) + KIT_MENU_ICON_DY + 6));
}

bool barAt(const Snapshot &shot, int line)
{
    Rgba p = pixelAt(shot, KIT_MENU_ICON_X + 14, lineTop(line) + KIT_MENU_ICON_DY + 14);
    return p.r > 200 && p.g > 200 && p.b > 200;
}

// The pixels of a line's value column.
std::vector<unsigned char> valueArea(const Snapshot &shot, int line)
{
    std::vector<unsigned char> area;
    for (int y = lineTop(line); y < lineTop(line) + KIT_MENU_LINE_H; y++) {
        for (int x = KIT_MENU_VALUE_X; x < KIT_MENU_ARROW_RIGHT_X; x++) {
            Rgba p = pixelAt(shot, x, y);
            area.insert(area.end(), {p.r, p.g, p.b});
        }
    }
    return area;
}

class ServerScreen : public BoxTest {
  protected:
    Snapshot shot(const std::string &name)
    {
        const char *keep = std::getenv("VORN_SNAPSHOT_DIR");
        std::string path = keep != nullptr ? std::string(keep) + "/" + name + ".png"
                                            : disk.path() + "/" + name + ".png";
        return rig.box->snapshot(path);
    }
    // The screen's opening and a start or stop show once their scripts
    // have answered: the next key waits for that, as a user would.
    void keys(std::initializer_list<unsigned> codes)
    {
        for (unsigned code : codes) {
            if (code == RKEY_PlayList || code == RKEY_Play || code == RKEY_Stop) {
                rig.keyShown(code);
            } else {
                rig.box->key(code);
            }
        }
    }

    ServerDisk disk;
    ServerRig rig{disk};
};

TEST_F(ServerScreen, IconsFollowPlayStopAndPause)
{
    struct Step {
        unsigned key;                     // 0: just opened
        Lamp lamp;
        bool excluded;
    };
    const Step steps[] = {
        {0, Lamp::Green, false},          // started at plug-in start
        {RKEY_Stop, Lamp::Red, false},
        {RKEY_Play, Lamp::Green, false},
        {RKEY_Pause, Lamp::Green, true},
        {RKEY_Pause, Lamp::Green, false},
        {RKEY_Stop, Lamp::Red, false},
        {RKEY_Pause, Lamp::Red, true},
    };
    disk.config(2, 11);
    disk.put("a.control", switchable("a", "Network shares"));
    rig.start();
    rig.keyShown(RKEY_PlayList);
    int n = 0;
    for (const Step &step : steps) {
        if (step.key != 0) {
            rig.keyShown(step.key);
        }
        Snapshot s = shot("icons-" + std::to_string(n++));
        EXPECT_EQ(step.lamp, lampAt(s, 0)) << "after key " << std::hex << step.key;
        EXPECT_EQ(step.excluded, barAt(s, 0)) << "after key " << std::hex << step.key;
        EXPECT_EQ(step.excluded, std::filesystem::exists(disk.settings() + "/a.start.bypass"));
    }
}

// The lamp of each line follows its script's status: green only for 1 and
// 2, whatever the protocol. Starting a service whose script answers 0
// leaves it red, and switching the exclusion there and back runs no script.
TEST_F(ServerScreen, LampFollowsTheStatus)
{
    struct Line {
        const char *output;
        Lamp lamp;
    };
    const Line lines[] = {
        {"1,nfs,One", Lamp::Green},
        {"2,smb,Two", Lamp::Green},
        {"3,nfs,Three", Lamp::Red},
        {"0,nfs,Zero", Lamp::Red},
        {"1,NULL,Not announced", Lamp::Green},
        {"-1,nfs,Minus one", Lamp::Red},
    };
    disk.config(2, 11);
    char name[] = "s0.control";
    for (size_t i = 0; i < std::size(lines); i++) {
        name[1] = static_cast<char>('0' + i);
        disk.put(name, recordingScript(lines[i].output));
    }
    rig.start();
    rig.keyShown(RKEY_PlayList);
    Snapshot s = shot("lamps");
    for (size_t i = 0; i < std::size(lines); i++) {
        EXPECT_EQ(lines[i].lamp, lampAt(s, static_cast<int>(i))) << lines[i].output;
        EXPECT_FALSE(barAt(s, static_cast<int>(i))) << lines[i].output;
    }
    keys({RKEY_Down, RKEY_Down, RKEY_Down, RKEY_Play});   // s3 answers 0 to start as well
    std::vector<std::string> calls = disk.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(std::string(kScriptFolder) + "/s3.control|start", calls.back());
    EXPECT_EQ(Lamp::Red, lampAt(shot("lamps-started"), 3));
    keys({RKEY_Pause, RKEY_Pause});
    Snapshot twice = shot("lamps-excluded-twice");
    EXPECT_EQ(Lamp::Red, lampAt(twice, 3));
    EXPECT_FALSE(barAt(twice, 3));
    EXPECT_FALSE(std::filesystem::exists(disk.settings() + "/s3.start.bypass"));
    EXPECT_EQ(calls, disk.calls()) << "the exclusion switch ran a script";
}

TEST_F(ServerScreen, SelectionWrapsAtBothEnds)
{
    disk.config(2, 11);
    disk.put("a.control", "echo '1,nfs,First'\n");
    disk.put("b.control", "echo '0,smb,Second'\n");
    disk.put("c.control", "echo '1,ftp,Third'\n");
    rig.start();
    rig.keyShown(RKEY_PlayList);
    auto selected = [&](const std::string &name) {
        Snapshot s = shot(name);
        int found = -1;
        for (int line = 0; line < 3; line++) {
            Rgba p = pixelAt(s, KIT_MENU_LIST_X + 2, lineTop(line) + KIT_MENU_LINE_H / 2);
            if (same(p, KIT_COLOUR_SELECTION)) {
                EXPECT_EQ(-1, found) << "two lines selected";
                found = line;
            } else {
                EXPECT_TRUE(same(p, KIT_COLOUR_LINE_BG)) << "line " << line << " not drawn";
            }
        }
        return found;
    };
    EXPECT_EQ(0, selected("wrap-open"));
    rig.box->key(RKEY_Up);
    EXPECT_EQ(2, selected("wrap-up"));
    rig.box->key(RKEY_Down);
    EXPECT_EQ(0, selected("wrap-down"));
    rig.box->key(RKEY_Down);
    EXPECT_EQ(1, selected("wrap-down-again"));
}

// A script called ".control" has an empty name as well; it still gets its
// line, first in name order.
TEST_F(ServerScreen, ServiceWithoutDescriptionKeepsItsLine)
{
    disk.config(2, 11);
    disk.put(".control", recordingScript("1,upnp,"));
    disk.put("a.control", recordingScript("1,nfs,Alpha"));
    disk.put("b.control", recordingScript("1,smb,"));
    disk.put("c.control", recordingScript("1,ftp,Gamma"));
    rig.start();
    rig.keyShown(RKEY_PlayList);
    Snapshot s = shot("no-description");
    EXPECT_TRUE(same(pixelAt(s, KIT_MENU_LIST_X + 2, lineTop(3) + 4), KIT_COLOUR_LINE_BG));
    keys({RKEY_Down, RKEY_Down, RKEY_Down, RKEY_Stop});
    std::vector<std::string> calls = disk.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(std::string(kScriptFolder) + "/c.control|stop", calls.back());
}

TEST_F(ServerScreen, EmptyListShowsOnlyTitleAndLegendAndIgnoresServiceKeys)
{
    disk.config(2, 11);
    rig.start();
    rig.keyShown(RKEY_PlayList);
    keys({RKEY_Play, RKEY_Stop, RKEY_Pause, RKEY_Down});
    Snapshot s = shot("empty-list");
    EXPECT_TRUE(same(pixelAt(s, KIT_MENU_LIST_X + 2, lineTop(0) + 4), KIT_COLOUR_BACKGROUND));
    EXPECT_TRUE(same(pixelAt(s, 4, 4), KIT_COLOUR_TITLE_BG));
    for (const auto &entry : std::filesystem::directory_iterator(disk.settings())) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name == "VornServer.ini" || name == "VornServer.log") << name;
    }
    EXPECT_EQ("ok taken", rig.box->command("normal"));
    rig.box->key(RKEY_Exit);
    Snapshot closed = shot("empty-list-closed");
    EXPECT_TRUE(same(pixelAt(closed, 4, 4), 0xFF000000u)) << "the menu stayed on the screen";
    EXPECT_EQ("ok shown", rig.box->command("normal"));
    EXPECT_EQ("ok", rig.box->command("quit"));
    EXPECT_EQ(0, rig.box->waitExit());
}

// The legend's first button text comes from the language file when it has
// one; the rest keep their English defaults.
class ServerLanguage : public BoxTest {};

TEST_F(ServerLanguage, LanguageFileReplacesAButtonText)
{
    auto legend = [](bool withLanguage) {
        ServerDisk disk;
        ServerRig rig{disk};
        disk.config(1, 11);
        if (withLanguage) {
            disk.put("VornServer.lng", "en_004=END\r\nde_004=ENDE\r\n");
        }
        rig.start();
        rig.keyShown(RKEY_PlayList);
        Snapshot s = rig.box->snapshot(disk.path() + "/legend.png");
        bool notice = rig.box->console().find("Language file not found - default to English") !=
                      std::string::npos;
        EXPECT_EQ(!withLanguage, notice);
        std::vector<unsigned char> first;     // the red button and its text
        // The buttons sit on the legend's second line.
        int top = KIT_MENU_LEGEND_Y + KIT_MENU_LEGEND_LINE_H;
        for (int y = top; y < top + KIT_MENU_LEGEND_LINE_H; y++) {
            for (int x = 0; x < 160; x++) {
                Rgba p = pixelAt(s, x, y);
                first.insert(first.end(), {p.r, p.g, p.b});
            }
        }
        return first;
    };
    auto english = legend(false);
    auto translated = legend(true);
    EXPECT_NE(english, translated) << "the red button still says EXIT TAP";
    EXPECT_EQ(english, legend(false)) << "the legend is not drawn the same way twice";
}

TEST_F(ServerScreen, ReturningFromSettingsRunsNoScripts)
{
    disk.config(2, 11);
    disk.put("a.control", switchable("a", "Shares"));
    disk.put("a.start.bypass", "");
    rig.start();
    rig.keyShown(RKEY_PlayList);
    Snapshot before = shot("before-settings");
    size_t calls = disk.calls().size();
    keys({RKEY_F4, RKEY_Exit});
    Snapshot after = shot("after-settings");
    EXPECT_EQ(calls, disk.calls().size());
    EXPECT_EQ(lampAt(before, 0), lampAt(after, 0));
    EXPECT_TRUE(barAt(after, 0));
}

// The box starts with logging level 2 and interval 3 (30 Sec).
// The settings screen's lines: 0 name, 1 UDP port, 2 interval, 3 TCP port,
// 4 logging. Each case moves to its line, presses its keys, and saves; the
// save logs the display texts and writes the file.
struct SettingsCase {
    const char *label;
    int line;
    std::vector<unsigned> keys;
    const char *logged;                   // the save's line for this setting
    const char *stored;                   // the settings file's entry
    bool visible;                         // the value column changed
};

void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.label; }

class ServerSettingsScreen : public ServerScreen,
                             public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(ServerSettingsScreen, KeysChangeTheShownAndSavedValue)
{
    const SettingsCase &c = GetParam();
    disk.config(2, 3);
    rig.start();
    keys({RKEY_PlayList, RKEY_F4});
    for (int i = 0; i < c.line; i++) {
        rig.box->key(RKEY_Down);
    }
    Snapshot before = shot(std::string(c.label) + "-before");
    for (unsigned key : c.keys) {
        rig.box->key(key);
    }
    Snapshot after = shot(std::string(c.label) + "-after");
    if (kRealFont) {
        EXPECT_EQ(c.visible, valueArea(before, c.line) != valueArea(after, c.line));
    }
    size_t from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine(c.logged, from));
    EXPECT_NE(std::string::npos, disk.read("VornServer.ini").find(std::string(c.stored) + "\r\n"))
        << disk.read("VornServer.ini");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ServerSettingsScreen,
    ::testing::Values(
        SettingsCase{"IntervalDownFromDisabledWraps", 2,
                     {RKEY_Left, RKEY_Left, RKEY_Left, RKEY_Rewind},
                     "  Broadcast Frequency = 5 Min.", "broadcastfrequency=11", true},
        SettingsCase{"IntervalUpFromFiveMinutesWraps", 2,
                     {RKEY_Left, RKEY_Left, RKEY_Left, RKEY_Left, RKEY_Forward},
                     "  Broadcast Frequency = Disabled.", "broadcastfrequency=0", true},
        SettingsCase{"LoggingUpFromTopWraps", 4, {RKEY_Right, RKEY_Right, RKEY_Right},
                     "  Logging level = Basic.", "logginglevel=1", true},
        SettingsCase{"PortDownFromOneWraps", 1, {RKEY_1, RKEY_Left},
                     "  UDP Broadcast Port = 65535.", "broadcastport=65535", true},
        SettingsCase{"PortUpFromTopWraps", 3, {RKEY_6, RKEY_5, RKEY_5, RKEY_3, RKEY_5, RKEY_Right},
                     "  TCP Listening Port = 1.", "serverport=1", true},
        SettingsCase{"DigitsWithinFiveSecondsMakeOneNumber", 3,
                     {RKEY_5, RKEY_4, RKEY_4, RKEY_9, RKEY_1},
                     "  TCP Listening Port = 54491.", "serverport=54491", true},
        SettingsCase{"TypedPortAboveTheTopShowsZero", 1,
                     {RKEY_7, RKEY_0, RKEY_0, RKEY_0, RKEY_0},
                     "  UDP Broadcast Port = 0.", "broadcastport=0", true},
        SettingsCase{"DigitsOnTheIntervalLineDoNothing", 2, {RKEY_1, RKEY_2},
                     "  Broadcast Frequency = 30 Sec.", "broadcastfrequency=3", false}),
    [](const ::testing::TestParamInfo<SettingsCase> &info) { return info.param.label; });

// Typing the shown number again restores exactly the pixels it had.
TEST_F(ServerScreen, TypedDigitsShowTheNumber)
{
    disk.config(2, 3);
    rig.start();
    keys({RKEY_PlayList, RKEY_F4, RKEY_Down, RKEY_Down, RKEY_Down});
    Snapshot original = shot("digits-original");   // 54492
    rig.box->key(RKEY_7);
    Snapshot seven = shot("digits-seven");         // a digit after a pause: 7 alone
    rig.box->key(RKEY_Right);                      // 8, and the next digit starts anew
    keys({RKEY_5, RKEY_4, RKEY_4, RKEY_9, RKEY_2});
    Snapshot typed = shot("digits-typed");
    EXPECT_NE(valueArea(original, 3), valueArea(seven, 3));
    EXPECT_EQ(valueArea(original, 3), valueArea(typed, 3));
}

// A digit within 5 s (500 ticks of the manual clock) of the one before
// extends the number, a digit after that starts a new one. Each row on the
// settings screen opened anew and saved with Record.
TEST_F(ServerScreen, DigitAfterFiveSecondsStartsANewNumber)
{
    struct Case {
        unsigned long pause;    // ticks between the two digits
        const char *logged;
    };
    const Case cases[] = {{499, "  TCP Listening Port = 57."}, {500, "  TCP Listening Port = 7."}};
    disk.config(2, 3);
    rig.start();
    rig.keyShown(RKEY_PlayList);
    for (const Case &c : cases) {
        SCOPED_TRACE("pause " + std::to_string(c.pause));
        keys({RKEY_F4, RKEY_Down, RKEY_Down, RKEY_Down, RKEY_5});
        rig.box->advance(c.pause);
        rig.box->key(RKEY_7);
        size_t from = rig.mark();
        rig.box->key(RKEY_Record);
        EXPECT_TRUE(rig.waitLine(c.logged, from));
        rig.box->advance(1000);
    }
}

// With the tick counter starting at 0, the first digits come while the
// counter is still below 5 seconds (at tick 100): they start a new number
// all the same, since no digit was typed before them.
TEST_F(ServerScreen, FirstDigitsRightAfterTheStartMakeANewNumber)
{
    disk.config(2, 3);
    rig.start({"--tick-offset", "0"});
    rig.box->advance(100);
    keys({RKEY_PlayList, RKEY_F4, RKEY_Down, RKEY_Down, RKEY_Down});
    keys({RKEY_5, RKEY_4, RKEY_4, RKEY_9, RKEY_1});
    size_t from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("  TCP Listening Port = 54491.", from));
}

TEST_F(ServerScreen, KeyboardEditsTheName)
{
    disk.config(2, 3);
    rig.start();
    keys({RKEY_PlayList, RKEY_F4});
    Snapshot before = shot("name-before");
    keys({RKEY_Ok, RKEY_1});
    // A typed character is not a remote-control key: the keyboard does not take it.
    EXPECT_EQ("ok", rig.box->command("char A"));
    rig.box->key(RKEY_2);
    Snapshot keyboard = shot("name-keyboard");
    EXPECT_TRUE(same(pixelAt(keyboard, KIT_KB_X + 8, KIT_KB_Y + KIT_KB_H - 8),
                     KIT_COLOUR_KB_PANEL));
    rig.box->key(RKEY_Exit);
    Snapshot after = shot("name-after");
    EXPECT_NE(valueArea(before, 0), valueArea(after, 0));
    size_t from = rig.mark();
    rig.box->key(RKEY_Record);
    EXPECT_TRUE(rig.waitLine("  PVR Name = 12.", from));
    EXPECT_NE(std::string::npos,
              readFile(disk.general() + "/PVRName.ini").find("pvrname=12\r\n"));
}

}  // namespace
}  // namespace vorn::test
