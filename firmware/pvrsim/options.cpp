// Command-line options of pvrsim and its --help text, which documents every
// option and control command. Bad options end pvrsim with exit code 2
// before anything of the box is set up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
        "console. Every line the box writes there is printed on stdout as\n"
        "\"[console] TEXT\" (NUL bytes removed); pvrsim's own messages begin with\n"
        "\"[pvrsim] \". The network is the namespace pvrsim is started in (\"eth0\").\n"
        "Firmware paths (\"/ProgramFiles/Settings\") are below DIR; the firmware's\n"
        "current folder starts at \"/\", and no firmware path can climb above DIR.\n"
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
        "  --uptime TICKS      GetUptime at start (default 6000)\n"
        "  --osd-language N    TAP_GetSystemVar(1) (default 0)\n"
        "  --firmware-dat FILE firmware data file (default: the one the project\n"
        "                      ships, firmware/firmware.dat)\n"
        "  --tick-offset N     TAP_GetTick at start (default: the uptime); the counter\n"
        "                      is 32 bits, 100 ticks a second, from a monotonic clock\n"
        "  --heap-limit BYTES  TAP_MemAlloc fails when the bytes in use would pass it\n"
        "  --remote-screen PORT  turns on the box's remote-screen service (VornRemote,\n"
        "                      usually port 1413): TCP on every address of the box;\n"
        "                      the plug-in table then lists id 0x8E0A4230, whose\n"
        "                      channel services 1 and 2 (direct mode on, off) reach\n"
        "                      the viewer. One viewer at a time: another is accepted\n"
        "                      and closed at once. The viewer sends 1, CHECK (the\n"
        "                      CRC-32/MPEG-2 of the password, 0 for none); a wrong\n"
        "                      CHECK gets message MID_AuthFailed and the connection\n"
        "                      is closed. Then it gets the screen a snapshot shows\n"
        "                      (transparent parts black) as run-length 16 x 16 tiles:\n"
        "                      all 1620, then those changed at display syncs, each\n"
        "                      batch ended by MID_OSDframeComplete; a viewer that\n"
        "                      reads slowly skips pictures, never tiles. Each key\n"
        "                      message (3, VALUE) is one key event of that value;\n"
        "                      alive (0) or any message keeps the viewer, 1500 ticks\n"
        "                      (15 s) of silence drop it; quit closes it\n"
        "  --remote-password TEXT  the remote-screen service's password (none by\n"
        "                      default)\n"
        "  --help              this text\n"
        "Numbers are decimal or 0x hex.\n"
        "\n"
        "Control commands (one a line; each answered by one line, \"ok\" with an\n"
        "optional value, or \"error REASON\"; clients are served one after another):\n"
        "  key CODE            a press (CODE) then a release (CODE|0x02000000)\n"
        "  keyevent VALUE      one key event with that raw value, state bits included\n"
        "  event CODE P1 [P2]  any event, e.g. \"event 0xB00 1\" (launcher)\n"
        "  char C              typed-character event 0xFFD: a single character is\n"
        "                      sent as its code, a longer argument is a number\n"
        "  snapshot FILE       writes the visible OSD (as of the last TAP_Osd_Sync) as\n"
        "                      a 720 x 576 RGBA PNG\n"
        "  state [S SUB]       sets the firmware state (default 1 41); without\n"
        "                      arguments answers \"ok S SUB\"\n"
        "  play PATH           simulated playback of a disk file, PATH a firmware\n"
        "                      path (\"/DataFiles/x.rec\") or below /mnt/hd; the\n"
        "                      playing file's Linux path is kept as given\n"
        "  stopplay            ends the playback\n"
        "  playing             \"ok PATH\" (Linux path) or \"ok none\"\n"
        "  normal              \"ok taken\" between TAP_ExitNormal and TAP_EnterNormal,\n"
        "                      else \"ok shown\"\n"
        "  tick                \"ok TICKS\"\n"
        "  syncs               \"ok N\": the TAP_Osd_Sync calls so far (a new picture\n"
        "                      for snapshot whenever N grows)\n"
        "  heap                \"ok INUSE PEAK\" in bytes\n"
        "  plugins             \"ok\" and one \"0xID NAME\" a resident plug-in, in load\n"
        "                      order, separated by \"; \" (e.g. \"ok 0x1 A; 0x2 B\")\n"
        "  quit                sends the stop event to every plug-in and ends the box\n"
        "                      once they have exited (SIGTERM does the same)\n"
        "\n"
        "Exit: 0 when every plug-in has ended by itself or after quit; 1 when plug-ins\n"
        "did not exit within 10 s of the stop event; 2 for bad options, a plug-in\n"
        "file that cannot be loaded or a box that cannot be set up.\n"
        "\n"
        "OSD text: %s.\n",
        vorn::fw::fontDescription().c_str());
}

int parseOptions(int argc, char **argv, Options *o, std::string *error) {
    o->box.firmwareDat = vorn::fw::defaultFirmwareDat();
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            printHelp();
            return 1;
        }
        if (i + 1 >= argc) {
            *error = opt.rfind("--", 0) == 0 ? opt + " needs a value" : "unknown argument " + opt;
            return 2;
        }
        std::string value = argv[++i];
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
        } else if (opt == "--remote-screen") {
            if (!needNumber(0xFFFF) || n == 0) {
                *error = opt + ": bad port " + value;
                return 2;
            }
            o->remotePort = static_cast<unsigned>(n);
        } else if (opt == "--remote-password") {
            o->remotePassword = value;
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
    if (!o->remotePassword.empty() && o->remotePort == 0) {
        *error = "--remote-password needs --remote-screen PORT";
        return 2;
    }
    if (!o->tickOffsetGiven) {
        o->box.tickOffset = o->box.uptime;
    }
    return 0;
}

}  // namespace pvrsim
