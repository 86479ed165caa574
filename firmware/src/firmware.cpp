// Core of the box model: configuration, ticks, heap, plug-ins and the routing
// of events, firmware state and the simulated playback. Called through the
// TAP forwarders by plug-ins and through the host API by pvrsim, always on
// the one box thread. A plug-in is unloaded only when none of its code is on
// the stack: TAP_Exit marks it, the outermost dispatch unloads it.
#include "firmware.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "font.hpp"

namespace vorn::fw {

// Holds the one box object and runs plug-ins on it, with the host API at the end as thin forwards
// to it. A plug-in enters through loadPlugin or addPlugin, gets a table slot in addEntry and runs
// its main function; dispatch and sendEvent later call its handler. Around each such call the
// plug-in stands on the running_ stack, which tells memAlloc whom to charge and requestExit whom
// to mark. Only when that stack is empty does reapExited unload the marked ones, taking back their
// heap and slot. configure must come before loading, because it unloads everything and resets the
// state.
Firmware &Firmware::get() {
    static Firmware firmware;
    return firmware;
}

// Goes through configure so that a new box and a reconfigured one start alike; tapTable_ has no
// initialiser of its own and gets its first zeros there.
Firmware::Firmware() {
    BoxConfig initial;
    initial.diskDir = ".";
    configure(initial);
}

// Defined here and not in the header because destroying font_ needs the complete Font, which the
// header only declares.
Firmware::~Firmware() = default;

void Firmware::configure(const BoxConfig &config) {
    // Comes first, while the heap records still name their owners: unloading frees what each
    // plug-in holds, and only blocks no plug-in owned are left for the loop below.
    unloadAll();
    config_ = config;
    // "/disk/" becomes "/disk", as hostPath appends paths that start with a slash; a lone "/" is
    // kept.
    if (config_.diskDir.size() > 1 && config_.diskDir.back() == '/') {
        config_.diskDir.pop_back();
    }
    start_ = std::chrono::steady_clock::now();
    clockStarted_ = false;
    manualTicks_ = 0;
    // Blocks still held are left out of the new counts but stay freeable:
    // in-process callers may still use and free them.
    for (auto &block : heap_) {
        block.second.counted = false;
        // Without an owner, the block cannot be taken for that of a later plug-in with the same id
        // and freed when that one ends.
        block.second.owner = 0;
    }
    heapInUse_ = 0;
    heapPeak_ = 0;
    notices_.clear();
    misuseSites_.clear();
    std::memset(tapTable_, 0, sizeof tapTable_);
    normalTaken_ = false;
    currentDir_ = "/";
    files_.clear();
    nextFile_ = 1;
    playFile_ = 0;
    playPath_.clear();
    regions_.clear();
    nextRegion_ = 1;
    // The number moves on instead of restarting, so a picture from before the change has a lower
    // one; the damage known begins anew from here.
    ++displayGeneration_;
    damage_.clear();
    damageKnownFrom_ = displayGeneration_;
}

// ---- Ticks

// The counter stands at the offset until the first TAP_Main, so that a plug-in
// reads there exactly what --tick-offset and --uptime say however slowly the
// box came up (an emulated target loads its plug-ins slowly).
void Firmware::startClock() {
    // Only the first main function after a configure sets the start; later plug-ins find the
    // counter running.
    if (!clockStarted_) {
        clockStarted_ = true;
        start_ = std::chrono::steady_clock::now();
    }
}

dword Firmware::tick() const {
    uint64_t ticks = manualTicks_;
    if (!config_.manualClock && clockStarted_) {
        auto elapsed = std::chrono::steady_clock::now() - start_;
        // One tick is 10 ms and fractions are dropped: 1234 ms give 123 ticks.
        ticks = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 10);
    }
    // The counter is 32 bits on the box and wraps; the offset lets tests start near the wrap.
    return static_cast<dword>(config_.tickOffset + ticks);
}

dword Firmware::uptime() const {
    // The subtraction takes the offset out again, across a wrap too: with offset 0xFFFFFFF0 and
    // 0x20 ticks passed, tick() is 0x10, and 0x10 - 0xFFFFFFF0 is 0x20 in 32 bits.
    return static_cast<dword>(config_.uptime + (tick() - config_.tickOffset));
}

