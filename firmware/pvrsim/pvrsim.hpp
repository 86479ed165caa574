// pvrsim: one emulated PVR a process. The options, the control commands and
// the event loop share these declarations; everything that touches the box
// model runs on the main thread, only the console reader has its own.
#pragma once

#include <string>
#include <vector>

#include "firmware_host.hpp"
#include "web.hpp"

namespace pvrsim {

struct Options {
    std::string disk;                     // host path of the box's disk
    std::vector<std::string> taps;        // plug-in files in load order
    std::string control;                  // control socket path, "" for none
    bool macGiven = false;
    vorn::fw::BoxConfig box;              // identity, heap limit, ticks
    bool tickOffsetGiven = false;
    bool uptimeGiven = false;
    unsigned remotePort = 0;              // remote-screen service port, 0 = off
    std::string remotePassword;           // its password, "" = none
    bool webGiven = false;                // --web: serve the web view
    web::Address web;
    std::string name;                     // --name, shown by the web view
};

// 0: run; 1: --help was printed; 2: bad options (*error says why).
int parseOptions(int argc, char **argv, Options *options, std::string *error);
void printHelp();
// Numbers in decimal or 0x hex, up to 32 bits.
bool parseNumber(const std::string &text, unsigned long *value);

// Lines on pvrsim's stdout: the box's console and pvrsim's own messages.
void say(const std::string &line);
// Prints the firmware's notices (heap taken back from ended plug-ins).
void sayNotices();

// One control command line; the answer line without the newline. Sets
// *quit when the command asked the box to stop.
std::string controlCommand(const std::string &line, bool *quit);

}  // namespace pvrsim
