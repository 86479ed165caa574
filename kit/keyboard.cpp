/* The on-screen keyboard (gKb) and the key translation in front of it.
 * One keyboard at a time, drawn in its own full-screen region above the
 * menu and edited in gKb.text; every change is written straight through to
 * the caller's buffer, so the caller holds the edit however the keyboard
 * ends. Keys of the keyboard:
 *   arrows      move in the grid (rows and rows' ends wrap)
 *   OK          types the selected character; digits 0-9 type themselves
 *   Rewind or Green  deletes the last character; Stop clears the text
 *   Play        next character set; Pause toggles capitals
 *   Recall      back to the text the keyboard started with
 *   Exit        closes, keeping the edit
 * A typed-character event types its character (8 and 127 delete).
 * When the keyboard first draws it tells the remote-screen plug-in, through
 * the inter-plug-in channel, to take keys directly (service 1); when it
 * closes, to stop (service 2). */
#include "kit_internal.h"
#include "kit_layout.h"

#include <string.h>

#define KB_TEXT_SIZE 256
#define KB_MAX_BUTTONS 8        /* per legend line */
#define KB_BUTTON_TEXT 64
#define KB_REMOTE_TAP_ID 0x8E0A4230u
#define KB_SERVICE_DIRECT_ON 1
#define KB_SERVICE_DIRECT_OFF 2

typedef struct {
    int image;
    char text[KB_BUTTON_TEXT];
} KbButton;

typedef struct {
    bool open;               /* set up and not closed yet */
    bool drawnOnce;          /* the first drawing has told the remote plug-in */
    bool hasRegion;
    word region;
    char title[128];
    char *target;            /* the caller's buffer, maxLength + 1 bytes */
    dword maxLength;
    char text[KB_TEXT_SIZE]; /* the edit */
    char start[KB_TEXT_SIZE];/* the text at set-up, for Recall */
    int charSet;             /* index into gKbCharSets */
    bool caps;
    bool masked;             /* a password: shown as asterisks */
    int cell;                /* selected grid cell */
    KbButton buttons[2][KB_MAX_BUTTONS];
    int buttonCount[2];
} Keyboard;

static Keyboard gKb;                      /* the keyboard */
static bool gKbTranslate = false;         /* KeyTranslate is on */
static TapEventHandler gKbTranslateHandler = nullptr; /* whose keys are translated */
static dword gKbRemoteType = 1;           /* this box's remote, read when translation starts */

static const char *const gKbCharSets[] = {
    "abcdefghijklmnopqrstuvwxyz0123456789 .-_",
    "0123456789!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ ",
};
#define KB_CHAR_SETS 2

/* Remotes of types 2 and 3 send other codes for some keys of the kit's
 * layout (the codes of a type 1 remote): their green key sends the code of
 * VolDown, their yellow key that of White, and so on, the same pairs the
 * key dispatch translates. Left the code a remote sends, right the key of
 * the kit's layout; other keys pass unchanged. */
static const dword gKbTranslateTable[][2] = {
    {RKEY_F2, RKEY_VolDown},     {RKEY_F3, RKEY_ChUp},  {RKEY_F4, RKEY_ChDown},
    {RKEY_NewF1, RKEY_VolUp},    {RKEY_ChUp, RKEY_VFormat}, {RKEY_VolUp, RKEY_NewF1},
    {RKEY_VolDown, RKEY_F2},     {RKEY_Option, RKEY_F3}, {RKEY_0x1004a, RKEY_F4},
};

void KeyTranslate(bool enable, TapEventHandler handler)
{
    gKbTranslate = enable;
    gKbTranslateHandler = enable ? handler : nullptr;
    if (enable) {
        gKbRemoteType = kitRemoteType();
    }
}

