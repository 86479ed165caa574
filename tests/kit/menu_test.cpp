// The kit's list menu on the screen: selection, wrapping, pages, icons,
// the value column and the legend, read back from the composed OSD.
#include <string>
#include <vector>

#include "kit_box.h"
#include "kit_layout.h"

namespace {

// A 28 x 28 icon of one colour whose top left 4 x 4 corner is transparent.
struct Icon {
    // Row by row from the top left: the pixel at (x, y) is pixels[y * 28 + x].
    std::vector<dword> pixels;
    // Points into this object's own pixels, so the Icon has to stay alive while a menu draws from
    // it, and a copied Icon would still point at the pixels of the first.
    TYPE_GrData data;
    explicit Icon(dword colour) : pixels(28 * 28, colour)
    {
        for (int y = 0; y < 4; y++) {
            for (int x = 0; x < 4; x++) {
                // Alpha 0 makes the pixel transparent. The corner is 16 pixels, which the icon
                // test takes off when it counts 28 * 28 - 16 pixels in the icon's colour.
                pixels[y * 28 + x] = 0x00000000u;
            }
        }
        data = {28, 28, pixels.data()};
    }
};

// A slot is a position on the page shown, counted from 0, not the index of an item. With P lines
// to a page, item P + 2 is in slot 2 of the second page.
int lineTop(int slot) { return KIT_MENU_FIRST_LINE_Y + slot * KIT_MENU_LINE_H; }

// The colour of the line in the given page slot, where nothing is drawn on it.
uint32_t lineColour(const kittest::Screen &s, int slot)
{
    return s.argb(KIT_MENU_LIST_X + 3, lineTop(slot) + KIT_MENU_LINE_H / 2);
}

// Slots whose line shows the selection colour.
std::vector<int> selectedSlots()
{
    // One picture serves for all the slots, so they are judged at the same moment.
    kittest::Screen s = kittest::screen();
    std::vector<int> slots;
    for (int slot = 0; slot < KIT_MENU_LINES_PER_PAGE; slot++) {
        // An empty result means that no line is marked, and two entries mean that the old line was
        // not repainted when the selection moved. That is why the tests compare the whole list and
        // not just its first entry.
        if (lineColour(s, slot) == KIT_COLOUR_SELECTION) {
            slots.push_back(slot);
        }
    }
    return slots;
}

// Sends one key event to the menu; true means that the menu took the key, even when the selection
// had nowhere to go. The event is passed by pointer, so it lives in locals, and whatever the menu
// writes there is dropped.
bool key(dword code)
{
    word event = EVT_KEY;
    dword param1 = code;
    dword param2 = 0;
    return OSDMenuEvent(&event, &param1, &param2);
}

// Opens a menu of selectable lines "Service 0", "Service 1" and so on, without values or icons,
// and shows it. A failed ASSERT in here leaves only this helper; the calling test runs on.
void plainMenu(int lines, bool loop)
{
    OSDMenuInitialize(false, false, false, loop, "VornServer", "VornServer");
    for (int i = 0; i < lines; i++) {
        ASSERT_TRUE(OSDMenuItemAdd(("Service " + std::to_string(i)).c_str(), nullptr, nullptr,
                                   nullptr, true, false, static_cast<dword>(i)));
    }
    // With false the drawing is on the screen at once; with true it waits for TAP_Osd_Sync.
    OSDMenuUpdate(false);
}

// Adds nothing to KitTest; it gives these tests a suite name of their own.
class Menu : public kittest::KitTest {};

}  // namespace

