// The remote's key names for the box's operator (pvrsim's key command and
// the modules that inject keys): the firmware's names of tap.h, and the
// colour names of the four coloured keys and White. Key events go through
// the same dispatch as every other event.
#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "firmware_host.hpp"

namespace vorn::fw {

#define VORN_KEY(n) {#n, RKEY_##n}

const std::vector<KeyName> &keyNames() {
    static const std::vector<KeyName> names = {
        VORN_KEY(0), VORN_KEY(1), VORN_KEY(2), VORN_KEY(3), VORN_KEY(4), VORN_KEY(5),
        VORN_KEY(6), VORN_KEY(7), VORN_KEY(8), VORN_KEY(9), VORN_KEY(Power), VORN_KEY(Recall),
        VORN_KEY(Mute), VORN_KEY(Uhf), VORN_KEY(Left), VORN_KEY(TvRadio), VORN_KEY(Info),
        VORN_KEY(Up), VORN_KEY(Guide), VORN_KEY(Teletext), VORN_KEY(Right), VORN_KEY(Subt),
        VORN_KEY(Exit), VORN_KEY(Fav), VORN_KEY(Audio), VORN_KEY(Pause), VORN_KEY(TvSat),
        VORN_KEY(Menu), VORN_KEY(Down), VORN_KEY(Ok), VORN_KEY(Sleep), VORN_KEY(F1),
        VORN_KEY(F2), VORN_KEY(F3), VORN_KEY(F4), VORN_KEY(Rewind), VORN_KEY(Play),
        VORN_KEY(Forward), VORN_KEY(Slow), VORN_KEY(Stop), VORN_KEY(Record), VORN_KEY(Ab),
        VORN_KEY(NewF1), VORN_KEY(Sat), VORN_KEY(Prev), VORN_KEY(PlayList), VORN_KEY(Next),
        VORN_KEY(VFormat), VORN_KEY(ChUp), VORN_KEY(ChDown), VORN_KEY(VolUp),
        VORN_KEY(VolDown), VORN_KEY(Option),
        {"Red", RKEY_F1}, {"Green", RKEY_F2}, {"Yellow", RKEY_F3}, {"Blue", RKEY_F4},
        {"White", RKEY_Option},
    };
    return names;
}

#undef VORN_KEY

bool keyCode(const std::string &text, dword *code) {
    for (const KeyName &k : keyNames()) {
        if (::strcasecmp(k.name, text.c_str()) == 0) {
            *code = k.code;
            return true;
        }
    }
    // A digit is a key name above; other numbers are raw codes.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = text.c_str() + (hex ? 2 : 0);
    if (*digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' ') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *code = static_cast<dword>(v);
    return true;
}

}  // namespace vorn::fw
