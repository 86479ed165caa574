// The on-screen keyboard as the settings screens use it: typing into the
// caller's buffer, the keys that edit, the remote-screen plug-in being told
// when it opens and closes, and key translation for other remotes.
#include <string>
#include <vector>

#include "firmware_host.hpp"
#include "kit_box.h"
#include "kit_layout.h"

namespace {

char gBuffer[128];               // the caller's buffer, as tempKeyboardValue
std::vector<dword> gServices;    // channel services the fake remote plug-in got

int remoteMain() { return 1; }
dword remoteHandler(word event, dword param1, dword param2)
{
    (void)param2;
    if (event == EVT_CHANNEL) {
        gServices.push_back(param1);
    }
    return param1;
}

dword pluginHandler(word event, dword param1, dword param2)
{
    (void)event;
    (void)param2;
    return param1;
}

// One event through the keyboard; returns its result, *used whether it
// cleared the event code.
int feed(word event, dword param1, bool *used = nullptr)
{
    word code = event;
    dword p1 = param1;
    dword p2 = 0;
    int result = OSDMenuKeyboard_EventHandler(&code, &p1, &p2);
    if (used != nullptr) {
        *used = code == 0;
    }
    return result;
}

int press(dword key)
{
    int result = feed(EVT_KEY, key);
    if (result == 0) {
        feed(EVT_KEY, key | (KEY_STATE_RELEASE << 24));
    }
    return result;
}

int typeChar(char c) { return feed(EVT_CHAR, static_cast<unsigned char>(c)); }

class Keyboard : public kittest::KitTest {
  protected:
    void SetUp() override
    {
        KitTest::SetUp();
        gServices.clear();
        ASSERT_EQ(vorn::fw::addPlugin(0x8E0A4230u, "VornRemote", "/ProgramFiles/VornRemote.tap",
                                      remoteMain, remoteHandler),
                  1);
    }
    void open(const char *start, dword maxLength = 127)
    {
        std::snprintf(gBuffer, sizeof gBuffer, "%s", start);
        OSDMenuKeyboard_Setup("Enter PVR Name", gBuffer, maxLength);
        OSDMenuKeyboard_LegendButton(2, BI_Exit, "Exit");
        OSDMenuKeyboard_LegendButton(1, BI_Play, "Character Set");
        OSDMenuKeyboard_LegendButton(1, BI_Pause, "Toggle CAPS");
        OSDMenuKeyboard_LegendButton(2, BI_Recall, "Reset");
    }
    // The colour of a grid cell (its corner, where no label is drawn).
    static uint32_t cellColour(int cell)
    {
        return kittest::screen().argb(KIT_KB_GRID_X + (cell % KIT_KB_COLUMNS) * KIT_KB_CELL_W + 4,
                                      KIT_KB_GRID_Y + (cell / KIT_KB_COLUMNS) * KIT_KB_CELL_H + 4);
    }
};

}  // namespace

TEST_F(Keyboard, OpensDrawnAndTellsTheRemotePlugInOnce)
{
    open("Box");
    EXPECT_TRUE(OSDMenuKeyboard_isVisible());
    EXPECT_EQ(gServices, std::vector<dword>({1}));
    kittest::Screen s = kittest::screen();
    EXPECT_EQ(s.argb(KIT_KB_X + 4, KIT_KB_Y + KIT_KB_H - 4), KIT_COLOUR_KB_PANEL);
    EXPECT_EQ(s.argb(KIT_KB_X - 4, KIT_KB_Y + 10), 0xFF000000u);   // the rest shows what is below
    EXPECT_EQ(cellColour(0), KIT_COLOUR_SELECTION);
    EXPECT_EQ(cellColour(1), KIT_COLOUR_KB_CELL);
    // The text box shows ink for "Box" and the cursor behind it.
    EXPECT_GT(s.countNot(KIT_KB_X + 20, KIT_KB_TEXT_Y, 200, KIT_KB_TEXT_H, KIT_COLOUR_KB_TEXT_BOX), 40);
    EXPECT_GT(s.count(KIT_KB_X + 20, KIT_KB_TEXT_Y, 200, KIT_KB_TEXT_H, KIT_COLOUR_KB_CURSOR), 40);

    EXPECT_EQ(feed(EVT_KEY, 0), 0);   // an empty key event only draws
    EXPECT_EQ(gServices, std::vector<dword>({1}));
    EXPECT_STREQ(gBuffer, "Box");
}

