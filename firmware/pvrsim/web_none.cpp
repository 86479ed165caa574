// The web view where this build has no HTTP library (the MIPS cross
// builds): --web is refused with a message that says so, and the loop's
// calls do nothing.
#include "web.hpp"

namespace pvrsim::web {

bool available() { return false; }

bool parseAddress(const std::string &text, Address *, std::string *error) {
    *error = "--web " + text +
             ": this pvrsim was built without the web view (no cpp-httplib for this target); "
             "use a host build";
    return false;
}

bool start(const Address &, const Identity &, Actions, std::string *error) {
    *error = "this pvrsim was built without the web view";
    return false;
}

void stop() {}
std::string url() { return ""; }
int wakeFd() { return -1; }
void drain() {}
void displaySynced() {}
void consoleLine(const std::string &) {}
void consoleLines(const std::vector<std::string> &) {}

}  // namespace pvrsim::web
