// The control commands of pvrsim: one line in, one answer line out. Called
// by the event loop between events, on the box's thread, so a command sees
// and changes the box exactly as a plug-in's next event will.
#include <sstream>

#include "pvrsim.hpp"

namespace pvrsim {

namespace {

constexpr dword kKeyRelease = 0x02000000u;

std::vector<std::string> ctlWords(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

std::string ctlHex(dword v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// The argument of "char": one character (UTF-8 decoded) or a number.
bool ctlCharCode(const std::string &arg, unsigned long *code) {
    const auto *s = reinterpret_cast<const unsigned char *>(arg.data());
    size_t n = arg.size();
    if (n == 1) {
        *code = s[0];
        return true;
    }
    size_t len = (s[0] >> 5) == 6 ? 2 : (s[0] >> 4) == 14 ? 3 : (s[0] >> 3) == 30 ? 4 : 0;
    if (len == n) {
        unsigned long cp = s[0] & (0x7F >> len);
        for (size_t i = 1; i < n; ++i) {
            if ((s[i] & 0xC0) != 0x80) {
                return parseNumber(arg, code);
            }
            cp = (cp << 6) | (s[i] & 0x3F);
        }
        *code = cp;
        return true;
    }
    return parseNumber(arg, code);
}

}  // namespace

std::string controlCommand(const std::string &line, bool *quit) {
    std::vector<std::string> w = ctlWords(line);
    if (w.empty()) {
        return "error empty command";
    }
    const std::string &cmd = w[0];
    std::vector<unsigned long> n(w.size(), 0);
    auto numbers = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (i >= w.size() || !parseNumber(w[i], &n[i])) {
                return false;
            }
        }
        return true;
    };
    namespace fw = vorn::fw;
    if (cmd == "key") {
        if (w.size() != 2 || !numbers(1, 2)) {
            return "error usage: key CODE";
        }
        fw::dispatch(EVT_KEY, static_cast<dword>(n[1]), 0);
        fw::dispatch(EVT_KEY, static_cast<dword>(n[1]) | kKeyRelease, 0);
        return "ok";
    }
    if (cmd == "keyevent") {
        if (w.size() != 2 || !numbers(1, 2)) {
            return "error usage: keyevent VALUE";
        }
        fw::dispatch(EVT_KEY, static_cast<dword>(n[1]), 0);
        return "ok";
    }
    if (cmd == "event") {
        if (w.size() < 3 || w.size() > 4 || !numbers(1, w.size()) || n[1] > 0xFFFF) {
            return "error usage: event CODE P1 [P2]";
        }
        fw::dispatch(static_cast<word>(n[1]), static_cast<dword>(n[2]),
                     w.size() == 4 ? static_cast<dword>(n[3]) : 0);
        return "ok";
    }
    if (cmd == "char") {
        std::string arg = line.size() > 5 ? line.substr(5) : "";
        while (arg.size() > 1 && (arg.back() == '\r' || arg.back() == ' ')) {
            arg.pop_back();
        }
        unsigned long code = 0;
        if (arg.empty() || !ctlCharCode(arg, &code)) {
            return "error usage: char C";
        }
        fw::dispatch(EVT_CHAR, static_cast<dword>(code), 0);
        return "ok";
    }
    if (cmd == "snapshot") {
        if (w.size() != 2) {
            return "error usage: snapshot FILE";
        }
        return fw::writeSnapshot(w[1]) ? "ok" : "error cannot write " + w[1];
    }
    if (cmd == "state") {
        if (w.size() == 1) {
            return "ok " + std::to_string(fw::config().state) + " " +
                   std::to_string(fw::config().subState);
        }
        if (w.size() != 3 || !numbers(1, 3)) {
            return "error usage: state S SUB";
        }
        fw::setState(static_cast<dword>(n[1]), static_cast<dword>(n[2]));
        return "ok";
    }
    if (cmd == "play") {
        if (w.size() != 2) {
            return "error usage: play PATH";
        }
        std::string why;
        return fw::play(w[1], &why) ? "ok" : "error " + why;
    }
    if (cmd == "stopplay" && w.size() == 1) {
        fw::stopPlay();
        return "ok";
    }
    if (cmd == "playing" && w.size() == 1) {
        std::string p = fw::playingPath();
        return "ok " + (p.empty() ? std::string("none") : p);
    }
    if (cmd == "normal" && w.size() == 1) {
        return fw::normalDisplayTaken() ? "ok taken" : "ok shown";
    }
    if (cmd == "tick" && w.size() == 1) {
        return "ok " + std::to_string(TAP_GetTick());
    }
    if (cmd == "syncs" && w.size() == 1) {
        return "ok " + std::to_string(fw::displaySyncCount());
    }
    if (cmd == "heap" && w.size() == 1) {
        return "ok " + std::to_string(fw::heapInUse()) + " " + std::to_string(fw::heapPeak());
    }
    if (cmd == "plugins" && w.size() == 1) {
        std::string out = "ok";
        const char *sep = " ";
        for (const auto &p : fw::plugins()) {
            out += sep + ctlHex(p.tapId) + " " + p.name;
            sep = "; ";
        }
        return out;
    }
    if (cmd == "quit" && w.size() == 1) {
        *quit = true;
        return "ok";
    }
    return "error unknown command: " + line;
}

}  // namespace pvrsim