TEST_F(Menu, TheSelectionMovesAndWrapsAtBothEnds)
{
    plainMenu(4, true);
    EXPECT_TRUE(OSDMenuIsVisible());
    EXPECT_EQ(selectedSlots(), std::vector<int>({0}));
    EXPECT_EQ(lineColour(kittest::screen(), 1), KIT_COLOUR_LINE_BG);
    struct Step {
        dword key;
        int line;
    } steps[] = {{RKEY_Down, 1}, {RKEY_Down, 2}, {RKEY_Down, 3}, {RKEY_Down, 0},
                 {RKEY_Up, 3},   {RKEY_Up, 2},   {RKEY_Up, 1},   {RKEY_Up, 0}};
    // The list fits on one page, so slot and item index are the same number and step.line can be
    // held against both what the menu reports and what it drew. The fourth Down wraps from 3 to 0,
    // the first Up from 0 to 3.
    for (const auto &step : steps) {
        EXPECT_TRUE(key(step.key));
        EXPECT_EQ(OSDMenuGetCurrentItem(), step.line);
        EXPECT_EQ(selectedSlots(), std::vector<int>({step.line}));
    }
    EXPECT_EQ(lineColour(kittest::screen(), 4), KIT_COLOUR_BACKGROUND);   // no fifth line
}

TEST_F(Menu, WithoutLoopTheSelectionStopsAtTheEnds)
{
    plainMenu(3, false);
    // The key counts as taken although the selection is at the top already.
    EXPECT_TRUE(key(RKEY_Up));
    EXPECT_EQ(selectedSlots(), std::vector<int>({0}));
    key(RKEY_Down);
    key(RKEY_Down);
    // One Down more than there are steps: the selection goes 0, 1, 2 and stays at 2.
    key(RKEY_Down);
    EXPECT_EQ(selectedSlots(), std::vector<int>({2}));
}

TEST_F(Menu, LinesThatCannotBeSelectedAreSkipped)
{
    OSDMenuInitialize(false, false, false, true, "L", "R");
    // Items 0 and 2 cannot be selected, items 1 and 3 can, so each move below has to jump over
    // one.
    OSDMenuItemAdd("header", nullptr, nullptr, nullptr, false, false, 0);
    OSDMenuItemAdd("one", nullptr, nullptr, nullptr, true, false, 1);
    OSDMenuItemAdd("gap", nullptr, nullptr, nullptr, false, false, 2);
    OSDMenuItemAdd("two", nullptr, nullptr, nullptr, true, false, 3);
    OSDMenuUpdate(false);
    // A new menu starts on its first selectable item, not on item 0.
    EXPECT_EQ(OSDMenuGetCurrentItem(), 1);
    key(RKEY_Down);
    EXPECT_EQ(selectedSlots(), std::vector<int>({3}));
    // From 3 the selection wraps to 0, which is refused, and lands on 1.
    key(RKEY_Down);
    EXPECT_EQ(selectedSlots(), std::vector<int>({1}));
    // Selecting by index follows the same rule as the keys: a line that cannot be selected is
    // turned down.
    EXPECT_FALSE(OSDMenuSelectItem(2));
    EXPECT_TRUE(OSDMenuSelectItem(3));
    EXPECT_EQ(OSDMenuGetCurrentItem(), 3);
}

TEST_F(Menu, LongListsScrollByPages)
{
    const int perPage = KIT_MENU_LINES_PER_PAGE;
    // Two full pages and a third with 3 lines. If a page held 10 lines, there would be 23 items
    // and the page keys below would give 10, 20 and 22.
    plainMenu(2 * perPage + 3, true);
    EXPECT_TRUE(key(RKEY_ChDown));
    EXPECT_EQ(OSDMenuGetCurrentItem(), perPage);
    EXPECT_EQ(selectedSlots(), std::vector<int>({0}));   // first line of page 2
    EXPECT_EQ(lineColour(kittest::screen(), 1), KIT_COLOUR_LINE_BG);
    key(RKEY_ChDown);
    // A whole page further would be past the end, so the selection is held at the last item. The
    // page keys do not wrap, even with loop on.
    key(RKEY_ChDown);                                     // stops at the last line
    EXPECT_EQ(OSDMenuGetCurrentItem(), 2 * perPage + 2);
    EXPECT_EQ(selectedSlots(), std::vector<int>({2}));
    EXPECT_EQ(lineColour(kittest::screen(), 3), KIT_COLOUR_BACKGROUND);   // page 3 has 3 lines
    key(RKEY_Down);                                       // wraps to the first page
    EXPECT_EQ(OSDMenuGetCurrentItem(), 0);
    // Wraps the other way, from the first page straight to slot 2 of the third.
    key(RKEY_Up);
    EXPECT_EQ(OSDMenuGetCurrentItem(), 2 * perPage + 2);
    // A page up keeps the slot: with 10 lines to a page, item 22 goes to 12, slot 2 again.
    key(RKEY_ChUp);
    EXPECT_EQ(OSDMenuGetCurrentItem(), perPage + 2);
    EXPECT_EQ(selectedSlots(), std::vector<int>({2}));
    // Down from the last line of page 1 shows page 2.
    OSDMenuSelectItem(perPage - 1);
    key(RKEY_Down);
    EXPECT_EQ(selectedSlots(), std::vector<int>({0}));
}

