// The box model: one Firmware object owns everything the emulated firmware
// knows (plug-ins, ticks, heap, files, OSD, playback). The extern "C" TAP and
// FW_ entry points and the host API forward to Firmware::get(). Everything
// runs on the box's one thread. Each TAP call checks the arguments the
// interface fixes; a call that breaks them is a misuse, reported once for
// each place in a plug-in that makes such a call (misuse.cpp).
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "firmware_host.hpp"
#include "fw_kit.h"

namespace vorn::fw {

// A file descriptor that closes itself.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A dlopen() handle that closes itself.
struct DlCloser {
    void operator()(void *h) const {
        if (h) {
            dlclose(h);
        }
    }
};
using DlHandle = std::unique_ptr<void, DlCloser>;

struct Plugin {
    dword tapId = 0;
    std::string name;
    std::string path;
    DlHandle library;                    // empty for in-process plug-ins
    MainFn main = nullptr;
    HandlerFn handler = nullptr;
    bool exitRequested = false;          // TAP_Exit called; unload once its code returns
    bool service = false;                // built into the box: only FW_SendEvent reaches it
    int slot = -1;                       // FW_TapTable slot
};

struct OpenFile {
    UniqueFd fd;
    std::string linuxPath;               // as plug-ins see it, below /mnt/hd
};

// Pixel rows on cache-line boundaries: a 16-pixel piece at a multiple of
// 16 pixels (a remote-screen tile's row) is then one line, not two.
template <typename T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <typename U>
    LineAligned(const LineAligned<U> &) {}
    T *allocate(size_t n) {
        void *p = ::operator new(n * sizeof(T), std::align_val_t(64));
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { ::operator delete(p, std::align_val_t(64)); }
    bool operator==(const LineAligned &) const { return true; }
    bool operator!=(const LineAligned &) const { return false; }
};
using PixelBuffer = std::vector<uint32_t, LineAligned<uint32_t>>;

struct Region {
    word handle = 0;
    int x = 0, y = 0, w = 0, h = 0;
    PixelBuffer pixels;                  // ARGB being drawn
    PixelBuffer shown;                   // ARGB at the last sync; empty before
    ScreenRect drawn;                    // region coordinates drawn since the last sync
};

class Font;

class Firmware {
  public:
    static Firmware &get();
    Firmware();
    ~Firmware();

    void configure(const BoxConfig &config);
    const BoxConfig &config() const { return config_; }

    // Ticks. The counter stands at the offset until the first TAP_Main starts it.
    dword tick() const;
    dword uptime() const;
    void delay(dword ticks);
    bool advance(dword ticks);

    // Misuse. A TAP forwarder names the caller's return address (the call
    // site) before it calls on, so that a check further in knows where the
    // call came from; misuse() reports a broken rule of the call once for
    // that site and counts it.
    Firmware &at(const void *site) {
        site_ = site;
        return *this;
    }
    void misuse(const char *call, const std::string &what);
    void misuseAt(const void *site, const char *call, const std::string &what);
    size_t misuseCount() const { return misuseSites_.size(); }
    // Reports a misuse when [p, p + size) starts inside a heap block and
    // runs past its end (what names the argument), and gives false: the
    // call then touches nothing, where a box would write on into its heap.
    // Other memory, which the firmware does not know, passes.
    bool checkHeapRange(const char *call, const void *p, size_t size, const char *what);
    // Bytes from p to the end of the heap block that holds it; false when p
    // lies in no block.
    bool heapRoom(const void *p, size_t *room) const;
    // Reports a misuse for a null or empty name or one with a folder in it.
    bool checkName(const char *call, const char *name);

    // Heap.
    void *memAlloc(dword size);
    int memFree(void *p);
    size_t heapInUse() const { return heapInUse_; }
    size_t heapPeak() const { return heapPeak_; }
    std::vector<std::string> takeNotices();

    // Plug-ins.
    int loadPlugin(const std::string &path, std::string *error);
    int addPlugin(dword tapId, const std::string &name, const std::string &fileName,
                  MainFn main, HandlerFn handler, DlHandle library);
    std::vector<PluginInfo> plugins() const;
    size_t pluginCount() const;
    int addService(dword tapId, const std::string &name, const std::string &fileName,
                   HandlerFn handler);
    void removeService(dword tapId);
    std::vector<PluginInfo> services() const;
    std::vector<PluginInfo> tableEntries() const;
    bool serviceHeader(const std::string &fileName, TYPE_TapHeader *out) const;
    void dispatch(word event, dword param1, dword param2);
    int sendEvent(dword tapId, word event, dword param1, dword param2);
    void requestExit();
    dword currentTapId() const;
    tTAPTableEntry *tapTable() { return tapTable_; }
    void unloadAll();

