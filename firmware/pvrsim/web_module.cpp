// The web view as a module of the box: its options, and its hooks into the
// event loop. The view (web.cpp, or web_none.cpp where no HTTP library is
// built in) queues every request that needs the box; this file drains that
// queue on the box's thread when the view wakes it and once a pass, and
// tells the view when the display generation has moved on.
#include <poll.h>

#include <cstdio>

#include "pvrsim.hpp"
#include "web.hpp"

namespace pvrsim {
namespace {

struct WebModule {
    bool given = false;                   // --web was given
    web::Address address;
    std::string name;                     // --name, "" = "box" and the MAC address
    uint64_t seenGeneration = 0;          // display generation last handed on
    int wakeWatch = -1;
    int passHook = -1;
};

WebModule gModule;

// Once a pass: a new picture is handed on, and drain() also notes what the
// page shows besides requests (the plug-ins loaded, the screen).
void wbPass() {
    uint64_t generation = vorn::fw::displayGeneration();
    if (generation != gModule.seenGeneration) {
        gModule.seenGeneration = generation;
        web::displaySynced();
    }
    web::drain();
}

bool wbStart(std::string *error) {
    if (!gModule.given) {
        return true;
    }
    const auto &m = vorn::fw::config().mac;
    char mac[16];
    std::snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    web::Identity identity{gModule.name.empty() ? std::string("box ") + mac : gModule.name, mac,
                           vorn::fw::config().systemId};
    web::Actions actions;
    actions.key = [](dword value) { vorn::fw::dispatch(EVT_KEY, value, 0); };
    actions.character = [](dword code) { vorn::fw::dispatch(EVT_CHAR, code, 0); };
    actions.event = [](word event, dword p1, dword p2) { vorn::fw::dispatch(event, p1, p2); };
    if (!web::start(gModule.address, identity, actions, error)) {
        *error = "--web: " + *error;
        return false;
    }
    gModule.wakeWatch = addWatch(web::wakeFd(), POLLIN, [](short) { web::drain(); });
    gModule.seenGeneration = vorn::fw::displayGeneration();
    gModule.passHook = addPassHook(wbPass);
    say("[pvrsim] web view at " + web::url());
    return true;
}

// After the plug-ins are unloaded: no request reaches the box from here on.
void wbStop() {
    if (!gModule.given || gModule.wakeWatch < 0) {
        return;
    }
    removeWatch(gModule.wakeWatch);
    removePassHook(gModule.passHook);
    web::stop();
}

const Registration gRegister([] {
    addOption({"--web", "[ADDR:]PORT",
               std::string("serves the box in a browser at http://ADDR:PORT/ (ADDR\n"
                           "127.0.0.1 when left out): the live screen, a remote control,\n"
                           "the launcher events, the box's identity (its plug-ins and the\n"
                           "built-in remote-screen service when it is on) and its console.\n"
                           "POST requests need the header \"X-Pvrsim: 1\".") +
                   (web::available() ? "" : " Not in this build (no HTTP library for its target)."),
               [](const std::string &value, std::string *error) {
                   if (!web::parseAddress(value, &gModule.address, error)) {
                       return false;
                   }
                   gModule.given = true;
                   return true;
               }});
    addOption(textOption("--name", "TEXT",
                         "the box's name on the web page (default \"box\" and the MAC address)",
                         [](const std::string &value) { gModule.name = value; }));
    addModule({"web", wbStart, wbStop});
});

}  // namespace
}  // namespace pvrsim
