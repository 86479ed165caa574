// The control commands of pvrsim: a table of name, usage, help and handler,
// which both the command line's --help and the control socket read, so the
// two never differ. Modules add rows with addCommand from their own files.
// Handlers run on the box's thread between events, so a command sees and
// changes the box exactly as a plug-in's next event will.
#include <sstream>

#include "pvrsim.hpp"

namespace pvrsim {

namespace {

namespace fw = vorn::fw;

// Splits at whitespace, so repeated blanks and a trailing carriage return disappear, and a blank
// line gives an empty list. There is no quoting: an argument with a blank in it becomes two words
// and fails the handlers' word counts. The "char" command therefore reads the unsplit rest of the
// line instead.
std::vector<std::string> ctlWords(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

// Upper-case hex without padding, so 26 becomes "0x1A". The longest result, "0x" with eight digits
// and the terminator, takes 11 of the 16 bytes.
std::string ctlHex(dword v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// Numbers from words[from] up to the end; false when one is not a number.
bool ctlNumbers(const CommandContext &c, size_t from, std::vector<unsigned long> *out) {
    // The result is as long as the word list and shares its indexes, so a handler reads the number
    // of words[1] as n[1]. Entries before from stay 0: "state 1 41" read from 1 gives {0, 1, 41}.
    out->assign(c.words.size(), 0);
    for (size_t i = from; i < c.words.size(); ++i) {
        // A failure leaves *out partly filled, so callers must use it only after a true result.
        if (!parseNumber(c.words[i], &(*out)[i])) {
            return false;
        }
    }
    return true;
}

// The argument of "char": one character (UTF-8 decoded) or a number.
bool ctlCharCode(const std::string &arg, unsigned long *code) {
    // Unsigned bytes keep the shifts and comparisons below right for values of 0x80 and up. The
    // argument must not be empty, which the "char" handler checks before it calls.
    const auto *s = reinterpret_cast<const unsigned char *>(arg.data());
    size_t n = arg.size();
    // A single byte is taken as the character even when it is a digit: "char 5" sends 0x35, while
    // "char 0x5" is longer and sends 5.
    if (n == 1) {
        *code = s[0];
        return true;
    }
    // The top bits of a UTF-8 lead byte give the length of the sequence: 110 means 2 bytes, 1110
    // means 3 and 11110 means 4. Any other first byte gives 0, which cannot equal n here, so an
    // argument such as "0x41" goes on to the number parser.
    size_t len = (s[0] >> 5) == 6 ? 2 : (s[0] >> 4) == 14 ? 3 : (s[0] >> 3) == 30 ? 4 : 0;
    if (len == n) {
        // The mask keeps only the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        unsigned long cp = s[0] & (0x7F >> len);
        for (size_t i = 1; i < n; ++i) {
            // Each later byte must have the form 10xxxxxx. If one does not, the argument is no
            // single character and is tried as a number.
            if ((s[i] & 0xC0) != 0x80) {
                return parseNumber(arg, code);
            }
            // Each continuation byte adds six bits. For the bytes C3 A9, cp starts as 3, and (3 <<
            // 6) | 0x29 gives 0xE9.
            cp = (cp << 6) | (s[i] & 0x3F);
        }
        *code = cp;
        return true;
    }
    return parseNumber(arg, code);
}

// Builds the built-in rows in the order the help prints them. The word counts that the handlers
// check include the command's own name, so a size of 2 means one argument. An answer begins with
// "ok" or "error", and a handler that refuses its arguments returns before it touches the box.
std::vector<CommandEntry> ctlCoreCommands() {
    std::vector<CommandEntry> t;
    t.push_back({"key", "key KEY",
                 "a press of KEY then its release (KEY|0x02000000); KEY is a\n"
                 "key name (any case, e.g. \"key Play\", \"key down\"; 0-9 are\n"
                 "the digit keys) or a code (\"key 0x10039\")",
                 [](CommandContext &c) {
                     dword code = 0;
                     // The count is tested first, as words[1] exists only when an argument was
                     // given.
                     if (c.words.size() != 2 || !fw::keyCode(c.words[1], &code)) {
                         return std::string("error usage: key KEY");
                     }
                     fw::injectKey(code);
                     return std::string("ok");
                 }});
    t.push_back({"keyevent", "keyevent VALUE",
                 "one key event with that raw value, state bits included",
                 [](CommandContext &c) {
                     std::vector<unsigned long> n;
                     if (c.words.size() != 2 || !ctlNumbers(c, 1, &n)) {
                         return std::string("error usage: keyevent VALUE");
                     }
                     // Unlike "key", this sends one event and adds nothing to the value, so a
                     // release can be sent alone: "keyevent 0x2010039" is the release of 0x10039.
                     fw::dispatch(EVT_KEY, static_cast<dword>(n[1]), 0);
                     return std::string("ok");
                 }});
    t.push_back({"event", "event CODE P1 [P2]", "any event, e.g. \"event 0xB00 1\" (launcher)",
                 [](CommandContext &c) {
                     std::vector<unsigned long> n;
                     // The order of the tests matters: n is empty until ctlNumbers has filled it,
                     // so n[1] may be read only after that. The limit is there because the code is
                     // cast to a 16-bit word below, where 0x10B00 would otherwise turn into 0xB00.
                     if (c.words.size() < 3 || c.words.size() > 4 || !ctlNumbers(c, 1, &n) ||
                         n[1] > 0xFFFF) {
                         return std::string("error usage: event CODE P1 [P2]");
                     }
                     // Without P2 there are only three words and n has no fourth entry, so 0 is
                     // passed instead of reading n[3].
                     fw::dispatch(static_cast<word>(n[1]), static_cast<dword>(n[2]),
                                  c.words.size() == 4 ? static_cast<dword>(n[3]) : 0);
                     return std::string("ok");
                 }});
    t.push_back({"char", "char C",
                 "typed-character event 0xFFD: a single character is\n"
                 "sent as its code, a longer argument is a number",
                 [](CommandContext &c) {
                     // Taken from the unsplit rest, since splitting into words would lose a blank
                     // that is itself the character to send.
                     std::string arg = c.rest;
                     // Drops trailing blanks and a line ending's carriage return but always leaves
                     // one character, so a lone blank is still sent as 0x20.
                     while (arg.size() > 1 && (arg.back() == '\r' || arg.back() == ' ')) {
                         arg.pop_back();
                     }
                     unsigned long code = 0;
                     if (arg.empty() || !ctlCharCode(arg, &code)) {
                         return std::string("error usage: char C");
                     }
                     fw::dispatch(EVT_CHAR, static_cast<dword>(code), 0);
                     return std::string("ok");
                 }});
    t.push_back({"snapshot", "snapshot FILE",
                 "writes the visible OSD (as of the last TAP_Osd_Sync) as\n"
                 "a 720 x 576 RGBA PNG; FILE is a path of the machine,\n"
                 "not of the box (whose /tmp is its own)",
                 [](CommandContext &c) {
                     if (c.words.size() != 2) {
                         return std::string("error usage: snapshot FILE");
                     }
                     return fw::writeSnapshot(c.words[1]) ? std::string("ok")
                                                          : "error cannot write " + c.words[1];
                 }});
    t.push_back({"display", "display",
                 "\"ok N\": the display generation, a number that changes\n"
                 "whenever the visible OSD may have changed (TAP_Osd_Sync)",
                 [](CommandContext &c) {
                     if (c.words.size() != 1) {
                         return std::string("error usage: display");
                     }
                     return "ok " + std::to_string(fw::displayGeneration());
                 }});
    t.push_back({"state", "state [S SUB]",
                 "sets the firmware state (default 1 41); without\n"
                 "arguments answers \"ok S SUB\"",
                 [](CommandContext &c) {
                     std::vector<unsigned long> n;
                     // The bare command is a query. With just one argument it falls through to the
                     // usage error, so the state and sub-state are only ever set together.
                     if (c.words.size() == 1) {
                         return "ok " + std::to_string(fw::config().state) + " " +
                                std::to_string(fw::config().subState);
                     }
                     if (c.words.size() != 3 || !ctlNumbers(c, 1, &n)) {
                         return std::string("error usage: state S SUB");
                     }
                     fw::setState(static_cast<dword>(n[1]), static_cast<dword>(n[2]));
                     return std::string("ok");
                 }});
    t.push_back({"play", "play PATH",
                 "simulated playback of a disk file, PATH a firmware\n"
                 "path (\"/DataFiles/x.rec\") or below /mnt/hd; the\n"
                 "playing file's Linux path is kept as given",
                 [](CommandContext &c) {
                     if (c.words.size() != 2) {
                         return std::string("error usage: play PATH");
                     }
                     std::string why;
                     return fw::play(c.words[1], &why) ? std::string("ok") : "error " + why;
                 }});
    t.push_back({"stopplay", "stopplay", "ends the playback", [](CommandContext &c) {
                     if (c.words.size() != 1) {
                         return std::string("error usage: stopplay");
                     }
                     fw::stopPlay();
                     return std::string("ok");
                 }});
    t.push_back({"playing", "playing", "\"ok PATH\" (Linux path) or \"ok none\"",
                 [](CommandContext &c) {
                     if (c.words.size() != 1) {
                         return std::string("error usage: playing");
                     }
                     std::string p = fw::playingPath();
                     return "ok " + (p.empty() ? std::string("none") : p);
                 }});
    t.push_back({"normal", "normal",
                 "\"ok taken\" between TAP_ExitNormal and TAP_EnterNormal,\n"
                 "else \"ok shown\"",
                 [](CommandContext &c) {
                     if (c.words.size() != 1) {
                         return std::string("error usage: normal");
                     }
                     return std::string(fw::normalDisplayTaken() ? "ok taken" : "ok shown");
                 }});
    t.push_back({"tick", "tick", "\"ok TICKS\"", [](CommandContext &c) {
                     if (c.words.size() != 1) {
                         return std::string("error usage: tick");
                     }
                     return "ok " + std::to_string(TAP_GetTick());
                 }});
    t.push_back({"advance", "advance TICKS",
                 "with --manual-clock: one idle event per tick, the counter\n"
                 "moving on by one before each; answers \"ok TICK\" with the\n"
                 "counter reached",
                 [](CommandContext &c) {
                     std::vector<unsigned long> n;
                     if (c.words.size() != 2 || !ctlNumbers(c, 1, &n)) {
                         return std::string("error usage: advance TICKS");
                     }
                     // Refused unless the clock is driven by hand, as ticks that follow wall time
                     // cannot be moved on by a command.
                     if (!fw::advanceTicks(static_cast<dword>(n[1]))) {
                         return std::string("error the clock follows wall time (--manual-clock)");
                     }
                     // Read after the ticks have run, so the answer is the counter reached and not
                     // the number of ticks asked for.
                     return "ok " + std::to_string(TAP_GetTick());
                 }});
    t.push_back({"heap", "heap", "\"ok INUSE PEAK\" in bytes", [](CommandContext &c) {
                     if (c.words.size() != 1) {
                         return std::string("error usage: heap");
                     }
                     return "ok " + std::to_string(fw::heapInUse()) + " " +
                            std::to_string(fw::heapPeak());
                 }});
    t.push_back({"misuse", "misuse",
                 "\"ok N\": how many call sites of the plug-ins broke a rule\n"
                 "of a TAP call; each was reported once on the console\n"
                 "(\"[pvrsim] misuse: CALL by PLUGIN: WHAT (at FILE+0xOFFSET)\")",
                 [](CommandContext &c) {
                     if (c.words.size() != 1) {
                         return std::string("error usage: misuse");
                     }
                     sayNotices();   // the answer never comes before its lines
                     return "ok " + std::to_string(fw::misuseCount());
                 }});
    t.push_back({"plugins", "plugins",
                 "\"ok\" and one \"0xID NAME\" an entry of the firmware's\n"
                 "plug-in table in the order of its slots, separated by\n"
                 "\"; \"; a service built into the box (--remote-screen) is\n"
                 "\"0xID NAME (built-in)\" (e.g. \"ok 0x1 A; 0x2 B (built-in)\")",
                 [](CommandContext &c) {
                     if (c.words.size() != 1) {
                         return std::string("error usage: plugins");
                     }
                     std::string out = "ok";
                     // The first entry follows "ok" after a blank and later ones after "; ". With
                     // no entries the answer is just "ok".
                     const char *sep = " ";
                     for (const auto &p : fw::tableEntries()) {
                         out += sep + ctlHex(p.tapId) + " " + p.name +
                                (p.service ? " (built-in)" : "");
                         sep = "; ";
                     }
                     return out;
                 }});
    t.push_back({"quit", "quit",
                 "sends the stop event to every plug-in and ends the box\n"
                 "once they have exited (SIGTERM does the same)",
                 [](CommandContext &c) {
                     if (c.words.size() != 1) {
                         return std::string("error usage: quit");
                     }
                     // Only marks the request. controlCommand hands the flag to its caller along
                     // with the answer, so ending the box is left to that caller.
                     c.quit = true;
                     return std::string("ok");
                 }});
    return t;
}

// The table is built on first use, so addCommand works even from another file's static
// initialiser, whatever order those run in. The built-in rows are always there before any added
// one.
std::vector<CommandEntry> &ctlTable() {
    static std::vector<CommandEntry> table = ctlCoreCommands();
    return table;
}

}  // namespace

// Added rows come after the built-in ones, and lookup stops at the first match, so a row that
// repeats an existing name would show in the help but never run. Must not be called from a
// handler: growing the table can move the rows while controlCommand is still looping over them.
void addCommand(CommandEntry entry) { ctlTable().push_back(std::move(entry)); }

const std::vector<CommandEntry> &commands() { return ctlTable(); }

// Rows appear in table order, with the list of key names placed directly under the "key" row that
// needs it.
std::string commandHelp() {
    std::string out;
    for (const auto &entry : commands()) {
        out += helpRow(entry.usage, entry.help);
        if (entry.name == "key") {
            out += helpRow("", "KEY names (an alias = the key it names):") +
                   fw::keyNameList(kHelpColumn, 78) + "\n";
        }
    }
    return out;
}

// Runs one command line and returns its answer. *quit is written only when a command was found and
// run; an empty or unknown line leaves it untouched, so the caller must set it beforehand.
std::string controlCommand(const std::string &line, bool *quit) {
    CommandContext c;
    c.line = line;
    c.words = ctlWords(line);
    if (c.words.empty()) {
        return "error empty command";
    }
    // Only whitespace can precede the first word, so the first place it is found is the word
    // itself, also on an indented line.
    size_t start = line.find(c.words[0]);
    // Skips the name and exactly one separator, keeping further blanks as typed: "char A" gives
    // "A", and "char" followed by two blanks gives one blank. The length test covers a line that
    // ends at the name, where substr would throw for a start past the end.
    c.rest = line.size() > start + c.words[0].size() + 1 ? line.substr(start + c.words[0].size() + 1)
                                                         : "";
    // Names must match exactly, case included.
    for (const auto &entry : commands()) {
        if (entry.name == c.words[0]) {
            // The handler must run before the flag is copied, as it sets quit in the context it is
            // given.
            std::string answer = entry.run(c);
            *quit = c.quit;
            return answer;
        }
    }
    return "error unknown command: " + line;
}

}  // namespace pvrsim
