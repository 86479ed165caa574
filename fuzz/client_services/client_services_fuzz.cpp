// The client's splitting of a services text into script runs: the input
// is the services text stored from the last message and a new one (its
// end bytes choose the control word and where the stored text ends). The
// scripts module's walk is run with a recorder in place of the scripts;
// the runs it makes, in order, must be those the text says: for a start,
// "stop" once for each distinct stored share (a command with one
// parameter, or a command without any) that the new text no longer lists,
// then one run per tab-ended entry, a plain command without arguments, a
// command with "@"-ended parameters once per parameter, each walk at most
// SCR_MAX_RUNS runs. The new text is stored in the server record.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "discovery.h"
#include "fuzz_box.h"
#include "scripts.h"

namespace {

struct Run {
    std::string command;
    bool withParameter;
    std::string parameter;
    std::string word;
    bool operator==(const Run &o) const
    {
        return command == o.command && withParameter == o.withParameter &&
               parameter == o.parameter && word == o.word;
    }
};

std::vector<Run> gRuns;
int gServer = 0;

// Every run is taken as made, so each counts toward the walk's bound.
int record(const char *command, const char *parameter, const char *controlWord, int serverIndex)
{
    FUZZ_CHECK(serverIndex == gServer, "a run is for the walk's server");
    FUZZ_CHECK(std::strlen(command) <= SCR_TEXT_SIZE - 1, "a command fits");
    FUZZ_CHECK(parameter == nullptr || std::strlen(parameter) <= SCR_TEXT_SIZE - 1,
               "a parameter fits");
    gRuns.push_back({command, parameter != nullptr, parameter != nullptr ? parameter : "",
                     controlWord});
    return 1;
}

const size_t kCut = SCR_TEXT_SIZE - 1;

// The tab-ended entries of a text, each cut to its length limit.
std::vector<std::string> entries(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t tab = text.find('\t'); tab != std::string::npos; tab = text.find('\t', start)) {
        out.push_back(text.substr(start, tab - start).substr(0, kCut));
        start = tab + 1;
    }
    return out;
}

// The runs of one entry: without '@' the command alone; else the command
// before the first '@' once per '@'-ended parameter after it, or alone
// when there is none.
std::vector<Run> runsOf(const std::string &entry, const std::string &word)
{
    size_t at = entry.find('@');
    if (at == std::string::npos) {
        return {{entry, false, "", word}};
    }
    std::string command = entry.substr(0, at);
    std::vector<Run> out;
    for (size_t start = at + 1, next; (next = entry.find('@', start)) != std::string::npos;
         start = next + 1) {
        out.push_back({command, true, entry.substr(start, next - start), word});
    }
    if (out.empty()) {
        out.push_back({command, false, "", word});
    }
    return out;
}

void walk(const std::vector<std::string> &list, const std::string &word, std::vector<Run> *out)
{
    size_t taken = 0;
    for (const std::string &e : list) {
        for (const Run &r : runsOf(e, word)) {
            if (taken < SCR_MAX_RUNS) {
                out->push_back(r);
                taken++;
            }
        }
    }
}

std::string show(const std::vector<Run> &runs)
{
    std::string s;
    for (const Run &r : runs) {
        s += r.word + " " + r.command + (r.withParameter ? " '" + r.parameter + "'" : "") + "; ";
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzbox::Input in(data, size);
    static const int controls[] = {SCRIPT_START, SCRIPT_STOP, 1};
    int control = controls[in.pick(0, 2)];
    gServer = static_cast<int>(in.pick(0, DISC_MAX_SERVERS - 1));
    size_t storedLength = static_cast<size_t>(in.pick(0, 1023));
    std::string stored = in.take(storedLength);
    std::string text = in.rest();
    // Both are strings: the stored one as the record keeps it, the new one
    // as a message's services field gives it.
    stored = stored.substr(0, stored.find('\0')).substr(0, sizeof gServerTable[0].services - 1);
    text = text.substr(0, text.find('\0')).substr(0, 1024);

    ServerRecord *server = &gServerTable[gServer];
    std::memset(server, 0, sizeof *server);
    std::memcpy(server->services, stored.data(), stored.size());
    gRuns.clear();
    scrWalkServices(control, gServer, text.c_str(), record);

    std::vector<Run> expected;
    std::vector<std::string> now = entries(text);
    if (control == SCRIPT_START) {
        // Shares are compared whole, the control word aside.
        auto key = [](const Run &r) {
            return r.command + '\n' + (r.withParameter ? "1" : "0") + r.parameter;
        };
        std::set<std::string> listed;
        for (const std::string &e : now) {
            for (const Run &r : runsOf(e, "")) {
                listed.insert(key(r));
            }
        }
        std::set<std::string> seen;
        std::vector<Run> withdrawn;
        for (const std::string &e : entries(stored)) {
            for (const Run &r : runsOf(e, "stop")) {
                if (listed.count(key(r)) == 0 && seen.insert(key(r)).second) {
                    withdrawn.push_back(r);
                }
            }
        }
        withdrawn.resize(std::min<size_t>(withdrawn.size(), SCR_MAX_RUNS));
        expected = withdrawn;
    }
    walk(now, control == SCRIPT_START ? "start" : control == SCRIPT_STOP ? "stop" : "status",
         &expected);
    FUZZ_CHECK(gRuns == expected, "runs made: " + show(gRuns) + " runs the text says: " +
                                      show(expected));
    FUZZ_CHECK(std::string(server->services) == text.substr(0, 1023),
               "the record keeps the new text");
    return 0;
}
