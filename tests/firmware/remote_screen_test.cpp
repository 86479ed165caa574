// The box's remote-screen service as a viewer on the LAN sees it: the
// credentials, the tiles it is sent (decoded here by the test's own reader
// and compared with the box's snapshot), keys it presses reaching a
// plug-in, the channel notices, a slow viewer, a second viewer, a silent
// one, callers that never give credentials and wrong checks in a row.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "box.h"
#include "tap.h"
#include "wire.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using Snapshot = std::vector<unsigned char>;

constexpr unsigned kPort = 1413;
constexpr int kTiles = 1620;
constexpr uint32_t kRelease = 0x02000000u;

// CRC-32/MPEG-2, bit by bit.
uint32_t crcMpeg2(const std::string &text) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
        crc ^= static_cast<uint32_t>(c) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// What one batch brought: tile numbers in order, message ids, and whether
// it ended with frame-complete.
struct Batch {
    std::vector<int> tiles;
    std::vector<uint32_t> messages;
    bool complete = false;
};

// A viewer: connects from a LAN host, sends words, reads and decodes blocks
// into its own picture (0x00RRGGBB a pixel).
class Viewer {
  public:
    Viewer(const Lan &lan, int host, const std::string &ip, int receiveBuffer = 0) {
        fd_ = lan.socketIn(host, AF_INET, SOCK_STREAM);
        if (receiveBuffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kPort);
        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        picture_.assign(720 * 576, 0xFFFFFFFFu);   // no pixel painted yet
    }
    ~Viewer() { close(fd_); }
    bool connected() const { return connected_; }