TEST_F(Menu, AnIconShowsBeforeTheNameOverTheLinesColour)
{
    Icon green(0xFF10C020u);
    Icon red(0xFFE01010u);
    OSDMenuInitialize(false, false, false, true, "VornServer", "VornServer");
    OSDMenuItemAdd("nfs", nullptr, &green.data, nullptr, true, false, 0);
    OSDMenuItemAdd("samba", nullptr, &green.data, nullptr, true, false, 1);
    OSDMenuUpdate(false);
    int iconY = lineTop(1) + KIT_MENU_ICON_DY;
    kittest::Screen s = kittest::screen();
    EXPECT_EQ(s.argb(KIT_MENU_ICON_X + 14, iconY + 14), 0xFF10C020u);
    EXPECT_EQ(s.argb(KIT_MENU_ICON_X + 27, iconY + 27), 0xFF10C020u);
    // The exact count shows that the icon is drawn at its own size and that nothing but the 16
    // corner pixels is left out.
    EXPECT_EQ(s.count(KIT_MENU_ICON_X, iconY, 28, 28, 0xFF10C020u), 28 * 28 - 16);
    EXPECT_EQ(s.argb(KIT_MENU_ICON_X + 1, iconY + 1), KIT_COLOUR_LINE_BG);   // transparent corner
    // Two pixels left of the icon the line is untouched.
    EXPECT_EQ(s.argb(KIT_MENU_ICON_X - 2, iconY + 14), KIT_COLOUR_LINE_BG);

    key(RKEY_Down);   // the corner now shows the selection
    EXPECT_EQ(kittest::screen().argb(KIT_MENU_ICON_X + 1, iconY + 1), KIT_COLOUR_SELECTION);

    EXPECT_TRUE(OSDMenuItemModifyNameIcon(1, &red.data));
    // The menu has items 0 and 1 only, so index 2 is refused.
    EXPECT_FALSE(OSDMenuItemModifyNameIcon(2, &red.data));
    OSDMenuUpdate(false);
    EXPECT_EQ(kittest::screen().argb(KIT_MENU_ICON_X + 14, iconY + 14), 0xFFE01010u);
    // Both items were given the same green icon; changing that of item 1 must leave item 0 as it
    // was.
    EXPECT_EQ(kittest::screen().argb(KIT_MENU_ICON_X + 14, lineTop(0) + KIT_MENU_ICON_DY + 14),
              0xFF10C020u);
}

