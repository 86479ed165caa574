// The box's vocabulary for its operator: the one table of the remote's key
// names (the firmware's names of tap.h and the colour names of the four
// coloured keys and White) and the one reader of numbers (decimal or 0x
// hex). pvrsim's options, its control socket and --help, the web view and
// its /api/keys all read these, so a name or a number that one of them
// takes, every other takes too.
#include <strings.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>

#include "firmware_host.hpp"

namespace vorn::fw {

#define VORN_KEY(n) {#n, RKEY_##n, nullptr}
#define VORN_ALIAS(n, of) {#n, RKEY_##of, #of}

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
        VORN_ALIAS(Red, F1), VORN_ALIAS(Green, F2), VORN_ALIAS(Yellow, F3),
        VORN_ALIAS(Blue, F4), VORN_ALIAS(White, Option),
    };
    return names;
}

#undef VORN_ALIAS
#undef VORN_KEY

bool parseNumber(const std::string &text, unsigned long *value) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = text.c_str() + (hex ? 2 : 0);
    // strtoull would take blanks, a sign and a second "0x" before the digits.
    if (!std::isxdigit(static_cast<unsigned char>(*digits)) ||
        (hex && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))) {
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

bool keyNamed(const std::string &name, dword *code) {
    for (const KeyName &k : keyNames()) {
        if (::strcasecmp(k.name, name.c_str()) == 0) {
            *code = k.code;
            return true;
        }
    }
    return false;
}

bool keyCode(const std::string &text, dword *code) {
    if (keyNamed(text, code)) {
        return true;
    }
    // A digit is a key name above; other numbers are raw codes.
    unsigned long n = 0;
    if (!parseNumber(text, &n)) {
        return false;
    }
    *code = static_cast<dword>(n);
    return true;
}

bool keyKnown(dword code) {
    for (const KeyName &k : keyNames()) {
        if (k.code == code) {
            return true;
        }
    }
    return false;
}

std::string keyNameList(size_t indent, size_t width) {
    std::string out;
    size_t column = width;   // the first name starts a line
    for (const KeyName &k : keyNames()) {
        std::string name = k.aliasOf ? std::string(k.name) + "=" + k.aliasOf : k.name;
        if (column + 1 + name.size() > width) {
            out += (out.empty() ? "" : "\n") + std::string(indent, ' ');
            column = indent;
        } else {
            out += ' ';
            column++;
        }
        out += name;
        column += name.size();
    }
    return out;
}

}  // namespace vorn::fw
