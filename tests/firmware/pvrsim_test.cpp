// pvrsim as a program: a box in a namespace of its own with the test
// plug-ins, driven through its control socket. Each test starts a fresh box,
// and checks what a user of the box sees: console lines, the answers of the
// control socket, pixels of a snapshot, the exit status.
#include <gtest/gtest-spi.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "box.h"

using namespace vorn::test;

namespace {

constexpr unsigned kRKeyOk = 0x1001E;
constexpr unsigned kRKeyInfo = 0x10011;
constexpr unsigned kRKeyExit = 0x10017;
constexpr unsigned kRKey1 = 0x10001;
constexpr unsigned kRKey2 = 0x10002;
constexpr unsigned kRKeyMute = 0x1000C;
constexpr unsigned kRKey3 = 0x10003;
constexpr int kEchoPort = 7300;           // the test plug-in's echo listener

class PvrsimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canMakeNamespaces()) {
            GTEST_SKIP() << "needs root to make network namespaces";
        }
        lan_ = std::make_unique<Lan>();
        host_ = lan_->addHost();
    }
    std::unique_ptr<Box> start(std::vector<std::string> taps, std::vector<std::string> args = {},
                                std::string disk = "") {
        BoxOptions o;
        o.taps = std::move(taps);
        o.args = std::move(args);
        o.disk = std::move(disk);
        return std::make_unique<Box>(*lan_, host_, o);
    }
    std::string snapshotPath() {
        return "/tmp/pvrsim_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
    }
    std::unique_ptr<Lan> lan_;
    int host_ = 0;
};

// What pvrsim --help prints.
std::string runHelp() { return runPvrsim({"--help"}).second; }

// The lines of the help between two headings.
std::vector<std::string> helpSection(const std::string &help, const std::string &from,
                                     const std::string &to) {
    size_t start = help.find(from);
    size_t end = help.find(to, start == std::string::npos ? 0 : start);
    std::vector<std::string> lines;
    if (start == std::string::npos || end == std::string::npos) {
        return lines;
    }
    std::istringstream in(help.substr(start, end - start));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The number in an "ok N" answer.
unsigned long answerNumber(const std::string &answer) {
    return answer.rfind("ok ", 0) == 0 ? std::stoul(answer.substr(3)) : ~0ul;
}

TEST_F(PvrsimTest, KeysReachThePluginAndItsDrawingShowsInTheSnapshot) {
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("[console] TestPluginA: started, current 0x7E570001"));
    std::string png = snapshotPath();
    auto before = box->snapshot(png);
    ASSERT_FALSE(before.empty());
    Rgba red = pixelAt(before, 120, 120);
    EXPECT_EQ(red.r, 255);
    EXPECT_EQ(red.g, 0);
    EXPECT_EQ(pixelAt(before, 220, 120).g, 0);  // not drawn yet
    EXPECT_EQ(pixelAt(before, 10, 10).r, 0);    // black screen around it

    box->key(kRKeyOk);
    EXPECT_TRUE(box->waitConsole("TestPluginA: key 0x1001E state 0"));
    EXPECT_TRUE(box->waitConsole("TestPluginA: key 0x1001E state 2"));
    auto after = box->snapshot(png);
    ASSERT_FALSE(after.empty());
    Rgba green = pixelAt(after, 220, 120);
    EXPECT_EQ(green.g, 255);
    EXPECT_EQ(green.r, 0);
    // The text "Hello box" at (100, 300): some light pixels in its line, none far right of it.
    int lit = 0;
    for (int y = 300; y < 330; ++y) {
        for (int x = 100; x < 220; ++x) {
            lit += pixelAt(after, x, y).r > 128 ? 1 : 0;
        }
    }
    EXPECT_GT(lit, 50);
    EXPECT_EQ(pixelAt(after, 400, 310).r, 0);
    std::remove(png.c_str());
}

TEST_F(PvrsimTest, ConsumedKeyStopsAtTheFirstPluginPassedKeyGoesOn) {
    auto box = start({tapPath("TestPluginA"), tapPath("TestPluginB")});
    ASSERT_TRUE(box->waitConsole("TestPluginB: started")) << box->console();
    box->key(kRKeyOk);  // A consumes it
    ASSERT_TRUE(box->waitConsole("TestPluginA: key 0x1001E state 2"));
    box->key(kRKeyInfo);  // A passes it on
    ASSERT_TRUE(box->waitConsole("TestPluginB: key 0x10011 state 2"));
    EXPECT_EQ(box->console().find("TestPluginB: key 0x1001E"), std::string::npos);
    // While B's handler runs, the firmware names B as the running plug-in.
    EXPECT_TRUE(box->waitConsole("TestPluginB: current 0x7E570002"));
    EXPECT_EQ(box->command("plugins"), "ok 0x7E570001 TestPluginA; 0x7E570002 TestPluginB");
}

TEST_F(PvrsimTest, QuitSendsTheStopEventAndTheBoxExitsZero) {
    auto box = start({tapPath("TestPluginA"), tapPath("TestPluginB")});
    ASSERT_TRUE(box->waitConsole("TestPluginB: started")) << box->console();
    EXPECT_EQ(box->command("quit"), "ok");
    EXPECT_EQ(box->waitExit(), 0);
    EXPECT_NE(box->console().find("[console] TestPluginA: stop event"), std::string::npos);
    EXPECT_NE(box->console().find("[console] TestPluginB: stop event"), std::string::npos);
}

