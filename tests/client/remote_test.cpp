// Remote screen mode of the client against a stand-in remote-screen peer:
// the pixels of the client box's screen, the words the peer receives and the
// log lines, for what the peer sends and the keys pressed at the client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "client_world.h"
#include "remote_peer.h"
#include "tap.h"

namespace vorn::test::client {
namespace {

// Checks remote screen mode from both ends at once: the box's pixels and log on one side, the
// words arriving at a RemotePeer on the other. A typical test starts a RemoteWorld, which connects
// the client to a fake server, opens a RemotePeer on that server's host, and calls enter(), which
// triggers the connect and reads the credentials off the stream so that later reads begin with
// alive messages and keys. Painting follows a send with some delay, so pixels are polled with
// eventually(). Tests that count ticks run on the manual clock instead.
constexpr uint32_t kFrame = 0xC0DEF1;
// Serves twice: as the region's background when there is no frame, and as the ink of the server's
// name when there is one.
constexpr uint32_t kDark = 0x101010;
// Also names the server's options file, so the announcement and the file must both use it.
constexpr const char *kMac = "0011223344AA";

std::string settings(int border, int level) {
    return "servertimeout=60\nremoteborderwidth=" + std::to_string(border) +
           "\nlogginglevel=" + std::to_string(level) + "\n";
}

// Compares just the three colour bytes; a pixel left transparent is expected as 0x000000 in the
// tests below.
bool isColour(Rgba p, uint32_t rgb) {
    return p.r == ((rgb >> 16) & 0xFF) && p.g == ((rgb >> 8) & 0xFF) && p.b == (rgb & 0xFF);
}

std::string hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "0x%06X", v);
    return text;
}

// CRC-32/MPEG-2, bit by bit.
uint32_t crcMpeg2(const std::string &text) {
    // Starts from all ones, takes the top bit first and has no final inversion. "123456789" gives
    // 0x0376E6E7, the literal used in the options test, which therefore checks the client without
    // relying on this function.
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : text) {
        // The byte enters at the top of the register because bits leave from there: a set bit 31
        // is what brings in the polynomial.
        crc ^= static_cast<uint32_t>(c) << 24;
        for (int i = 0; i < 8; i++) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// A client box that knows one server (announced and connected by a fake
// VornServer) with a remote-screen peer on the same host.
struct RemoteWorld {
    // The arguments are kept until start(), so a test can still change boxArgs, border or
    // world.manualClock between construction and start().
    explicit RemoteWorld(const std::string &clientSettings, std::vector<std::string> args = {},
                         int serverSystemId = 22010)
        : world(clientSettings), systemId(serverSystemId), boxArgs(std::move(args)) {}

    void start() {
        world.start(boxArgs);
        server = std::make_unique<FakeServer>(world.lan, world.serverHost, 54492);
        server->broadcast(datagram(kMac, world.lan.ip(world.serverHost), name, systemId,
                                   54492, ""));
        if (server->accept() == -1) {
            throw std::runtime_error("client did not connect to the server");
        }
    }

    // Launcher sub-code 6, then the peer takes the connection; the
    // credentials check value it received.
    uint32_t enter(RemotePeer &with) {
        // EXPECT is used throughout, as a gtest ASSERT cannot stand in a function that returns a
        // value. A failed step is therefore recorded and the function still returns.
        EXPECT_EQ(world.box->command("event 0xB00 6"), "ok");
        EXPECT_TRUE(with.accept());
        auto credentials = with.next();
        EXPECT_TRUE(credentials.has_value());
        // 99 is no message type of these tests; it makes missing credentials fail the comparison
        // without reading an empty optional.
        EXPECT_EQ(credentials ? credentials->type : 99u, 1u);
        // The point (0, 300) is on the left edge, so it has the frame's colour for any border
        // above 0 and the bare background for border 0.
        EXPECT_TRUE(eventually([&] { return shownAt(0, 300, frameOrDark()); }))
            << "the mode's region is shown";
        return credentials ? credentials->value : 0;
    }

    uint32_t frameOrDark() const { return border == 0 ? kDark : kFrame; }

    std::vector<unsigned char> snap() {
        return world.box->snapshot(world.disk.root() + "/remote.png");
    }
    bool shownAt(int x, int y, uint32_t rgb) { return isColour(pixelAt(snap(), x, y), rgb); }

    ClientWorld world;
    int systemId;
    int border = 10;
    std::string name = "Remote";        // the server's name, in its broadcast
    std::vector<std::string> boxArgs;
    std::unique_ptr<FakeServer> server;
};

class RemoteScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canMakeNamespaces()) {
            // A skip in SetUp keeps the test body from running, so no body has to check for
            // namespaces itself.
            GTEST_SKIP() << "needs network namespaces (root)";
        }
    }
};