TEST_F(Menu, TheValueColumnShowsValuesAndArrows)
{
    // With these flags the lines are numbered and have a value column, unlike the lines of
    // plainMenu.
    OSDMenuInitialize(false, true, true, true, "VornServer", "VornServer v1.20: Configure");
    OSDMenuItemAdd("PVR Name", "Living Room", nullptr, nullptr, true, false, 0);
    OSDMenuItemAdd("UDP Broadcast Port", "54492", nullptr, nullptr, true, true, 1);
    OSDMenuItemAdd("Logging Level", "", nullptr, nullptr, true, true, 2);
    OSDMenuUpdate(false);
    // Ends 8 pixels before the right arrow, so that the arrow's ink is not counted as part of the
    // value.
    const int valueW = KIT_MENU_ARROW_RIGHT_X - KIT_MENU_VALUE_X - 8;
    const int arrowW = KIT_MENU_VALUE_X - KIT_MENU_ARROW_LEFT_X;
    // Counts the pixels in a part of a line that differ from the line's own background, which
    // depends on whether the line is selected. Two rows are left out at the top and at the bottom,
    // so the line's edges do not count. Each call reads the screen anew and therefore sees later
    // updates.
    auto ink = [&](int slot, int x, int w) {
        dword bg = slot == OSDMenuGetCurrentItem() ? KIT_COLOUR_SELECTION : KIT_COLOUR_LINE_BG;
        return kittest::screen().countNot(x, lineTop(slot) + 2, w, KIT_MENU_LINE_H - 4, bg);
    };
    // How many pixels a text covers depends on the font, so these are low lower bounds; only an
    // empty area can be tested for an exact number, 0.
    EXPECT_GT(ink(1, KIT_MENU_VALUE_X, valueW), 20);         // "54492"
    EXPECT_GT(ink(1, KIT_MENU_ARROW_LEFT_X, arrowW), 5);      // "<"
    EXPECT_GT(ink(1, KIT_MENU_ARROW_RIGHT_X, 20), 5);         // ">"
    EXPECT_EQ(ink(0, KIT_MENU_ARROW_LEFT_X, arrowW), 0);      // no arrows on line 0
    EXPECT_EQ(ink(2, KIT_MENU_VALUE_X, valueW), 0);           // empty value
    EXPECT_GT(ink(2, KIT_MENU_NUMBER_X, KIT_MENU_ICON_X - KIT_MENU_NUMBER_X), 5);   // "3."

    EXPECT_TRUE(OSDMenuItemModifyValue(2, "Detailed"));
    // Index 3 is one past the last item and is refused.
    EXPECT_FALSE(OSDMenuItemModifyValue(3, "none"));
    OSDMenuUpdate(false);
    EXPECT_GT(ink(2, KIT_MENU_VALUE_X, valueW), 20);
}

TEST_F(Menu, PlainLinesHaveNoNumbers)
{
    plainMenu(2, true);
    EXPECT_EQ(kittest::screen().countNot(KIT_MENU_NUMBER_X, lineTop(1) + 2,
                                         KIT_MENU_ICON_X - KIT_MENU_NUMBER_X, KIT_MENU_LINE_H - 4,
                                         KIT_COLOUR_LINE_BG),
              0);
}

TEST_F(Menu, TheLegendShowsTheKitsButtonImages)
{
    OSDMenuInitialize(false, false, false, true, "VornServer", "VornServer");
    OSDMenuItemAdd("nfs", nullptr, nullptr, nullptr, true, false, 0);
    OSDMenuButtonAdd(2, BI_Red, nullptr, "EXIT TAP");
    OSDMenuButtonAdd(1, BI_Blue, nullptr, "CONFIGURE");
    EXPECT_FALSE(OSDMenuButtonAdd(3, BI_Exit, nullptr, "EXIT"));
    OSDMenuUpdate(false);
    kittest::Screen s = kittest::screen();
    // The image is centred in its legend line, so its middle is half the spare height plus half
    // the image down. A 24 pixel image in a 30 pixel line would give 3 + 12 = 15.
    int centre = (KIT_MENU_LEGEND_LINE_H - KIT_BUTTON_SIZE) / 2 + KIT_BUTTON_SIZE / 2;
    EXPECT_EQ(s.argb(KIT_MENU_LEGEND_X + 12, KIT_MENU_LEGEND_Y + KIT_MENU_LEGEND_LINE_H + centre),
              0xFFD82020u);   // red key on line 2
    EXPECT_EQ(s.argb(KIT_MENU_LEGEND_X + 12, KIT_MENU_LEGEND_Y + centre), 0xFF2050E0u);   // blue on line 1
    // Its text follows the image.
    EXPECT_GT(s.countNot(KIT_MENU_LEGEND_X + KIT_BUTTON_SIZE + 4,
                         KIT_MENU_LEGEND_Y + KIT_MENU_LEGEND_LINE_H, 80, KIT_MENU_LEGEND_LINE_H,
                         KIT_COLOUR_LEGEND_BG),
              30);
}

