// Command-line options of pvrsim and its --help text, which documents every
// option and control command from their tables (modules add rows with
// addOption and addCommand). Bad options end pvrsim with exit code 2 before
// anything of the box is set up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "pvrsim.hpp"

namespace pvrsim {

bool parseNumber(const std::string &text, unsigned long *value) {
    if (text.empty()) {
        return false;
    }
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = text.c_str() + (hex ? 2 : 0);
    if (!std::isxdigit(static_cast<unsigned char>(*digits))) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<unsigned long>(v);
    return true;
}

namespace {

std::vector<OptionEntry> &optAdded() {
    static std::vector<OptionEntry> added;
    return added;
}

// "  --name VALUE" padded to the help column, then the help's lines.
std::string optFormat(const std::string &name, const std::string &value, const std::string &help) {
    std::string head = "  " + name + (value.empty() ? "" : " " + value);
    std::string out;
    std::istringstream lines(help);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        std::string h = first ? head : "";
        if (first && h.size() >= 22) {
            out += h + "\n";
            h.clear();
        }
        h.resize(22, ' ');
        out += h + line + "\n";
        first = false;
    }
    return out;
}

}  // namespace

void addOption(OptionEntry entry) { optAdded().push_back(std::move(entry)); }

std::string optionHelp() {
    std::string out;
    for (const auto &o : optAdded()) {
        out += optFormat(o.name, o.value, o.help);
    }
    return out;
}

void printHelp() {
    std::printf(
        "Usage: pvrsim --disk DIR [--tap FILE]... [options]\n"
        "\n"
        "Emulates one PVR: loads the plug-in files in the order given, calls each\n"
        "TAP_Main, then sends the idle event to every resident plug-in about every\n"
        "10 ms. Events go to the plug-ins in load order; a key (or any event other\n"
        "than idle and stop) stops at the first handler that returns 0.\n"
        "\n"
        "The box runs in a private mount namespace (inside a user namespace when not\n"
        "root): DIR is bound on /mnt/hd, /mnt is a private tmpfs, and /dev/pts is a\n"
        "new pseudo-terminal instance whose first terminal, /dev/pts/0, is the box's\n"
        "console. /tmp, /var/run and /root are empty tmpfs folders of the box's own.\n"
        "The box and every process it starts live in a PID namespace of their own:\n"
        "they all end when the box ends, also when pvrsim is killed (SIGKILL).\n"
        "Every line the box writes on its console is printed on stdout as\n"
        "\"[console] TEXT\" (NUL bytes removed); pvrsim's own messages begin with\n"
        "\"[pvrsim] \". The network is the namespace pvrsim is started in (\"eth0\").\n"
        "Firmware paths (\"/ProgramFiles/Settings\") are below DIR; the firmware's\n"
        "current folder starts at \"/\", and no firmware path can climb above DIR.\n"
        "A plug-in file on DIR is loaded from below /mnt/hd; one in a folder the box\n"
        "covers (/mnt, /tmp, /var/run, /root) is seen read-only at /mnt/pvrsim/N/.\n"
        "\n"
        "Options:\n"
        "  --disk DIR          the box's hard disk (required)\n"
        "  --tap FILE          a plug-in file to load; repeat for more. A file\n"
        "                      without a valid \".tap_header\" (\"TFAPMIPS\", 0x10)\n"
        "                      is refused. Without --tap the box runs until quit.\n"
        "  --control PATH      UNIX stream control socket (mode 0600), see below\n"
        "  --mac HEX12         network address, 12 hex digits (default: the hardware\n"
        "                      address of eth0)\n"
        "  --system-id N       TAP_GetSystemId (default 22010)\n"
        "  --boot-reason N     BootReason (default 0)\n"
        "  --uptime TICKS      GetUptime at the first TAP_Main (default 6000)\n"
        "  --osd-language N    TAP_GetSystemVar(1) (default 0)\n"
        "  --firmware-dat FILE firmware data file (default: the one the project\n"
        "                      ships, firmware/firmware.dat)\n"
        "  --tick-offset N     TAP_GetTick at the first TAP_Main (default: the\n"
        "                      uptime); the counter is 32 bits, 100 ticks a second,\n"
        "                      from a monotonic clock, and stands still until the\n"
        "                      first plug-in's TAP_Main is called\n"
        "  --manual-clock      the tick counter (and the up time) no longer follows\n"
        "                      the wall clock: it moves only by the advance command\n"
        "                      (one idle event per tick) and by TAP_Delay, which\n"
        "                      then returns at once. Idle events still come every\n"
        "                      10 ms, at a standing counter, so sockets are served.\n"
        "                      The 10 s stop grace is counted in ticks too.\n"
        "  --heap-limit BYTES  TAP_MemAlloc fails when the bytes in use would pass it\n"
        "%s"
        "  --help              this text\n"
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
        "OSD text: %s.\n",
        optionHelp().c_str(), commandHelp().c_str(), vorn::fw::fontDescription().c_str());
}

