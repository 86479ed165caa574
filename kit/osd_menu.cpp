/* The full-screen list menu: one menu at a time (gMenu), its lines, its
 * button legend and its region, plus FM_PutString, the kit's text call.
 * The screens build the menu, then draw it with OSDMenuUpdate; navigation
 * keys handed to OSDMenuEvent redraw at once. Re-initialising an open menu
 * keeps its region, so a screen can rebuild itself without a flicker. */
#include "kit_internal.h"
#include "kit_layout.h"

#include <stdio.h>
#include <string.h>

#define MENU_MAX_ITEMS 128
#define MENU_TEXT_SIZE 128
#define MENU_MAX_BUTTONS 12     /* per legend line */
#define MENU_BUTTON_TEXT 64
/* Lines with a value text: the settings screens have a handful, list
 * screens none, so values live in a small pool instead of in every line. */
#define MENU_VALUE_SLOTS 16

typedef struct {
    char name[MENU_TEXT_SIZE];
    byte valueSlot;                /* 1 + its value's pool slot; 0: no value text */
    const TYPE_GrData *icon;       /* before the name, or null */
    const TYPE_GrData *valueIcon;  /* before the value, or null */
    bool selectable;
    bool valueArrows;              /* "<" and ">" around the value */
    dword tag;                     /* the caller's own number */
} MenuItem;

typedef struct {
    int image;                     /* BI_* */
    const TYPE_GrData *custom;     /* drawn instead of the kit image when set */
    char text[MENU_BUTTON_TEXT];
} MenuButton;

typedef struct {
    bool initialised;              /* OSDMenuInitialize was called */
    bool valueColumn;
    bool numbered;
    bool scrollLoop;               /* moving past either end wraps */
    char titleLeft[MENU_TEXT_SIZE];
    char titleRight[MENU_TEXT_SIZE];
    MenuItem items[MENU_MAX_ITEMS];
    int itemCount;
    char values[MENU_VALUE_SLOTS][MENU_TEXT_SIZE];
    int valueCount;                /* pool slots taken */
    int selected;                  /* -1 while no line can be selected */
    MenuButton buttons[2][MENU_MAX_BUTTONS];
    int buttonCount[2];
    bool hasRegion;                /* region holds a created OSD region */
    word region;
} Menu;

static Menu gMenu; /* the one menu */

static const char *menuValue(const MenuItem *item)
{
    return item->valueSlot != 0 ? gMenu.values[item->valueSlot - 1] : "";
}

/* Sets a line's value text; a line without a pool slot takes the next free
 * one for a text that is not empty, and a text finds none once all are taken
 * (the line then shows no value). */
static void menuSetValue(MenuItem *item, const char *text)
{
    if (item->valueSlot == 0) {
        if (text == nullptr || text[0] == '\0' || gMenu.valueCount >= MENU_VALUE_SLOTS) {
            return;
        }
        item->valueSlot = (byte)(++gMenu.valueCount);
    }
    kitCopy(gMenu.values[item->valueSlot - 1], text, MENU_TEXT_SIZE);
}

int FM_PutString(word rgn, dword x, dword y, dword maxX, const char *text, dword colour,
                 dword background, int font, int dotsIfTooLong, int align)
{
    if (text == nullptr || maxX <= x) {
        return 0;
    }
    byte size = (byte)font;
    dword room = maxX - x;
    char shown[512];
    kitCopy(shown, text, sizeof shown - 4); /* room for the dots */
    if (dotsIfTooLong != 0 && TAP_Osd_GetStringWidth(shown, size) > room) {
        size_t length = strlen(shown);
        while (length > 0) {
            length--;
            memcpy(shown + length, "...", 4);
            if (TAP_Osd_GetStringWidth(shown, size) <= room) {
                break;
            }
        }
    }
    dword width = TAP_Osd_GetStringWidth(shown, size);
    dword left = x;
    if (width < room && align == 1) {
        left = x + (room - width) / 2;
    } else if (width < room && align == 2) {
        left = maxX - width;
    }
    return TAP_Osd_PutString(rgn, left, y, maxX, shown, colour, background, size);
}