// Under the manual clock a pause passes at once: the counter moves on by the
// pause and no idle event runs meanwhile, as on the box, where the one thread
// is held by the pausing plug-in.
void Firmware::delay(dword ticks) {
    if (config_.manualClock) {
        manualTicks_ += ticks;
        return;
    }
    // Widened before the multiplication, since a long pause times 10 would not fit in 32 bits.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<uint64_t>(ticks) * 10));
}

bool Firmware::advance(dword ticks) {
    // Refused while a plug-in's code runs, because the idle events would enter its handler again
    // from inside its own call.
    if (!config_.manualClock || !running_.empty()) {
        return false;
    }
    for (dword i = 0; i < ticks; ++i) {
        // The counter moves before the event, so handlers read the new tick. A handler that calls
        // delay moves it further, so the counter can gain more than the ticks asked for.
        ++manualTicks_;
        dispatch(EVT_IDLE, 0, 0);
    }
    return true;
}

// ---- Heap

void *Firmware::memAlloc(dword size) {
    if (size == 0) {
        misuse("TAP_MemAlloc", "size 0");
    }
    // A limit of 0 means none. With a limit of 1000 and 900 in use, 100 more bytes fit and 101 do
    // not; only the sizes asked for count.
    if (config_.heapLimit != 0 && heapInUse_ + size > config_.heapLimit) {
        return nullptr;
    }
    // Size 0 still gets a block of its own, recorded with size 0, so the caller has a pointer that
    // memFree accepts.
    void *block = std::malloc(size != 0 ? size : 1);
    if (!block) {
        return nullptr;
    }
    // The owner is the innermost running plug-in, or 0 when the host calls with none running.
    heap_[block] = HeapBlock{size, currentTapId(), true};
    heapInUse_ += size;
    heapPeak_ = std::max(heapPeak_, heapInUse_);
    return block;
}

int Firmware::memFree(void *p) {
    // Looked up before anything is freed, so that an unknown pointer does not reach free(), which
    // would corrupt the host's own heap. Only the start of a block is found, not an address inside
    // it.
    auto it = heap_.find(p);
    if (it == heap_.end()) {
        // Null frees nothing, as free() does; anything else was never
        // handed out, or was freed already.
        if (p) {
            misuse("TAP_MemFree", "not a block of the heap (never allocated, or freed already)");
        }
        return 0;
    }
    if (it->second.counted) {
        // Capped at the count itself, as an unsigned total would wrap to a huge number below zero.
        heapInUse_ -= std::min<size_t>(it->second.size, heapInUse_);
    }
    std::free(p);
    heap_.erase(it);
    return 1;
}

// The firmware takes back what an ended plug-in still holds, so that the
// box's heap does not shrink with every start of a leaky plug-in; the
// notice tells how much that was.
void Firmware::reclaimHeap(const Plugin &plugin) {
    size_t bytes = 0;
    size_t blocks = 0;
    for (auto it = heap_.begin(); it != heap_.end();) {
        if (it->second.owner != plugin.tapId) {
            ++it;
            continue;
        }
        bytes += it->second.size;
        blocks++;
        if (it->second.counted) {
            heapInUse_ -= std::min<size_t>(it->second.size, heapInUse_);
        }
        std::free(const_cast<void *>(it->first));
        it = heap_.erase(it);
    }
    if (blocks != 0) {
        notices_.push_back(plugin.name + " ended holding " + std::to_string(bytes) +
                           " bytes of heap in " + std::to_string(blocks) +
                           " blocks; the firmware took them back");
    }
}

std::vector<std::string> Firmware::takeNotices() {
    std::vector<std::string> out;
    // The swap leaves the list empty, so a notice is handed out once.
    out.swap(notices_);
    return out;
}

// ---- Plug-ins

