// A small plug-in for the pvrsim tests. It reports what reaches it on the
// box's console ("NAME: ..."), draws on the OSD, and calls the firmware so
// that a test sees the firmware's answers: keys, characters, any event, heap
// blocks, identity, channel notices to the remote-screen service, a moving
// selection bar, a full-screen pattern, and a box drawn at a key followed by
// another at the next idle event (which shows what a picture taken at the
// key holds). Built twice (TestPluginA consumes keys, TestPluginB
// passes them on) to check the routing between plug-ins in one box.
// Event kTpMisuseEvent with param1 N makes misuse N of kTpMisuses: one TAP
// call that breaks a rule of the interface, so that a test sees the
// firmware report it.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fw_kit.h"
#include "kit.h"
#include "tap.h"

#ifndef TP_ID
#define TP_ID 0x7E570001
#endif
#ifndef TP_NAME
#define TP_NAME "TestPluginA"
#endif
#ifndef TP_CONSUMES
#define TP_CONSUMES 1
#endif

// C linkage keeps the const header object external.
extern "C" TAP_PLUGIN_HEADER(TP_ID, TP_NAME, "Firmware test plug-in.", "1.0", "Vorn tests");

namespace {

word tpRegion = 0xFFFF;   // full-screen region
void *tpBlock = nullptr;  // heap block held between key 1 and key 2
bool tpIgnoreStop = false; // after Mute: the stop event is not obeyed
int tpSelection = 0;       // the bar's line, moved by ChDown
int tpPattern = 0;         // full-screen patterns drawn by ChUp
bool tpAfterSlow = false;  // Slow was pressed: the next idle event draws its second box
constexpr int kTpLines = 8;
constexpr word kTpMisuseEvent = 0x0E57;
bool tpWrongKeyAnswer = false; // the next key event is answered with another key

constexpr dword kTpNoHandle = 0x7777;
byte tpTile[16 * 16 * 4];

void tpScratchFile(void (*use)(TYPE_File f)) {
    TYPE_File f = TAP_Hdd_Create("tp-misuse.txt", ATTR_NORMAL);
    use(f);
    TAP_Hdd_Fclose(f);
    TAP_Hdd_Delete("tp-misuse.txt");
}

void tpHeapBlock(dword size, void (*use)(void *block)) {
    void *block = TAP_MemAlloc(size);
    use(block);
    TAP_MemFree(block);
}

// Each breaks one rule, and only one, of a TAP call.
void (*const kTpMisuses[])() = {
    [] {},
    [] { TAP_Osd_Delete(TAP_Osd_Create(0, 0, 100, 100, 1, 0)); },
    [] { TAP_Osd_Delete(TAP_Osd_Create(700, 0, 100, 100, 0, 0)); },
    [] { TAP_Osd_Delete(kTpNoHandle); },
    [] { TAP_Osd_FillBox(kTpNoHandle, 0, 0, 10, 10, 0xFFFFFFFF); },
    [] { TAP_Osd_FillBox(tpRegion, 700, 0, 40, 10, 0xFFFFFFFF); },
    [] { TAP_Osd_FillBox(tpRegion, 10, 10, 0, 10, 0xFFFFFFFF); },
    [] { TAP_Osd_DrawPixmap(tpRegion, 0, 0, 16, 16, tpTile, false, 0); },
    [] { TAP_Osd_DrawPixmap(tpRegion, 0, 0, 16, 16, nullptr, false, 1); },
    [] { TAP_Osd_DrawPixmap(tpRegion, 710, 570, 16, 16, tpTile, false, 1); },
    [] { TAP_Osd_PutString(tpRegion, 800, 10, 900, "x", 0xFFFFFFFF, 0, 22); },
    [] { TAP_Osd_PutString(tpRegion, 10, 10, 700, nullptr, 0xFFFFFFFF, 0, 22); },
    [] { TAP_Osd_GetStringWidth("x", 0); },
    [] { TAP_MemFree(TAP_MemAlloc(0)); },
    [] {
        static int notOfTheHeap;
        TAP_MemFree(&notOfTheHeap);
    },
    [] {
        void *block = TAP_MemAlloc(8);
        TAP_MemFree(block);
        TAP_MemFree(block);
    },
    [] { tpHeapBlock(8, [](void *b) { TAP_MemSet(b, 0, 16); }); },
    [] { tpHeapBlock(8, [](void *b) { TAP_MemCpy(b, tpTile, 16); }); },
    [] { TAP_MemSet(nullptr, 0, 4); },
    [] { tpHeapBlock(4, [](void *b) { TAP_SPrint(static_cast<char *>(b), "%s", "too long"); }); },
    [] { TAP_Hdd_ChangeDir("NoSuchFolder"); },
    [] { TAP_Hdd_Exist("/ProgramFiles/x.ini"); },
    [] { TAP_Hdd_Fopen(""); },
    [] { TAP_Hdd_Create("tp-misuse.txt", 7); },
    [] { TAP_Hdd_Delete("ProgramFiles/x.ini"); },
    [] { TAP_Hdd_Fread(tpTile, 1, 4, kTpNoHandle); },
    [] { TAP_Hdd_Fclose(kTpNoHandle); },
    [] { TAP_Hdd_Flen(kTpNoHandle); },
    [] { tpScratchFile([](TYPE_File f) { TAP_Hdd_Fwrite(tpTile, 0, 1, f); }); },
    [] {
        tpScratchFile([](TYPE_File f) {
            void *block = TAP_MemAlloc(4);
            TAP_Hdd_Fread(block, 1, 64, f);
            TAP_MemFree(block);
        });
    },
    [] {
        TYPE_PlayInfo info;
        memset(&info, 0, sizeof info);
        info.reserved2[100] = 1;
        TAP_Hdd_GetPlayInfo(&info);
    },
    [] { TAP_Hdd_GetPlayInfo(nullptr); },
    [] {
        dword state = 0;
        TAP_GetState(&state, nullptr);
    },
    [] { TAP_GetSystemVar(7); },
    [] {
        word mjd = 0;
        byte hour = 0, minute = 0;
        TAP_GetTime(&mjd, &hour, &minute, nullptr);
    },
    [] {
        word year = 0;
        byte month = 0, day = 0;
        TAP_ExtractMjd(60000, &year, &month, &day, nullptr);
    },
    [] { FW_SendEvent(0x1, EVT_KEY, 0x12345, 0); },
    [] {
        char path[64];
        FW_FilePath(kTpNoHandle, path, sizeof path);
    },
    [] { tpWrongKeyAnswer = true; },
};

// Writes one console line in pieces, each with its NUL byte, as the box's log echo does.
void tpSay(const char *text) {
    int fd = open("/dev/pts/0", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return;
    }
    const char *pieces[] = {TP_NAME ": ", text, "\n"};
    for (const char *p : pieces) {
        ssize_t ignored = write(fd, p, strlen(p) + 1);
        (void)ignored;
    }
    close(fd);
}

void tpIdentity() {
    char line[512];
    const byte *mac = FW_MacAddress();
    const char *dat = FW_FirmwareDatPath();
    TAP_SPrint(line, "id %u lang %d boot %u mac %02X%02X%02X%02X%02X%02X dat %s",
               TAP_GetSystemId(), TAP_GetSystemVar(SYSVAR_OsdLan), FW_BootReason(), mac[0],
               mac[1], mac[2], mac[3], mac[4], mac[5], dat ? dat : "none");
    tpSay(line);
    tTAPTableEntry *table = FW_TapTable();
    for (int i = 0; i < TAP_TABLE_SLOTS; ++i) {
        if (table[i].handle != 0) {
            TAP_SPrint(line, "slot %d %s", i, table[i].fileName);
            tpSay(line);
            tTAPInfo info;
            if (HDD_TAP_GetInfo(table[i].fileName, &info, nullptr)) {
                TAP_SPrint(line, "slot %d id 0x%X", i, info.tapId);
                tpSay(line);
            }
        }
    }
    TAP_SPrint(line, "current 0x%X", FW_CurrentTapId());
    tpSay(line);
}

// A list of kTpLines lines at (300, 360), the selected one yellow.
void tpDrawList() {
    for (int i = 0; i < kTpLines; ++i) {
        TAP_Osd_FillBox(tpRegion, 300, 360 + 20 * i, 240, 20,
                        i == tpSelection ? 0xFFFFE000 : 0xFF404040);
    }
    TAP_Osd_Sync();
}

// Every pixel of the screen, alternating between two colours that change
// with each pattern: the most costly picture to send.
void tpDrawPattern() {
    static byte pixels[720 * 576 * 4];  // blue, green, red, alpha
    tpPattern++;
    dword a = (static_cast<dword>(tpPattern) * 0x3F1D07u) & 0xFFFFFFu;
    for (int i = 0; i < 720 * 576; ++i) {
        dword c = ((i % 720 + i / 720) & 1) ? a : a ^ 0xFFFFFFu;
        pixels[i * 4 + 0] = static_cast<byte>(c);
        pixels[i * 4 + 1] = static_cast<byte>(c >> 8);
        pixels[i * 4 + 2] = static_cast<byte>(c >> 16);
        pixels[i * 4 + 3] = 0xFF;
    }
    TAP_Osd_DrawPixmap(tpRegion, 0, 0, 720, 576, pixels, false, 1);
    TAP_Osd_Sync();
}

void tpChannel(dword service) {
    char line[64];
    TAP_SPrint(line, "channel %u %s", service,
               ChannelOpen(0x8E0A4230u, service) < 0 ? "missing" : "open");
    tpSay(line);
}

void tpKey(dword value) {
    char line[128];
    TAP_SPrint(line, "key 0x%X state %u tick %u", KEY_CODE(value), KEY_STATE(value), TAP_GetTick());
    tpSay(line);
    if (KEY_STATE(value) != KEY_STATE_PRESS) {
        return;
    }
    switch (KEY_CODE(value)) {
    case RKEY_Ok:
        TAP_Osd_FillBox(tpRegion, 200, 100, 50, 50, 0xFF00FF00);
        TAP_Osd_PutString(tpRegion, 100, 300, 700, "Hello box", 0xFFFFFFFF, 0, 22);
        TAP_Osd_Sync();
        break;
    case RKEY_1:
        tpBlock = TAP_MemAlloc(1000);
        tpSay(tpBlock ? "alloc ok" : "alloc failed");
        break;
    case RKEY_2:
        TAP_MemFree(tpBlock);
        tpBlock = nullptr;
        tpSay("freed");
        break;
    case RKEY_Info:
        tpIdentity();
        break;
    case RKEY_Menu:
        TAP_ExitNormal();
        break;
    case RKEY_Recall:
        TAP_EnterNormal();
        break;
    case RKEY_Mute:
        tpIgnoreStop = true;
        tpSay("will ignore the stop event");
        break;
    case RKEY_ChDown:
        tpSelection = (tpSelection + 1) % kTpLines;
        tpDrawList();
        TAP_SPrint(line, "selection %d", tpSelection);
        tpSay(line);
        break;
    case RKEY_ChUp:
        tpDrawPattern();
        TAP_SPrint(line, "pattern %d", tpPattern);
        tpSay(line);
        break;
    case RKEY_Slow:
        // A cyan box now, a magenta one at the next idle event.
        TAP_Osd_FillBox(tpRegion, 400, 100, 40, 40, 0xFF00FFFF);
        TAP_Osd_Sync();
        tpAfterSlow = true;
        break;
    case RKEY_F2:
        tpChannel(1);
        break;
    case RKEY_F3:
        tpChannel(2);
        break;
    case RKEY_Exit:
        tpSay("exiting by itself");
        TAP_Exit();
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" int TAP_Main(void) {
    // Read first, before anything else takes time.
    dword tick = TAP_GetTick();
    dword uptime = FW_Uptime();
    tpRegion = TAP_Osd_Create(0, 0, 720, 576, 0, 0);
    TAP_Osd_FillBox(tpRegion, 100, 100, 50, 50, 0xFFFF0000);
    TAP_Osd_Sync();
    char line[96];
    TAP_SPrint(line, "started, current 0x%X", FW_CurrentTapId());
    tpSay(line);
    TAP_SPrint(line, "main tick %u uptime %u", tick, uptime);
    tpSay(line);
    return 1;
}

extern "C" dword TAP_EventHandler(word event, dword param1, dword param2) {
    char line[128];
    switch (event) {
    case EVT_IDLE:
        if (tpAfterSlow) {
            tpAfterSlow = false;
            TAP_Osd_FillBox(tpRegion, 460, 100, 40, 40, 0xFFFF00FF);
            TAP_Osd_Sync();
            tpSay("idle after slow");
        }
        return param1;
    case EVT_KEY:
        tpKey(param1);
        if (tpWrongKeyAnswer) {
            tpWrongKeyAnswer = false;
            return param1 ^ 1;
        }
        // Info is passed on by both variants, so the next plug-in sees it too.
        return (TP_CONSUMES && KEY_CODE(param1) != RKEY_Info) ? 0 : param1;
    case EVT_STOP:
        if (tpIgnoreStop) {
            tpSay("ignoring the stop event");
            return 0;
        }
        TAP_MemFree(tpBlock);
        tpBlock = nullptr;
        tpSay("stop event");
        TAP_Exit();
        return 0;
    case kTpMisuseEvent:
        if (param1 < sizeof kTpMisuses / sizeof kTpMisuses[0]) {
            kTpMisuses[param1]();
        }
        TAP_SPrint(line, "misuse %u made", param1);
        tpSay(line);
        return 0;
    default:
        TAP_SPrint(line, "event 0x%X 0x%X 0x%X", event, param1, param2);
        tpSay(line);
        return param1;
    }
}