TEST_F(Menu, EmptyNamesAndOtherKeysAreRefused)
{
    plainMenu(2, true);
    // An item needs a name, whatever its value; neither refused call may change the count.
    EXPECT_FALSE(OSDMenuItemAdd("", "v", nullptr, nullptr, true, false, 9));
    EXPECT_FALSE(OSDMenuItemAdd(nullptr, "v", nullptr, nullptr, true, false, 9));
    EXPECT_EQ(OSDMenuGetItemCount(), 2);
    // The menu takes only the keys that move the selection; OK is left to the caller.
    EXPECT_FALSE(key(RKEY_Ok));
    // The top byte of the code holds the key's state, so letting go of Down is not a second press
    // and must not move the selection.
    EXPECT_FALSE(key(RKEY_Down | (KEY_STATE_RELEASE << 24)));
    EXPECT_EQ(OSDMenuGetCurrentItem(), 0);
    word idle = EVT_IDLE;
    // A valid key code in an event of another type: the type has to be looked at before the code.
    dword p1 = RKEY_Down, p2 = 0;
    EXPECT_FALSE(OSDMenuEvent(&idle, &p1, &p2));
}

TEST_F(Menu, AnEmptyMenuShowsTitleAndButtonsOnly)
{
    OSDMenuInitialize(false, false, false, true, "VornServer", "VornServer");
    OSDMenuButtonAdd(2, BI_Exit, nullptr, "EXIT");
    OSDMenuUpdate(false);
    // With no item to select the index is -1, so callers must check it before they use it as an
    // index.
    EXPECT_EQ(OSDMenuGetCurrentItem(), -1);
    // The key is still taken, and the selection stays at -1.
    EXPECT_TRUE(key(RKEY_Down));
    EXPECT_EQ(OSDMenuGetCurrentItem(), -1);
    EXPECT_EQ(lineColour(kittest::screen(), 0), KIT_COLOUR_BACKGROUND);
    EXPECT_GT(kittest::screen().countNot(0, 0, 720, KIT_MENU_TITLE_H, KIT_COLOUR_TITLE_BG), 50);
}

TEST_F(Menu, DrawingWithoutSyncShowsNothingNewAndDestroyClearsTheScreen)
{
    plainMenu(3, true);
    OSDMenuSelectItem(2);
    // Draws item 2 as selected without showing it. The picture changes only at the TAP_Osd_Sync
    // below.
    OSDMenuUpdate(true);
    EXPECT_EQ(selectedSlots(), std::vector<int>({0}));   // drawn, not yet shown
    TAP_Osd_Sync();
    EXPECT_EQ(selectedSlots(), std::vector<int>({2}));

    // Despite its name, the screen is black right after this call, with no sync by the test. The
    // pixel looked at is the middle of the 720 x 576 screen.
    OSDMenuDestroyNoOSDUpdate();
    EXPECT_FALSE(OSDMenuIsVisible());
    EXPECT_EQ(kittest::screen().argb(360, 288), 0xFF000000u);
    // A destroyed menu no longer takes keys, so they stay free for whoever is next.
    EXPECT_FALSE(key(RKEY_Down));

    plainMenu(3, true);
    OSDMenuDestroy();
    EXPECT_EQ(kittest::screen().argb(KIT_MENU_LIST_X + 3, lineTop(0) + 5), 0xFF000000u);
}

TEST_F(Menu, RebuildingAnOpenMenuKeepsItOnScreen)
{
    plainMenu(3, true);
    key(RKEY_Down);
    plainMenu(5, true);   // initialise again, as a screen's reload does
    EXPECT_EQ(selectedSlots(), std::vector<int>({0}));
    EXPECT_EQ(lineColour(kittest::screen(), 4), KIT_COLOUR_LINE_BG);
}