static dword kbTranslateKey(dword key)
{
    if (!gKbTranslate || (gKbRemoteType != 2 && gKbRemoteType != 3)) {
        return key;
    }
    for (size_t i = 0; i < sizeof gKbTranslateTable / sizeof gKbTranslateTable[0]; i++) {
        if (gKbTranslateTable[i][0] == key) {
            return gKbTranslateTable[i][1];
        }
    }
    return key;
}

static int kbCellCount(void)
{
    return (int)strlen(gKbCharSets[gKb.charSet]);
}

static char kbCellChar(int cell)
{
    char c = gKbCharSets[gKb.charSet][cell];
    if (gKb.caps && c >= 'a' && c <= 'z') {
        c = (char)(c - 'a' + 'A');
    }
    return c;
}

static void kbDrawLegend(word rgn)
{
    for (int line = 0; line < 2; line++) {
        dword x = KIT_KB_X + 20;
        dword y = KIT_KB_LEGEND_Y + (dword)line * KIT_MENU_LEGEND_LINE_H;
        for (int i = 0; i < gKb.buttonCount[line]; i++) {
            const KbButton *button = &gKb.buttons[line][i];
            x += kitDrawButton(rgn, x, y, button->image, nullptr, button->text,
                               KIT_COLOUR_KB_PANEL);
        }
    }
}

static void kbDrawText(word rgn)
{
    dword boxX = KIT_KB_X + 20;
    dword boxW = KIT_KB_W - 40;
    TAP_Osd_FillBox(rgn, boxX, KIT_KB_TEXT_Y, boxW, KIT_KB_TEXT_H, KIT_COLOUR_KB_TEXT_BOX);
    char mask[KB_TEXT_SIZE];
    const char *shown = gKb.text;
    if (gKb.masked) {
        size_t length = strlen(gKb.text);
        memset(mask, '*', length);
        mask[length] = '\0';
        shown = mask;
    }
    /* A long text shows its end, where the cursor is. */
    dword room = boxW - 28;
    while (shown[0] != '\0' && TAP_Osd_GetStringWidth(shown, KIT_MENU_LINE_FONT) > room) {
        shown++;
    }
    dword textX = boxX + 10;
    int width = TAP_Osd_PutString(rgn, textX, KIT_KB_TEXT_Y + 8, boxX + boxW - 10, shown,
                                  KIT_COLOUR_KB_TEXT_INK, 0, KIT_MENU_LINE_FONT);
    dword cursorX = textX + (dword)(width > 0 ? width : 0) + 2;
    TAP_Osd_FillBox(rgn, cursorX, KIT_KB_TEXT_Y + 6, 3, KIT_KB_TEXT_H - 12, KIT_COLOUR_KB_CURSOR);
}

static void kbDrawGrid(word rgn)
{
    int count = kbCellCount();
    for (int cell = 0; cell < count; cell++) {
        dword x = KIT_KB_GRID_X + (dword)(cell % KIT_KB_COLUMNS) * KIT_KB_CELL_W;
        dword y = KIT_KB_GRID_Y + (dword)(cell / KIT_KB_COLUMNS) * KIT_KB_CELL_H;
        bool selected = cell == gKb.cell;
        TAP_Osd_FillBox(rgn, x + 2, y + 2, KIT_KB_CELL_W - 4, KIT_KB_CELL_H - 4,
                        selected ? KIT_COLOUR_SELECTION : KIT_COLOUR_KB_CELL);
        char label[4] = {kbCellChar(cell), '\0', '\0', '\0'};
        if (label[0] == ' ') {
            memcpy(label, "SP", 3);
        }
        FM_PutString(rgn, x + 2, y + 9, x + KIT_KB_CELL_W - 2, label,
                     selected ? KIT_COLOUR_SELECTED_TEXT : KIT_COLOUR_TEXT, 0,
                     KIT_MENU_LINE_FONT, 0, 1);
    }
}