    bool send(std::vector<uint32_t> words) {
        std::vector<unsigned char> bytes;
        for (uint32_t w : words) {
            for (int i = 0; i < 4; ++i) {
                bytes.push_back(static_cast<unsigned char>(w >> (8 * i)));
            }
        }
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void credentials(uint32_t check) { ASSERT_TRUE(send({1, check})); }
    void key(uint32_t code) { ASSERT_TRUE(send({3, code, 3, code | kRelease})); }

    // Reads until a batch is complete (true), the peer closes or time runs out.
    bool readBatch(Batch *batch, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (takeBlocks(batch)) {
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !receive(static_cast<int>(left.count()))) {
                return false;
            }
        }
    }
    // Waits for the end of the stream; true when the peer closed (or reset).
    bool waitClosed(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            receive(static_cast<int>(left.count()));
        }
        return true;
    }
    const std::vector<uint32_t> &picture() const { return picture_; }
    const std::string &fault() const { return fault_; }

  private:
    bool receive(int ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            return false;
        }
        unsigned char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        input_.insert(input_.end(), buf, buf + n);
        return true;
    }
    // Decodes the complete blocks; true when a frame-complete was among them.
    bool takeBlocks(Batch *batch) {
        size_t at = 0;
        bool complete = false;
        while (!complete && input_.size() - at >= 8) {
            uint32_t number = wireGetLe32(&input_[at]);
            uint32_t length = wireGetLe32(&input_[at + 4]);
            if (input_.size() - at < 8 + size_t(length) * 4) {
                break;
            }
            const unsigned char *data = &input_[at + 8];
            at += 8 + size_t(length) * 4;
            if (number == 2000) {
                EXPECT_EQ(1u, length) << "a message block has one data word";
                uint32_t id = length > 0 ? wireGetLe32(data) : 0xFFFFFFFFu;
                if (id == 4) {
                    complete = true;
                } else {
                    batch->messages.push_back(id);
                }
                continue;
            }
            if (number >= static_cast<uint32_t>(kTiles)) {
                fault_ = "block number " + std::to_string(number);
                continue;
            }
            paint(static_cast<int>(number), data, length);
            batch->tiles.push_back(static_cast<int>(number));
        }
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(at));
        batch->complete = complete;
        return complete;
    }
    void paint(int tile, const unsigned char *data, uint32_t runs) {
        int x0 = (tile % 45) * 16;
        int y0 = (tile / 45) * 16;
        int pixel = 0;
        for (uint32_t i = 0; i < runs; ++i) {
            uint32_t run = wireGetLe32(data + 4 * i);
            int count = static_cast<int>(run >> 24) + 1;
            for (int k = 0; k < count && pixel < 256; ++k, ++pixel) {
                picture_[size_t(y0 + pixel / 16) * 720 + x0 + pixel % 16] = run & 0xFFFFFF;
            }
        }
        if (pixel != 256) {
            fault_ = "tile " + std::to_string(tile) + " covers " + std::to_string(pixel) +
                     " pixels";
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::vector<unsigned char> input_;
    std::vector<uint32_t> picture_;
    std::string fault_;
};

// The snapshot as 0x00RRGGBB words.
std::vector<uint32_t> rgbOf(const Snapshot &s) {
    std::vector<uint32_t> out(s.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = uint32_t(s[i * 4]) << 16 | uint32_t(s[i * 4 + 1]) << 8 | s[i * 4 + 2];
    }
    return out;
}

// Number of pixels where the viewer's picture and the snapshot differ.
size_t mismatches(const std::vector<uint32_t> &picture, const Snapshot &snapshot) {
    std::vector<uint32_t> rgb = rgbOf(snapshot);
    size_t n = 0;
    for (size_t i = 0; i < rgb.size(); ++i) {
        n += picture[i] != rgb[i];
    }
    return n;
}

// Tiles in which two snapshots differ.
std::set<int> changedTiles(const Snapshot &a, const Snapshot &b) {
    std::set<int> out;
    for (int tile = 0; tile < kTiles; ++tile) {
        for (int p = 0; p < 256; ++p) {
            size_t i = (size_t((tile / 45) * 16 + p / 16) * 720 + (tile % 45) * 16 + p % 16) * 4;
            if (std::memcmp(&a[i], &b[i], 3) != 0) {
                out.insert(tile);
                break;
            }
        }
    }
    return out;
}

class RemoteScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canMakeNamespaces()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        boxHost = lan.addHost();
        viewerHost = lan.addHost();
        shots = std::filesystem::temp_directory_path() /
                ("remote-screen-" + std::to_string(getpid()));
        std::filesystem::create_directories(shots);
    }
    void TearDown() override { std::filesystem::remove_all(shots); }

    void start(std::vector<std::string> args,
               std::vector<std::string> taps = {tapPath("TestPluginA")}, bool manualClock = false) {
        args.insert(args.begin(), {"--remote-screen", std::to_string(kPort)});
        box = std::make_unique<Box>(lan, boxHost, BoxOptions{taps, args, "", manualClock});
        ASSERT_TRUE(box->waitConsole("[pvrsim] remote screen on port 1413"));
    }
    std::unique_ptr<Viewer> viewer(int receiveBuffer = 0) {
        auto v = std::make_unique<Viewer>(lan, viewerHost, lan.ip(boxHost), receiveBuffer);
        EXPECT_TRUE(v->connected());
        return v;
    }
    Snapshot shot() { return box->snapshot(shots / ("s" + std::to_string(++shotCount) + ".png")); }
    // The first batch after good credentials, checked against the snapshot.
    void expectWholeScreen(Viewer &v) {
        Batch first;
        ASSERT_TRUE(v.readBatch(&first));
        std::set<int> distinct(first.tiles.begin(), first.tiles.end());
        EXPECT_EQ(size_t(kTiles), first.tiles.size());
        EXPECT_EQ(size_t(kTiles), distinct.size());
        EXPECT_EQ("", v.fault());
        EXPECT_EQ(0u, mismatches(v.picture(), shot()));
    }

    Lan lan;
    int boxHost = -1;
    int viewerHost = -1;
    std::unique_ptr<Box> box;
    std::filesystem::path shots;
    int shotCount = 0;
};

