// The box's remote-screen service: a TCP listener that lets one viewer at a
// time see the box's screen (the picture a snapshot shows) as run-length
// coded 16 x 16 tiles and press keys on the box. It owns its sockets and
// the copies of the screen it compares; the event loop drives it with
// tick() (and onReadable() for the descriptors of pollFds() as soon as
// they are ready) and onChannel() for the channel notices plug-ins send it.
// It never waits: every socket is non-blocking.
#pragma once

#include <poll.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firmware_host.hpp"
#include "tap.h"
#include "wire.h"

namespace pvrsim {

// CRC-32/MPEG-2 of a text (the credentials' check value); 0 for "".
dword remoteCheck(const std::string &password);

// Bytes of the longest tile block: number, length and 256 runs.
constexpr size_t kRemoteTileBytes = (2 + RMT_TILE_SIZE * RMT_TILE_SIZE) * 4;
// Compares tile `tile` of `now` with `sent` (both 720 x 576 words
// 0x00RRGGBB) in the same pass that encodes it at out (room for
// kRemoteTileBytes): when they differ, the block stays written, the tile is
// copied to sent and its bytes are returned; 0 when the tile is the same.
size_t remoteEncodeChangedTile(const uint32_t *now, uint32_t *sent, int tile, byte *out);
// Writes the three words of a message block at out; returns 12.
size_t remoteEncodeMessage(dword id, byte *out);

// What the service needs from the box.
struct RemoteScreenHooks {
    std::function<uint64_t()> generation;                        // the display's picture number
    std::function<bool(uint64_t, vorn::fw::ScreenRect *)> damage; // changed since a picture
    std::function<void(const vorn::fw::ScreenRect &, uint32_t *)> compose;  // 0x00RRGGBB
    std::function<void(dword value)> keyEvent;     // one key event (state bits included)
    std::function<dword()> ticks;                  // the box's tick counter
    // A line for the box's operator, with the line of remote_screen.cpp
    // that says it (each such place has a rate of its own).
    std::function<void(const std::string &, int place)> say;
};

class RemoteScreen {
  public:
    static constexpr dword kTapId = 0x8E0A4230u;
    static constexpr dword kSilentTicks = 1500;       // a viewer silent this long is dropped
    static constexpr dword kCredentialTicks = 300;    // a connection must give its check by then
    static constexpr dword kFirstDelayTicks = 100;    // a wrong check's answer waits this long,
    static constexpr dword kLongestDelayTicks = 6000; // doubling for each further one up to this
    static constexpr dword kForgetTicks = 60000;      // an address's wrong checks are forgotten
    static constexpr dword kLingerTicks = 200;        // a refused socket stays to drain
    static constexpr size_t kMaxPending = 8;          // connections that have not given a check
    static constexpr size_t kMaxHeld = 16;            // checks waiting for their address's delay
    static constexpr size_t kMaxClosing = 8;
    static constexpr size_t kMaxAddresses = 256;      // addresses whose wrong checks are counted
    static constexpr size_t kLowWater = 64 * 1024;    // encode more only below this much unsent
    static constexpr size_t kPassBytes = 256 * 1024;  // encoded bytes at most per pass
    static constexpr size_t kReadBytes = 4096;        // received bytes at most per pass
    static constexpr int kKeysPerRead = 8;            // key events handed on per read at most
    // The output buffer, sized once: what may wait plus one pass's batch.
    static constexpr size_t kOutBytes = kLowWater + kPassBytes + 2 * kRemoteTileBytes + 4096;

    RemoteScreen(RemoteScreenHooks hooks, std::string password);
    ~RemoteScreen();
    RemoteScreen(const RemoteScreen &) = delete;
    RemoteScreen &operator=(const RemoteScreen &) = delete;

    // Listens on every address of the namespace; false with *error set.
    bool listen(uint16_t port, std::string *error);

    // Loop integration. pollFds fills up to max entries (the listener,
    // connections that have not given a check, the viewer with POLLOUT
    // while output waits, closing sockets) and returns their number;
    // onReadable does one descriptor's work at once; tick does everything
    // that is due (accept, read, time-outs, delayed answers, the picture
    // of whatever the last key or sync changed, send) and is enough on its
    // own when called every pass of the loop.
    int pollFds(struct pollfd *fds, int max) const;
    void onReadable(int fd);
    void tick();
    // A channel notice from a plug-in: service 1 (direct mode on) and 2
    // (direct mode off) go to the viewer as messages.
    void onChannel(dword service);
    // Closes every connection and the listener (the box quits).
    void close();

  private:
    // A line through hooks_.say, from the place in this file that calls it.
    void tell(const std::string &line, int place = __builtin_LINE()) const { hooks_.say(line, place); }
    // A connection that has not been judged yet.
    struct Caller {
        int fd = -1;
        std::string peer;
        uint32_t address = 0;
        dword since = 0;
        std::vector<byte> input;   // bytes of an incomplete message
    };
    // A check that waits for its address's delay, or a wrong one whose
    // answer does (judged).
    struct Held {
        Caller caller;
        dword check = 0;
        bool judged = false;
        dword due = 0;
    };
    struct Penalty {
        dword failures = 0;
        dword until = 0;           // the address's next check is judged from then on
    };
    struct Viewer {
        int fd = -1;
        std::string peer;
        dword lastHeard = 0;
        std::vector<byte> input;
    };

    void acceptCallers();
    void readCaller(size_t index);
    void servePending();
    void serveHeld();
    bool blocked(uint32_t address) const;
    void judge(Caller caller, dword check);
    void refuse(Caller &caller);
    void linger(int fd);
    void readViewer();
    void handleViewerWords();
    void drop(const std::string &why);
    void drainClosing();
    void takeChanges();
    void encodeBatch();
    bool put(const byte *bytes, size_t n);
    void flush();
    size_t unsent() const { return outLen_ - outSent_; }

    RemoteScreenHooks hooks_;
    dword check_;
    int listener_ = -1;
    std::vector<Caller> pending_;
    std::vector<Held> held_;
    std::map<uint32_t, Penalty> penalties_;
    Viewer viewer_;
    struct Closing {
        int fd;
        dword since;
    };
    std::vector<Closing> closing_;  // refused sockets, shut for writing
    std::vector<uint32_t> shown_;   // the screen as last taken, 0x00RRGGBB
    std::vector<uint32_t> sent_;    // what the viewer holds
    uint64_t seen_ = 0;             // the picture shown_ holds
    std::bitset<RMT_TILE_COUNT> toCheck_;  // tiles that may differ from sent_
    bool batchOpen_ = false;
    bool batchHasTiles_ = false;
    int cursor_ = 0;                // next tile of the open batch
    std::unique_ptr<byte[]> out_;   // kOutBytes: bytes not yet sent from outSent_ on
    size_t outLen_ = 0;
    size_t outSent_ = 0;
};

}  // namespace pvrsim