// Colour of the top and bottom half of tile n in the full-frame test.
uint32_t topColour(uint32_t n) { return 0x010000 * (n % 251) + 0x000100 * (n / 251) + 0x11; }
// The complement keeps the two halves of a tile apart. For tile 300 the top is 0x310111 (300 % 251
// = 49, 300 / 251 = 1) and the bottom 0xCEFEEE. Up to tile 1619 the quotient stays at 6 or less,
// so no byte overflows and no two tiles share a top colour.
uint32_t bottomColour(uint32_t n) { return 0xFFFFFF - topColour(n); }

// Tiles 0 to count - 1, each in its two colours.
Words tilesOfTwoColours(uint32_t count) {
    Words frame;
    for (uint32_t n = 0; n < count; n++) {
        frame = frame + tileBlock(n, {run(topColour(n), 128), run(bottomColour(n), 128)});
    }
    return frame;
}

TEST_F(RemoteScreen, AFullFrameOfTilesPaintsEveryTileInsideTheFrame) {
    RemoteWorld remote(settings(10, 3));
    remote.start();
    RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
    remote.enter(peer);

    Words frame = tilesOfTwoColours(1620);
    peer.send(frame);
    ASSERT_TRUE(eventually([&] { return remote.shownAt(705, 561, topColour(1619)); }));
    std::vector<unsigned char> shown = remote.snap();
    for (uint32_t n = 0; n < 1620; n++) {
        int x = static_cast<int>(n % 45) * 16;
        int y = static_cast<int>(n / 45) * 16;
        // Rows 0-7 of a tile are its top half, 8-15 its bottom half; the
        // 10-pixel frame hides the outer pixels of the outer tiles.
        int px = x == 0 ? 12 : x == 704 ? 705 : x + 3;
        if (y != 0) {
            ASSERT_TRUE(isColour(pixelAt(shown, px, y + 2), topColour(n))) << "tile " << n;
        }
        if (y != 560 && !(y == 0 && x < 200)) {   // the name is written over row 0
            ASSERT_TRUE(isColour(pixelAt(shown, px, y + 12), bottomColour(n))) << "tile " << n;
        }
    }
    EXPECT_TRUE(isColour(pixelAt(shown, 9, 300), kFrame));
    EXPECT_TRUE(isColour(pixelAt(shown, 710, 300), kFrame));
    EXPECT_TRUE(isColour(pixelAt(shown, 300, 566), kFrame));
}

// An answer that does not begin with "ok " counts as 0; anything behind the leading digits is
// ignored.
unsigned long answerNumber(Box &box, const std::string &command) {
    std::string answer = box.command(command);
    return answer.rfind("ok ", 0) == 0 ? std::stoul(answer.substr(3)) : 0;
}

// The key socket has TCP_NODELAY: a key's release goes out behind its press
// at once, not when the press has been acknowledged.
TEST_F(RemoteScreen, TheKeySocketSendsEachKeyAtOnce) {
    RemoteWorld remote(settings(10, 1));
    remote.start();
    RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
    remote.enter(peer);
    int noDelay = boxNoDelay(*remote.world.box, 1413);
    // -2 means the option could not be looked up on this target, which says nothing about the
    // client, so the test is skipped and not failed.
    if (noDelay == -2) {
        GTEST_SKIP() << "the box's descriptors cannot be copied on this target";
    }
    EXPECT_EQ(1, noDelay);
}

// A frame's last tile and its frame-complete message in one read: the
// picture is shown with one display sync, not one for each.
TEST_F(RemoteScreen, AFrameEndingInOneReadIsShownWithOneSync) {
    RemoteWorld remote(settings(10, 1));
    remote.start();
    RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
    remote.enter(peer);
    Words frame = tilesOfTwoColours(1619);
    peer.send(frame + messageBlock(4));
    ASSERT_TRUE(eventually([&] { return remote.shownAt(690, 561, topColour(1618)); }));
    unsigned long before = answerNumber(*remote.world.box, "display");
    peer.send(tileBlock(1619, {run(0x5A6B7C, 256)}) + messageBlock(4));
    ASSERT_TRUE(eventually([&] { return remote.shownAt(705, 561, 0x5A6B7C); }));
    EXPECT_EQ(before + 1, answerNumber(*remote.world.box, "display"));
}