TEST(RemoteScreenCheck, CrcOfTheCheckText)
{
    EXPECT_EQ(0x0376E6E7u, crcMpeg2("123456789"));
}

// Each row: the box's password, the text whose check the viewer sends
// (nullptr: check 0), whether it gets the picture.
struct Credentials {
    const char *password;
    const char *sent;
    bool accepted;
};

TEST_F(RemoteScreen, CredentialsDecideBetweenPictureAndRefusal)
{
    const Credentials table[] = {
        {"", nullptr, true},       {"", "x", false},           {"secret", "secret", true},
        {"secret", "Secret", false}, {"secret", nullptr, false},
    };
    std::string password = "-";
    for (const Credentials &row : table) {
        SCOPED_TRACE(std::string("password '") + row.password + "', sent " +
                     (row.sent ? row.sent : "0"));
        if (row.password != password) {
            box.reset();
            password = row.password;
            start(password.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{"--remote-password", password});
        }
        auto v = viewer();
        v->credentials(row.sent ? crcMpeg2(row.sent) : 0);
        if (row.accepted) {
            expectWholeScreen(*v);
            continue;
        }
        Batch refusal;
        EXPECT_FALSE(v->readBatch(&refusal, 5s));
        EXPECT_EQ(std::vector<uint32_t>{1}, refusal.messages);   // MID_AuthFailed
        EXPECT_TRUE(refusal.tiles.empty());
        EXPECT_TRUE(v->waitClosed(5s));
    }
}

TEST_F(RemoteScreen, AfterAChangeOnlyTheChangedTilesCome)
{
    start({});
    auto v = viewer();
    v->credentials(0);
    expectWholeScreen(*v);
    Snapshot before = shot();
    box->key(RKEY_Ok);   // the plug-in draws a box and a text
    ASSERT_TRUE(box->waitConsole("TestPluginA: key 0x1001E state 2"));
    Snapshot after = shot();
    std::set<int> expected = changedTiles(before, after);
    ASSERT_FALSE(expected.empty());
    Batch batch;
    ASSERT_TRUE(v->readBatch(&batch));
    EXPECT_EQ(expected, std::set<int>(batch.tiles.begin(), batch.tiles.end()));
    EXPECT_EQ(expected.size(), batch.tiles.size());
    EXPECT_EQ(0u, mismatches(v->picture(), after));
}

TEST_F(RemoteScreen, KeysFromTheViewerMoveAPlugInsSelection)
{
    start({});
    auto v = viewer();
    v->credentials(0);
    expectWholeScreen(*v);
    v->key(RKEY_ChDown);
    ASSERT_TRUE(box->waitConsole("TestPluginA: selection 1"));
    EXPECT_TRUE(box->waitConsole("TestPluginA: key 0x10046 state 2"));
    Batch batch;
    ASSERT_TRUE(v->readBatch(&batch));
    Snapshot s = shot();
    EXPECT_EQ(0u, mismatches(v->picture(), s));
    // Line 1 of the list at (300, 360 + 20 * line) is the selected one.
    EXPECT_EQ(0xFFE000u, v->picture()[size_t(360 + 20 + 10) * 720 + 310]);
    EXPECT_EQ(0x404040u, v->picture()[size_t(360 + 10) * 720 + 310]);
}

// The picture a key caused goes out in the pass that handed the key on:
// the plug-in draws a cyan box at the key and a magenta one at its next idle
// event, so the first batch after the key shows the cyan box alone.
TEST_F(RemoteScreen, AKeysPictureGoesOutBeforeTheNextIdleEvent)
{
    start({});
    auto v = viewer();
    v->credentials(0);
    expectWholeScreen(*v);
    auto at = [&](int x, int y) { return v->picture()[size_t(y) * 720 + x]; };
    v->key(RKEY_Slow);
    Batch first;
    ASSERT_TRUE(v->readBatch(&first));
    EXPECT_EQ(0x00FFFFu, at(420, 120)) << "the key's box";
    EXPECT_NE(0xFF00FFu, at(480, 120)) << "the next idle event's box came with the key's picture";
    Batch second;
    ASSERT_TRUE(v->readBatch(&second));
    EXPECT_EQ(0xFF00FFu, at(480, 120));
    EXPECT_EQ(0u, mismatches(v->picture(), shot()));
    // Pictures go out as they are encoded, not when the last was acknowledged.
    int noDelay = boxNoDelay(*box, kPort);
    if (noDelay != -2) {
        EXPECT_EQ(1, noDelay) << "the viewer's socket has no TCP_NODELAY";
    }
}