static void kbDraw(void)
{
    if (!gKb.hasRegion) {
        gKb.region = TAP_Osd_Create(0, 0, KIT_MENU_REGION_W, KIT_MENU_REGION_H, 0, 0);
        if (gKb.region == KIT_NO_REGION) {
            return;
        }
        gKb.hasRegion = true;
    }
    word rgn = gKb.region;
    TAP_Osd_FillBox(rgn, KIT_KB_X, KIT_KB_Y, KIT_KB_W, KIT_KB_H, KIT_COLOUR_KB_PANEL);
    TAP_Osd_FillBox(rgn, KIT_KB_X, KIT_KB_Y, KIT_KB_W, KIT_KB_TITLE_H, KIT_COLOUR_TITLE_BG);
    FM_PutString(rgn, KIT_KB_X + 16, KIT_KB_Y + 11, KIT_KB_X + KIT_KB_W - 90, gKb.title,
                 KIT_COLOUR_TEXT, 0, KIT_MENU_LINE_FONT, 1, 0);
    const char *mode = gKb.charSet != 0 ? "#+=" : (gKb.caps ? "ABC" : "abc");
    FM_PutString(rgn, KIT_KB_X + KIT_KB_W - 86, KIT_KB_Y + 11, KIT_KB_X + KIT_KB_W - 16, mode,
                 KIT_COLOUR_TEXT, 0, KIT_MENU_LINE_FONT, 0, 2);
    kbDrawText(rgn);
    kbDrawGrid(rgn);
    kbDrawLegend(rgn);
    TAP_Osd_Sync();
    if (!gKb.drawnOnce) {
        gKb.drawnOnce = true;
        ChannelClose(ChannelOpen(KB_REMOTE_TAP_ID, KB_SERVICE_DIRECT_ON));
    }
}

static void kbStore(void)
{
    kitCopy(gKb.target, gKb.text, gKb.maxLength + 1);
}

static void kbType(char c)
{
    size_t length = strlen(gKb.text);
    if (length < gKb.maxLength && c != '\0') {
        gKb.text[length] = c;
        gKb.text[length + 1] = '\0';
    }
}

static void kbDelete(void)
{
    size_t length = strlen(gKb.text);
    if (length > 0) {
        gKb.text[length - 1] = '\0';
    }
}

static void kbClose(void)
{
    kbStore();
    if (gKb.hasRegion) {
        TAP_Osd_Delete(gKb.region);
        TAP_Osd_Sync();
    }
    gKb.hasRegion = false;
    gKb.open = false;
    ChannelClose(ChannelOpen(KB_REMOTE_TAP_ID, KB_SERVICE_DIRECT_OFF));
}

static void kbMove(dword key)
{
    int count = kbCellCount();
    int column = gKb.cell % KIT_KB_COLUMNS;
    int rowStart = gKb.cell - column;
    int rowEnd = rowStart + KIT_KB_COLUMNS - 1 < count - 1 ? rowStart + KIT_KB_COLUMNS - 1
                                                             : count - 1;
    int rows = (count + KIT_KB_COLUMNS - 1) / KIT_KB_COLUMNS;
    if (key == RKEY_Left) {
        gKb.cell = gKb.cell > rowStart ? gKb.cell - 1 : rowEnd;
    } else if (key == RKEY_Right) {
        gKb.cell = gKb.cell < rowEnd ? gKb.cell + 1 : rowStart;
    } else {
        int row = gKb.cell / KIT_KB_COLUMNS;
        do {
            row = (row + (key == RKEY_Up ? rows - 1 : 1)) % rows;
        } while (row * KIT_KB_COLUMNS + column >= count); /* a short last row */
        gKb.cell = row * KIT_KB_COLUMNS + column;
    }
}