// A server that streams cheap blocks without end (tiles of one run,
// frame-complete messages, or the last tile again and again): the client
// repaints at most once an idle event, keeps answering its control socket,
// and Mute ends the mode at once.
TEST_F(RemoteScreen, AStreamOfCheapBlocksRepaintsOnceAnIdleEventAndMuteActsAtOnce) {
    struct Case {
        const char *what;
        Words chunk;
    };
    Words tiles, completes, lastTiles;
    // Tiles 90 to 134 make up row 2, so the first chunk never contains tile 1619 or a message that
    // repaints. Each block here is three words, so each chunk is 2000 * 12 = 24,000 bytes.
    for (uint32_t i = 0; i < 2000; i++) {
        tiles = tiles + tileBlock(90 + i % 45, {run(0x010101 * (i % 200), 256)});
        completes = completes + messageBlock(4);
        lastTiles = lastTiles + tileBlock(1619, {run(0x010101 * (i % 200), 256)});
    }
    const Case cases[] = {
        {"one-run tiles", tiles},
        {"frame-complete messages", completes},
        {"the last tile", lastTiles},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoteWorld remote(settings(10, 1));
        remote.start();
        RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
        remote.enter(peer);
        Box &box = *remote.world.box;
        std::atomic<bool> stop{false};
        std::vector<uint8_t> chunk = bytesOf(c.chunk);
        // Up to the join there are only EXPECTs: an ASSERT would leave the function with the
        // thread still running, and destroying a joinable std::thread ends the process.
        std::thread streamer([&] { peer.stream(chunk, stop, std::chrono::seconds(15)); });
        // The display count is read before the tick count here and again at the end, so the two
        // spans overlap but do not match exactly; the allowance of 2 below covers ticks that pass
        // between the reads.
        unsigned long generation = answerNumber(box, "display");
        unsigned long tick = answerNumber(box, "tick");
        long slowest = 0;
        for (int i = 0; i < 30; i++) {
            auto start = std::chrono::steady_clock::now();
            // Each round is also a probe: a client that drained the endless stream inside one
            // event would hold up this answer.
            EXPECT_EQ(box.command("tick").rfind("ok ", 0), 0u);
            slowest = std::max<long>(slowest, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   std::chrono::steady_clock::now() - start)
                                                                   .count()));
            std::this_thread::sleep_for(10ms);
        }
        // An idle event comes at most once a tick (10 ms).
        unsigned long syncs = answerNumber(box, "display") - generation;
        unsigned long ticks = answerNumber(box, "tick") - tick;
        EXPECT_LE(syncs, ticks + 2) << "more repaints than idle events";
        EXPECT_LT(slowest, 1000) << "the slowest answer of the control socket, ms";
        auto mute = std::chrono::steady_clock::now();
        box.key(RKEY_Mute);
        EXPECT_TRUE(box.waitConsole("rmtDisconnect(): Disconnecting from remote control 'Remote'.", 5s));
        // The wait above allows 5 s and this check 1 s, so a slow disconnect is reported as slow
        // and not as missing.
        EXPECT_LT(std::chrono::steady_clock::now() - mute, 1s) << "Mute waited behind the stream";
        // Set only after Mute has been judged, so the key really competes with a running stream.
        stop = true;
        streamer.join();
        EXPECT_TRUE(eventually([&] { return !remote.shownAt(0, 300, kFrame); })) << "the region is gone";
    }
}