// A caller that never gives its credentials (only alive words, as one that
// wants to keep the place) is closed once 300 ticks have passed, and an
// honest viewer that comes meanwhile gets the picture at once.
TEST_F(RemoteScreen, ACallerWithoutCredentialsIsClosedAndKeepsNoViewerOut)
{
    start({}, {tapPath("TestPluginA")}, true);
    auto advance = [&](unsigned long ticks) {
        box->advance(ticks);
        EXPECT_EQ(0, box->command("tick").rfind("ok ", 0));
    };
    auto silent = viewer();
    ASSERT_TRUE(silent->send({0, 0, 0}));
    ASSERT_TRUE(waitDelivered(lan, viewerHost, boxHost, kPort));
    EXPECT_EQ(0, box->command("tick").rfind("ok ", 0));
    auto honest = viewer();
    honest->credentials(0);
    expectWholeScreen(*honest);
    advance(300);
    EXPECT_FALSE(silent->waitClosed(100ms)) << "closed before its 300 ticks";
    advance(1);
    EXPECT_TRUE(silent->waitClosed(5s));
    EXPECT_TRUE(box->waitConsole("gave no credentials within 3 s, closed"));
    box->key(RKEY_Ok);
    Batch batch;
    ASSERT_TRUE(honest->readBatch(&batch));
    EXPECT_EQ(0u, mismatches(honest->picture(), shot()));
}

// Wrong checks from one address: each is answered (MID_AuthFailed, then the
// close) once its delay has passed, and the delay doubles; a right check
// sent meanwhile waits out the delay too and then gets the picture. One
// line a delay, however many checks wait.
TEST_F(RemoteScreen, WrongChecksFromOneAddressWaitLongerEachTime)
{
    start({"--remote-password", "secret"}, {tapPath("TestPluginA")}, true);
    auto advance = [&](unsigned long ticks) {
        box->advance(ticks);
        EXPECT_EQ(0, box->command("tick").rfind("ok ", 0));
    };
    const unsigned long delays[] = {100, 200, 400, 800};
    int n = 0;
    for (unsigned long delay : delays) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        size_t from = box->console().size();
        auto v = viewer();
        v->credentials(crcMpeg2("guess " + std::to_string(n++)));
        ASSERT_TRUE(box->waitConsole("answered in " + std::to_string(delay / 100) + " s", 10s,
                                     from));
        advance(delay - 1);
        Batch early;
        EXPECT_FALSE(v->readBatch(&early, 200ms));
        EXPECT_TRUE(early.messages.empty()) << "answered before its delay";
        advance(1);
        Batch refusal;
        EXPECT_FALSE(v->readBatch(&refusal, 5s));
        EXPECT_EQ(std::vector<uint32_t>{1}, refusal.messages);
        EXPECT_TRUE(v->waitClosed(5s));
    }
    size_t from = box->console().size();
    auto wrong = viewer();
    wrong->credentials(crcMpeg2("Secret"));
    ASSERT_TRUE(box->waitConsole("answered in 16 s", 10s, from));
    auto right = viewer();
    right->credentials(crcMpeg2("secret"));
    auto another = viewer();
    another->credentials(crcMpeg2("SECRET"));
    ASSERT_TRUE(waitDelivered(lan, viewerHost, boxHost, kPort));
    advance(1599);
    Batch none;
    EXPECT_FALSE(right->readBatch(&none, 200ms)) << "judged during the delay";
    advance(1);
    Batch refusal;
    EXPECT_FALSE(wrong->readBatch(&refusal, 5s));
    EXPECT_EQ(std::vector<uint32_t>{1}, refusal.messages);
    expectWholeScreen(*right);
    // The third was judged after the right one, which reset the address's
    // count: its answer waits the first delay again.
    EXPECT_TRUE(box->waitConsole("answered in 1 s", 10s, from));
    Batch third;
    EXPECT_FALSE(another->readBatch(&third, 200ms));
    EXPECT_TRUE(third.messages.empty());
    EXPECT_EQ(6u, countOf(box->console(), "gave a wrong password")) << "one line for each delay";
}