void OSDMenuInitialize(bool scrollLongText, bool hasValueColumn, bool numberedItems,
                       bool scrollLoop, const char *titleLeft, const char *titleRight)
{
    (void)scrollLongText; /* long texts are cut with dots; they do not scroll */
    bool hasRegion = gMenu.hasRegion;
    word region = gMenu.region;
    memset(&gMenu, 0, sizeof gMenu);
    gMenu.hasRegion = hasRegion;
    gMenu.region = region;
    gMenu.initialised = true;
    gMenu.valueColumn = hasValueColumn;
    gMenu.numbered = numberedItems;
    gMenu.scrollLoop = scrollLoop;
    gMenu.selected = -1;
    kitCopy(gMenu.titleLeft, titleLeft, sizeof gMenu.titleLeft);
    kitCopy(gMenu.titleRight, titleRight, sizeof gMenu.titleRight);
}

bool OSDMenuItemAdd(const char *name, const char *value, const TYPE_GrData *icon,
                    const TYPE_GrData *valueIcon, bool selectable, bool valueArrows, dword tag)
{
    if (!gMenu.initialised || name == nullptr || name[0] == '\0' ||
        gMenu.itemCount >= MENU_MAX_ITEMS) {
        return false;
    }
    MenuItem *item = &gMenu.items[gMenu.itemCount];
    kitCopy(item->name, name, sizeof item->name);
    item->valueSlot = 0;
    menuSetValue(item, value);
    item->icon = icon;
    item->valueIcon = valueIcon;
    item->selectable = selectable;
    item->valueArrows = valueArrows;
    item->tag = tag;
    if (gMenu.selected < 0 && selectable) {
        gMenu.selected = gMenu.itemCount;
    }
    gMenu.itemCount++;
    return true;
}

bool OSDMenuButtonAdd(dword line, int buttonIcon, const TYPE_GrData *customIcon,
                      const char *text)
{
    if (!gMenu.initialised || line < 1 || line > 2 ||
        gMenu.buttonCount[line - 1] >= MENU_MAX_BUTTONS) {
        return false;
    }
    MenuButton *button = &gMenu.buttons[line - 1][gMenu.buttonCount[line - 1]++];
    button->image = buttonIcon;
    button->custom = customIcon;
    kitCopy(button->text, text, sizeof button->text);
    return true;
}

/* The title sizes, largest first: the bar takes the largest at which both
 * titles fit whole, the left one at KIT_MENU_TITLE_X and the right one
 * ending at KIT_MENU_TITLE_RIGHT_X with KIT_MENU_TITLE_GAP between them. */
static const byte kMenuTitleFonts[] = {KIT_MENU_TITLE_FONT, KIT_MENU_TITLE_FONT_MEDIUM,
                                       KIT_MENU_TITLE_FONT_SMALL};

/* A right title too long to stand beside the left one even at the
 * smallest size says what the screen is, so it takes the bar alone: on
 * one line when it fits, else on two, broken at the last space that lets
 * both lines fit or else where the first line is full (cut with dots only
 * when even two lines are too little). */