TEST_F(PvrsimTest, SigtermStopsTheBoxLikeQuit) {
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    ASSERT_EQ(::kill(box->pid(), SIGTERM), 0);
    EXPECT_EQ(box->waitExit(), 0);
    EXPECT_NE(box->console().find("[console] TestPluginA: stop event"), std::string::npos);
}

TEST_F(PvrsimTest, PluginThatIgnoresTheStopEventIsUnloadedAfterTheGraceTime) {
    BoxOptions o;
    o.taps = {tapPath("TestPluginA"), tapPath("TestPluginB")};
    o.manualClock = true;
    auto box = std::make_unique<Box>(*lan_, host_, o);
    ASSERT_TRUE(box->waitConsole("TestPluginB: started")) << box->console();
    box->key(kRKeyMute);  // A takes it and will ignore the stop event
    ASSERT_TRUE(box->waitConsole("TestPluginA: will ignore the stop event"));
    EXPECT_EQ(box->command("quit"), "ok");
    ASSERT_TRUE(box->waitConsole("TestPluginB: stop event"));
    box->advance(999);                           // 10 s are 1000 ticks: one short
    EXPECT_EQ(box->waitExit(std::chrono::milliseconds(200)), -1);
    EXPECT_EQ(box->command("plugins"), "ok 0x7E570001 TestPluginA");
    box->advance(1);
    EXPECT_EQ(box->waitExit(), 1);
    std::string console = box->console();
    EXPECT_NE(console.find("TestPluginA: ignoring the stop event"), std::string::npos);
    EXPECT_NE(console.find("[pvrsim] plug-ins still running 10 s after the stop event, unloaded: "
                           "TestPluginA"),
              std::string::npos)
        << console;
}

// The counter starts at the first TAP_Main, so a plug-in reads there exactly
// what the options say, however long the box took to load it.
TEST_F(PvrsimTest, FirstTapMainReadsTheGivenTickAndUptime) {
    struct Case {
        std::vector<std::string> args;
        bool manual;
        std::string expected;
    };
    const Case cases[] = {
        {{"--uptime", "17999"}, false, "main tick 17999 uptime 17999"},
        {{"--uptime", "17999", "--tick-offset", "0xFFFFFFFF"}, true,
         "main tick 4294967295 uptime 17999"},
    };
    for (const Case &c : cases) {
        BoxOptions o;
        o.taps = {tapPath("TestPluginA")};
        o.args = c.args;
        o.manualClock = c.manual;
        Box box(*lan_, host_, o);
        EXPECT_TRUE(box.waitConsole("TestPluginA: " + c.expected)) << box.console();
        if (c.manual) {
            // Two idle events later the counter has wrapped and reads 1.
            EXPECT_EQ(box.advance(2), 1u);
            EXPECT_EQ(box.command("tick"), "ok 1");
        }
    }
}

// Connections from a LAN host to the test plug-in's echo listener, which the
// plug-in serves at idle events only, one byte from each connection an event.
class EchoPeer {
  public:
    EchoPeer(const Lan &lan, int host, std::string ip) : lan_(lan), host_(host), ip_(std::move(ip)) {}
    int connect() const {
        int fd = lan_.socketIn(host_, AF_INET, SOCK_STREAM);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kEchoPort);
        inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // The next byte from fd, or -1 after 5 s.
    static int next(int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 5000) != 1 || ::recv(fd, &c, 1, 0) != 1) {
            return -1;
        }
        return static_cast<unsigned char>(c);
    }
    static bool sendBytes(int fd, const std::string &bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

  private:
    const Lan &lan_;
    int host_;
    std::string ip_;
};