int Firmware::loadPlugin(const std::string &path, std::string *error) {
    // Gives 1 when the plug-in stays resident, 0 when it ran and ended at once, and -1 with *error
    // set when it could not be loaded.
    TYPE_TapHeader header;
    std::string why;
    // The header is read from the file, so a wrong file or a taken id is turned away before
    // dlopen, which would already run the library's constructors.
    if (!readTapHeader(path, &header, &why)) {
        *error = path + ": not a plug-in file: " + why;
        return -1;
    }
    // The same file loaded twice would share one copy of its globals.
    if (findPlugin(header.tapId)) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%X", header.tapId);
        *error = path + ": a plug-in with id " + id + " already runs";
        return -1;
    }
    // Clears a message left by an earlier call, so the text reported below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes a missing function fail here and not in the middle of a later event.
    // RTLD_LOCAL keeps one plug-in's symbols from serving another, as they all export the same
    // entry names.
    DlHandle library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        const char *msg = dlerror();
        *error = path + ": cannot load: " + (msg ? msg : "unknown error");
        return -1;
    }
    auto main = reinterpret_cast<MainFn>(dlsym(library.get(), "TAP_Main"));
    auto handler = reinterpret_cast<HandlerFn>(dlsym(library.get(), "TAP_EventHandler"));
    if (!main || !handler) {
        *error = path + ": TAP_Main or TAP_EventHandler missing";
        return -1;
    }
    // One byte longer than the header's field and zeroed, so a name that fills the field still
    // ends in a null.
    char name[sizeof header.name + 1] = {};
    std::memcpy(name, header.name, sizeof header.name);
    int result = addPlugin(header.tapId, name, path, main, handler, std::move(library));
    // Both entry points were checked above, so a negative result can only mean a full table.
    if (result < 0) {
        *error = path + ": no free plug-in slot (16 running)";
    }
    return result;
}

