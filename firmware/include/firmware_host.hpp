// Host side of the emulated firmware: what a program that plays the box
// (pvrsim, or a unit test that links libtap in-process) uses to set up the
// box model, load plug-ins, drive events and look at the screen. There is one
// box per process; every call runs on the box's one thread, the same thread
// that calls the plug-ins, so nothing here locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tap.h"

// How the emulated firmware answers where the TAP interface leaves it open:
// - TAP_Osd_Create gives handles from 1 up, 0xFFFF when it fails (more than
//   32 regions, an empty size, or an origin off the screen); a region that
//   reaches past the edge (a misuse, see below) is clipped. The other OSD
//   calls give 0, -1 for an unknown region. TAP_Osd_PutString's size is
//   pixels to the em; with a background colour it fills the text's width
//   by size + size / 4 + 1 rows.
// - File handles are small numbers from 1 up, 0 when a call fails.
//   TAP_Hdd_Create(name, ATTR_FOLDER) makes the folder (an existing one is
//   fine) and gives a handle to close; ATTR_NORMAL creates or truncates.
//   TAP_Hdd_Delete gives 0 on success, -1 otherwise; TAP_Hdd_GetPlayInfo 1.
// - The current folder starts at "/" (the disk's root).
// - TAP_GetTime gives 1; TAP_ExtractMjd's weekday is 1 (Monday) to 7.
// - FW_TapTable: handle 0x80000000 | (slot + 1) for a running plug-in, the
//   file name the Linux path it was loaded from.
namespace vorn::fw {

// The disk as plug-ins see it from Linux calls, inside the box's mount
// namespace.
inline constexpr const char *kLinuxDiskPath = "/mnt/hd";
inline constexpr int kScreenWidth = 720;
inline constexpr int kScreenHeight = 576;

struct BoxConfig {
    std::string diskDir;                  // folder that holds the firmware's disk ("/" of the firmware paths)
    std::array<uint8_t, 6> mac{};         // FW_MacAddress
    uint16_t systemId = 22010;            // TAP_GetSystemId
    uint32_t bootReason = 0;              // FW_BootReason
    uint32_t uptime = 6000;               // FW_Uptime at start, ticks
    uint32_t tickOffset = 6000;           // TAP_GetTick at the first TAP_Main
    bool manualClock = false;             // ticks move only by advanceTicks and TAP_Delay
    int osdLanguage = 0;                  // TAP_GetSystemVar(SYSVAR_OsdLan)
    std::string firmwareDat;              // FW_FirmwareDatPath; "" = the box has none
    size_t heapLimit = 0;                 // bytes; 0 = no limit
    dword state = STATE_Normal;           // TAP_GetState
    dword subState = SUBSTATE_Normal;
};

// The default firmware data file of the build tree, or "" when not found.
std::string defaultFirmwareDat();
// Hardware address of a network interface of the calling namespace.
bool interfaceMac(const std::string &name, std::array<uint8_t, 6> *mac);
// Parses 12 hex digits (colons allowed between pairs).
bool parseMac(const std::string &text, std::array<uint8_t, 6> *mac);

// Sets the box up afresh: every plug-in unloaded, files closed, OSD cleared,
// heap counters at zero (blocks still held are left out of the counts, not freed),
// current folder "/", tick counter back at tickOffset. The counter (and the
// up time with it) stands still until the first TAP_Main is called and then
// follows the wall clock at 100 ticks a second, or, with manualClock, moves
// only by advanceTicks and by each TAP_Delay (which then returns at once).
void configure(const BoxConfig &config);
const BoxConfig &config();

// ---- Plug-ins. Events go to plug-ins in load order.
struct PluginInfo {
    dword tapId;
    std::string name;
    std::string path;                     // Linux path as given when loading
    bool service = false;                 // a service built into the box (addService)
};
// Loads a plug-in file (header read from the file, dlopen RTLD_NOW|RTLD_LOCAL)
// and calls its TAP_Main. Returns 1 when it stays resident, 0 when TAP_Main
// (or TAP_Exit during it) ended it, -1 when the file cannot be loaded (*error
// says why).
int loadPlugin(const std::string &path, std::string *error);
// The same for entry points inside the calling program (unit tests). The
// name and file name show in FW_TapTable.
using MainFn = int (*)(void);
using HandlerFn = dword (*)(word, dword, dword);
int addPlugin(dword tapId, const std::string &name, const std::string &fileName,
              MainFn main, HandlerFn handler);
std::vector<PluginInfo> plugins();        // resident plug-ins in load order
size_t pluginCount();                     // how many; built-in services not counted
// Hands an event to the plug-ins in load order. A key or other event stops at
// the first handler that returns 0; idle and stop events reach every one.
// Plug-ins that called TAP_Exit are unloaded afterwards.
void dispatch(word event, dword param1, dword param2);
// Hands an event to the one plug-in with that id, at once (FW_SendEvent);
// -1 when no such plug-in runs, else 0.
int sendEvent(dword tapId, word event, dword param1, dword param2);
// Unloads every plug-in (and built-in service) at once, without events.
void unloadAll();

// ---- Built-in services: a part of the box program (not a plug-in file)
// that takes a slot of FW_TapTable under a plug-in id, so that plug-ins find
// it there and reach it with FW_SendEvent (the kit's ChannelOpen sends
// EVT_CHANNEL, param1 = service, param2 = the sender's id). Only events sent
// to its id reach the handler: no idle, key or stop event. Its table entry's
// file name is fileName, and FW_ReadTapHeader of that name gives a header
// with its id and name, so HDD_TAP_GetInfo sees it like a plug-in file. 0
// when added, -1 when the id is taken or the table is full.
int addService(dword tapId, const std::string &name, const std::string &fileName,
               HandlerFn handler);
void removeService(dword tapId);
std::vector<PluginInfo> services();       // built-in services in the table, in order
// Every entry of the firmware's plug-in table (FW_TapTable), resident
// plug-ins and built-in services alike, in the order of their slots.
std::vector<PluginInfo> tableEntries();
// The header of a service's table file name; false for any other name.
bool serviceHeader(const std::string &fileName, TYPE_TapHeader *out);

// ---- Manual clock (BoxConfig::manualClock): runs one idle event per tick,
// the counter moving on by one before each, so timers, time-outs and the
// like fire on exactly the tick they are due. false without the manual
// clock, or when called from inside a plug-in's event.
bool advanceTicks(dword ticks);

// ---- Keys: a press of the code, then its release (code | 0x02000000), each
// dispatched as a key event like the remote's.
void injectKey(dword code);
struct KeyName {
    const char *name;                     // the firmware's key name without "RKEY_", e.g. "Play"
    dword code;
    const char *aliasOf;                  // for a colour name, the key it names ("F1"); else null
};
// The one key table: the names in code order, then the colour aliases (Red,
// Green, Yellow, Blue, White) after them. The control socket, --help, the
// web view and its /api/keys all read it.
const std::vector<KeyName> &keyNames();
// A name of the table (case-insensitive) to its code; false for any other text.
bool keyNamed(const std::string &name, dword *code);
// A name (case-insensitive) or a number (decimal or 0x hex) to a key code.
bool keyCode(const std::string &text, dword *code);
// True when code is a key of the table.
bool keyKnown(dword code);
// The table's names ("Red=F1" for an alias) in lines of at most width
// columns, each line indented by indent blanks, lines joined by "\n".
std::string keyNameList(size_t indent, size_t width);
// The one reader of numbers the box's operator types: decimal or 0x hex,
// up to 32 bits, nothing before or after the digits.
bool parseNumber(const std::string &text, unsigned long *value);

// ---- Firmware state the control socket changes.
void setState(dword state, dword subState);
// Starts a simulated playback of a file: a firmware path ("/DataFiles/x.rec")
// or a Linux path below kLinuxDiskPath. false when the path is neither.
bool play(const std::string &path, std::string *error);
void stopPlay();
std::string playingPath();                // Linux path, "" when nothing plays
bool normalDisplayTaken();                // between TAP_ExitNormal and TAP_EnterNormal

// ---- Heap.
size_t heapInUse();
size_t heapPeak();
// Blocks a plug-in still holds when it is unloaded are freed by the
// firmware; each such unload leaves a notice, and so does each misuse.
// Returns and forgets them.
std::vector<std::string> takeNotices();

// ---- Misuse: a TAP call whose arguments break the interface's rules
// leaves the notice "misuse: CALL by PLUGIN: WHAT (at FILE+0xOFFSET)", once
// for each call site (the caller's return address) and call. The rules:
// - TAP_Osd_Create: lut and flag 0, the region inside the 720 x 576 screen.
// - TAP_Osd_Delete, TAP_Osd_FillBox, TAP_Osd_DrawPixmap, TAP_Osd_PutString:
//   a handle TAP_Osd_Create gave and not yet deleted. FillBox and
//   DrawPixmap: a rectangle that is not empty and lies inside the region;
//   DrawPixmap: pixels, in format 1 (bytes blue, green, red, alpha; any
//   other format draws nothing). PutString: text, its start inside the
//   region, a font size; GetStringWidth: text and a size.
// - TAP_MemAlloc: a size; TAP_MemFree: null or a block TAP_MemAlloc gave
//   and not yet freed; TAP_MemSet, TAP_MemCpy, TAP_SPrint, TAP_Hdd_Fread and
//   TAP_Hdd_Fwrite: pointers, and a range that does not run past the end of
//   the heap block it starts in (SPrint's text is cut there, the others
//   then do nothing).
// - TAP_Hdd_ChangeDir: an absolute folder. TAP_Hdd_Exist, Fopen, Create,
//   Delete: a name in the current folder (not empty, no "/"); Create:
//   ATTR_NORMAL or ATTR_FOLDER. Flen, Fread, Fwrite, Fclose, FW_FilePath: a
//   handle that is open; Fread and Fwrite: a buffer and a block size.
// - TAP_Hdd_GetPlayInfo: the record, zeroed. TAP_GetState, TAP_GetTime,
//   TAP_ExtractMjd: every output. TAP_GetSystemVar: variable 1.
// - TAP_EventHandler answers a key event with 0 or the key as it came;
//   FW_SendEvent's key event carries a key of the table, state 0 to 2.
// How many call sites misused the firmware since configure.
size_t misuseCount();

// ---- Screen: the OSD as composed at the last TAP_Osd_Sync, 720 x 576,
// RGBA bytes row by row, over a black screen.
std::vector<uint8_t> screenRgba();
// Changes whenever screenRgba may give another picture: at every
// TAP_Osd_Sync, when a region is deleted, and at configure. A viewer keeps
// the number of the picture it has and composes anew when it differs.
uint64_t displayGeneration();
// A part of the screen: x, y, width, height in pixels; empty when w or h is 0.
struct ScreenRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};
// The part of the screen whose pixels may differ between picture `since`
// (a display generation) and the current one: the box around what the
// syncs since then drew, and regions that came or went. false when the
// firmware no longer knows that far back (then anything may differ).
bool screenDamage(uint64_t since, ScreenRect *box);
// Composes the part of the screen inside rect, as of the last sync, into
// rgb: 720 x 576 words 0x00RRGGBB, the OSD over black with its alpha left
// out; the words outside rect are left as they are.
void composeRgb(const ScreenRect &rect, uint32_t *rgb);
// The one PNG encoder: rgba (width x height x 4 bytes) as a PNG file's bytes,
// 8-bit RGBA; "" when the size does not match. Pure: any thread may call it.
std::string encodePng(const std::vector<uint8_t> &rgba, int width, int height);
// How encodePng packs the image data: "deflate (zlib)", or stored blocks in
// a build without zlib.
std::string pngDescription();
// encodePng's bytes written to path, whole or not at all.
bool writePng(const std::string &path, const std::vector<uint8_t> &rgba, int width, int height);
bool writeSnapshot(const std::string &path);
// A folder descriptor (e.g. the machine's "/" opened before the box's
// namespaces) in which writePng and writeSnapshot look up absolute paths,
// so that a snapshot lands where the operator's path says, not in the
// box's own /tmp.
void setSnapshotRoot(int dirFd);
int snapshotRoot();
// Writes bytes to path (relative to the folder descriptor root, or to the
// current folder with AT_FDCWD), whole or not at all: through "PATH.part",
// renamed when written.
bool writeFileAt(int root, const std::string &path, const std::string &bytes);
// A box whose process may not write the machine's files (one of its own
// user namespace) hands its snapshots to a writer outside: writePng and
// writeSnapshot then call it with the path and the PNG's bytes.
using SnapshotWriter = std::function<bool(const std::string &path, const std::string &bytes)>;
void setSnapshotWriter(SnapshotWriter writer);
// How the OSD draws text: "FreeType (path of the font)" or the plain cells.
std::string fontDescription();