// Each row is sent on the same connection; the expected pixels must show.
TEST_F(RemoteScreen, BlocksOfTheStreamAndWhatRepaints) {
    // The rows depend on their order, as the picture carries over: the last row clears the tile 96
    // that the row before it painted. There, 200 pixels are 12 full rows and 8 pixels more, so at
    // y = 44 the tile is painted from x = 96 to 103 and empty at 110. Block numbers 3091 and 4619
    // are 3000 above tiles 91 and 1619.
    struct Case {
        const char *what;
        Words words;
        std::vector<std::tuple<int, int, uint32_t>> pixels;
    };
    // The tiles are in row 2 (y 32 to 47), clear of the frame and the name.
    std::vector<Case> cases = {
        {"tile 1619 repaints", tileBlock(90, {run(0xAA0000, 256)}) +
                                   tileBlock(1619, {run(0x00AA00, 256)}),
         {{12, 40, 0xAA0000}, {705, 561, 0x00AA00}}},
        {"block 4619 repaints, block 3091 is tile 91", tileBlock(3091, {run(0x0000AA, 256)}) +
                                                          tileBlock(4619, {run(0x123456, 256)}),
         {{20, 40, 0x0000AA}, {705, 561, 0x123456}}},
        {"message 4 repaints", tileBlock(92, {run(0x654321, 256)}) + messageBlock(4),
         {{36, 40, 0x654321}}},
        {"a message block is three words whatever its length says",
         messageBlock(4, 5) + tileBlock(93, {run(0x334455, 128), run(0x556677, 128)}) +
             messageBlock(4, 0),
         {{50, 34, 0x334455}, {50, 44, 0x556677}}},
        {"block 1999 is skipped as one word",
         Words{1999} + tileBlock(94, {run(0x778899, 256)}) + messageBlock(4),
         {{66, 40, 0x778899}}},
        {"invalid numbers and unknown messages are passed over",
         Words{7000, 0xFFFFFFFF, 2001, 1999} + messageBlock(77) + messageBlock(1) +
             tileBlock(95, {run(0x0A0B0C, 256)}) + messageBlock(4),
         {{82, 40, 0x0A0B0C}}},
        {"pixels no run reaches stay transparent, runs past the tile are ignored",
         tileBlock(96, {run(0x445566, 200)}) +
             tileBlock(97, {run(0x665544, 256), run(0x010203, 256)}) + messageBlock(4),
         {{96, 44, 0x445566}, {110, 44, 0x000000}, {100, 47, 0x000000}, {120, 46, 0x665544}}},
        {"a tile block of length 0 clears the tile", tileBlock(96, {}) + messageBlock(4),
         {{96, 44, 0x000000}}},
    };
    RemoteWorld remote(settings(10, 4));
    remote.start();
    RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
    remote.enter(peer);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer.send(c.words);
        for (const auto &[x, y, rgb] : c.pixels) {
            // The init-captures make copies because structured bindings cannot be captured
            // directly before C++20.
            EXPECT_TRUE(eventually([&, x = x, y = y, rgb = rgb] {
                return remote.shownAt(x, y, rgb);
            })) << "(" << x << ", " << y << ") " << hex(rgb);
        }
    }
    std::string console = remote.world.box->console();
    EXPECT_NE(console.find("Invalid block number 1999."), std::string::npos);
    // 0x4d is the 77 sent above.
    EXPECT_NE(console.find("Message Block Received - Unknown Message 0x0000004d."),
              std::string::npos);
    // Comes from message 1. The tile sent behind it is still painted, so this message alone does
    // not end the mode.
    EXPECT_NE(console.find("Message Block Received - MID_AuthFailed."), std::string::npos);
    EXPECT_NE(console.find("Message Block Received - MID_OSDframeComplete."), std::string::npos);
}

// A tile whose bytes come in two reads, with empty polls between them.
TEST_F(RemoteScreen, ATileSplitOverTwoReadsPaintsOnceComplete) {
    struct Case {
        const char *what;
        // The tile block is 6 words, 24 bytes. A cut at 16 leaves the number, the length and two
        // runs; a cut at 10 leaves two words and half of the third; a cut at 3 leaves not even one
        // word.
        size_t cut;                 // bytes in the first read
        const char *firstReadLog;   // the client's line for the first read
    };
    const Case cases[] = {
        {"between two runs", 16, "Not enough data remaining in buffer: len = 4, remainder = 4."},
        {"inside a run word", 10, "Received 10 octets, 2 dwords."},
        {"inside the block number", 3, "Received 3 octets, 0 dwords."},
    };
    RemoteWorld remote(settings(10, 4));
    remote.start();
    RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
    remote.enter(peer);
    uint32_t base = 0x102030;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new base for each case, so that the pixels left by the case before cannot satisfy the
        // checks.
        base += 0x050505;
        std::vector<uint8_t> bytes = bytesOf(
            tileBlock(136, {run(base, 64), run(base + 1, 64), run(base + 2, 64), run(base + 3, 64)}) +
            messageBlock(4));
        // Searching from the console's present end keeps a line logged earlier from passing as the
        // answer to this send.
        size_t from = remote.world.box->console().size();
        peer.sendBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.cut));
        ASSERT_TRUE(remote.world.box->waitConsole(c.firstReadLog, 10s, from));
        // Gives the client time to poll an empty socket while it holds part of a tile; the part
        // must survive until the rest comes.
        std::this_thread::sleep_for(100ms);   // idle events that receive nothing
        peer.sendBytes(std::vector<uint8_t>(bytes.begin() + c.cut, bytes.end()));
        // Tile 136 is at (16, 48); each run fills four of its rows.
        for (int r = 0; r < 4; r++) {
            EXPECT_TRUE(eventually([&] { return remote.shownAt(20, 48 + 4 * r + 1, base + r); }))
                << "run " << r;
        }
    }
}

// Every tile of the screen in one colour.
Words oneColourFrame(uint32_t rgb) {
    Words frame;
    for (uint32_t n = 0; n < 1620; n++) {
        frame = frame + tileBlock(n, {run(rgb, 256)});
    }
    return frame;
}