/* Returns true when the key closed the keyboard. */
static bool kbKey(dword key)
{
    switch (key) {
    case RKEY_Exit:
        kbClose();
        return true;
    case RKEY_Up:
    case RKEY_Down:
    case RKEY_Left:
    case RKEY_Right:
        kbMove(key);
        break;
    case RKEY_Ok:
        kbType(kbCellChar(gKb.cell));
        break;
    case RKEY_Rewind:
    case RKEY_F2:
        kbDelete();
        break;
    case RKEY_Stop:
        gKb.text[0] = '\0';
        break;
    case RKEY_Play:
        gKb.charSet = (gKb.charSet + 1) % KB_CHAR_SETS;
        if (gKb.cell >= kbCellCount()) {
            gKb.cell = kbCellCount() - 1;
        }
        break;
    case RKEY_Pause:
        gKb.caps = !gKb.caps;
        break;
    case RKEY_Recall:
        kitCopy(gKb.text, gKb.start, sizeof gKb.text);
        break;
    default:
        if (key >= RKEY_0 && key <= RKEY_9) {
            kbType((char)('0' + (key - RKEY_0)));
            break;
        }
        return false; /* any other key is swallowed and changes nothing */
    }
    kbStore();
    kbDraw();
    return false;
}

static void kbChar(dword c)
{
    if (c == 8 || c == 127) {
        kbDelete();
    } else if (c >= 0x20 && c <= 0xFF && c != 0x7F) {
        kbType((char)c);
    } else {
        return;
    }
    kbStore();
    kbDraw();
}

static void kbSetup(const char *title, char *text, dword maxLength, bool masked)
{
    if (text == nullptr) {
        return;
    }
    bool hasRegion = gKb.hasRegion;
    word region = gKb.region;
    bool drawnOnce = gKb.open && gKb.drawnOnce;
    memset(&gKb, 0, sizeof gKb);
    gKb.hasRegion = hasRegion;
    gKb.region = region;
    gKb.drawnOnce = drawnOnce;
    gKb.open = true;
    gKb.target = text;
    gKb.maxLength = maxLength < KB_TEXT_SIZE - 1 ? maxLength : KB_TEXT_SIZE - 1;
    kitCopy(gKb.title, title, sizeof gKb.title);
    kitCopy(gKb.text, text, gKb.maxLength + 1);
    kitCopy(gKb.start, gKb.text, sizeof gKb.start);
    gKb.masked = masked;
    kbStore();
    /* Drawn at once: a caller that hands the keyboard only key events would
     * otherwise show nothing until the first key. */
    kbDraw();
}

void OSDMenuKeyboard_Setup(const char *title, char *text, dword maxLength)
{
    kbSetup(title, text, maxLength, false);
}

void OSDMenuKeyboard_SetupMasked(const char *title, char *text, dword maxLength)
{
    kbSetup(title, text, maxLength, true);
}

void OSDMenuKeyboard_LegendButton(dword line, int buttonIcon, const char *text)
{
    if (!gKb.open || line < 1 || line > 2 || gKb.buttonCount[line - 1] >= KB_MAX_BUTTONS) {
        return;
    }
    KbButton *button = &gKb.buttons[line - 1][gKb.buttonCount[line - 1]++];
    button->image = buttonIcon;
    kitCopy(button->text, text, sizeof button->text);
    kbDraw();
}

int OSDMenuKeyboard_EventHandler(word *event, dword *param1, dword *param2)
{
    (void)param2;
    if (!gKb.open) {
        return 1;
    }
    if (event == nullptr || param1 == nullptr) {
        return 0;
    }
    if (*event == EVT_KEY) {
        dword state = KEY_STATE(*param1);
        dword key = kbTranslateKey(KEY_CODE(*param1));
        *event = 0;
        if (key == 0) {
            kbDraw(); /* an empty key event: draw */
        } else if (state != KEY_STATE_RELEASE && kbKey(key)) {
            return 1;
        }
        return 0;
    }
    if (*event == EVT_CHAR) {
        *event = 0;
        kbChar(*param1);
        return 0;
    }
    return 0;
}

bool OSDMenuKeyboard_isVisible(void)
{
    return gKb.open;
}
