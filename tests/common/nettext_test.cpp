// The escape that network text goes through before a log or a screen shows
// it: a peer's line feed, carriage return, escape sequence or DEL comes out
// as "\xHH" text, the rest as it came, and a short buffer never ends in half
// an escape.
#include <gtest/gtest.h>

#include <string>

#include "nettext.h"

namespace {

std::string escaped(const std::string &text, int size = 256) {
    std::string out(static_cast<size_t>(size), '#');
    int n = ntEscape(out.data(), size, text.c_str());
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return out.substr(0, static_cast<size_t>(n));
}

}  // namespace

TEST(NetText, ControlCharactersComeOutAsHexEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Lounge PVR", "Lounge PVR"},
        {"evil\nstart of a line", "evil\\x0Astart of a line"},
        {"a\rb\tc", "a\\x0Db\\x09c"},
        {"\x1b[2J", "\\x1B[2J"},
        {"del\x7f", "del\\x7F"},
        {"K\xc3\xbc" "che", "K\xc3\xbc" "che"},  // UTF-8 passes
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(escaped(c.in), c.out) << c.in;
        EXPECT_EQ(ntNeedsEscape(c.in.c_str()), c.in != c.out) << c.in;
    }
}

TEST(NetText, AShortBufferEndsBeforeAnEscapeRatherThanInsideIt) {
    EXPECT_EQ(escaped("ab\ncd", 6), "ab");    // "ab\x0A" needs 6 bytes and the NUL
    EXPECT_EQ(escaped("ab\ncd", 7), "ab\\x0A");
    EXPECT_EQ(escaped("abcdef", 4), "abc");
    EXPECT_EQ(escaped("abc", 1), "");
}