TEST_F(RemoteScreen, FrameWidthAndBackground) {
    struct Case {
        int border;
    };
    for (Case c : {Case{0}, Case{10}, Case{30}}) {
        SCOPED_TRACE("border " + std::to_string(c.border));
        RemoteWorld remote(settings(c.border, 3));
        remote.border = c.border;
        remote.start();
        RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
        remote.enter(peer);
        EXPECT_TRUE(remote.shownAt(300, 300, c.border == 0 ? kDark : kFrame))
            << "the region before any tile";
        peer.send(oneColourFrame(0x204060));
        ASSERT_TRUE(eventually([&] { return remote.shownAt(300, 300, 0x204060); }));
        std::vector<unsigned char> shown = remote.snap();
        int w = c.border;
        if (w > 0) {
            EXPECT_TRUE(isColour(pixelAt(shown, w - 1, 300), kFrame));
            EXPECT_TRUE(isColour(pixelAt(shown, 720 - w, 300), kFrame));
            EXPECT_TRUE(isColour(pixelAt(shown, 300, w - 1), kFrame));
            EXPECT_TRUE(isColour(pixelAt(shown, 300, 576 - w), kFrame));
        }
        EXPECT_TRUE(isColour(pixelAt(shown, w, 300), 0x204060));
        EXPECT_TRUE(isColour(pixelAt(shown, 719 - w, 300), 0x204060));
        EXPECT_TRUE(isColour(pixelAt(shown, 300, w), 0x204060));
        EXPECT_TRUE(isColour(pixelAt(shown, 300, 575 - w), 0x204060));
        // The server's name in dark ink at the top left, only with a frame.
        int dark = 0;
        for (int y = 2; y < 18; y++) {
            for (int x = 2; x < 60; x++) {
                dark += isColour(pixelAt(shown, x, y), kDark) ? 1 : 0;
            }
        }
        if (w == 0) {
            EXPECT_EQ(dark, 0);
        } else {
            EXPECT_GT(dark, 0);
        }
    }
}

// The title names the server as the network gave it, escaped: a name
// holding a line feed is drawn exactly as a name holding its escape text.
TEST_F(RemoteScreen, TheTitleShowsTheServersNameEscaped) {
    auto title = [](const std::string &name) {
        RemoteWorld remote(settings(20, 3));
        remote.border = 20;
        remote.name = name;
        remote.start();
        RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
        remote.enter(peer);
        // The title is drawn with the picture.
        peer.send(oneColourFrame(0x204060));
        EXPECT_TRUE(eventually([&] { return remote.shownAt(300, 300, 0x204060); }));
        std::vector<unsigned char> shown = remote.snap();
        std::vector<unsigned char> strip;
        for (int y = 0; y < 20; y++) {
            for (int x = 0; x < 720; x++) {
                Rgba p = pixelAt(shown, x, y);
                strip.insert(strip.end(), {p.r, p.g, p.b});
            }
        }
        return strip;
    };
    std::vector<unsigned char> escaped = title("Re\\x0Amote\\x7F");
    EXPECT_TRUE(title("Re\nmote\x7F") == escaped);
    EXPECT_FALSE(title("Remote") == escaped) << "the strip shows the name";
}