    // State.
    void setState(dword s, dword sub) {
        config_.state = s;
        config_.subState = sub;
    }
    void getState(dword *s, dword *sub) const;
    void exitNormal() { normalTaken_ = true; }
    void enterNormal() { normalTaken_ = false; }
    bool normalTaken() const { return normalTaken_; }
    const byte *mac() const { return config_.mac.data(); }

    // Files (firmware view of the disk).
    const char *currentDir() const { return currentDir_.c_str(); }
    bool changeDir(const char *path);
    bool exists(const char *name);
    TYPE_File fopen(const char *name);
    TYPE_File create(const char *name, byte attr);
    dword flen(TYPE_File f);
    dword fread(void *buf, dword blockSize, dword count, TYPE_File f);
    dword fwrite(const void *buf, dword blockSize, dword count, TYPE_File f);
    void fclose(TYPE_File f);
    int remove(const char *name);
    bool filePath(TYPE_File f, char *out, dword size);
    // Firmware path of a name relative to the current folder, normalised;
    // false when it would climb above the disk's root or is not valid.
    bool resolve(const char *name, std::string *fwPath) const;
    std::string hostPath(const std::string &fwPath) const;

    // Playback.
    bool play(const std::string &path, std::string *error);
    void stopPlay();
    std::string playingPath() const;
    int getPlayInfo(TYPE_PlayInfo *info);

    // OSD.
    word osdCreate(dword x, dword y, dword w, dword h, byte lutIdx, int flag);
    int osdDelete(word rgn);
    int osdFillBox(word rgn, dword x, dword y, dword w, dword h, dword colour);
    int osdDrawPixmap(word rgn, dword x, dword y, dword w, dword h, const void *pixels,
                      bool sprite, byte format);
    void osdSync();
    uint64_t displayGeneration() const { return displayGeneration_; }
    int osdPutString(word rgn, dword x, dword y, dword maxX, const char *text, dword fg,
                     dword bg, byte fontSize);
    dword osdStringWidth(const char *text, byte fontSize);
    std::vector<uint8_t> screenRgba() const;
    bool screenDamage(uint64_t since, ScreenRect *box) const;
    void composeRgb(const ScreenRect &rect, uint32_t *rgb) const;
    std::string fontDescription();

  private:
    Plugin *findPlugin(dword tapId);
    int addEntry(std::unique_ptr<Plugin> plugin);
    void startClock();
    void reapExited();
    void unload(size_t index);
    void reclaimHeap(const Plugin &plugin);
    int newHandle(OpenFile file);
    OpenFile *file(TYPE_File f, const char *call);   // a misuse of call when not open
    bool checkTransfer(const char *call, const void *buf, dword blockSize, dword count);
    Font &font();
    Region *region(word rgn);
    // The region of a drawing call, with a misuse reported when the handle
    // is not one, or the rectangle is empty or reaches out of it.
    Region *drawingRegion(const char *call, word rgn, dword x, dword y, dword w, dword h);
    void fillBox(Region *r, dword x, dword y, dword w, dword h, dword colour);
    void noteDrawn(Region *r, int x, int y, int w, int h);
    void noteDamage(const ScreenRect &screenBox);

    BoxConfig config_;
    std::chrono::steady_clock::time_point start_;  // wall clock: when the counter started
    bool clockStarted_ = false;          // the first TAP_Main has been called
    uint64_t manualTicks_ = 0;           // manual clock: ticks advanced since the start
    struct HeapBlock {
        dword size;
        dword owner;                     // plug-in whose code allocated it, 0 for none
        bool counted;                    // in heapInUse_ (false: from before configure)
    };
    std::map<const void *, HeapBlock> heap_;       // ordered: the block that holds a pointer
    std::vector<std::string> notices_;  // for the box's operator, oldest first
    size_t heapInUse_ = 0;
    size_t heapPeak_ = 0;

    std::vector<std::unique_ptr<Plugin>> plugins_;  // load order
    std::vector<Plugin *> running_;                 // stack of plug-ins whose code runs
    tTAPTableEntry tapTable_[TAP_TABLE_SLOTS];
    bool normalTaken_ = false;

    std::string currentDir_ = "/";
    std::map<dword, OpenFile> files_;
    dword nextFile_ = 1;
    TYPE_File playFile_ = 0;                        // 0 when nothing plays
    std::string playPath_;

    std::vector<Region> regions_;                   // creation order: later ones on top
    word nextRegion_ = 1;
    uint64_t displayGeneration_ = 0;                // TAP_Osd_Sync calls since configure
    struct Damage {
        uint64_t generation;                        // the picture that changed there
        ScreenRect box;
    };
    std::vector<Damage> damage_;                    // the latest pictures' changes, oldest first
    uint64_t damageKnownFrom_ = 0;                  // damage_ covers every picture after this one
    std::unique_ptr<Font> font_;

    const void *site_ = nullptr;                    // return address of the TAP call being made
    std::set<std::pair<std::string, const void *>> misuseSites_;  // call, site: reported
};

}  // namespace vorn::fw
