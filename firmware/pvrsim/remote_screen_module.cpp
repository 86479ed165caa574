// The remote-screen service as a module of the box: its options, its place
// in the plug-in table (id 0x8E0A4230, so the kit's channel reaches it) and
// its hooks into the event loop. The service itself (remote_screen.cpp)
// knows nothing of the loop; this file gives it the box's screen, key
// injection and ticks, watches its sockets so that a key is handed on as
// soon as it arrives, and calls it once a pass.
#include <cstdint>
#include <map>
#include <memory>

#include "pvrsim.hpp"
#include "remote_screen.hpp"

namespace pvrsim {
namespace {

// Options fill port and password; rsStart then creates service, and rsStop destroys it. A null
// service means the module is off or stopped, which the channel and watch callbacks test before
// using it.
struct RemoteModule {
    unsigned port = 0;                    // --remote-screen, 0 = off
    std::string password;                 // --remote-password, "" = none
    std::unique_ptr<RemoteScreen> service;
    int passHook = -1;
    struct Watched {
        int id;
        // The events last registered with the loop, kept so that rsSyncWatches calls changeWatch
        // only on a real difference.
        short events;
    };
    std::map<int, Watched> watches;       // by descriptor
};

RemoteModule gModule;

dword rsChannel(word event, dword param1, dword) {
    if (event == EVT_CHANNEL && gModule.service) {
        gModule.service->onChannel(param1);
    }
    return 0;
}

// The loop's watches follow the service's descriptors after each piece of
// its work.
void rsSyncWatches() {
    // The limits in RemoteScreen add up to 18 entries (one listener, 8 pending, one viewer, 8
    // closing), so 64 leaves room.
    struct pollfd fds[64];
    int n = gModule.service->pollFds(fds, 64);
    std::map<int, short> wanted;
    for (int i = 0; i < n; ++i) {
        wanted[fds[i].fd] = fds[i].events;
    }
    // Each descriptor matched here is taken out of wanted, so what remains after this loop is
    // exactly the set that still needs a new watch.
    for (auto it = gModule.watches.begin(); it != gModule.watches.end();) {
        auto want = wanted.find(it->first);
        if (want == wanted.end()) {
            removeWatch(it->second.id);
            it = gModule.watches.erase(it);
            continue;
        }
        // The same descriptor can change events: the viewer's asks for POLLOUT only while output
        // waits.
        if (want->second != it->second.events) {
            changeWatch(it->second.id, want->second);
            it->second.events = want->second;
        }
        wanted.erase(want);
        ++it;
    }
    for (const auto &w : wanted) {
        int fd = w.first;
        // The callback looks the service up again and holds only the descriptor number. Its sync
        // comes last because it may remove the very watch that is running.
        int id = addWatch(fd, w.second, [fd](short) {
            if (gModule.service) {
                gModule.service->onReadable(fd);
                rsSyncWatches();
            }
        });
        gModule.watches[fd] = {id, w.second};
    }
}

// Needs no null test: the hook is added after service is set and removed before it is reset. The
// sync follows because tick() may open or close sockets.
void rsPass() {
    gModule.service->tick();
    rsSyncWatches();
}

bool rsStart(std::string *error) {
    if (gModule.port == 0) {
        if (!gModule.password.empty()) {
            *error = "--remote-password needs --remote-screen PORT";
            return false;
        }
        return true;
    }
    RemoteScreenHooks hooks;
    hooks.generation = [] { return vorn::fw::displayGeneration(); };
    hooks.damage = [](uint64_t since, vorn::fw::ScreenRect *box) {
        return vorn::fw::screenDamage(since, box);
    };
    hooks.compose = [](const vorn::fw::ScreenRect &rect, uint32_t *rgb) {
        vorn::fw::composeRgb(rect, rgb);
    };
    hooks.keyEvent = [](dword value) { vorn::fw::dispatch(EVT_KEY, value, 0); };
    hooks.ticks = [] { return TAP_GetTick(); };
    hooks.say = [](const std::string &line, int place) {
        say("[pvrsim] " + line, "remote_screen.cpp", place);
    };
    gModule.service = std::make_unique<RemoteScreen>(hooks, gModule.password);
    if (!gModule.service->listen(static_cast<uint16_t>(gModule.port), error)) {
        *error = "--remote-screen: " + *error;
        gModule.service.reset();
        return false;
    }
    vorn::fw::addService(RemoteScreen::kTapId, "VornRemote", "/pvrsim/VornRemote.tap", rsChannel);
    gModule.passHook = addPassHook(rsPass);
    rsSyncWatches();
    say("[pvrsim] remote screen on port " + std::to_string(gModule.port) +
        (gModule.password.empty() ? ", no password" : ", with a password"));
    return true;
}

// Undoes rsStart with the users of the service going first: rsPass would dereference a null
// service, and the watches must go while their descriptors are still open.
void rsStop() {
    if (!gModule.service) {
        return;
    }
    removePassHook(gModule.passHook);
    for (const auto &w : gModule.watches) {
        removeWatch(w.second.id);
    }
    gModule.watches.clear();
    gModule.service->close();
    vorn::fw::removeService(RemoteScreen::kTapId);
    gModule.service.reset();
}

// The option handlers only store values; rsStart checks them together, so the two options may come
// in either order.
const Registration gRegister([] {
    addOption({"--remote-screen", "PORT",
               "turns on the box's remote-screen service (VornRemote, usually port\n"
               "1413): TCP on every address of the box; the plug-in table then lists\n"
               "id 0x8E0A4230, whose channel services 1 and 2 (direct mode on, off)\n"
               "reach the viewer. One viewer at a time: another with the right CHECK\n"
               "is closed at once. A connection sends 1, CHECK (the CRC-32/MPEG-2 of\n"
               "the password, 0 for none) within 3 s or is closed; a wrong CHECK gets\n"
               "message MID_AuthFailed after 1 s, doubling for each further wrong\n"
               "CHECK from that address up to 60 s (its checks meanwhile wait), and\n"
               "the connection is closed. The viewer gets the screen a snapshot shows\n"
               "(transparent parts black) as run-length 16 x 16 tiles: all 1620, then\n"
               "those changed at display syncs, each batch ended by\n"
               "MID_OSDframeComplete; a viewer that reads slowly skips pictures, never\n"
               "tiles. Each key message (3, VALUE) is one key event of that value;\n"
               "alive (0) or any message keeps the viewer, 1500 ticks (15 s) of silence\n"
               "drop it; quit closes it",
               [](const std::string &value, std::string *error) {
                   unsigned long n = 0;
                   // 0 is refused because gModule.port uses it for "off".
                   if (!parseNumber(value, &n) || n == 0 || n > 65535) {
                       *error = "--remote-screen: need a port 1..65535, not " + value;
                       return false;
                   }
                   gModule.port = static_cast<unsigned>(n);
                   return true;
               }});
    // An empty TEXT equals leaving the option out, also for rsStart's check that a password comes
    // with a port.
    addOption(textOption("--remote-password", "TEXT",
                         "the remote-screen service's password (none by default)",
                         [](const std::string &value) { gModule.password = value; }));
    addModule({"remote-screen", rsStart, rsStop});
});

}  // namespace
}  // namespace pvrsim