static void menuDrawTitleAlone(word rgn)
{
    const dword room = KIT_MENU_TITLE_RIGHT_X - KIT_MENU_TITLE_X;
    const byte font = KIT_MENU_TITLE_FONT_SMALL;
    char first[MENU_TEXT_SIZE];
    size_t length = strlen(gMenu.titleRight);
    size_t fits = 0;
    size_t cut;

    if (TAP_Osd_GetStringWidth(gMenu.titleRight, font) <= room) {
        FM_PutString(rgn, KIT_MENU_TITLE_X, KIT_MENU_TITLE_TEXT_Y, KIT_MENU_TITLE_RIGHT_X,
                     gMenu.titleRight, KIT_COLOUR_TEXT, 0, font, 0, 2);
        return;
    }
    for (cut = 1; cut < length; cut++) {
        memcpy(first, gMenu.titleRight, cut);
        first[cut] = '\0';
        if (TAP_Osd_GetStringWidth(first, font) > room) {
            break;
        }
        fits = cut;
    }
    for (cut = fits; cut > 0 && gMenu.titleRight[cut] != ' '; cut--) {
    }
    if (cut == 0 || TAP_Osd_GetStringWidth(gMenu.titleRight + cut + 1, font) > room) {
        cut = fits;   /* no space, or the rest would not fit: the first line full */
    }
    memcpy(first, gMenu.titleRight, cut);
    first[cut] = '\0';
    const char *rest = gMenu.titleRight + cut + (gMenu.titleRight[cut] == ' ' ? 1 : 0);
    FM_PutString(rgn, KIT_MENU_TITLE_X, KIT_MENU_TITLE_LINE1_Y, KIT_MENU_TITLE_RIGHT_X, first,
                 KIT_COLOUR_TEXT, 0, font, 0, 0);
    FM_PutString(rgn, KIT_MENU_TITLE_X, KIT_MENU_TITLE_LINE2_Y, KIT_MENU_TITLE_RIGHT_X, rest,
                 KIT_COLOUR_TEXT, 0, font, 1, 0);
}

static void menuDrawTitle(word rgn)
{
    const dword room = KIT_MENU_TITLE_RIGHT_X - KIT_MENU_TITLE_X;
    TAP_Osd_FillBox(rgn, 0, 0, KIT_MENU_REGION_W, KIT_MENU_TITLE_H, KIT_COLOUR_TITLE_BG);
    for (byte font : kMenuTitleFonts) {
        dword left = TAP_Osd_GetStringWidth(gMenu.titleLeft, font);
        dword right = TAP_Osd_GetStringWidth(gMenu.titleRight, font);
        if (left + KIT_MENU_TITLE_GAP + right <= room) {
            FM_PutString(rgn, KIT_MENU_TITLE_X, KIT_MENU_TITLE_TEXT_Y, KIT_MENU_TITLE_RIGHT_X,
                         gMenu.titleLeft, KIT_COLOUR_TEXT, 0, font, 0, 0);
            FM_PutString(rgn, KIT_MENU_TITLE_X, KIT_MENU_TITLE_TEXT_Y, KIT_MENU_TITLE_RIGHT_X,
                         gMenu.titleRight, KIT_COLOUR_TEXT, 0, font, 0, 2);
            return;
        }
    }
    menuDrawTitleAlone(rgn);
}

static void menuDrawLine(word rgn, int index, dword y)
{
    const MenuItem *item = &gMenu.items[index];
    bool selected = index == gMenu.selected;
    dword bg = selected ? KIT_COLOUR_SELECTION : KIT_COLOUR_LINE_BG;
    dword ink = selected ? KIT_COLOUR_SELECTED_TEXT
                         : (item->selectable ? KIT_COLOUR_TEXT : KIT_COLOUR_DISABLED_TEXT);
    dword textY = y + KIT_MENU_TEXT_DY;
    TAP_Osd_FillBox(rgn, KIT_MENU_LIST_X, y + 1, KIT_MENU_LIST_W, KIT_MENU_LINE_H - 2, bg);
    if (gMenu.numbered) {
        char number[16];
        snprintf(number, sizeof number, "%d.", index + 1);
        FM_PutString(rgn, KIT_MENU_NUMBER_X, textY, KIT_MENU_ICON_X, number, ink, 0,
                     KIT_MENU_LINE_FONT, 0, 0);
    }
    if (item->icon != nullptr) {
        kitDrawImage(rgn, KIT_MENU_ICON_X, y + KIT_MENU_ICON_DY, item->icon, bg);
    }
    dword nameEnd = gMenu.valueColumn ? KIT_MENU_ARROW_LEFT_X - 8
                                      : KIT_MENU_LIST_X + KIT_MENU_LIST_W - 8;
    FM_PutString(rgn, KIT_MENU_NAME_X, textY, nameEnd, item->name, ink, 0, KIT_MENU_LINE_FONT,
                 1, 0);
    if (!gMenu.valueColumn) {
        return;
    }
    dword valueX = KIT_MENU_VALUE_X;
    if (item->valueIcon != nullptr) {
        kitDrawImage(rgn, valueX, y + KIT_MENU_ICON_DY, item->valueIcon, bg);
        valueX += item->valueIcon->width + 6;
    }
    FM_PutString(rgn, valueX, textY, KIT_MENU_ARROW_RIGHT_X - 6, menuValue(item), ink, 0,
                 KIT_MENU_LINE_FONT, 1, 0);
    if (item->valueArrows) {
        FM_PutString(rgn, KIT_MENU_ARROW_LEFT_X, textY, KIT_MENU_VALUE_X, "<", ink, 0,
                     KIT_MENU_LINE_FONT, 0, 0);
        FM_PutString(rgn, KIT_MENU_ARROW_RIGHT_X, textY, KIT_MENU_LIST_X + KIT_MENU_LIST_W, ">",
                     ink, 0, KIT_MENU_LINE_FONT, 0, 0);
    }
}