TEST_F(RemoteScreen, KeysAreTranslatedBetweenRemoteTypesAndMuteIsNeverSent) {
    struct Case {
        const char *what;
        int localSystemId;
        int serverSystemId;
        // What goes out depends on both remote types: Volume Up pressed on type 2 is sent to type
        // 0 as RKEY_NewF1, while between equal types the key passes unchanged.
        std::vector<std::pair<uint32_t, uint32_t>> keys;   // pressed, sent
    };
    const Case cases[] = {
        {"local type 2, remote type 0", 22121, 30000,
         {{RKEY_VolUp, RKEY_NewF1}, {RKEY_F3, RKEY_ChUp}, {RKEY_1, RKEY_1}}},
        {"equal types", 22121, 22570, {{RKEY_VolUp, RKEY_VolUp}, {RKEY_F3, RKEY_F3}}},
        {"local type 3, remote type 2", 22122, 22121, {{RKEY_NewF1, RKEY_VolUp}}},
        {"unknown models are type 1; Sat goes to the server", 12345, 54321,
         {{RKEY_Sat, RKEY_Sat}, {RKEY_VolUp, RKEY_VolUp}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoteWorld remote(settings(10, 4), {}, c.serverSystemId);
        std::string dat = remote.world.disk.root() + "/models.dat";
        // 22121 and 22570 are different models with the same type 2, which shows that the types
        // are compared and not the ids. 12345 and 54321 are left out on purpose for the
        // unknown-model case.
        writeFile(dat, firmwareDat({{22010, 1}, {22121, 2}, {22570, 2}, {22122, 3}, {30000, 0}}));
        // Set before start(), which passes the arguments to the box.
        remote.boxArgs = {"--firmware-dat", dat, "--system-id", std::to_string(c.localSystemId)};
        remote.start();
        RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
        remote.enter(peer);
        for (const auto &[pressed, sent] : c.keys) {
            remote.world.box->key(pressed);
            // One key press gives two messages, the second with 0x02000000 added to mark the
            // release. nextNotAlive passes over alive messages that may fall between them.
            auto press = peer.nextNotAlive();
            auto release = peer.nextNotAlive();
            ASSERT_TRUE(press && release);
            EXPECT_EQ(press->type, 3u);
            EXPECT_EQ(hex(press->value), hex(sent));
            EXPECT_EQ(hex(release->value), hex(sent | 0x02000000));
        }
        remote.world.box->key(RKEY_Mute);
        EXPECT_TRUE(peer.closedByViewer());
        // Whatever arrived between the last key and the close is kept in closedAfter, so a Mute
        // sent to the server would show up here as type 3.
        for (const ViewerMessage &m : peer.closedAfter) {
            EXPECT_EQ(m.type, 0u) << "only alive messages before the close, got key "
                                  << hex(m.value);
        }
        EXPECT_TRUE(remote.world.box->waitConsole("Emergency exit activated."));
        EXPECT_TRUE(remote.world.box->waitConsole(
            "rmtDisconnect(): Disconnecting from remote control 'Remote'."));
        EXPECT_TRUE(eventually([&] { return !remote.shownAt(0, 300, kFrame); }))
            << "the region is gone";
    }
}

// On the manual clock: the first alive 10 ticks after the mode starts, and
// a painted tile that no message repaints shown once 300 ticks have passed.
TEST_F(RemoteScreen, TheYellowKeyEntersTheModeAndMuteGivesBackTheMainScreen) {
    RemoteWorld remote(settings(10, 4));
    // Time now moves only through advance(), which makes the tick limits below exact.
    remote.world.manualClock = true;
    remote.start();
    RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
    remote.world.box->key(RKEY_Sat);
    // Taken before the mode starts, to be compared with the whole screen after Mute.
    std::vector<unsigned char> list = remote.snap();
    remote.world.box->key(RKEY_F3);
    // enter() is not used here, as it would open the mode with the launcher event and not with the
    // key under test.
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(eventually([&] { return remote.shownAt(0, 300, kFrame); }));
    auto message = peer.next();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->type, 1u) << "credentials first";
    remote.world.box->advance(10);
    message = peer.next();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->type, 0u) << "an alive message 10 ticks after the start";
    EXPECT_TRUE(remote.world.box->waitConsole("rmtSendAlive(): Sending 'alive'."));

    peer.send(tileBlock(100, {run(0x3C3C3C, 256)}));
    // The tile must have reached the client's host before the clock moves; otherwise the 300 ticks
    // could run out with nothing painted yet.
    ASSERT_TRUE(waitDelivered(remote.world.lan, remote.world.serverHost,
                              remote.world.clientHost, 1413));
    remote.world.box->advance(300);
    // Tile 100 is at (160, 32), so (165, 40) lies inside it. After 300 ticks it must still be
    // hidden and one more tick shows it: the limit has to be passed, not just reached.
    EXPECT_FALSE(remote.shownAt(165, 40, 0x3C3C3C)) << "shown before its 300 ticks";
    remote.world.box->advance(1);
    EXPECT_TRUE(eventually([&] { return remote.shownAt(165, 40, 0x3C3C3C); }));
    EXPECT_TRUE(remote.world.box->waitConsole("Forcing a screen refresh due to timeout."));

    remote.world.box->key(RKEY_Mute);
    EXPECT_TRUE(peer.closedByViewer());
    EXPECT_TRUE(eventually([&] { return remote.snap() == list; }))
        << "the main screen as it was";
    remote.world.box->key(RKEY_Exit);
    EXPECT_EQ(remote.world.box->command("normal"), "ok shown");
}

