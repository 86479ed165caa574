// pvrsim: one emulated PVR a process. The options, the control commands, the
// event loop and the modules built into the box share these declarations;
// everything that touches the box model runs on the main thread (the box's
// one thread), only the console reader has its own.
//
// Extending the box. A module (a remote-screen service, a web view) lives in
// a file of its own, added to pvrsim's sources, and registers itself at
// static-initialisation time without editing the core tables:
//
//   static pvrsim::Registration gRegister([] {
//       pvrsim::addOption({"--web-port", "PORT", "serves the screen on PORT",
//                          [](const std::string &v, std::string *error) { ... }});
//       pvrsim::addCommand({"web", "web", "\"ok PORT\" of the web view",
//                           [](pvrsim::CommandContext &c) { return std::string("ok"); }});
//       pvrsim::addModule({"web", [](std::string *error) { ...; return true; }, [] { ... }});
//   });
//
// A module's start runs once the box is set up (its namespaces, the firmware
// configured) and before the plug-ins load, so a built-in service added
// there (vorn::fw::addService) is in the plug-in table when TAP_Main runs;
// it may open sockets and watch them with addWatch. Its stop runs after the
// plug-ins have been unloaded. Watch, pass and timer callbacks run on the
// box's thread between events: they may call the box model (dispatch,
// injectKey, screenRgba, displayGeneration) but never block for long.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "firmware_host.hpp"

namespace pvrsim {

// ---- Options.
struct Options {
    std::string disk;                     // host path of the box's disk
    std::vector<std::string> taps;        // plug-in files in load order
    std::string control;                  // control socket path, "" for none
    bool macGiven = false;
    vorn::fw::BoxConfig box;              // identity, heap limit, ticks
    bool tickOffsetGiven = false;
    bool uptimeGiven = false;
    vorn::fw::Userland userland = vorn::fw::Userland::Host;   // --userland
    bool hostPrivilege = false;           // --host-privilege: no user namespace of the box's own
    bool help = false;                    // --help: print the help and end
};

// One option of the table that --help prints: "--name" alone when value is
// empty, else "--name VALUE". set gets the value ("" for a flag); false with
// *error set refuses it, and pvrsim ends with exit code 2.
struct OptionEntry {
    std::string name;
    std::string value;
    std::string help;                     // lines of help, "\n" between them
    std::function<bool(const std::string &value, std::string *error)> set;
};
void addOption(OptionEntry entry);
// A row whose value any text is, handed to store.
OptionEntry textOption(const char *name, const char *value, const char *help,
                       std::function<void(const std::string &)> store);
std::string optionHelp();                 // every option as --help prints them

// 0: run; 1: --help was printed; 2: bad options (*error says why).
int parseOptions(int argc, char **argv, Options *options, std::string *error);
void printHelp();
// Numbers in decimal or 0x hex, up to 32 bits: the box's one reader of them.
using vorn::fw::parseNumber;
// One row of --help, options and commands alike: "  HEAD" padded to the
// help column with the first line of help, then its further lines there.
constexpr size_t kHelpColumn = 22;
std::string helpRow(const std::string &head, const std::string &help);

// ---- Control commands: one line in, one answer line out ("ok ..." or
// "error REASON").
struct CommandContext {
    std::string line;                     // the line as received, without its newline
    std::vector<std::string> words;       // split at blanks; words[0] is the command
    std::string rest;                     // the line after the command word and one blank
    bool quit = false;                    // set to stop the box once answered
};
struct CommandEntry {
    std::string name;
    std::string usage;                    // e.g. "key KEY"; the error answer for bad arguments
    std::string help;                     // lines of help, "\n" between them
    std::function<std::string(CommandContext &)> run;
};
// Adds a row to the command table (after the core commands in --help).
void addCommand(CommandEntry entry);
const std::vector<CommandEntry> &commands();   // core rows, then the added ones
std::string commandHelp();                // the table as --help prints it
// Runs one control line; sets *quit when the command asked the box to stop.
std::string controlCommand(const std::string &line, bool *quit);

// ---- Modules built into the box.
struct Module {
    std::string name;
    std::function<bool(std::string *error)> start;   // may be empty; false ends pvrsim (exit 2)
    std::function<void()> stop;                      // may be empty
};
void addModule(Module module);
bool startModules(std::string *error);
void stopModules();                       // in the reverse order of their start

// Runs fn at once, to register options, commands and modules from a file's
// static initialisation.
struct Registration {
    explicit Registration(void (*fn)()) { fn(); }
};

// ---- The event loop. Ids are positive; removing or changing a watch, pass
// hook or timer is allowed from inside any callback.
using WatchFn = std::function<void(short revents)>;
// Calls fn with poll's revents whenever fd is ready for events (POLLIN,
// POLLOUT, ...; POLLHUP and POLLERR are always reported).
int addWatch(int fd, short events, WatchFn fn);
void changeWatch(int id, short events);
void removeWatch(int id);
// Runs fn once on every pass of the loop: after each idle event and after
// each burst of ready watches, at least every 10 ms.
int addPassHook(std::function<void()> fn);
void removePassHook(int id);
// Runs fn once, after the given wall time; add it again from fn to repeat.
int addTimer(std::chrono::milliseconds after, std::function<void()> fn);
void cancelTimer(int id);
// Marks every descriptor open now as pvrsim's own: called before the first
// plug-in loads, so that the loop's prompt idle events follow only the
// sockets and pipes that the plug-ins open (and those pvrsim opens later
// without a watch).
void notePvrsimDescriptors();
// The idle events the loop has sent (not those of the advance command).
unsigned long idleEventsSent();
// Sends the stop event to every plug-in and ends the box once they have
// exited, as the quit command and SIGTERM do.
void requestStop();
// Drives the box until it ends; the exit status, *why says how it ended.
// endWhenEmpty: the box ends once no plug-in is left (else only after a stop).
int runLoop(bool endWhenEmpty, std::string *why);

// ---- Output: lines on pvrsim's stdout (the box's console and pvrsim's
// own messages), whole lines from any thread. Each place of pvrsim's code
// that says lines (by default the caller's file and line) is under a rate
// of its own, since a peer can make some of them talk (callers of the
// remote screen): kSayBurst lines at once, then kSayPerSecond a second; the
// lines past it are counted, and the place's next line comes after
// "[pvrsim] N similar lines suppressed". The console's lines are the
// plug-ins' own, as their terminal shows them, each line of theirs already
// under its log place's rate.
constexpr double kSayPerSecond = 10;
constexpr double kSayBurst = 50;
void say(const std::string &line, const char *file = __builtin_FILE(), int place = __builtin_LINE());
// Console lines, in one write, in order.
void sayAll(const std::vector<std::string> &lines);
// Prints the firmware's notices (heap taken back from ended plug-ins).
void sayNotices();

// ---- The box's process: see init.cpp. Returns in the box's own process,
// the second process of a new PID namespace; the calling process stays
// outside, passes SIGTERM and SIGINT on, removes controlPath when the box
// has ended and exits with its status. writeForTheBox: the calling process
// also writes the box's snapshots (below vorn::fw::snapshotRoot()), for a
// box whose own ids may not write the machine's files.
void becomeBox(const std::string &controlPath, bool writeForTheBox);
// Inside the box, after the mount namespace is made and sealed: from here
// the box ends with the outer process; the namespace's init
// (the box's first process) forks the box itself, and reaps every orphan of
// the box until the box ends. Returns in the box.
void startBoxInit();

}  // namespace pvrsim
