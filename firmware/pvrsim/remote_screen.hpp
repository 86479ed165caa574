// The box's remote-screen service: a TCP listener that lets one viewer at a
// time see the box's screen (the picture a snapshot shows) as run-length
// coded 16 x 16 tiles and press keys on the box. It owns its sockets and
// the copies of the screen it compares; the event loop drives it with
// tick() (and onReadable() when it watches the descriptors of pollFds()),
// onDisplaySync() after a display sync, and onChannel() for the channel
// notices plug-ins send it. It never waits: every socket is non-blocking.
#pragma once

#include <poll.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tap.h"
#include "wire.h"

namespace pvrsim {

// CRC-32/MPEG-2 of a text (the credentials' check value); 0 for "".
dword remoteCheck(const std::string &password);

// Appends one tile block (number, length, runs) for tile `tile` of a screen
// of 720 x 576 words 0x00RRGGBB; returns the bytes appended.
size_t remoteEncodeTile(const uint32_t *screen, int tile, std::vector<byte> *out);
// Appends the three words of a message block.
void remoteEncodeMessage(dword id, std::vector<byte> *out);
// True when tile `tile` differs between two screens.
bool remoteTileDiffers(const uint32_t *a, const uint32_t *b, int tile);

// What the service needs from the box.
struct RemoteScreenHooks {
    std::function<std::vector<uint8_t>()> screen;  // RGBA, 720 x 576, as of the last sync
    std::function<void(dword value)> keyEvent;     // one key event (state bits included)
    std::function<dword()> ticks;                  // the box's tick counter
    std::function<void(const std::string &)> say;  // a line for the box's operator
};

class RemoteScreen {
  public:
    static constexpr dword kTapId = 0x8E0A4230u;
    static constexpr dword kSilentTicks = 1500;       // a viewer silent this long is dropped
    static constexpr dword kLingerTicks = 200;        // a refused viewer's socket stays to drain
    static constexpr size_t kLowWater = 64 * 1024;    // encode more only below this much unsent
    static constexpr size_t kPassBytes = 256 * 1024;  // encoded bytes at most per pass
    static constexpr size_t kReadBytes = 4096;        // received bytes at most per pass
    static constexpr size_t kMaxUnsent = 8u << 20;    // a viewer that lets more pile up is dropped

    RemoteScreen(RemoteScreenHooks hooks, std::string password);
    ~RemoteScreen();
    RemoteScreen(const RemoteScreen &) = delete;
    RemoteScreen &operator=(const RemoteScreen &) = delete;

    // Listens on every address of the namespace; false with *error set.
    bool listen(uint16_t port, std::string *error);

    // Loop integration. pollFds fills up to max entries (the listener, the
    // viewer, a closing socket; POLLOUT while output waits) and returns
    // their number; onReadable does one descriptor's work at once; tick does
    // everything that is due (accept, read, time-outs, encode, send) and is
    // enough on its own when called every pass of the loop.
    int pollFds(struct pollfd *fds, int max) const;
    void onReadable(int fd);
    void tick();
    // The box's screen may have changed: note which tiles differ from what
    // the viewer was sent.
    void onDisplaySync();
    // A channel notice from a plug-in: service 1 (direct mode on) and 2
    // (direct mode off) go to the viewer as messages.
    void onChannel(dword service);
    // Closes the viewer and the listener (the box quits).
    void close();

  private:
    struct Viewer {
        int fd = -1;
        std::string peer;
        bool authenticated = false;
        dword lastHeard = 0;
        std::vector<byte> input;  // bytes of an incomplete message
        std::vector<byte> out;    // bytes not yet sent, from outSent on
        size_t outSent = 0;
    };

    void acceptViewers();
    void readViewer();
    void handleWords();
    void authenticate(dword check);
    void drop(const std::string &why);
    void drainClosing();
    void takeScreen();
    void encodeBatch();
    void flush();
    size_t unsent() const { return viewer_.out.size() - viewer_.outSent; }

    RemoteScreenHooks hooks_;
    dword check_;
    int listener_ = -1;
    Viewer viewer_;
    int closing_ = -1;        // a refused viewer's socket, shut for writing
    dword closingSince_ = 0;
    std::vector<uint32_t> shown_;  // the screen at the last sync, 0x00RRGGBB
    std::vector<uint32_t> sent_;   // what the viewer holds
    std::bitset<RMT_TILE_COUNT> dirty_;
    bool batchOpen_ = false;
    int cursor_ = 0;               // next tile of the open batch
};

}  // namespace pvrsim