std::unique_ptr<Box> startEchoBox(const Lan &lan, int host) {
    BoxOptions o;
    o.taps = {tapPath("TestPluginA")};
    o.manualClock = true;
    auto box = std::make_unique<Box>(lan, host, o);
    if (!box->waitConsole("TestPluginA: started")) {
        return nullptr;
    }
    box->key(kRKey3);
    return box->waitConsole("TestPluginA: echo listening") ? std::move(box) : nullptr;
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The box sends an idle event as soon as a socket of a plug-in gets
// something to read (data, a connection, a close), so a plug-in that serves
// its sockets at idle events answers well within the 10 ms between the
// box's own idle events (whose wait would be 5 ms in the median). The clock
// stands meanwhile: these idle events move no tick either.
TEST_F(PvrsimTest, APluginsSocketThatGetsSomethingToReadBringsAnIdleEventAtOnce) {
    auto box = startEchoBox(*lan_, host_);
    ASSERT_NE(box, nullptr);
    std::string tick = box->command("tick");
    EchoPeer peer(*lan_, lan_->addHost(), lan_->ip(host_));
    int a = peer.connect();
    ASSERT_GE(a, 0);
    ASSERT_TRUE(EchoPeer::sendBytes(a, "a"));
    ASSERT_EQ(EchoPeer::next(a), 'a');
    std::vector<double> dataWaits, closeWaits;
    for (int round = 0; round < 20; ++round) {
        int b = peer.connect();
        ASSERT_GE(b, 0);
        ASSERT_TRUE(EchoPeer::sendBytes(b, "b"));
        ASSERT_EQ(EchoPeer::next(b), 'b');
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(EchoPeer::sendBytes(a, "p"));
        ASSERT_EQ(EchoPeer::next(a), 'p');
        dataWaits.push_back(msSince(start));
        start = std::chrono::steady_clock::now();
        ::close(b);
        ASSERT_EQ(EchoPeer::next(a), 'c') << "the plug-in saw the other connection end";
        closeWaits.push_back(msSince(start));
    }
    ::close(a);
    EXPECT_LT(median(dataWaits), 2.5) << "data on a connection";
    EXPECT_LT(median(closeWaits), 2.5) << "the end of a connection";
    EXPECT_EQ(box->command("tick"), tick);
}

// A socket that a plug-in reads only partly per event stays readable; the
// box wakes once for what arrives, not on every pass, and the rest is read
// at its idle events 10 ms apart: 30 bytes sent at once take 29 of them.
TEST_F(PvrsimTest, ASocketAPluginLeavesReadableDoesNotMakeTheBoxSpin) {
    auto box = startEchoBox(*lan_, host_);
    ASSERT_NE(box, nullptr);
    EchoPeer peer(*lan_, lan_->addHost(), lan_->ip(host_));
    int a = peer.connect();
    ASSERT_GE(a, 0);
    ASSERT_TRUE(EchoPeer::sendBytes(a, "a"));
    ASSERT_EQ(EchoPeer::next(a), 'a');
    const std::string bytes = "abcdefghijklmnopqrstuvwxyz0123";
    unsigned long idles = answerNumber(box->command("idles"));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(EchoPeer::sendBytes(a, bytes));
    std::string echoed;
    for (size_t i = 0; i < bytes.size(); ++i) {
        int c = EchoPeer::next(a);
        ASSERT_GE(c, 0) << "after " << echoed;
        echoed += static_cast<char>(c);
    }
    double ms = msSince(start);
    idles = answerNumber(box->command("idles")) - idles;
    ::close(a);
    EXPECT_EQ(echoed, bytes);
    EXPECT_GE(ms, 250.0) << "at most a few idle events came sooner than the box's 10 ms";
    EXPECT_LE(idles, ms / 10 + 5) << "idle events in " << ms << " ms";
}

TEST_F(PvrsimTest, KeysGoByTheirNamesInAnyCase) {
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    const std::pair<const char *, const char *> cases[] = {
        {"Play", "key 0x10039 state 0"},  {"down", "key 0x1001D state 0"},
        {"OK", "key 0x1001E state 0"},    {"7", "key 0x10007 state 0"},
        {"Blue", "key 0x10026 state 0"},  {"PlayList", "key 0x10042 state 0"},
        {"0x1001C", "key 0x1001C state 0"},
    };
    for (const auto &c : cases) {
        size_t from = box->console().size();
        box->key(std::string(c.first));
        EXPECT_TRUE(box->waitConsole("TestPluginA: " + std::string(c.second),
                                     std::chrono::seconds(10), from))
            << c.first;
    }
    EXPECT_EQ(box->command("key Plays"), "error usage: key KEY");
}

// A plug-in file in a folder that the box covers with its own (here /tmp,
// as for a build tree there) is loaded from its place below /mnt/pvrsim.
TEST_F(PvrsimTest, PluginFileInAFolderTheBoxCoversIsStillLoaded) {
    const std::string folder = makeTempDir("pvrsim-taps");
    std::filesystem::copy_file(tapPath("TestPluginA"), folder + "/TestPluginA.tap");
    auto box = start({folder + "/TestPluginA.tap"});
    EXPECT_TRUE(box->waitConsole("[pvrsim] loaded /mnt/pvrsim/1/TestPluginA.tap"))
        << box->console();
    EXPECT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    box->key(std::string("Play"));
    EXPECT_TRUE(box->waitConsole("TestPluginA: key 0x10039 state 0")) << box->console();
    box.reset();
    std::filesystem::remove_all(folder);
}

// Every process of a box ends with it, also when pvrsim is killed, and the
// box's /tmp and /root are its own.
TEST_F(PvrsimTest, KilledBoxLeavesNoProcessAndKeepsItsTmpToItself) {
    std::string mark = "vs" + std::to_string(::getpid() % 100000);  // the process's name
    std::string hostFile = "/tmp/pvrsim_test_host_" + std::to_string(::getpid());
    writeFile(hostFile, "host");
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    EXPECT_EQ(box->shellInBox("test ! -e " + hostFile + " && test -z \"$(ls -A /tmp)$(ls -A /root)\" && "
                              "echo box > /tmp/inside && test -w /var/run"),
              0);
    EXPECT_EQ(readFile("/tmp/inside"), "");
    EXPECT_EQ(box->shellInBox("ln -s \"$(command -v sleep)\" /mnt/hd/" + mark + " && /mnt/hd/" +
                              mark + " 1000 >/dev/null 2>&1 &"),
              0);
    auto running = [&] {
        int n = 0;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
            if (readFile(e.path().string() + "/comm") == mark + "\n") {
                n++;
            }
        }
        return n;
    };
    for (int i = 0; i < 200 && running() == 0; ++i) {
        ::usleep(10000);   // the background job starts on its own time
    }
    EXPECT_EQ(running(), 1);
    ASSERT_EQ(::kill(box->pid(), SIGKILL), 0);
    EXPECT_EQ(box->waitExit(), 128 + SIGKILL);
    for (int i = 0; i < 200 && running() != 0; ++i) {
        ::usleep(10000);
    }
    EXPECT_EQ(running(), 0);
    std::remove(hostFile.c_str());
}