TEST_F(Keyboard, ArrowsOkDigitsAndCharactersTypeIntoTheCallersBuffer)
{
    open("");
    press(RKEY_Ok);            // 'a'
    press(RKEY_Right);
    press(RKEY_Ok);            // 'b'
    press(RKEY_Down);
    press(RKEY_Ok);            // 'l', one row further
    press(RKEY_7);
    typeChar('X');
    typeChar(' ');
    EXPECT_STREQ(gBuffer, "abl7X ");   // the buffer follows every change
    EXPECT_EQ(cellColour(11), KIT_COLOUR_SELECTION);
    press(RKEY_Rewind);
    typeChar(8);
    EXPECT_STREQ(gBuffer, "abl7");
    press(RKEY_Stop);
    EXPECT_STREQ(gBuffer, "");
}

TEST_F(Keyboard, TheGridWrapsAtRowEndsAndColumns)
{
    open("");
    press(RKEY_Left);   // from the first cell to the end of its row
    press(RKEY_Ok);
    press(RKEY_Up);     // from the top row to the same column of the last row
    press(RKEY_Ok);
    press(RKEY_Right);  // to the start of that row
    press(RKEY_Ok);
    EXPECT_STREQ(gBuffer, "j_4");
}

TEST_F(Keyboard, CapsAndTheSecondCharacterSet)
{
    open("");
    press(RKEY_Pause);
    press(RKEY_Ok);
    press(RKEY_Pause);
    press(RKEY_Ok);
    press(RKEY_Play);   // digits and signs
    press(RKEY_Right);
    press(RKEY_Ok);
    press(RKEY_Down);
    press(RKEY_Ok);
    press(RKEY_Play);   // back to the letters
    press(RKEY_Ok);
    EXPECT_STREQ(gBuffer, "Aa1\"l");
}

TEST_F(Keyboard, ExitClosesKeepingTheEditAndTellsTheRemotePlugIn)
{
    open("Living");
    typeChar('!');
    bool used = false;
    EXPECT_EQ(feed(EVT_KEY, RKEY_Exit, &used), 1);
    EXPECT_TRUE(used);
    EXPECT_FALSE(OSDMenuKeyboard_isVisible());
    EXPECT_STREQ(gBuffer, "Living!");
    EXPECT_EQ(gServices, std::vector<dword>({1, 2}));
    EXPECT_EQ(kittest::screen().argb(KIT_KB_X + 4, KIT_KB_Y + KIT_KB_H - 4), 0xFF000000u);
    // Closed: events are left alone.
    EXPECT_EQ(feed(EVT_KEY, RKEY_Ok, &used), 1);
    EXPECT_FALSE(used);
    EXPECT_STREQ(gBuffer, "Living!");
}

TEST_F(Keyboard, RecallRestoresTheStartingText)
{
    open("Kitchen");
    press(RKEY_Rewind);
    press(RKEY_Rewind);
    typeChar('Z');
    EXPECT_STREQ(gBuffer, "KitchZ");
    press(RKEY_Recall);
    EXPECT_STREQ(gBuffer, "Kitchen");
    press(RKEY_Exit);
    EXPECT_STREQ(gBuffer, "Kitchen");
}

// A password keyboard edits as the plain one does but shows one asterisk a
// character, so its text box looks like that of a plain "****".
TEST_F(Keyboard, PasswordKeyboardShowsAsterisksOnly)
{
    auto textBox = [] {
        kittest::Screen s = kittest::screen();
        std::vector<uint32_t> pixels;
        for (int y = KIT_KB_TEXT_Y; y < KIT_KB_TEXT_Y + KIT_KB_TEXT_H; y++) {
            for (int x = KIT_KB_X; x < KIT_KB_X + KIT_KB_W; x++) {
                pixels.push_back(s.argb(x, y));
            }
        }
        return pixels;
    };
    open("****");
    std::vector<uint32_t> plainStars = textBox();
    press(RKEY_Exit);

    std::snprintf(gBuffer, sizeof gBuffer, "%s", "Zq7");
    OSDMenuKeyboard_SetupMasked("Password", gBuffer, 127);
    typeChar('#');
    EXPECT_STREQ(gBuffer, "Zq7#");
    EXPECT_EQ(textBox(), plainStars);
    typeChar('x');
    EXPECT_NE(textBox(), plainStars);
    press(RKEY_Exit);
    EXPECT_STREQ(gBuffer, "Zq7#x");

    // A plain keyboard after it shows the text again; only a real font
    // tells "Zq7#" from "****" (without FreeType every glyph is one cell).
    open("Zq7#");
    if (vorn::fw::fontDescription().find("filled cells") == std::string::npos) {
        EXPECT_NE(textBox(), plainStars);
    }
}