// A viewer that sends thousands of keys at once: each reaches the plug-in,
// in order, while the box's control socket keeps answering.
TEST_F(RemoteScreen, AFloodOfKeysIsHandedOnInOrderAndTheBoxKeepsAnswering)
{
    start({});
    auto v = viewer();
    v->credentials(0);
    expectWholeScreen(*v);
    constexpr int kKeys = 3000;
    std::vector<uint32_t> words;
    for (int i = 0; i < kKeys; ++i) {
        words.insert(words.end(), {3, static_cast<uint32_t>(RKEY_1 + i % 2)});
    }
    words.insert(words.end(), {3, static_cast<uint32_t>(RKEY_Ok)});
    ASSERT_TRUE(v->send(words));
    auto slowest = std::chrono::milliseconds(0);
    while (box->console().find("TestPluginA: key 0x1001E state 0") == std::string::npos) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(0, box->command("tick").rfind("ok ", 0));
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0));
        ASSERT_LT(slowest, 2s) << "the box stopped answering";
    }
    EXPECT_LT(slowest, 1s);
    EXPECT_EQ(size_t(kKeys / 2), countOf(box->console(), "TestPluginA: key 0x10001 state 0"));
}

TEST_F(RemoteScreen, ServerMenuOpensAndMovesFromTheViewer)
{
    std::string disk = (shots / "disk").string();
    std::string settings = disk + "/ProgramFiles/Settings/VornServer";
    std::filesystem::create_directories(settings);
    writeFile(settings + "/VornServer.ini", "logginglevel=2\n");
    writeFile(settings + "/a.control", "echo '1,nfs,First'\n", 0755);
    writeFile(settings + "/b.control", "echo '0,smb,Second'\n", 0755);
    // The manual clock: the server's pause on the way out passes at once.
    box = std::make_unique<Box>(lan, boxHost,
                                BoxOptions{{tapPath("VornServer")},
                                           {"--remote-screen", std::to_string(kPort)},
                                           disk, true});
    ASSERT_TRUE(box->waitConsole("[pvrsim] remote screen on port 1413"));
    auto v = viewer();
    v->credentials(0);
    expectWholeScreen(*v);
    v->key(RKEY_PlayList);
    Batch opened;
    ASSERT_TRUE(v->readBatch(&opened));
    while (mismatches(v->picture(), shot()) != 0 && v->readBatch(&opened, 2s)) {
    }
    Snapshot menu = shot();
    EXPECT_EQ(0u, mismatches(v->picture(), menu));
    v->key(RKEY_Down);
    // The box's screen once the selection has moved, then the viewer's
    // batches until its picture is that screen.
    Snapshot down = shot();
    for (auto end = std::chrono::steady_clock::now() + 10s;
         changedTiles(menu, down).empty() && std::chrono::steady_clock::now() < end;
         down = shot()) {
        std::this_thread::sleep_for(20ms);
    }
    std::set<int> moved;
    Batch batch;
    while (mismatches(v->picture(), down) != 0 && v->readBatch(&batch)) {
        moved.insert(batch.tiles.begin(), batch.tiles.end());
        batch = Batch();
    }
    EXPECT_EQ(0u, mismatches(v->picture(), down));
    std::set<int> changed = changedTiles(menu, down);
    EXPECT_FALSE(changed.empty()) << "the selection bar did not move";
    for (int tile : changed) {
        EXPECT_TRUE(moved.count(tile)) << "changed tile " << tile << " not sent";
    }
}