TEST_F(PvrsimTest, HelpListsEveryCommandOfTheTableAndTheKeyNames) {
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    std::string help = runHelp();
    size_t section = help.find("Control commands");
    ASSERT_NE(section, std::string::npos) << help;
    std::istringstream lines(help.substr(section));
    std::vector<std::string> named;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && std::islower(line[2])) {
            named.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    // Each command the help names is one the socket knows, with the usage shown.
    for (const std::string &command : named) {
        std::string answer = box->command(command + " x y z w");
        EXPECT_EQ(answer.rfind("error usage: " + command, 0), 0u) << answer;
    }
    for (const char *command : {"advance", "display", "key", "quit"}) {
        EXPECT_NE(std::find(named.begin(), named.end(), command), named.end()) << command;
    }
    EXPECT_NE(help.find(" Play "), std::string::npos);
    EXPECT_NE(help.find(" Down "), std::string::npos);
    EXPECT_NE(help.find("--manual-clock"), std::string::npos);
}

// Every option the help lists is one the parser takes (a bad value or the
// missing disk is refused, never the option itself), and the options a user
// of the box relies on are all listed.
TEST_F(PvrsimTest, HelpListsEveryOptionAndTheParserTakesEachOfThem) {
    std::string help = runHelp();
    std::vector<std::pair<std::string, bool>> listed;   // name, takes a value
    for (const std::string &line : helpSection(help, "Options:", "Control commands")) {
        if (line.rfind("  --", 0) != 0) {
            continue;
        }
        size_t end = line.find(' ', 2);
        std::string name = line.substr(2, end - 2);
        bool value = end != std::string::npos && end + 1 < line.size() && line[end + 1] != ' ';
        listed.push_back({name, value});
    }
    for (const auto &[name, value] : listed) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = {name};
        if (value) {
            args.push_back(",bad,");
        }
        args.insert(args.end(), {"--disk", "/nonexistent-vorn-disk"});
        auto [status, out] = runPvrsim(args);
        EXPECT_EQ(out.find("unknown option"), std::string::npos) << out;
        EXPECT_EQ(out.find("needs a value"), std::string::npos) << out;
        EXPECT_EQ(status, name == "--help" ? 0 : 2) << out;
    }
    auto has = [&listed](const std::string &name, bool value) {
        return std::find(listed.begin(), listed.end(), std::make_pair(name, value)) != listed.end();
    };
    const std::pair<const char *, bool> expected[] = {
        {"--disk", true},        {"--tap", true},          {"--control", true},
        {"--mac", true},         {"--system-id", true},    {"--boot-reason", true},
        {"--uptime", true},      {"--osd-language", true}, {"--firmware-dat", true},
        {"--tick-offset", true}, {"--manual-clock", false}, {"--heap-limit", true},
        {"--remote-screen", true}, {"--remote-password", true}, {"--web", true},
        {"--name", true},        {"--help", false},
    };
    for (const auto &[name, value] : expected) {
        EXPECT_TRUE(has(name, value)) << name << " in\n" << help;
    }
}

// The plug-in table's entries, the box's built-in remote-screen service
// among them (it takes the first slot: it is added before the plug-ins load).
TEST_F(PvrsimTest, PluginsListsEveryEntryOfThePluginTableTheBuiltInServiceToo) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string answer;
    } cases[] = {
        {"plug-ins only", {}, "ok 0x7E570001 TestPluginA; 0x7E570002 TestPluginB"},
        {"remote screen on", {"--remote-screen", "1413"},
         "ok 0x8E0A4230 VornRemote (built-in); 0x7E570001 TestPluginA; 0x7E570002 TestPluginB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto box = start({tapPath("TestPluginA"), tapPath("TestPluginB")}, c.args);
        ASSERT_TRUE(box->waitConsole("TestPluginB: started")) << box->console();
        EXPECT_EQ(box->command("plugins"), c.answer);
        box->key(kRKeyExit);   // A ends itself; B keeps its slot, A's is free
        ASSERT_TRUE(box->waitConsole("TestPluginA: exiting by itself")) << box->console();
        std::string rest = c.answer.substr(0, c.answer.find("0x7E570001")) + "0x7E570002 TestPluginB";
        EXPECT_EQ(box->command("plugins"), rest);
    }
}

// A snapshot's image data is deflated where the build has zlib (as --help
// says), and decodes to the picture drawn; without zlib it is stored.
TEST_F(PvrsimTest, SnapshotIsCompressedWhereTheBuildHasZlib) {
    std::string help = runHelp();
    bool deflated = help.find("image data deflate (zlib)") != std::string::npos;
    ASSERT_TRUE(deflated || help.find("image data stored") != std::string::npos) << help;
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    box->key(kRKeyOk);   // a green square and a line of text beside the red one
    ASSERT_TRUE(box->waitConsole("TestPluginA: key 0x1001E state 2"));
    std::string png = snapshotPath();
    auto rgba = box->snapshot(png);
    ASSERT_FALSE(rgba.empty());
    EXPECT_EQ(pixelAt(rgba, 120, 120).r, 255);
    EXPECT_EQ(pixelAt(rgba, 220, 120).g, 255);
    size_t size = readFile(png).size();
    const size_t raw = 576 * (720 * 4 + 1);   // the rows with their filter bytes
    if (deflated) {
        EXPECT_LT(size, raw / 50) << "a mostly black screen deflates to a few KB";
    } else {
        EXPECT_GT(size, raw);
    }
    std::remove(png.c_str());
}

TEST_F(PvrsimTest, BoxEndsWhenEveryPluginHasEndedByItself) {
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    box->key(kRKeyExit);
    EXPECT_EQ(box->waitExit(), 0);
    EXPECT_NE(box->console().find("TestPluginA: exiting by itself"), std::string::npos);
    EXPECT_EQ(box->console().find("TestPluginA: stop event"), std::string::npos);
}