int Firmware::addEntry(std::unique_ptr<Plugin> plugin) {
    int slot = -1;
    for (int i = 0; i < TAP_TABLE_SLOTS; ++i) {
        // A handle of 0 marks a free slot. That is why the handle below is built from slot + 1
        // with the top bit set: slot 0 gets 0x80000001.
        if (tapTable_[i].handle == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        // The entry is destroyed on this return, which also closes its library.
        return -1;
    }
    plugin->slot = slot;
    tapTable_[slot].handle = 0x80000000u | static_cast<dword>(slot + 1);
    std::snprintf(tapTable_[slot].fileName, sizeof tapTable_[slot].fileName, "%s",
                  plugin->path.c_str());
    plugins_.push_back(std::move(plugin));
    return slot;
}

int Firmware::addPlugin(dword tapId, const std::string &name, const std::string &fileName,
                        MainFn main, HandlerFn handler, DlHandle library) {
    if (!main || !handler) {
        return -1;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->tapId = tapId;
    plugin->name = name;
    plugin->path = fileName;
    plugin->library = std::move(library);
    plugin->main = main;
    plugin->handler = handler;
    // Taken before the move. The object stays where it is when plugins_ grows, so the pointer
    // holds until the plug-in is unloaded.
    Plugin *p = plugin.get();
    if (addEntry(std::move(plugin)) < 0) {
        return -1;
    }
    startClock();
    running_.push_back(p);
    // The plug-in is in the table and on the stack by now, so its main function can allocate under
    // its own id and ask to exit.
    int resident = p->main();
    running_.pop_back();
    if (resident == 0) {
        p->exitRequested = true;
    }
    // Read before reaping, which may destroy *p.
    bool stays = !p->exitRequested;
    // When one plug-in loads another, the outer one's code is still on the stack; unloading then
    // waits for the outermost call.
    if (running_.empty()) {
        reapExited();
    }
    return stays ? 1 : 0;
}

int Firmware::addService(dword tapId, const std::string &name, const std::string &fileName,
                         HandlerFn handler) {
    // A service has no main function, so adding one runs no code and does not start the clock. It
    // does take a table slot, like a plug-in.
    if (!handler || findPlugin(tapId)) {
        return -1;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->tapId = tapId;
    plugin->name = name;
    plugin->path = fileName;
    plugin->handler = handler;
    plugin->service = true;
    return addEntry(std::move(plugin)) < 0 ? -1 : 0;
}

void Firmware::removeService(dword tapId) {
    for (size_t i = 0; i < plugins_.size(); ++i) {
        if (plugins_[i]->service && plugins_[i]->tapId == tapId) {
            unload(i);
            // Unloading shifts the list, so the loop ends here; addService lets in no second entry
            // with the same id.
            return;
        }
    }
}

bool Firmware::serviceHeader(const std::string &fileName, TYPE_TapHeader *out) const {
    for (const auto &p : plugins_) {
        if (!p->service || p->path != fileName) {
            continue;
        }
        // Builds the header from the entry itself, since a service is not loaded from a plug-in
        // file; long names are cut to their fields. When no service has this file name, *out is
        // left as it was.
        std::memset(out, 0, sizeof *out);
        std::memcpy(out->magic, TAP_HEADER_MAGIC, sizeof out->magic);
        out->headerVersion = TAP_HEADER_VERSION;
        out->tapId = p->tapId;
        std::snprintf(out->name, sizeof out->name, "%s", p->name.c_str());
        std::snprintf(out->description, sizeof out->description, "Built into the box.");
        std::snprintf(out->version, sizeof out->version, "1.0");
        std::snprintf(out->author, sizeof out->author, "pvrsim");
        return true;
    }
    return false;
}

// What the firmware's lists say of one entry.
static PluginInfo pluginInfo(const Plugin &p) { return {p.tapId, p.name, p.path, p.service}; }

std::vector<PluginInfo> Firmware::plugins() const {
    std::vector<PluginInfo> out;
    for (const auto &p : plugins_) {
        // An entry marked for exit may still be loaded while its code returns, but it counts as
        // gone here and in pluginCount.
        if (!p->exitRequested && !p->service) {
            out.push_back(pluginInfo(*p));
        }
    }
    return out;
}

std::vector<PluginInfo> Firmware::services() const {
    std::vector<PluginInfo> out;
    for (const auto &p : plugins_) {
        if (p->service) {
            out.push_back(pluginInfo(*p));
        }
    }
    return out;
}

std::vector<PluginInfo> Firmware::tableEntries() const {
    std::vector<const Plugin *> held;
    for (const auto &p : plugins_) {
        if (!p->exitRequested) {
            held.push_back(p.get());
        }
    }
    // A slot freed by an unload is taken by the next entry, so load order
    // and slot order may differ.
    std::sort(held.begin(), held.end(),
              [](const Plugin *a, const Plugin *b) { return a->slot < b->slot; });
    std::vector<PluginInfo> out;
    for (const Plugin *p : held) {
        out.push_back(pluginInfo(*p));
    }
    return out;
}

size_t Firmware::pluginCount() const {
    size_t n = 0;
    for (const auto &p : plugins_) {
        n += (!p->exitRequested && !p->service) ? 1 : 0;
    }
    return n;
}

void Firmware::dispatch(word event, dword param1, dword param2) {
    // Index loop: a handler may load nothing, but it may mark itself for exit.
    for (size_t i = 0; i < plugins_.size(); ++i) {
        Plugin *p = plugins_[i].get();
        // Services are passed over, as they receive only what sendEvent addresses to them.
        if (p->exitRequested || p->service) {
            continue;
        }
        running_.push_back(p);
        dword result = p->handler(event, param1, param2);
        // A key is consumed or passed on as it came; other events' answers
        // (the launcher's sub-code results) are between the plug-in and
        // their sender.
        if (event == EVT_KEY && result != 0 && result != param1) {
            char what[128];
            std::snprintf(what, sizeof what,
                          "event 0x%X with 0x%X answered 0x%X: only 0 (consumed) or 0x%X "
                          "(passed on)",
                          event, param1, result, param1);
            // No TAP call site exists for an answer, so the handler's address stands in for it and
            // the misuse is reported once per handler.
            misuseAt(reinterpret_cast<const void *>(p->handler), "TAP_EventHandler", what);
        }
        running_.pop_back();
        // An answer of 0 consumes the event, and plug-ins loaded later do not see it. Idle and
        // stop events go on to the rest whatever the answer.
        if (result == 0 && event != EVT_IDLE && event != EVT_STOP) {
            break;
        }
    }
    if (running_.empty()) {
        reapExited();
    }
}

int Firmware::sendEvent(dword tapId, word event, dword param1, dword param2) {
    bool keyValue = keyKnown(KEY_CODE(param1)) && KEY_STATE(param1) <= KEY_STATE_RELEASE;
    if (event == EVT_KEY && !keyValue) {
        char what[64];
        std::snprintf(what, sizeof what, "0x%X is not a key event value", param1);
        // The bad key value is reported but still delivered.
        misuse("FW_SendEvent", what);
    }
    // Finds services as well as plug-ins. The handler's answer is dropped: 0 says only that the
    // event was delivered, -1 that no such entry is active.
    Plugin *p = findPlugin(tapId);
    if (!p) {
        return -1;
    }
    running_.push_back(p);
    p->handler(event, param1, param2);
    running_.pop_back();
    if (running_.empty()) {
        reapExited();
    }
    return 0;
}

void Firmware::requestExit() {
    if (!running_.empty()) {
        // Only a mark: the call returns to the plug-in, whose code runs on until it returns by
        // itself. With no plug-in running nothing happens.
        running_.back()->exitRequested = true;
    }
}

dword Firmware::currentTapId() const {
    return running_.empty() ? 0 : running_.back()->tapId;
}

Plugin *Firmware::findPlugin(dword tapId) {
    for (auto &p : plugins_) {
        // A marked entry is no longer found, so no further event is sent to it.
        if (p->tapId == tapId && !p->exitRequested) {
            return p.get();
        }
    }
    return nullptr;
}

void Firmware::reapExited() {
    // Runs from the end, because unload erases an entry and moves the later ones down. Callers
    // must have an empty running_, or code still on the stack would be unmapped.
    for (size_t i = plugins_.size(); i-- > 0;) {
        if (plugins_[i]->exitRequested) {
            unload(i);
        }
    }
}

void Firmware::unload(size_t index) {
    Plugin *p = plugins_[index].get();
    if (p->slot >= 0) {
        std::memset(&tapTable_[p->slot], 0, sizeof tapTable_[p->slot]);
    }
    // Must come before the erase, which destroys *p and closes its library, as the owner's id and
    // name are still needed.
    reclaimHeap(*p);
    plugins_.erase(plugins_.begin() + static_cast<long>(index));
}

void Firmware::unloadAll() {
    // Emptied first, as its pointers would otherwise outlive their plug-ins. No stop event is sent
    // from here; a caller that wants plug-ins told must dispatch it beforehand.
    running_.clear();
    while (!plugins_.empty()) {
        unload(plugins_.size() - 1);
    }
}

void Firmware::getState(dword *s, dword *sub) const {
    if (s) {
        *s = config_.state;
    }
    if (sub) {
        *sub = config_.subState;
    }
}

// ---- Playback

bool Firmware::play(const std::string &path, std::string *error) {
    std::string prefix = std::string(kLinuxDiskPath) + "/";
    std::string fwPath;
    std::string linuxPath;
    if (path.compare(0, prefix.size(), prefix) == 0) {
        // The cut keeps the prefix's last slash: "/mnt/hd/a/b.rec" becomes "/a/b.rec".
        fwPath = path.substr(prefix.size() - 1);
        linuxPath = path;
    } else if (!path.empty() && path[0] == '/') {
        fwPath = path;
        linuxPath = std::string(kLinuxDiskPath) + path;
    } else {
        *error = "not a firmware path or a path below /mnt/hd";
        return false;
    }
    std::string normal;
    if (!resolve(fwPath.c_str(), &normal)) {
        *error = "path leaves the disk";
        return false;
    }
    struct stat st;
    if (::stat(hostPath(normal).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "no such file";
        return false;
    }
    // Only after all checks, so a refused path leaves the current playback as it is.
    stopPlay();
    OpenFile f;
    f.linuxPath = linuxPath;  // as given: the client resolves symbolic links itself
    // The entry has no descriptor: filePath can name the file, while flen and fread on this handle
    // give 0.
    playFile_ = static_cast<TYPE_File>(newHandle(std::move(f)));
    playPath_ = linuxPath;
    return true;
}

void Firmware::stopPlay() {
    if (playFile_ != 0) {
        files_.erase(playFile_);
    }
    playFile_ = 0;
    playPath_.clear();
}

std::string Firmware::playingPath() const {
    return playPath_;
}

int Firmware::getPlayInfo(TYPE_PlayInfo *info) {
    if (!info) {
        misuse("TAP_Hdd_GetPlayInfo", "record null");
        return 0;
    }
    static const TYPE_PlayInfo zeroed = {};
    // The whole record is compared, so a single stale byte counts. The misuse is only reported;
    // the record is filled all the same.
    if (std::memcmp(info, &zeroed, sizeof zeroed) != 0) {
        misuse("TAP_Hdd_GetPlayInfo", "record not zeroed first");
    }
    if (playFile_ == 0) {
        // Only these two fields are written when nothing plays. The result is still 1, as 0 is
        // kept for a null record.
        info->playMode = PLAYMODE_None;
        info->file = 0;
        return 1;
    }
    info->playMode = PLAYMODE_Playing;
    info->trickMode = 0;
    // The length and position are fixed figures: the simulated playback does not advance.
    info->duration = 30;
    info->durationSec = 1800;
    info->currentBlock = 0;
    info->totalBlock = 1000;
    info->file = playFile_;
    return 1;
}

// ---- Host API

std::string defaultFirmwareDat() {
#ifdef VORN_FIRMWARE_DAT
    struct stat st;
    // The built-in path is given only if it exists on this machine; otherwise the result is empty.
    if (::stat(VORN_FIRMWARE_DAT, &st) == 0) {
        return VORN_FIRMWARE_DAT;
    }
#endif
    return "";
}

void configure(const BoxConfig &config) { Firmware::get().configure(config); }
const BoxConfig &config() { return Firmware::get().config(); }
int loadPlugin(const std::string &path, std::string *error) {
    return Firmware::get().loadPlugin(path, error);
}
int addPlugin(dword tapId, const std::string &name, const std::string &fileName, MainFn main,
              HandlerFn handler) {
    // An in-process plug-in has no library, so its handle stays empty and unloading closes
    // nothing.
    return Firmware::get().addPlugin(tapId, name, fileName, main, handler, DlHandle());
}
std::vector<PluginInfo> plugins() { return Firmware::get().plugins(); }
void dispatch(word event, dword param1, dword param2) {
    Firmware::get().dispatch(event, param1, param2);
}
int sendEvent(dword tapId, word event, dword param1, dword param2) {
    // site_ keeps the address of the last TAP call, so it is cleared here; a misuse found in a
    // host call is then not pinned on a plug-in.
    return Firmware::get().at(nullptr).sendEvent(tapId, event, param1, param2);
}
void unloadAll() { Firmware::get().unloadAll(); }
size_t pluginCount() { return Firmware::get().pluginCount(); }
int addService(dword tapId, const std::string &name, const std::string &fileName,
               HandlerFn handler) {
    return Firmware::get().addService(tapId, name, fileName, handler);
}
void removeService(dword tapId) { Firmware::get().removeService(tapId); }
std::vector<PluginInfo> services() { return Firmware::get().services(); }
std::vector<PluginInfo> tableEntries() { return Firmware::get().tableEntries(); }
bool serviceHeader(const std::string &fileName, TYPE_TapHeader *out) {
    return Firmware::get().serviceHeader(fileName, out);
}
bool advanceTicks(dword ticks) { return Firmware::get().advance(ticks); }
uint64_t displayGeneration() { return Firmware::get().displayGeneration(); }
void injectKey(dword code) {
    // Press and release are two separate events, the release state standing in the bits from 24
    // up. A plug-in that exits on the press misses the release, which can then reach the next one.
    Firmware::get().dispatch(EVT_KEY, code, 0);
    Firmware::get().dispatch(EVT_KEY, code | (static_cast<dword>(KEY_STATE_RELEASE) << 24), 0);
}
void setState(dword state, dword subState) { Firmware::get().setState(state, subState); }
bool play(const std::string &path, std::string *error) {
    return Firmware::get().play(path, error);
}
void stopPlay() { Firmware::get().stopPlay(); }
std::string playingPath() { return Firmware::get().playingPath(); }
bool normalDisplayTaken() { return Firmware::get().normalTaken(); }
size_t heapInUse() { return Firmware::get().heapInUse(); }
size_t heapPeak() { return Firmware::get().heapPeak(); }
std::vector<std::string> takeNotices() { return Firmware::get().takeNotices(); }
size_t misuseCount() { return Firmware::get().misuseCount(); }
std::vector<uint8_t> screenRgba() { return Firmware::get().screenRgba(); }
bool screenDamage(uint64_t since, ScreenRect *box) {
    return Firmware::get().screenDamage(since, box);
}
void composeRgb(const ScreenRect &rect, uint32_t *rgb) { Firmware::get().composeRgb(rect, rgb); }
bool writeSnapshot(const std::string &path) {
    return writePng(path, screenRgba(), kScreenWidth, kScreenHeight);
}
std::string fontDescription() { return Firmware::get().fontDescription(); }

}  // namespace vorn::fw