TEST_F(Menu, SnapshotOfASettingsMenu)
{
    // Static, because the menu is still open when the test body returns and the pixels must
    // outlive it.
    static Icon green(0xFF18B030u);
    OSDMenuInitialize(false, true, true, true, "VornServer", "VornServer v1.20-Dev2: Configure Settings");
    OSDMenuItemAdd("PVR Name", "Living Room", nullptr, nullptr, true, false, 0);
    OSDMenuItemAdd("UDP Broadcast Port", "54492", nullptr, nullptr, true, true, 1);
    OSDMenuItemAdd("Broadcast Frequency", "30 Seconds", nullptr, nullptr, true, true, 2);
    OSDMenuItemAdd("TCP Listening Port", "54492", &green.data, nullptr, true, true, 3);
    OSDMenuItemAdd("Logging Level", "Detailed + Network", nullptr, nullptr, true, true, 4);
    OSDMenuButtonAdd(1, BI_Play, nullptr, "START");
    OSDMenuButtonAdd(1, BI_Stop, nullptr, "STOP");
    OSDMenuButtonAdd(1, BI_Pause, nullptr, "STARTUP");
    OSDMenuButtonAdd(1, BI_Recall, nullptr, "Reset");
    OSDMenuButtonAdd(1, BI_Yellow, nullptr, "CONTROL");
    OSDMenuButtonAdd(1, BI_White, nullptr, "OPTIONS");
    OSDMenuButtonAdd(2, BI_Exit, nullptr, "Exit");
    OSDMenuButtonAdd(2, BI_Ok, nullptr, "Edit");
    OSDMenuButtonAdd(2, BI_Record, nullptr, "Save");
    OSDMenuButtonAdd(2, BI_Red, nullptr, "EXIT TAP");
    OSDMenuButtonAdd(2, BI_Blue, nullptr, "CONFIGURE");
    OSDMenuUpdate(false);
    // Puts the selection on a line with arrows, so that the picture shows both.
    key(RKEY_Down);
    std::string png = std::string(KIT_SNAPSHOT_DIR) + "/menu.png";
    // The picture is for a person to look at. The test itself only checks that it could be written
    // and which line is selected.
    EXPECT_TRUE(vorn::fw::writeSnapshot(png));
    EXPECT_EQ(selectedSlots(), std::vector<int>({1}));
}

TEST_F(Menu, PutStringAlignsAndShortensInTheKitsFonts)
{
    word rgn = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    const dword ink = 0xFFFFFFFFu;
    // Counts what is not black in 40 rows from y = 100, where the texts below are drawn. What an
    // earlier text left there would be counted too, hence the black box before each new one.
    auto inkIn = [](int x, int w) {
        return kittest::screen().countNot(x, 100, w, 40, 0xFF000000u);
    };
    // The last argument is the alignment: 2 right, 1 centred, 0 left. The text must stay between x
    // = 100 and x = 600, and the width drawn is returned.
    int width = FM_PutString(rgn, 100, 100, 600, "Network shares", ink, 0, FNT_Size_1926, 0, 2);
    TAP_Osd_Sync();
    EXPECT_GT(width, 50);
    EXPECT_EQ(inkIn(100, 300), 0);            // right-aligned: nothing at the left
    // Right-aligned text ends at 600: one 150 pixels wide covers 450 to 600.
    EXPECT_GT(inkIn(600 - width, width), 50);
    EXPECT_EQ(inkIn(600, 120), 0);

    TAP_Osd_FillBox(rgn, 0, 0, 720, 576, 0xFF000000u);
    width = FM_PutString(rgn, 100, 100, 600, "Network shares", ink, 0, FNT_Size_1926, 0, 1);
    TAP_Osd_Sync();
    // Half of the free room goes to each side: a width of 150 in the 500 pixels gives left = 100 +
    // 175 = 275.
    int left = 100 + (500 - width) / 2;
    // One column is spared on either side of the text for rounding. With left = 275 this looks at
    // columns 100 to 273.
    EXPECT_EQ(inkIn(100, left - 101), 0);    // centred
    EXPECT_EQ(inkIn(left + width + 1, 600 - left - width - 1), 0);
    EXPECT_GT(inkIn(left, width), 50);

    TAP_Osd_FillBox(rgn, 0, 0, 720, 576, 0xFF000000u);
    std::string longText(200, 'W');
    width = FM_PutString(rgn, 100, 100, 300, longText.c_str(), ink, 0, FNT_Size_1622, 1, 0);
    TAP_Osd_Sync();
    // The room is 300 - 100 = 200 pixels, far less than 200 letters need. The lower bound shows
    // that the text was not cut much shorter than necessary.
    EXPECT_LE(width, 200);
    EXPECT_GT(width, 150);                    // cut to fit, with the dots
    EXPECT_EQ(inkIn(300, 420), 0);
    // Without dots the text is cut at maxX all the same.
    TAP_Osd_FillBox(rgn, 0, 0, 720, 576, 0xFF000000u);
    FM_PutString(rgn, 100, 100, 300, longText.c_str(), ink, 0, FNT_Size_1622, 0, 0);
    TAP_Osd_Sync();
    EXPECT_EQ(inkIn(300, 420), 0);
    // The last 20 columns have ink: the text runs right up to the limit and is not dropped as a
    // whole.
    EXPECT_GT(inkIn(280, 20), 20);
    TAP_Osd_Delete(rgn);
}