// ---- The box's private namespaces. Puts the calling process into a new
// mount namespace (after a new user namespace when not root), makes every
// mount private, mounts a tmpfs on /mnt with diskDir bound on /mnt/hd, and a
// new devpts instance on /dev/pts with /dev/ptmx bound to its ptmx. Opens
// the box's console (the first terminal of that instance, /dev/pts/0) and
// returns its master descriptor, in raw mode without echo; a slave
// descriptor is kept open for the life of the process so that reading the
// master never gives EIO. Each of files (a file the box's own /mnt would
// hide, or its /tmp, /var/run, /root later) is bound read-only at its target
// below /mnt. -1 with *error set on failure.
struct BoxFile {
    std::string source;   // the machine's path
    std::string target;   // the box's, below /mnt
};
int enterBoxNamespaces(const std::string &diskDir, std::string *error,
                       const std::vector<BoxFile> &files = {});
// True when enterBoxNamespaces or enterBoxPidNamespace made a user
// namespace (not root).
bool madeUserNamespace();
// In pvrsim's first process, as the machine's root, before the box's
// namespaces: makes the user namespace the box will run in, its ids 0 to
// 65535 the machine's unprivileged ids from 0x7E000000, and lets its root
// listen on low ports of the network namespace pvrsim runs in (unless that
// is the machine's own). enterBoxNamespaces then binds the disk with the
// box's ids, and sealBoxFolders enters the namespace last, so that the
// box's mounts are locked and its capabilities reach nothing outside it.
// False with *error set when the kernel cannot (no user namespaces, or the
// emulator of a cross build runs threads of its own).
bool makeBoxUserNamespace(std::string *error);
// A new PID namespace for the children of the calling process (after a new
// user namespace when not root): its first child becomes that namespace's
// init, and when that child ends, every process of the namespace ends with
// it. Call before any thread is started.
bool enterBoxPidNamespace(std::string *error);
// Inside the box's mount namespace: tmpfs on /tmp, /var/run (where its
// link leads) and /root, so that nothing a box's processes keep there is
// shared with the machine or another box; then a root of the box's own
// with only the /proc of the calling process's PID namespace in it,
// kernel settings read-only, the box's own user namespace entered (when
// made, see makeBoxUserNamespace), and the capabilities that no script of
// a box needs out of reach of everything the box starts.
// With Userland::Busybox the box's root is a tree of busybox alone (see
// layBusyboxRoot in the firmware's sources) instead of the machine's.
enum class Userland { Host, Busybox };
bool sealBoxFolders(std::string *error, Userland userland = Userland::Host);

// ---- Plug-in file header (host-order fields); see also FW_ReadTapHeader.
bool readTapHeader(const std::string &path, TYPE_TapHeader *out, std::string *error);

}  // namespace vorn::fw