TEST_F(RemoteScreen, ChannelNoticesBecomeDirectModeMessages)
{
    start({});
    auto v = viewer();
    v->credentials(0);
    expectWholeScreen(*v);
    box->key(RKEY_Info);
    EXPECT_TRUE(box->waitConsole("id 0x8E0A4230"));   // the plug-in table lists the service
    box->key(RKEY_F2);
    ASSERT_TRUE(box->waitConsole("TestPluginA: channel 1 open"));
    box->key(RKEY_F3);
    ASSERT_TRUE(box->waitConsole("TestPluginA: channel 2 open"));
    box->key(RKEY_Ok);   // a change, so that a batch ends after the notices
    Batch batch;
    ASSERT_TRUE(v->readBatch(&batch));
    EXPECT_EQ((std::vector<uint32_t>{2, 3}), batch.messages);
}

TEST_F(RemoteScreen, WithoutTheServiceTheChannelFindsNobody)
{
    box = std::make_unique<Box>(lan, boxHost, BoxOptions{{tapPath("TestPluginA")}, {}, ""});
    box->key(RKEY_F2);
    EXPECT_TRUE(box->waitConsole("TestPluginA: channel 1 missing"));
}

// A viewer that stops reading while the screen changes in full many times:
// the box goes on serving its control socket and its plug-in, and when the
// viewer reads again it gets a few batches, not one a picture, the last one
// equal to the box's screen.
TEST_F(RemoteScreen, ASlowViewerSkipsPicturesButNoTile)
{
    start({});
    auto v = viewer(4096);
    v->credentials(0);
    expectWholeScreen(*v);
    constexpr int kPictures = 8;
    for (int i = 1; i <= kPictures; ++i) {
        box->key(RKEY_ChUp);   // every pixel changes: 1.6 MB a picture
        ASSERT_TRUE(box->waitConsole("TestPluginA: pattern " + std::to_string(i)));
        EXPECT_EQ(0, box->command("tick").rfind("ok ", 0));
        // Time to encode a whole picture, were the box to queue them all.
        std::this_thread::sleep_for(200ms);
    }
    Snapshot last = shot();
    int batches = 0;
    Batch batch;
    while (mismatches(v->picture(), last) != 0 && batches <= kPictures) {
        batch = Batch();
        ASSERT_TRUE(v->readBatch(&batch, 20s));
        batches++;
    }
    EXPECT_EQ(0u, mismatches(v->picture(), last));
    // What was on its way when the viewer stopped (the rest of one batch),
    // that batch finished with the latest tiles, and the tiles before its
    // place: not one batch a picture.
    EXPECT_LE(batches, 3);
    EXPECT_EQ("", v->fault());
    // Nothing is left to send: one more change comes as its own batch.
    box->key(RKEY_Ok);
    Batch after;
    ASSERT_TRUE(v->readBatch(&after));
    EXPECT_EQ(0u, mismatches(v->picture(), shot()));
}

TEST_F(RemoteScreen, ASecondViewerIsRefusedAndTheFirstKeepsItsPicture)
{
    start({});
    auto first = viewer();
    first->credentials(0);
    expectWholeScreen(*first);
    auto second = viewer();
    second->credentials(0);
    EXPECT_TRUE(second->waitClosed(5s));
    EXPECT_TRUE(box->waitConsole("refused, a viewer is connected"));
    box->key(RKEY_Ok);
    Batch batch;
    ASSERT_TRUE(first->readBatch(&batch));
    EXPECT_EQ(0u, mismatches(first->picture(), shot()));
}