namespace {

struct TitleDrawn {
    int font = 0;          // the title font it is drawn whole in, 0 when not whole
    // Looked for only when the right title was found on one line; it stays false beside twoLines.
    bool leftShown = false;
    bool twoLines = false; // drawn alone on two lines at the smallest font
};

// Whether the bar's pixels over [x, x + width) equal the text drawn alone
// there at font on the bar's colour (which ends the menu), over the rows
// [top, top + rows).
bool drawnAt(const kittest::Screen &bar, const std::string &text, int x, int font,
             int y = KIT_MENU_TITLE_TEXT_Y, int top = 0, int rows = KIT_MENU_TITLE_H)
{
    int width = static_cast<int>(TAP_Osd_GetStringWidth(text.c_str(), static_cast<byte>(font)));
    // A right title wider than the space before its right end gives a negative x. It cannot be
    // whole, and the value must not reach the cast to dword below, where it would turn into a huge
    // number.
    if (x < 0 || x + width > KIT_MENU_REGION_W) {
        return false;
    }
    word rgn = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    TAP_Osd_FillBox(rgn, 0, 0, 720, KIT_MENU_TITLE_H, KIT_COLOUR_TITLE_BG);
    TAP_Osd_PutString(rgn, static_cast<dword>(x), static_cast<dword>(y),
                      static_cast<dword>(x + width), text.c_str(), KIT_COLOUR_TEXT, 0,
                      static_cast<byte>(font));
    // The region has to be composed before it can be read back, in the same way as the menu's
    // picture was.
    TAP_Osd_Sync();
    kittest::Screen alone = kittest::screen();
    // The picture is already taken, so the region can go before the comparison and no return below
    // leaves it behind.
    TAP_Osd_Delete(rgn);
    for (int py = top; py < top + rows; py++) {
        for (int px = x; px < x + width; px++) {
            // Background pixels are compared as well, so foreign ink inside the text's box counts
            // as a difference. What lies beyond x + width is not looked at, which lets the
            // beginning of a longer text match.
            if (alone.argb(px, py) != bar.argb(px, py)) {
                return false;
            }
        }
    }
    return true;
}

int widthOf(const std::string &text, int font)
{
    return static_cast<int>(TAP_Osd_GetStringWidth(text.c_str(), static_cast<byte>(font)));
}

// Largest first: both searches over this list stop at the first font that fits, so another order
// would change what they find.
const int kTitleFonts[] = {KIT_MENU_TITLE_FONT, KIT_MENU_TITLE_FONT_MEDIUM,
                           KIT_MENU_TITLE_FONT_SMALL};

// Opens a menu with the two titles and finds at which title font its right
// title is shown whole, ending at the bar's right end, and whether the left
// one is shown whole at the same font; else whether it is shown alone on
// two lines.
TitleDrawn drawTitles(const std::string &left, const std::string &right)
{
    OSDMenuInitialize(false, true, true, true, left.c_str(), right.c_str());
    OSDMenuItemAdd("Line", "Value", nullptr, nullptr, true, false, 0);
    OSDMenuUpdate(false);
    // Taken before the menu is destroyed; the comparisons below work on this copy while drawnAt
    // puts its own region on the screen.
    kittest::Screen bar = kittest::screen();
    OSDMenuDestroy();
    TitleDrawn drawn;
    for (int font : kTitleFonts) {
        // The right title is tied to its right end, so its left edge moves with the font: the
        // wider the text, the smaller the x, down to below 0 when it does not fit.
        if (drawnAt(bar, right, KIT_MENU_TITLE_RIGHT_X - widthOf(right, font), font)) {
            drawn.font = font;
            // Tried at the same font only; a left title in another font counts as not shown.
            drawn.leftShown = drawnAt(bar, left, KIT_MENU_TITLE_X, font);
            return drawn;
        }
    }
    // Alone on two lines: some break of the text gives both lines whole,
    // each line looked at in its own rows.
    const int lineRows = KIT_MENU_TITLE_LINE2_Y - KIT_MENU_TITLE_LINE1_Y;
    for (size_t cut = 1; cut < right.size(); cut++) {
        std::string rest = right.substr(cut);
        // A space at the break belongs to neither line: "AB CD" cut after "AB" gives "AB" and
        // "CD".
        if (rest[0] == ' ') {
            rest = rest.substr(1);
        }
        if (drawnAt(bar, right.substr(0, cut), KIT_MENU_TITLE_X, KIT_MENU_TITLE_FONT_SMALL,
                    KIT_MENU_TITLE_LINE1_Y, KIT_MENU_TITLE_LINE1_Y, lineRows) &&
            drawnAt(bar, rest, KIT_MENU_TITLE_X, KIT_MENU_TITLE_FONT_SMALL,
                    KIT_MENU_TITLE_LINE2_Y, KIT_MENU_TITLE_LINE2_Y, lineRows)) {
            drawn.font = KIT_MENU_TITLE_FONT_SMALL;
            drawn.twoLines = true;
            break;
        }
    }
    return drawn;
}

}  // namespace

