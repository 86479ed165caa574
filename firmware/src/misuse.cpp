// The firmware's strictness: what a TAP call does when its arguments break
// the rules of the interface (a pixel format other than 1, a region handle
// it never gave, a rectangle out of its region, a heap pointer it did not
// hand out, a name with a folder in it, ...). A real box may draw garbage,
// corrupt its heap or crash there; the model refuses or clips as each call
// says and reports the misuse on the box's console, once for each place in
// a plug-in that makes such a call, naming the plug-in, the call, what is
// wrong and where the call is (file and offset, for addr2line). The site is
// the call's return address: a call a function ends with may be compiled
// as a jump, and is then seen at the call of that function.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "firmware.hpp"

namespace vorn::fw {

namespace {

// "VornClient.tap+0x1a2c", or the bare address when no loaded file holds it.
std::string misuseWhere(const void *site) {
    Dl_info info;
    char buf[64];
    if (site && dladdr(site, &info) != 0 && info.dli_fname) {
        const char *slash = std::strrchr(info.dli_fname, '/');
        std::snprintf(buf, sizeof buf, "+0x%zx",
                      static_cast<size_t>(static_cast<const char *>(site) -
                                          static_cast<const char *>(info.dli_fbase)));
        return std::string(slash ? slash + 1 : info.dli_fname) + buf;
    }
    std::snprintf(buf, sizeof buf, "%p", site);
    return buf;
}

}  // namespace

void Firmware::misuse(const char *call, const std::string &what) { misuseAt(site_, call, what); }

void Firmware::misuseAt(const void *site, const char *call, const std::string &what) {
    if (!misuseSites_.insert({call, site}).second) {
        return;
    }
    std::string by = running_.empty() ? std::string("the box") : running_.back()->name;
    notices_.push_back("misuse: " + std::string(call) + " by " + by + ": " + what + " (at " +
                       misuseWhere(site) + ")");
}

bool Firmware::heapRoom(const void *p, size_t *room) const {
    auto it = heap_.upper_bound(p);
    if (it == heap_.begin()) {
        return false;
    }
    --it;
    auto offset = static_cast<size_t>(static_cast<const char *>(p) -
                                      static_cast<const char *>(it->first));
    if (offset >= it->second.size) {
        return false;
    }
    *room = it->second.size - offset;
    return true;
}

bool Firmware::checkHeapRange(const char *call, const void *p, size_t size, const char *what) {
    size_t room = 0;
    if (p && heapRoom(p, &room) && size > room) {
        misuse(call, std::string(what) + " of " + std::to_string(size) +
                         " bytes runs past the end of its heap block (" + std::to_string(room) +
                         " bytes left)");
        return false;
    }
    return true;
}

bool Firmware::checkName(const char *call, const char *name) {
    if (!name || !*name) {
        misuse(call, name ? "empty name" : "name null");
        return false;
    }
    if (std::strchr(name, '/')) {
        misuse(call, "\"" + std::string(name) +
                         "\" is a path: the call takes a name in the current folder");
        return false;
    }
    return true;
}

}  // namespace vorn::fw