// A caller after caller with the right check while a viewer is connected:
// each refusal is a line of pvrsim's, and the place that says it is under
// its rate. The first 50 are printed, the rest counted; a refusal a moment
// later comes after the count.
TEST_F(RemoteScreen, RefusalsPastTheRateAreCountedNotPrinted)
{
    start({});
    auto first = viewer();
    first->credentials(0);
    expectWholeScreen(*first);
    const std::string refused = "refused, a viewer is connected";
    size_t mark = box->console().size();
    constexpr int kCallers = 300;
    for (int i = 0; i < kCallers; i++) {
        auto caller = viewer();
        caller->credentials(0);
        ASSERT_TRUE(caller->waitClosed(5s)) << "caller " << i;
    }
    std::this_thread::sleep_for(500ms);   // room for a few more lines of the place
    auto last = viewer();
    last->credentials(0);
    ASSERT_TRUE(last->waitClosed(5s));
    // The last refusal is printed after the count of those before it; on a
    // slow build counts also come between, so the tally is read until whole.
    size_t printed = 0;
    unsigned long counted = 0;
    auto end = std::chrono::steady_clock::now() + 5s;
    do {
        std::string console = box->console().substr(mark);
        printed = countOf(console, refused);
        counted = 0;
        size_t at = console.find("[pvrsim] ");
        for (; at != std::string::npos; at = console.find("[pvrsim] ", at + 1)) {
            unsigned long n = 0;
            if (std::sscanf(console.c_str() + at, "[pvrsim] %lu similar lines suppressed", &n) == 1) {
                counted += n;
            }
        }
    } while (printed + counted < static_cast<size_t>(kCallers + 1) && std::chrono::steady_clock::now() < end &&
             (std::this_thread::sleep_for(50ms), true));
    std::printf("[ figures  ] %d refusals: %zu lines printed, %lu counted\n", kCallers + 1, printed,
                counted);
    EXPECT_LE(printed, 50u + 10u * 10u) << "the burst and ten seconds of the rate at most";
    EXPECT_EQ(printed + counted, static_cast<size_t>(kCallers + 1));
}

TEST_F(RemoteScreen, QuitClosesTheViewer)
{
    start({});
    auto v = viewer();
    v->credentials(0);
    expectWholeScreen(*v);
    EXPECT_EQ("ok", box->command("quit"));
    EXPECT_TRUE(v->waitClosed(5s));
    EXPECT_EQ(0, box->waitExit());
}

// The limit is 1500 box ticks of silence, counted on the manual clock: an
// alive 1000 ticks after the start keeps the viewer past tick 1500, and it
// is dropped once 1500 ticks have passed since that alive.
TEST_F(RemoteScreen, ASilentViewerIsDropped)
{
    start({}, {tapPath("TestPluginA")}, true);
    auto v = viewer();
    v->credentials(0);
    expectWholeScreen(*v);
    // The loop's pass after an advance has run once the next command is answered.
    auto advance = [&](unsigned long ticks) {
        box->advance(ticks);
        EXPECT_EQ(0, box->command("tick").rfind("ok ", 0));
    };
    advance(1000);
    EXPECT_FALSE(v->waitClosed(100ms)) << "dropped within 1500 ticks";
    ASSERT_TRUE(v->send({0}));   // alive: the 1500 ticks start again
    ASSERT_TRUE(waitDelivered(lan, viewerHost, boxHost, kPort));
    advance(1000);
    EXPECT_FALSE(v->waitClosed(100ms)) << "dropped although it sent alive";
    advance(500);
    EXPECT_FALSE(v->waitClosed(100ms)) << "dropped at 1500 ticks, not after them";
    EXPECT_EQ(std::string::npos, box->console().find("silent for 15 s"));
    advance(1);
    EXPECT_TRUE(v->waitClosed(5s));
    EXPECT_TRUE(box->waitConsole("silent for 15 s, dropped"));
}

}  // namespace
}  // namespace vorn::test