TEST_F(PvrsimTest, RefusesBadOptionsAndFilesThatAreNotPlugins) {
    std::string text = "/tmp/pvrsim_test_notatap_" + std::to_string(::getpid()) + ".tap";
    writeFile(text, "just text\n");
    struct Case {
        std::vector<std::string> taps;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{text}, {}, "not a plug-in file: not an ELF file"},
        // An ELF file without the plug-in header: the firmware's own library.
        {{pvrsimPath()}, {}, "no .tap_header section"},
        {{"/nonexistent/x.tap"}, {}, "not a plug-in file"},
        {{}, {"--system-id", "banana"}, "--system-id: bad number banana"},
        {{}, {"--mac", "12345"}, "--mac: need 12 hex digits"},
        {{}, {"--tick-offset", "0x100000000"}, "--tick-offset: bad number"},
        {{}, {"--frobnicate", "1"}, "unknown option --frobnicate"},
        {{}, {"--disk"}, "--disk needs a value"},
        {{tapPath("TestPluginA"), tapPath("TestPluginA")}, {}, "a plug-in with id 0x7E570001 already runs"},
    };
    for (const auto &c : cases) {
        auto box = start(c.taps, c.args);
        EXPECT_EQ(box->waitExit(), 2) << c.message;
        EXPECT_NE(box->console().find("pvrsim: "), std::string::npos) << box->console();
        EXPECT_NE(box->console().find(c.message), std::string::npos) << box->console();
    }
    std::remove(text.c_str());
}

TEST_F(PvrsimTest, EveryControlCommandAnswers) {
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    writeFile(box->disk() + "/DataFiles/show.rec", "recording");
    struct Case {
        std::string command;
        std::string answer;   // regular expression for the whole answer line
        std::string console;  // what the plug-in then reports, "" for nothing
    } cases[] = {
        {"tick", "ok [0-9]+", ""},
        {"idles", "ok [1-9][0-9]*", ""},
        {"heap", "ok 0 0", ""},
        {"plugins", "ok 0x7E570001 TestPluginA", ""},
        {"state", "ok 1 41", ""},
        {"state 2 0x10", "ok", ""},
        {"state", "ok 2 16", ""},
        {"key 0x10012", "ok", "key 0x10012 state 2"},
        {"keyevent 0x01010012", "ok", "key 0x10012 state 1"},
        {"event 0xB00 1", "ok", "event 0xB00 0x1 0x0"},
        {"event 2816 7 9", "ok", "event 0xB00 0x7 0x9"},
        {"char a", "ok", "event 0xFFD 0x61 0x0"},
        {"char 0x41", "ok", "event 0xFFD 0x41 0x0"},
        {"char \xC3\xA9", "ok", "event 0xFFD 0xE9 0x0"},
        {"normal", "ok shown", ""},
        {"key 0x1001C", "ok", "key 0x1001C state 2"},  // Menu: TAP_ExitNormal
        {"normal", "ok taken", ""},
        {"key 0x1000B", "ok", "key 0x1000B state 2"},  // Recall: TAP_EnterNormal
        {"normal", "ok shown", ""},
        {"playing", "ok none", ""},
        {"play /DataFiles/show.rec", "ok", ""},
        {"playing", "ok /mnt/hd/DataFiles/show.rec", ""},
        {"stopplay", "ok", ""},
        {"playing", "ok none", ""},
        {"play /mnt/hd/DataFiles/show.rec", "ok", ""},
        {"playing", "ok /mnt/hd/DataFiles/show.rec", ""},
        {"play /DataFiles/missing.rec", "error no such file", ""},
        {"play /mnt/hd/../etc/passwd", "error path leaves the disk", ""},
        {"snapshot " + snapshotPath(), "ok", ""},
        {"key", "error usage: key KEY", ""},
        {"key 12z", "error usage: key KEY", ""},
        {"event 0x10000 1", "error usage: event CODE P1 \\[P2\\]", ""},
        {"dance", "error unknown command: dance", ""},
    };
    for (const auto &c : cases) {
        size_t from = box->console().size();
        std::string answer = box->command(c.command);
        EXPECT_TRUE(std::regex_match(answer, std::regex(c.answer)))
            << c.command << " -> " << answer;
        if (!c.console.empty()) {
            EXPECT_TRUE(box->waitConsole("TestPluginA: " + c.console, std::chrono::seconds(10), from))
                << c.command;
        }
    }
    struct stat st;
    EXPECT_EQ(::stat(snapshotPath().c_str(), &st), 0);
    std::remove(snapshotPath().c_str());
    EXPECT_EQ(box->command("quit"), "ok");
    EXPECT_EQ(box->waitExit(), 0);
}

// A raw client of the control socket: sends text, reads lines until it has `lines`.
std::vector<std::string> rawControl(const std::string &path, const std::string &text, size_t lines) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    std::vector<std::string> out;
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return out;
    }
    struct timeval tv = {30, 0};  // bounded: a box that stops answering fails the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sent, static_cast<ssize_t>(text.size()));
    std::string got;
    char buf[512];
    while (std::count(got.begin(), got.end(), '\n') < static_cast<long>(lines)) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::istringstream in(got);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