TEST_F(RemoteScreen, PortAndCheckValueFromTheOptionsFileOfEachConnect) {
    struct Case {
        const char *what;
        const char *options;    // nullptr: no options file
        int port;
        uint32_t check;
    };
    const Case cases[] = {
        {"no options file", nullptr, 1413, 0},
        {"a password", "vornremote_Password=123456789\n", 1413, 0x0376E6E7},
        {"port and password", "vornremote_PORT=1500\nvornremote_Password=Open Sesame\n", 1500,
         crcMpeg2("Open Sesame")},
        {"the stored password ~ is none", "vornremote_Password=~\n", 1413, 0},
        {"a port above 65535", "vornremote_PORT=99999\n", 65535, 0},
    };
    // One box serves all the rows without a restart, so a value kept from an earlier connect would
    // fail the next row.
    RemoteWorld remote(settings(10, 4));
    remote.start();
    std::string optionsFile = remote.world.disk.settingsDir() + "/" + kMac + ".ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removed each time, so that the options of the row before do not leak into a row without
        // a file; removing a file that is not there is no error.
        std::filesystem::remove(optionsFile);
        if (c.options != nullptr) {
            writeFile(optionsFile, c.options);
        }
        // Listens on the port this row expects, so a client that connects elsewhere fails in
        // enter(). For the last row that is 65535, the value 99999 is cut down to.
        RemotePeer peer(remote.world.lan, remote.world.serverHost, c.port);
        EXPECT_EQ(hex(remote.enter(peer)), hex(c.check));
        remote.world.box->key(RKEY_Mute);
        // Waiting for the close makes sure the mode has ended before the next row enters it again.
        EXPECT_TRUE(peer.closedByViewer());
    }
    // These rows ran at logging level 4, and even so neither password may appear in the log.
    EXPECT_EQ(remote.world.logText().find("123456789"), std::string::npos);
    EXPECT_EQ(remote.world.logText().find("Sesame"), std::string::npos);
    EXPECT_EQ(remote.world.box->console().find("Sesame"), std::string::npos);
}

TEST_F(RemoteScreen, ReceiveBufferFallsBackWhenMemoryIsShort) {
    struct Case {
        // The capacity is in words of 4 bytes. 414,720 words, one for each pixel of 720 by 576,
        // need 1,658,880 bytes and do not fit under 1,600,000; half of that needs 829,440 bytes
        // and does not fit under 800,000, which leaves the 8192-word buffer.
        const char *heapLimit;
        const char *line;
    };
    const Case cases[] = {
        {nullptr, "Buffer capacity = 414720."},
        {"1600000", "Buffer capacity = 207360."},
        {"800000", "Buffer capacity = 8192."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args;
        if (c.heapLimit != nullptr) {
            args = {"--heap-limit", c.heapLimit};
        }
        RemoteWorld remote(settings(10, 4), args);
        remote.start();
        RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
        remote.enter(peer);
        EXPECT_TRUE(remote.world.box->waitConsole(c.line));
        // Whatever the capacity, the stream must still be painted.
        peer.send(tileBlock(90, {run(0x556070, 256)}) + messageBlock(4));
        EXPECT_TRUE(eventually([&] { return remote.shownAt(12, 40, 0x556070); }));
    }
}

TEST_F(RemoteScreen, ABlockLongerThanTheBufferIsSkippedAndTheStreamRecovers) {
    // This heap limit forces the 8192-word buffer, the smallest in the fallback test.
    RemoteWorld remote(settings(10, 1), {"--heap-limit", "800000"});
    remote.start();
    RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
    remote.enter(peer);

    // 9000 data words: more than the 8192-word buffer, and full of words
    // that look like blocks.
    Words junk = {5, 9000};
    for (uint32_t i = 0; i < 9000; i++) {
        // The data repeats 2000, 1, 4, a complete frame-complete message. A client that lost count
        // of the words to skip would find such blocks in the middle of the data.
        junk.push_back(i % 3 == 0 ? 2000 : i % 3 == 1 ? 1 : 4);
    }
    peer.send(junk + tileBlock(96, {run(0x3A5A7A, 256)}) + messageBlock(4));
    EXPECT_TRUE(eventually([&] { return remote.shownAt(100, 40, 0x3A5A7A); }));
    std::string line = "Block 5 with 9000 data words does not fit the buffer; skipping it.";
    // Exactly once: the skip runs on over several reads but is one event, and it must not be
    // announced again for each of them.
    EXPECT_EQ(countOf(remote.world.box->console(), line), 1u);

    // A message block that claims more words than the buffer: three words.
    peer.send(messageBlock(4, 0xFFFFFFFF) + tileBlock(97, {run(0x7A5A3A, 256)}) +
              messageBlock(4));
    EXPECT_TRUE(eventually([&] { return remote.shownAt(116, 40, 0x7A5A3A); }));

    // The longest length there is: the box stays responsive and keys go out.
    peer.send(Words{8, 0xFFFFFFFF} + Words(20000, 0x12345678));
    EXPECT_TRUE(remote.world.box->waitConsole(
        "Block 8 with 4294967295 data words does not fit the buffer; skipping it."));
    // The client is still skipping, with far more words announced than sent. The key shows that it
    // does not wait for the rest.
    remote.world.box->key(RKEY_1);
    auto key = peer.nextNotAlive();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->value), hex(RKEY_1));
    remote.world.box->key(RKEY_Mute);
    EXPECT_TRUE(peer.closedByViewer());
}