static void menuDrawLegend(word rgn)
{
    TAP_Osd_FillBox(rgn, 0, KIT_MENU_LEGEND_Y, KIT_MENU_REGION_W, 2 * KIT_MENU_LEGEND_LINE_H,
                    KIT_COLOUR_LEGEND_BG);
    for (int line = 0; line < 2; line++) {
        dword x = KIT_MENU_LEGEND_X;
        dword y = KIT_MENU_LEGEND_Y + (dword)line * KIT_MENU_LEGEND_LINE_H;
        for (int i = 0; i < gMenu.buttonCount[line]; i++) {
            const MenuButton *button = &gMenu.buttons[line][i];
            x += kitDrawButton(rgn, x, y, button->image, button->custom, button->text,
                               KIT_COLOUR_LEGEND_BG);
        }
    }
}

/* The first line of the page that holds the selection. */
static int menuPageTop(void)
{
    int selected = gMenu.selected > 0 ? gMenu.selected : 0;
    return selected / KIT_MENU_LINES_PER_PAGE * KIT_MENU_LINES_PER_PAGE;
}

void OSDMenuUpdate(bool suppressOsdSync)
{
    if (!gMenu.initialised) {
        return;
    }
    if (!gMenu.hasRegion) {
        gMenu.region = TAP_Osd_Create(KIT_MENU_REGION_X, KIT_MENU_REGION_Y, KIT_MENU_REGION_W,
                                      KIT_MENU_REGION_H, 0, 0);
        if (gMenu.region == KIT_NO_REGION) {
            return; /* the firmware's regions are all taken */
        }
        gMenu.hasRegion = true;
    }
    word rgn = gMenu.region;
    TAP_Osd_FillBox(rgn, 0, 0, KIT_MENU_REGION_W, KIT_MENU_REGION_H, KIT_COLOUR_BACKGROUND);
    menuDrawTitle(rgn);
    int top = menuPageTop();
    for (int i = 0; i < KIT_MENU_LINES_PER_PAGE && top + i < gMenu.itemCount; i++) {
        menuDrawLine(rgn, top + i, KIT_MENU_FIRST_LINE_Y + (dword)i * KIT_MENU_LINE_H);
    }
    if (gMenu.itemCount > KIT_MENU_LINES_PER_PAGE) {
        char page[32];
        int pages = (gMenu.itemCount + KIT_MENU_LINES_PER_PAGE - 1) / KIT_MENU_LINES_PER_PAGE;
        snprintf(page, sizeof page, "%d/%d", top / KIT_MENU_LINES_PER_PAGE + 1, pages);
        FM_PutString(rgn, KIT_MENU_LIST_X, KIT_MENU_FIRST_LINE_Y +
                     KIT_MENU_LINES_PER_PAGE * KIT_MENU_LINE_H - 2,
                     KIT_MENU_LIST_X + KIT_MENU_LIST_W, page, KIT_COLOUR_TEXT, 0,
                     FNT_Size_1218, 0, 2);
    }
    menuDrawLegend(rgn);
    if (!suppressOsdSync) {
        TAP_Osd_Sync();
    }
}

/* The next selectable line from index in direction step (1 or -1), wrapping
 * when the menu wraps; -1 when there is none. */