TEST_F(PvrsimTest, ControlSocketIsTheOwnersOnlyAndServesClientsInTurn) {
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    struct stat st;
    ASSERT_EQ(::stat(box->controlPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Several commands in one write, split lines, CR LF: one answer each, in order.
    std::vector<std::string> expected = {"ok 1 41", "ok 0 0", "ok none"};
    EXPECT_EQ(rawControl(box->controlPath(), "state\nheap\r\npla", 2),
              std::vector<std::string>(expected.begin(), expected.begin() + 2));
    for (int client = 0; client < 3; ++client) {
        EXPECT_EQ(rawControl(box->controlPath(), "state\nheap\r\nplaying\n", 3), expected) << client;
    }
    std::vector<std::string> tooLong = rawControl(box->controlPath(), std::string(5000, 'x'), 1);
    ASSERT_EQ(tooLong.size(), 1u);
    EXPECT_EQ(tooLong[0], "error command line too long");
    EXPECT_EQ(box->command("tick").rfind("ok ", 0), 0u);
}

TEST_F(PvrsimTest, TickCounterStartsAtTheOffsetAndWraps) {
    auto box = start({tapPath("TestPluginA")}, {"--tick-offset", "0xFFFFFFF0"});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    // 16 ticks after the start the counter passes 0xFFFFFFFF and starts again at 0.
    unsigned long tick = 0;
    for (int i = 0; i < 500; ++i) {
        tick = answerNumber(box->command("tick"));
        if (tick < 0x80000000ul) {
            break;
        }
        ::usleep(10000);
    }
    EXPECT_LT(tick, 0x80000000ul);
    size_t from = box->console().size();
    box->key(kRKeyOk);
    ASSERT_TRUE(box->waitConsole("state 0 tick ", std::chrono::seconds(10), from));
    std::smatch m;
    std::string text = box->console().substr(from);
    ASSERT_TRUE(std::regex_search(text, m, std::regex("state 0 tick ([0-9]+)")));
    EXPECT_LT(std::stoul(m[1]), 0x80000000ul);
}

TEST_F(PvrsimTest, HeapCountsThePluginsBlocksAndTheLimitRefusesMore) {
    {
        auto box = start({tapPath("TestPluginA")});
        ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
        box->key(kRKey1);
        ASSERT_TRUE(box->waitConsole("TestPluginA: alloc ok"));
        EXPECT_EQ(box->command("heap"), "ok 1000 1000");
        box->key(kRKey2);
        ASSERT_TRUE(box->waitConsole("TestPluginA: freed"));
        EXPECT_EQ(box->command("heap"), "ok 0 1000");
    }
    auto limited = start({tapPath("TestPluginA")}, {"--heap-limit", "999"});
    ASSERT_TRUE(limited->waitConsole("TestPluginA: started"));
    limited->key(kRKey1);
    ASSERT_TRUE(limited->waitConsole("TestPluginA: alloc failed"));
    EXPECT_EQ(limited->command("heap"), "ok 0 0");
}

TEST_F(PvrsimTest, BlocksOfAnEndedPluginGoBackToTheHeapWithANotice) {
    auto box = start({tapPath("TestPluginA"), tapPath("TestPluginB")});
    ASSERT_TRUE(box->waitConsole("TestPluginB: started")) << box->console();
    box->key(kRKey1);   // A takes the key: 1000 bytes
    ASSERT_TRUE(box->waitConsole("TestPluginA: alloc ok"));
    box->key(kRKeyExit);   // A ends without freeing them; B runs on
    ASSERT_TRUE(box->waitConsole(
        "[pvrsim] TestPluginA ended holding 1000 bytes of heap in 1 blocks; the firmware took "
        "them back")) << box->console();
    EXPECT_EQ(box->command("heap"), "ok 0 1000");
    EXPECT_EQ(box->command("plugins"), "ok 0x7E570002 TestPluginB");
}

TEST_F(PvrsimTest, IdentityOptionsReachThePlugin) {
    auto box = start({tapPath("TestPluginA")},
                     {"--system-id", "22121", "--osd-language", "3", "--boot-reason", "0x3",
                      "--mac", "0011223344aa", "--firmware-dat", "/tmp/other.dat"});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    box->key(kRKeyInfo);
    EXPECT_TRUE(box->waitConsole(
        "TestPluginA: id 22121 lang 3 boot 3 mac 0011223344AA dat /tmp/other.dat"));
}

TEST_F(PvrsimTest, DefaultsAreTheLansAddressAndTheShippedFirmwareData) {
    std::string disk = "/tmp/pvrsim_test_disk_" + std::to_string(::getpid());
    struct RemoveDisk {
        std::string path;
        ~RemoveDisk() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeDisk{disk};
    std::string tapOnDisk = disk + "/ProgramFiles/TestPluginA.tap";
    writeFile(tapOnDisk, readFile(tapPath("TestPluginA")), 0755);
    {
        auto box = start({tapOnDisk}, {}, disk);
        ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
        box->key(kRKeyInfo);
        // The shipped file as the box sees it: where it lies, or, in a source
        // tree below a folder the box covers, its first bound file.
        std::string dat = sourceDir() + "/firmware/firmware.dat";
        for (const char *covered : {"/tmp/", "/mnt/", "/root/", "/var/run/", "/run/"}) {
            if (dat.rfind(covered, 0) == 0) {
                dat = "/mnt/pvrsim/1/firmware.dat";
            }
        }
        EXPECT_TRUE(box->waitConsole("TestPluginA: id 22010 lang 0 boot 0 mac " + lan_->mac(host_) +
                                     " dat " + dat));
        // The plug-in's file as the box sees it: on its disk, below /mnt/hd.
        EXPECT_TRUE(box->waitConsole("TestPluginA: slot 0 /mnt/hd/ProgramFiles/TestPluginA.tap"));
    }
}

TEST_F(PvrsimTest, TheBoxSeesItsDiskOnMntHdInMountsOfItsOwn) {
    auto box = start({tapPath("TestPluginA")});
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    writeFile(box->disk() + "/ProgramFiles/marker", "here");
    EXPECT_EQ(box->shellInBox("test \"$(cat /mnt/hd/ProgramFiles/marker)\" = here"), 0);
    EXPECT_EQ(box->shellInBox("grep -q ' /mnt/hd ' /proc/mounts"), 0);
    // A mount made inside the box stays inside it.
    EXPECT_EQ(box->shellInBox("mkdir -p /mnt/hd/share && mount -t tmpfs none /mnt/hd/share && "
                              "echo x > /mnt/hd/share/inside"),
              0);
    struct stat st;
    EXPECT_NE(::stat((box->disk() + "/share/inside").c_str(), &st), 0);
    // The console is the box's own terminal, not one of the machine's, and
    // the controlling terminal and system console lead nowhere (/dev/null, 1:3).
    EXPECT_EQ(box->shellInBox("test \"$(ls /dev/pts)\" = \"$(printf '0\\nptmx')\""), 0);
    EXPECT_EQ(box->shellInBox("test \"$(stat -c %t:%T /dev/tty)\" = 1:3"), 0);
}

// A busybox box holds busybox and nothing else of the machine's programs:
// its scripts find busybox's sh and applets, no python3 or bash, and a
// program the owner copies onto the disk runs there on the box's libraries.
TEST_F(PvrsimTest, ABusyboxBoxHasBusyboxAloneAndRunsAProgramOfItsDisk) {
    if (::access("/bin/busybox", X_OK) != 0) {
        GTEST_SKIP() << "no /bin/busybox (scripts/setup.sh busybox)";
    }
    BoxOptions o;
    o.taps = {tapPath("TestPluginA")};
    o.args = kBusyboxUserland;
    Box box(*lan_, host_, o);
    ASSERT_TRUE(box.waitConsole("TestPluginA: started")) << box.console();
    const std::string report =
        "{ readlink /bin/sh; command -v python3 bash perl dpkg apt-get; "
        "for f in /bin/* /sbin/* /usr/bin/* /usr/sbin/*; do "
        "  [ \"$(readlink \"$f\")\" = /bin/busybox ] || echo \"other $f\"; done; "
        "ls /etc; } >/mnt/hd/report.txt 2>&1";
    EXPECT_EQ(box.shellInBox(report), 0);
    std::string seen = readFile(box.disk() + "/report.txt");
    EXPECT_EQ(seen.rfind("/bin/busybox\n", 0), 0u) << seen;
    for (const char *machine : {"python3", "bash", "perl", "dpkg", "apt-get", "debian_version"}) {
        EXPECT_EQ(seen.find(machine), std::string::npos) << machine << " in\n" << seen;
    }
    EXPECT_EQ(countOf(seen, "other "), 1u) << seen;   // busybox itself
    EXPECT_NE(seen.find("other /bin/busybox\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("passwd"), std::string::npos) << seen;
    // The owner's program in /mnt/hd/bin (a build of this machine's kind).
    if (pvrsimCommand().size() > 1) {
        GTEST_SKIP() << "the disk program is built for the emulated target, which the "
                        "machine's kernel does not run by itself";
    }
    std::filesystem::create_directories(box.disk() + "/bin");
    std::filesystem::copy_file(DISK_PROGRAM, box.disk() + "/bin/hello");
    EXPECT_EQ(box.shellInBox("/mnt/hd/bin/hello one two >/mnt/hd/hello.txt"), 0);
    EXPECT_EQ(readFile(box.disk() + "/hello.txt"), "hello from the disk: one two\n");
}

}  // namespace

// Each rule of a TAP call the firmware checks, broken once by the test
// plug-in (misuse N of its table, made at the event 0xE57 with param1 N):
// the box reports it once on its console, naming the call, the plug-in
// and what is wrong, and counts it; the same call site breaking the rule
// again is neither reported nor counted again.
TEST_F(PvrsimTest, EachMisuseOfATapCallIsReportedOnceForItsCallSite) {
    struct MisuseCase {
        unsigned number;
        const char *report;   // after "[pvrsim] misuse: "
    };
    const MisuseCase cases[] = {
        {1, "TAP_Osd_Create by TestPluginA: lut 1 and flag 0: both must be 0"},
        {2, "TAP_Osd_Create by TestPluginA: region 700,0 100x100 is not inside the 720x576 screen"},
        {3, "TAP_Osd_Delete by TestPluginA: region 30583 is not a region of the OSD"},
        {4, "TAP_Osd_FillBox by TestPluginA: region 30583 is not a region of the OSD"},
        {5, "TAP_Osd_FillBox by TestPluginA: rectangle 700,0 40x10 reaches out of the 720x576 "
            "region"},
        {6, "TAP_Osd_FillBox by TestPluginA: empty rectangle 0x10"},
        {7, "TAP_Osd_DrawPixmap by TestPluginA: pixel format 0, not 1 (blue, green, red, alpha)"},
        {8, "TAP_Osd_DrawPixmap by TestPluginA: pixels null"},
        {9, "TAP_Osd_DrawPixmap by TestPluginA: rectangle 710,570 16x16 reaches out of the 720x576 "
            "region"},
        {10, "TAP_Osd_PutString by TestPluginA: start 800,10 is not inside the 720x576 region"},
        {11, "TAP_Osd_PutString by TestPluginA: text null"},
        {12, "TAP_Osd_GetStringWidth by TestPluginA: font size 0"},
        {13, "TAP_MemAlloc by TestPluginA: size 0"},
        {14, "TAP_MemFree by TestPluginA: not a block of the heap (never allocated, or freed "
             "already)"},
        {15, "TAP_MemFree by TestPluginA: not a block of the heap (never allocated, or freed "
             "already)"},
        {16, "TAP_MemSet by TestPluginA: the block set of 16 bytes runs past the end of its heap "
             "block (8 bytes left)"},
        {17, "TAP_MemCpy by TestPluginA: the destination of 16 bytes runs past the end of its heap "
             "block (8 bytes left)"},
        {18, "TAP_MemSet by TestPluginA: pointer null"},
        {19, "TAP_SPrint by TestPluginA: the text of 9 bytes runs past the end of its heap block (4 "
             "bytes left)"},
        {20, "TAP_Hdd_ChangeDir by TestPluginA: \"NoSuchFolder\" is not an absolute folder"},
        {21, "TAP_Hdd_Exist by TestPluginA: \"/ProgramFiles/x.ini\" is a path: the call takes a "
             "name in the current folder"},
        {22, "TAP_Hdd_Fopen by TestPluginA: empty name"},
        {23, "TAP_Hdd_Create by TestPluginA: attribute 7, not 208 (file) or 224 (folder)"},
        {24, "TAP_Hdd_Delete by TestPluginA: \"ProgramFiles/x.ini\" is a path: the call takes a "
             "name in the current folder"},
        {25, "TAP_Hdd_Fread by TestPluginA: file 30583 is not an open file"},
        {26, "TAP_Hdd_Fclose by TestPluginA: file 30583 is not an open file"},
        {27, "TAP_Hdd_Flen by TestPluginA: file 30583 is not an open file"},
        {28, "TAP_Hdd_Fwrite by TestPluginA: block size 0"},
        {29, "TAP_Hdd_Fread by TestPluginA: the buffer of 64 bytes runs past the end of its heap "
             "block (4 bytes left)"},
        {30, "TAP_Hdd_GetPlayInfo by TestPluginA: record not zeroed first"},
        {31, "TAP_Hdd_GetPlayInfo by TestPluginA: record null"},
        {32, "TAP_GetState by TestPluginA: an output pointer is null"},
        {33, "TAP_GetSystemVar by TestPluginA: variable 7 is not one the box has"},
        {34, "TAP_GetTime by TestPluginA: an output pointer is null"},
        {35, "TAP_ExtractMjd by TestPluginA: an output pointer is null"},
        {36, "FW_SendEvent by TestPluginA: 0x12345 is not a key event value"},
        {37, "FW_FilePath by TestPluginA: file 30583 is not an open file"},
        {38, "TAP_EventHandler by TestPluginA: event 0x100 with 0x1001F answered 0x1001E: only 0 "
             "(consumed) or 0x1001F (passed on)"},
    };
    BoxOptions o;
    o.taps = {tapPath("TestPluginA")};
    o.misuseExpected = true;
    auto box = std::make_unique<Box>(*lan_, host_, o);
    ASSERT_TRUE(box->waitConsole("TestPluginA: started")) << box->console();
    EXPECT_EQ(box->command("misuse"), "ok 0");
    unsigned long reported = 0;
    for (const MisuseCase &c : cases) {
        SCOPED_TRACE(c.report);
        for (int round = 0; round < 2; ++round) {
            size_t from = box->console().size();
            std::string made = "TestPluginA: misuse " + std::to_string(c.number) + " made";
            EXPECT_EQ(box->command("event 0xE57 " + std::to_string(c.number)), "ok");
            ASSERT_TRUE(box->waitConsole(made, std::chrono::seconds(10), from));
            if (c.number == 38) {   // the misuse is in the answer to the next key
                box->key("Sleep");
            }
            reported += round == 0 ? 1 : 0;
            EXPECT_EQ(box->command("misuse"), "ok " + std::to_string(reported));
            if (round == 0) {
                EXPECT_TRUE(box->waitConsole(std::string("[pvrsim] misuse: ") + c.report + " (at ",
                                             std::chrono::seconds(10), from))
                    << box->console().substr(from);
            }
        }
    }
    // The last report is in, and with it every one before: one a call site.
    EXPECT_EQ(countOf(box->console(), "[pvrsim] misuse: "), std::size(cases));
    EXPECT_NE(box->console().find("(at TestPluginA.tap+0x"), std::string::npos);
    EXPECT_EQ(box->heap().first, 0u) << "a misuse case left heap behind";
}

// The test fixture's side: a box whose plug-in misused the firmware, and
// was not started to do so, fails its test when it ends, with the report.
TEST_F(PvrsimTest, ABoxThatReportedAMisuseFailsItsTestAtItsEnd) {
    static const Lan *lan;
    static int host;
    lan = lan_.get();
    host = host_;
    EXPECT_NONFATAL_FAILURE(
        {
            BoxOptions o;
            o.taps = {tapPath("TestPluginA")};
            Box box(*lan, host, o);
            box.waitConsole("TestPluginA: started");
            box.command("event 0xE57 7");
            box.waitConsole("TestPluginA: misuse 7 made");
        },
        "the box's plug-ins misused the firmware (ok 1):\n[pvrsim] misuse: TAP_Osd_DrawPixmap by "
        "TestPluginA: pixel format 0");
}
