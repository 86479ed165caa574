// Command-line options of pvrsim and its --help text. The options are one
// table of rows (name, value, help, setter): the core rows here, the
// modules' rows added with addOption; parseOptions and --help read the same
// rows, and --help prints the control commands' table in the same layout
// (helpRow). Bad options end pvrsim with exit code 2 before anything of the
// box is set up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "pvrsim.hpp"

namespace pvrsim {

// Lays out one row by cutting help at its newlines: the first line shares its line with the head,
// and later lines get an empty head and so only the indent. "  --disk DIR" is 12 characters and
// gets 10 blanks. The head is printed only along with a line of help, so an entry whose help is
// empty yields an empty string and does not appear at all.
std::string helpRow(const std::string &head, const std::string &help) {
    std::string out;
    std::istringstream lines(help);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        std::string h = first ? "  " + head : "";
        // A head that fills the column would touch the help text, so it takes a line of its own
        // and the help starts on the next one: "  --userland host|busybox" is 25 characters, past
        // the 22. With >= even a head of exactly 22 moves, which leaves at least one blank after
        // each head that shares its line.
        if (h.size() >= kHelpColumn) {
            out += h + "\n";
            h.clear();
        }
        // Pads with blanks up to the column. It can never cut text off, since a longer head was
        // printed and cleared just above.
        h.resize(kHelpColumn, ' ');
        out += h + line + "\n";
        first = false;
    }
    return out;
}

// The setter holds its own copy of store, so the row can outlive the arguments. It accepts
// whatever text it is given, the empty one included, and leaves the error string untouched; a
// value that needs checking needs a row with a setter of its own.
OptionEntry textOption(const char *name, const char *value, const char *help,
                       std::function<void(const std::string &)> store) {
    return {name, value, help, [store](const std::string &text, std::string *) {
                store(text);
                return true;
            }};
}