TEST_F(Keyboard, TheTextStaysWithinMaxLength)
{
    open("abcdefgh", 5);   // a longer start is cut
    EXPECT_STREQ(gBuffer, "abcde");
    typeChar('x');
    press(RKEY_Ok);
    EXPECT_STREQ(gBuffer, "abcde");
    press(RKEY_Rewind);
    typeChar('x');
    typeChar('y');
    EXPECT_STREQ(gBuffer, "abcdx");
}

TEST_F(Keyboard, EveryKeyAndCharacterIsTakenWhileOpen)
{
    open("");
    bool used = false;
    EXPECT_EQ(feed(EVT_KEY, RKEY_Menu, &used), 0);
    EXPECT_TRUE(used);
    EXPECT_EQ(feed(EVT_KEY, RKEY_Ok | (KEY_STATE_RELEASE << 24), &used), 0);
    EXPECT_TRUE(used);
    EXPECT_EQ(feed(EVT_CHAR, 'q', &used), 0);
    EXPECT_TRUE(used);
    EXPECT_EQ(feed(EVT_IDLE, 0, &used), 0);
    EXPECT_STREQ(gBuffer, "q");   // the release and the menu key typed nothing
}

TEST_F(Keyboard, KeysOfRemoteTypeTwoAreTranslatedWhileTranslationIsOn)
{
    // The green key (delete) of a type 2 remote sends the code of VolDown.
    struct Case {
        word systemId;     // 22010: remote type 2 in the test data; 11111: type 1
        bool translate;
        const char *typed; // OK, OK, then the code of VolDown
    } cases[] = {{22010, true, "a"}, {22010, false, "aa"}, {11111, true, "aa"}};
    for (const auto &c : cases) {
        kittest::freshBox([&](vorn::fw::BoxConfig &config) { config.systemId = c.systemId; });
        vorn::fw::addPlugin(0x8E0A4230u, "VornRemote", "/ProgramFiles/VornRemote.tap", remoteMain,
                            remoteHandler);
        KeyTranslate(c.translate, pluginHandler);
        open("");
        press(RKEY_Ok);
        press(RKEY_Ok);
        press(RKEY_VolDown);
        EXPECT_STREQ(gBuffer, c.typed) << c.systemId << " " << c.translate;
        press(RKEY_Exit);
        KeyTranslate(false, pluginHandler);
    }
    // On a type 1 remote the green key deletes as it is.
    open("ab");
    press(RKEY_F2);
    EXPECT_STREQ(gBuffer, "a");
    press(RKEY_Exit);
}

TEST_F(Keyboard, SnapshotOfTheKeyboardOverAMenu)
{
    OSDMenuInitialize(false, true, true, true, "VornServer", "Configure Settings");
    OSDMenuItemAdd("PVR Name", "Living Room", nullptr, nullptr, true, false, 0);
    OSDMenuItemAdd("UDP Broadcast Port", "54492", nullptr, nullptr, true, true, 1);
    OSDMenuButtonAdd(2, BI_Exit, nullptr, "Exit");
    OSDMenuUpdate(false);
    open("Living Room");
    press(RKEY_Right);
    press(RKEY_Down);
    std::string png = std::string(KIT_SNAPSHOT_DIR) + "/keyboard.png";
    EXPECT_TRUE(vorn::fw::writeSnapshot(png));
    EXPECT_EQ(cellColour(11), KIT_COLOUR_SELECTION);
    press(RKEY_Exit);
    // The menu below shows again.
    EXPECT_EQ(kittest::screen().argb(KIT_MENU_LIST_X + 3, KIT_MENU_FIRST_LINE_Y + 10),
              KIT_COLOUR_SELECTION);
}