// A server that ends the connection: the mode ends at the next read, long
// before a key or the next alive message (5 s away) would find it out.
TEST_F(RemoteScreen, AServerThatClosesOrResetsEndsTheModeAtTheNextRead) {
    struct Case {
        const char *what;
        bool reset;
        const char *line;
    };
    // Built from the constant because the number behind ECONNRESET depends on the platform.
    const std::string resetLine = "Failed to receive from VornRemote, errno = " +
                                  std::to_string(ECONNRESET) + ", closing VornRemote connection.";
    const Case cases[] = {
        {"closed", false, "VornRemote closed the connection, closing VornRemote connection."},
        {"reset", true, resetLine.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoteWorld remote(settings(10, 1));
        remote.start();
        RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413);
        remote.enter(peer);
        // Reading the first alive message here puts the client's next write 5 s away, so a failed
        // send cannot be what ends the mode within the 2 s allowed below.
        auto alive = peer.next();   // the first alive; the next one is 5 s away
        ASSERT_TRUE(alive.has_value());
        EXPECT_EQ(alive->type, 0u);
        peer.send(tileBlock(100, {run(0x3C3C3C, 256)}) + messageBlock(4));
        // The painted tile shows that the client has read the stream up to this point before the
        // connection goes.
        ASSERT_TRUE(eventually([&] { return remote.shownAt(165, 40, 0x3C3C3C); }));
        auto closed = std::chrono::steady_clock::now();
        peer.closeConnection(c.reset);
        EXPECT_TRUE(remote.world.box->waitConsole(c.line, 2s));
        EXPECT_TRUE(remote.world.box->waitConsole(
            "rmtDisconnect(): Disconnecting from remote control 'Remote'.", 2s));
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s) << "not at the next read";
        EXPECT_FALSE(remote.shownAt(0, 300, kFrame)) << "the region is gone";
        // One disconnect line, so the end of the connection was handled once and not again by a
        // later event.
        EXPECT_EQ(countOf(remote.world.logText(), "rmtDisconnect(): Disconnecting"), 1u);
        // The mode is over: keys go to the main screen again, none is sent.
        remote.world.box->key(RKEY_2);
        EXPECT_EQ(remote.world.logText().find("Failed to send 'key'"), std::string::npos);
    }
}

TEST_F(RemoteScreen, AConnectThatIsNeverAnsweredDoesNotHoldUpTheBox) {
    RemoteWorld remote(settings(10, 3));
    remote.world.manualClock = true;
    remote.start();
    // A listener whose queue is full drops every further connection request.
    RemotePeer peer(remote.world.lan, remote.world.serverHost, 1413, 0);
    // These connections are never accepted and so stay in the listener's queue. Several are opened
    // because the kernel may queue more than the backlog of 0 suggests.
    std::vector<int> fillers;
    for (int i = 0; i < 3; i++) {
        // Non-blocking, or connect() would hold the test itself once the queue is full.
        int fd = remote.world.lan.socketIn(remote.world.serverHost, AF_INET,
                                           SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(1413);
        inet_pton(AF_INET, remote.world.lan.ip(remote.world.serverHost).c_str(),
                  &address.sin_addr);
        (void)connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);   // the fillers' handshakes, in the kernel
    std::string failed = "rmtConnect(): failed to connect to server 'Remote', errno = " +
                         std::to_string(ETIMEDOUT) + ".";
    ASSERT_EQ(remote.world.box->command("event 0xB00 6"), "ok");
    // While the connect waits the box goes on: its control socket answers
    // and its ticks advance. The connect fails once more than 300 have passed.
    unsigned long first = remote.world.box->advance(0);
    // The box can only answer with first + 300 if its ticks ran on while the connect was pending.
    EXPECT_EQ(remote.world.box->advance(300), first + 300);
    EXPECT_EQ(remote.world.logText().find(failed), std::string::npos)
        << "the connect is still under way";
    // The tick that takes the wait past 300; the connect then fails with ETIMEDOUT.
    remote.world.box->advance(1);
    EXPECT_NE(remote.world.logText().find(failed), std::string::npos);
    EXPECT_FALSE(remote.shownAt(0, 300, kFrame)) << "the mode was not entered";
    // Kept open until now, because closing one earlier could make room in the queue and let the
    // client's connect through.
    for (int fd : fillers) {
        close(fd);
    }
}

}  // namespace
}  // namespace vorn::test::client