int parseOptions(int argc, char **argv, Options *o, std::string *error) {
    o->box.firmwareDat = vorn::fw::defaultFirmwareDat();
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            printHelp();
            return 1;
        }
        if (opt == "--manual-clock") {
            o->box.manualClock = true;
            continue;
        }
        const OptionEntry *added = nullptr;
        for (const auto &entry : optAdded()) {
            if (entry.name == opt) {
                added = &entry;
            }
        }
        if (added && added->value.empty()) {
            if (!added->set("", error)) {
                return 2;
            }
            continue;
        }
        if (i + 1 >= argc) {
            *error = opt.rfind("--", 0) == 0 ? opt + " needs a value" : "unknown argument " + opt;
            return 2;
        }
        std::string value = argv[++i];
        if (added) {
            if (!added->set(value, error)) {
                return 2;
            }
            continue;
        }
        unsigned long n = 0;
        bool numeric = parseNumber(value, &n);
        auto needNumber = [&](unsigned long max) {
            if (!numeric || n > max) {
                *error = opt + ": bad number " + value;
                return false;
            }
            return true;
        };
        if (opt == "--disk") {
            o->disk = value;
        } else if (opt == "--tap") {
            o->taps.push_back(value);
        } else if (opt == "--control") {
            o->control = value;
        } else if (opt == "--mac") {
            if (!vorn::fw::parseMac(value, &o->box.mac)) {
                *error = "--mac: need 12 hex digits, not " + value;
                return 2;
            }
            o->macGiven = true;
        } else if (opt == "--system-id") {
            if (!needNumber(0xFFFF)) {
                return 2;
            }
            o->box.systemId = static_cast<uint16_t>(n);
        } else if (opt == "--boot-reason") {
            if (!needNumber(0xFFFFFFFF)) {
                return 2;
            }
            o->box.bootReason = static_cast<uint32_t>(n);
        } else if (opt == "--uptime") {
            if (!needNumber(0xFFFFFFFF)) {
                return 2;
            }
            o->box.uptime = static_cast<uint32_t>(n);
            o->uptimeGiven = true;
        } else if (opt == "--osd-language") {
            if (!needNumber(0x7FFFFFFF)) {
                return 2;
            }
            o->box.osdLanguage = static_cast<int>(n);
        } else if (opt == "--firmware-dat") {
            o->box.firmwareDat = value;
        } else if (opt == "--tick-offset") {
            if (!needNumber(0xFFFFFFFF)) {
                return 2;
            }
            o->box.tickOffset = static_cast<uint32_t>(n);
            o->tickOffsetGiven = true;
        } else if (opt == "--heap-limit") {
            if (!needNumber(0xFFFFFFFF)) {
                return 2;
            }
            o->box.heapLimit = n;
        } else {
            *error = "unknown option " + opt;
            return 2;
        }
    }
    if (o->disk.empty()) {
        *error = "--disk DIR is required";
        return 2;
    }
    if (!o->tickOffsetGiven) {
        o->box.tickOffset = o->box.uptime;
    }
    return 0;
}

}  // namespace pvrsim