namespace {

// The list is a static inside a function so that it is built at the first call. Modules add rows
// during static initialisation, whose order across source files is not fixed; a plain global might
// not be constructed yet at that point.
std::vector<OptionEntry> &optAdded() {
    static std::vector<OptionEntry> added;
    return added;
}

// A row whose value is a number up to max, handed to store.
OptionEntry optNumber(const char *name, const char *value, const char *help, unsigned long max,
                      std::function<void(unsigned long)> store) {
    // Copied into a string because the setter runs later and puts the name in its error message;
    // the closure then does not depend on the caller's pointer.
    std::string option = name;
    return {option, value, help, [option, max, store](const std::string &text, std::string *error) {
                unsigned long n = 0;
                // Both a text that does not parse and a number above max end in the same message,
                // and store is not called, so the field keeps its earlier value.
                if (!parseNumber(text, &n) || n > max) {
                    *error = option + ": bad number " + text;
                    return false;
                }
                store(n);
                return true;
            }};
}

// Every option, bound to the Options it fills: the core rows, the modules'
// rows (addOption), then --help. parseOptions and --help read the same rows.
std::vector<OptionEntry> optTable(Options *o) {
    // The setters keep the bare pointer o and write through it when they are called, so the table
    // must not be used after that Options is gone. The rows are built anew at each call and
    // include the options added up to then.
    std::vector<OptionEntry> t;
    t.push_back(textOption("--disk", "DIR", "the box's hard disk (required)",
                        [o](const std::string &v) { o->disk = v; }));
    // The one core option that accumulates: each use appends, and the order on the command line
    // becomes the load order. Repeating another option that takes a value just overwrites the
    // earlier one.
    t.push_back(textOption("--tap", "FILE",
                        "a plug-in file to load; repeat for more. A file\n"
                        "without a valid \".tap_header\" (\"TFAPMIPS\", 0x10)\n"
                        "is refused. Without --tap the box runs until quit.",
                        [o](const std::string &v) { o->taps.push_back(v); }));
    t.push_back(textOption("--control", "PATH", "UNIX stream control socket (mode 0600), see below",
                        [o](const std::string &v) { o->control = v; }));
    t.push_back({"--mac", "HEX12",
                 "network address, 12 hex digits (default: the hardware\n"
                 "address of eth0)",
                 [o](const std::string &v, std::string *error) {
                     // macGiven is set only after the address has parsed, so a refused value never
                     // counts as given.
                     if (!vorn::fw::parseMac(v, &o->box.mac)) {
                         *error = "--mac: need 12 hex digits, not " + v;
                         return false;
                     }
                     o->macGiven = true;
                     return true;
                 }});
    // The limit matches the width of the field, which keeps the narrowing cast lossless: 0x10000
    // is refused here, while the cast alone would turn it into 0. Keep limit and cast in step when
    // adding a row or changing a field's type.
    t.push_back(optNumber("--system-id", "N", "TAP_GetSystemId (default 22010)", 0xFFFF,
                          [o](unsigned long n) { o->box.systemId = static_cast<uint16_t>(n); }));
    t.push_back(optNumber("--boot-reason", "N", "BootReason (default 0)", 0xFFFFFFFF,
                          [o](unsigned long n) { o->box.bootReason = static_cast<uint32_t>(n); }));
    t.push_back(optNumber("--uptime", "TICKS", "GetUptime at the first TAP_Main (default 6000)",
                          0xFFFFFFFF, [o](unsigned long n) {
                              o->box.uptime = static_cast<uint32_t>(n);
                              o->uptimeGiven = true;
                          }));
    // The limit is the largest 32-bit signed value, so the cast to int cannot give a negative
    // language.
    t.push_back(optNumber("--osd-language", "N", "TAP_GetSystemVar(1) (default 0)", 0x7FFFFFFF,
                          [o](unsigned long n) { o->box.osdLanguage = static_cast<int>(n); }));
    t.push_back(textOption("--firmware-dat", "FILE",
                        "firmware data file (default: the one the project\n"
                        "ships, firmware/firmware.dat)",
                        [o](const std::string &v) { o->box.firmwareDat = v; }));
    t.push_back(optNumber("--tick-offset", "N",
                          "TAP_GetTick at the first TAP_Main (default: the\n"
                          "uptime); the counter is 32 bits, 100 ticks a second,\n"
                          "from a monotonic clock, and stands still until the\n"
                          "first plug-in's TAP_Main is called",
                          0xFFFFFFFF, [o](unsigned long n) {
                              o->box.tickOffset = static_cast<uint32_t>(n);
                              // A separate flag is needed because 0 is a valid offset: without it
                              // "--tick-offset 0" could not be told from no option, and
                              // parseOptions would put the up time in its place.
                              o->tickOffsetGiven = true;
                          }));
    // The empty value text is what makes a row a flag: parseOptions then takes no further word for
    // it and hands the setter an empty string.
    t.push_back({"--manual-clock", "",
                 "the tick counter (and the up time) no longer follows\n"
                 "the wall clock: it moves only by the advance command\n"
                 "(one idle event per tick) and by TAP_Delay, which\n"
                 "then returns at once. Idle events still come every\n"
                 "10 ms, when a plug-in's socket or pipe has something\n"
                 "to read and after a key or command, at a standing\n"
                 "counter, so sockets are served.\n"
                 "The 10 s stop grace is counted in ticks too.",
                 [o](const std::string &, std::string *) {
                     o->box.manualClock = true;
                     return true;
                 }});
    t.push_back(optNumber("--heap-limit", "BYTES",
                          "TAP_MemAlloc fails when the bytes in use would pass it", 0xFFFFFFFF,
                          [o](unsigned long n) { o->box.heapLimit = n; }));
    t.push_back({"--userland", "host|busybox",
                 "the programs the box's root holds: host (the default),\n"
                 "this machine's own; busybox, busybox alone (Debian's\n"
                 "busybox-static, its applets in /bin, /sbin, /usr/bin and\n"
                 "/usr/sbin), as on a bare box, with only the shared\n"
                 "libraries pvrsim runs on of the machine's",
                 [o](const std::string &v, std::string *error) {
                     if (v == "host" || v == "busybox") {
                         // Only the two accepted words get this far, so whatever is not host must
                         // be busybox; a third word would need both the test above and this choice
                         // extended.
                         o->userland = v == "host" ? vorn::fw::Userland::Host : vorn::fw::Userland::Busybox;
                         return true;
                     }
                     *error = "--userland: host or busybox, not " + v;
                     return false;
                 }});
    t.push_back({"--host-privilege", "",
                 "run the box with the machine's root privilege, as the\n"
                 "kernel's NFS and CIFS clients need (mount -t nfs, cifs):\n"
                 "the box's scripts then reach the machine (they can undo\n"
                 "the box's mounts, uncover the machine's /tmp and /run,\n"
                 "enter its namespaces, change its kernel settings and\n"
                 "cgroups). Without it a box started as root runs in a user\n"
                 "namespace of its own: root inside, the unprivileged ids\n"
                 "from 0x7E000000 outside, its mounts locked",
                 [o](const std::string &, std::string *) {
                     o->hostPrivilege = true;
                     return true;
                 }});
    // The added rows are copied in after the core ones. Since optFind returns the first match, an
    // added row with the name of a core option would be listed in the help but never reached.
    t.insert(t.end(), optAdded().begin(), optAdded().end());
    t.push_back({"--help", "", "this text (also -h)", [o](const std::string &, std::string *) {
                     o->help = true;
                     return true;
                 }});
    return t;
}

// The name must match in full, so "--disk=DIR" does not find --disk. The result points into the
// table and holds only while the table lives and is not changed.
const OptionEntry *optFind(const std::vector<OptionEntry> &table, const std::string &name) {
    for (const auto &entry : table) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

// Rows appear in the help in the order they were added. A row counts only for tables built
// afterwards, so it has to be added before parseOptions runs.
void addOption(OptionEntry entry) { optAdded().push_back(std::move(entry)); }

std::string optionHelp() {
    // Building the table needs an Options to bind the setters to; none of them is called here, so
    // this one just has to live as long as the loop.
    Options unused;
    std::string out;
    for (const auto &o : optTable(&unused)) {
        out += helpRow(o.value.empty() ? o.name : o.name + " " + o.value, o.help);
    }
    return out;
}

// The four %s take the option rows, the command rows, the font text and the PNG text, in that
// order. The rows are passed as arguments, so a percent sign in a module's help prints as it is;
// one added to the text below must be doubled.
void printHelp() {
    std::printf(
        "Usage: pvrsim --disk DIR [--tap FILE]... [options]\n"
        "\n"
        "Emulates one PVR: loads the plug-in files in the order given, calls each\n"
        "TAP_Main, then sends the idle event to every resident plug-in about every\n"
        "10 ms. Events go to the plug-ins in load order; a key (or any event other\n"
        "than idle and stop) stops at the first handler that returns 0.\n"
        "\n"
        "The box runs in a private mount namespace inside a user namespace of its own\n"
        "(root inside, unprivileged outside, its mounts locked; see --host-privilege):\n"
        "DIR is bound on /mnt/hd, /mnt is a private tmpfs, and /dev/pts is a\n"
        "new pseudo-terminal instance whose first terminal, /dev/pts/0, is the box's\n"
        "console. /tmp, /var/run and /root are empty tmpfs folders of the box's own.\n"
        "The box and every process it starts live in a PID namespace of their own:\n"
        "they all end when the box ends, also when pvrsim is killed (SIGKILL).\n"
        "Every line the box writes on its console is printed on stdout as\n"
        "\"[console] TEXT\" (NUL bytes removed); pvrsim's own messages begin with\n"
        "\"[pvrsim] \"; past 10 a second (50 at once) from one place of pvrsim's\n"
        "code, they are counted and told as \"[pvrsim] N similar lines suppressed\".\n"
        "The network is the namespace pvrsim is started in (\"eth0\").\n"
        "Firmware paths (\"/ProgramFiles/Settings\") are below DIR; the firmware's\n"
        "current folder starts at \"/\", and no firmware path can climb above DIR.\n"
        "A plug-in file on DIR is loaded from below /mnt/hd; one in a folder the box\n"
        "covers (/mnt, /tmp, /var/run, /root) is seen read-only at /mnt/pvrsim/N/.\n"
        "\n"
        "Options:\n"
        "%s"
        "Numbers are decimal or 0x hex.\n"
        "\n"
        "Control commands (one a line; each answered by one line, \"ok\" with an\n"
        "optional value, or \"error REASON\"; lines of one client are answered in\n"
        "turn, e.g. printf 'key Play\\n' | nc -N -U SOCKET):\n"
        "%s"
        "\n"
        "Exit: 0 when every plug-in has ended by itself or after quit; 1 when plug-ins\n"
        "did not exit within 10 s (1000 ticks) of the stop event; 2 for bad options,\n"
        "a plug-in file that cannot be loaded or a box that cannot be set up.\n"
        "\n"
        "OSD text: %s.\n"
        "Snapshots and the web view's screen: PNG, RGBA, image data %s.\n",
        optionHelp().c_str(), commandHelp().c_str(), vorn::fw::fontDescription().c_str(),
        vorn::fw::pngDescription().c_str());
}

// Applies the arguments from left to right, each through its row's setter, and stops at the first
// bad one; the Options then keep what the earlier arguments stored. The default data file is set
// before the loop so that --firmware-dat can replace it.
int parseOptions(int argc, char **argv, Options *o, std::string *error) {
    o->box.firmwareDat = vorn::fw::defaultFirmwareDat();
    std::vector<OptionEntry> table = optTable(o);
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "-h") {
            opt = "--help";
        }
        const OptionEntry *entry = optFind(table, opt);
        if (!entry) {
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the "--" prefix.
            bool option = opt.rfind("--", 0) == 0;
            *error = !option ? "unknown argument " + opt
                     : i + 1 < argc ? "unknown option " + opt
                                    : opt + " needs a value";
            return 2;
        }
        if (!entry->value.empty() && i + 1 >= argc) {
            *error = opt + " needs a value";
            return 2;
        }
        // For an option with a value, ++i consumes the next word as it stands, even one that
        // begins with "--": in "--disk --tap x" the disk becomes "--tap", and x is then an unknown
        // argument.
        if (!entry->set(entry->value.empty() ? "" : argv[++i], error)) {
            return 2;
        }
        // Tested inside the loop so that --help works without --disk and ignores what follows it.
        // A bad option before it still ends with 2.
        if (o->help) {
            printHelp();
            return 1;
        }
    }
    if (o->disk.empty()) {
        *error = "--disk DIR is required";
        return 2;
    }
    // Done after the loop, so the order of the two options does not matter: "--uptime 9000" alone
    // also starts the tick counter at 9000, while a given offset stays whatever the up time is.
    if (!o->tickOffsetGiven) {
        o->box.tickOffset = o->box.uptime;
    }
    return 0;
}

}  // namespace pvrsim