// The titles of every screen of both plug-ins at the box's 720 x 576 (in
// whatever font the build draws): the right title is always shown whole;
// both stand side by side at the largest title font that has room for
// them, and a right title too long for that stands alone, on two lines
// when one is too short.
TEST_F(Menu, EveryScreensTitleIsShownWhole)
{
    struct TitleCase {
        const char *screen;
        std::string left, right;
    };
    // Both long names have 63 characters, the first as 40 + 1 + 22. It can break at its space,
    // while the one of wide letters may have to break inside the word.
    const TitleCase cases[] = {
        {"server main screen", "VornServer", "VornServer"},
        {"server settings", "VornServer", "VornServer v1.20-Dev2: Configure Settings"},
        {"client main screen", "VornClient", "SERVER LIST"},
        {"client settings", "VornClient", "VornClient v1.00-Dev3: Configure Settings"},
        {"client options", "VornClient", "OPTIONS FOR Lounge"},
        {"client options, a 63-character name", "VornClient",
         "OPTIONS FOR " + std::string(40, 'n') + " " + std::string(22, 'n')},
        {"client options, 63 wide letters without a space", "VornClient",
         "OPTIONS FOR " + std::string(63, 'W')},
    };
    const int room = KIT_MENU_TITLE_RIGHT_X - KIT_MENU_TITLE_X;
    for (const TitleCase &c : cases) {
        SCOPED_TRACE(c.screen);
        int besideAt = 0;   // the largest font with room for both, by their widths
        for (int font : kTitleFonts) {
            // The gap between the titles counts as used room, and an exact fit is enough: with 600
            // pixels of room and a gap of 20, widths of 200 and 380 still stand side by side.
            if (widthOf(c.left, font) + KIT_MENU_TITLE_GAP + widthOf(c.right, font) <= room) {
                besideAt = font;
                break;
            }
        }
        TitleDrawn drawn = drawTitles(c.left, c.right);
        // Ends the whole test, so the cases after a cut title are not run.
        ASSERT_NE(drawn.font, 0) << "the right title is cut";
        if (besideAt != 0) {
            EXPECT_EQ(drawn.font, besideAt);
            EXPECT_TRUE(drawn.leftShown);
        } else {
            // Without room for both, the smallest font is expected even if the right title alone
            // would fit in a larger one.
            EXPECT_EQ(drawn.font, KIT_MENU_TITLE_FONT_SMALL);
            // Two lines only when one is too short: with 600 pixels of room, a width of 580 stays
            // on one line and 620 takes two.
            EXPECT_EQ(drawn.twoLines, widthOf(c.right, KIT_MENU_TITLE_FONT_SMALL) > room);
        }
    }
}
