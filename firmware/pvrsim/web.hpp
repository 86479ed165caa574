// The box in a browser: pvrsim's web view. An HTTP server on a thread of its
// own serves the page (embedded at build time), the live screen as PNG, a
// push channel of server-sent events (new screen, console lines, identity)
// and the remote control's requests. Nothing here touches the box model
// from the server's threads: a request that needs the box is queued, the
// wake-up descriptor becomes readable, and the event thread runs it in
// drain(). The event loop therefore needs only four calls:
//   web::wakeFd()        poll it with the loop's other descriptors
//   web::drain()         once a pass (runs queued requests)
//   web::displaySynced() after a display sync (the screen may have changed)
//   web::consoleLine()   for every line of pvrsim's output (any thread)
// Built only where cpp-httplib is available; elsewhere start() fails and
// says so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tap.h"

namespace pvrsim::web {

// Where the page is served: "PORT" or "ADDR:PORT" (ADDR an IPv4 address,
// 127.0.0.1 when left out).
struct Address {
    std::string host = "127.0.0.1";
    int port = 0;
};
bool parseAddress(const std::string &text, Address *address, std::string *error);

// True when this pvrsim was built with the web view.
bool available();

// What the web view does to the box; every one runs on the event thread.
struct Actions {
    std::function<void(dword value)> key;                   // one key event (state bits included)
    std::function<void(dword code)> character;              // typed-character event
    std::function<void(word event, dword p1, dword p2)> event;
};

// Shown on the page; fixed for the life of the box.
struct Identity {
    std::string name;                     // the box's name
    std::string mac;                      // 12 hex digits
    unsigned systemId = 0;
};

// Binds the listener and starts the server's thread. false with *error set
// when it cannot (address in use, no web view in this build).
bool start(const Address &address, const Identity &identity, Actions actions,
           std::string *error);
// Ends the server's thread; requests still queued are answered 503.
void stop();
// The URL the page is served at ("" when not running).
std::string url();

int wakeFd();                             // -1 when not running
void drain();
void displaySynced();
void consoleLine(const std::string &line);
// Several lines at once, in order (one lock and one wake for all).
void consoleLines(const std::vector<std::string> &lines);

}  // namespace pvrsim::web