static int menuNextSelectable(int index, int step, bool wrap)
{
    for (int tries = 0; tries < gMenu.itemCount; tries++) {
        index += step;
        if (index < 0 || index >= gMenu.itemCount) {
            if (!wrap) {
                return -1;
            }
            index = index < 0 ? gMenu.itemCount - 1 : 0;
        }
        if (gMenu.items[index].selectable) {
            return index;
        }
    }
    return -1;
}

static void menuMoveLine(int step)
{
    int next = menuNextSelectable(gMenu.selected, step, gMenu.scrollLoop);
    if (next >= 0) {
        gMenu.selected = next;
    }
}

/* A page up or down: a whole page further, stopping at the first or last
 * line; from there, a wrapping menu goes round to the other end. */
static void menuMovePage(int step)
{
    int last = gMenu.itemCount - 1;
    int target = gMenu.selected + step * KIT_MENU_LINES_PER_PAGE;
    bool atEnd = (step > 0 && menuNextSelectable(gMenu.selected, 1, false) < 0) ||
                 (step < 0 && menuNextSelectable(gMenu.selected, -1, false) < 0);
    if (atEnd) {
        menuMoveLine(step);
        return;
    }
    target = target < 0 ? 0 : (target > last ? last : target);
    if (!gMenu.items[target].selectable) {
        int near = menuNextSelectable(target, -step, false);
        target = near >= 0 ? near : menuNextSelectable(target, step, false);
    }
    if (target >= 0) {
        gMenu.selected = target;
    }
}

bool OSDMenuEvent(word *event, dword *param1, dword *param2)
{
    (void)param2;
    if (event == nullptr || param1 == nullptr || !gMenu.initialised || *event != EVT_KEY ||
        KEY_STATE(*param1) == KEY_STATE_RELEASE) {
        return false;
    }
    dword key = KEY_CODE(*param1);
    if (key != RKEY_Up && key != RKEY_Down && key != RKEY_ChUp && key != RKEY_ChDown) {
        return false;
    }
    if (gMenu.selected >= 0) {
        if (key == RKEY_Up || key == RKEY_Down) {
            menuMoveLine(key == RKEY_Up ? -1 : 1);
        } else {
            menuMovePage(key == RKEY_ChUp ? -1 : 1);
        }
    }
    if (gMenu.hasRegion) {
        OSDMenuUpdate(false);
    }
    return true;
}

int OSDMenuGetCurrentItem(void)
{
    return gMenu.itemCount > 0 ? gMenu.selected : -1;
}

bool OSDMenuSelectItem(int index)
{
    if (index < 0 || index >= gMenu.itemCount || !gMenu.items[index].selectable) {
        return false;
    }
    gMenu.selected = index;
    return true;
}

int OSDMenuGetItemCount(void)
{
    return gMenu.itemCount;
}

bool OSDMenuItemModifyValue(int index, const char *text)
{
    if (index < 0 || index >= gMenu.itemCount) {
        return false;
    }
    menuSetValue(&gMenu.items[index], text);
    return true;
}

bool OSDMenuItemModifyNameIcon(int index, const TYPE_GrData *icon)
{
    if (index < 0 || index >= gMenu.itemCount) {
        return false;
    }
    gMenu.items[index].icon = icon;
    return true;
}

bool OSDMenuIsVisible(void)
{
    return gMenu.hasRegion;
}

static void menuForget(void)
{
    if (gMenu.hasRegion) {
        TAP_Osd_Delete(gMenu.region);
    }
    memset(&gMenu, 0, sizeof gMenu);
    gMenu.selected = -1;
}

void OSDMenuDestroy(void)
{
    bool shown = gMenu.hasRegion;
    menuForget();
    if (shown) {
        TAP_Osd_Sync();
    }
}

/* The region goes, but no sync is made: the caller either draws the next
 * screen at once (whose sync then shows it) or hands the screen back to the
 * firmware, so a sync here would only flash an empty screen. */
void OSDMenuDestroyNoOSDUpdate(void)
{
    menuForget();
}
