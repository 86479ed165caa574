// The web view as a person uses it: a real headless Chromium opens a box's
// page and clicks and types there, and the tests look at what the page
// shows (its picture of the screen, its text) and at what reached the box.
// The browser runs inside the box host's network namespace and reaches the
// page on that host's 127.0.0.1; nothing leaves the test's own LAN.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <regex>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include "box.h"
#include "client_world.h"
#include "kit_layout.h"
#include "png_read.h"
#include "server_rig.h"
#include "tap.h"
#include "web_probe.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char *kWebArgs[] = {"--web", "127.0.0.1:8080"};
constexpr const char *kUrl = "http://127.0.0.1:8080/";

// Why the browser tests cannot run here, or "" when they can.
std::string missingBrowser() {
    if (!canMakeNamespaces()) {
        return "needs network namespaces (root)";
    }
#ifndef VORN_HAVE_WEB
    return "pvrsim was built without the web view (install libcpp-httplib-dev: scripts/setup.sh)";
#endif
    for (const char *tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
        if (access(tool, X_OK) != 0) {
            return std::string("needs ") + tool +
                   " (Debian's chromium and chromium-driver: scripts/setup.sh installs them)";
        }
    }
    if (std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") != 0) {
        return "needs python3-selenium (scripts/setup.sh installs it)";
    }
    return "";
}

std::string jsonText(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The page's picture of the screen: RGB, row by row, as the browser drew it.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    Rgba at(int x, int y) const {
        size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2], 255};
    }
};

// The browser agent (browser_agent.py) in a host's namespace, one request
// and one answer line at a time. Debian's python3 (/usr/bin), which has
// python3-selenium.
class Browser {
  public:
    // extraArgs: further Chromium switches, as a JSON list ("" for none).
    Browser(const std::string &netns, const std::string &scratch, const std::string &extraArgs = "")
        : scratch_(scratch) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::string agent = sourceDir() + "/tests/web/browser_agent.py";
            if (!extraArgs.empty()) {
                setenv("VORN_BROWSER_ARGS", extraArgs.c_str(), 1);
            }
            execlp("ip", "ip", "netns", "exec", netns.c_str(), "/usr/bin/python3", agent.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        std::string ready = answer(60s);
        if (ready != "ok ready") {
            throw std::runtime_error("the browser did not start: " + ready);
        }
    }
    ~Browser() {
        std::string quit = "{\"op\":\"quit\"}\n";
        if (write(to_, quit.data(), quit.size()) > 0) {
            answer(20s);
        }
        close(to_);
        close(from_);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    // A request's value; a failed request fails the test and gives "".
    std::string ask(const std::string &json) {
        std::string line = json + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ADD_FAILURE() << "the browser agent has gone";
            return "";
        }
        std::string reply = answer(60s);
        if (reply.compare(0, 3, "ok ") != 0 && reply != "ok") {
            ADD_FAILURE() << json << ": " << reply;
            return "";
        }
        return reply.size() > 3 ? reply.substr(3) : "";
    }
    void open(const std::string &url) { ask("{\"op\":\"open\",\"url\":" + jsonText(url) + "}"); }
    void go(const std::string &url) { ask("{\"op\":\"go\",\"url\":" + jsonText(url) + "}"); }
    // What the page's own script gets for a request: the status, or "failed ...".
    std::string fetch(const std::string &url, const std::string &method, const std::string &headers = "{}") {
        return ask("{\"op\":\"fetch\",\"url\":" + jsonText(url) + ",\"method\":" + jsonText(method) +
                   ",\"headers\":" + headers + "}");
    }
    void click(const std::string &css) { ask("{\"op\":\"click\",\"css\":" + jsonText(css) + "}"); }
    void hold(const std::string &css, int ms) {
        ask("{\"op\":\"hold\",\"css\":" + jsonText(css) + ",\"ms\":" + std::to_string(ms) + "}");
    }
    void key(const std::string &name) { ask("{\"op\":\"key\",\"name\":" + jsonText(name) + "}"); }
    void type(const std::string &text) { ask("{\"op\":\"type\",\"text\":" + jsonText(text) + "}"); }
    void select(const std::string &css, const std::string &value) {
        ask("{\"op\":\"select\",\"css\":" + jsonText(css) + ",\"value\":" + jsonText(value) + "}");
    }
    std::string text(const std::string &css) {
        return ask("{\"op\":\"text\",\"css\":" + jsonText(css) + "}");
    }
    std::string severeLogs() { return ask("{\"op\":\"logs\"}"); }
    void size(int width, int height) {
        ask("{\"op\":\"size\",\"width\":" + std::to_string(width) +
            ",\"height\":" + std::to_string(height) + "}");
    }
    struct Place {
        int x = 0, y = 0, width = 0, height = 0;
        int right() const { return x + width; }
        int bottom() const { return y + height; }
    };
    Place place(const std::string &css) {
        Place p;
        std::string value = ask("{\"op\":\"box\",\"css\":" + jsonText(css) + "}");
        if (std::sscanf(value.c_str(), "%d %d %d %d", &p.x, &p.y, &p.width, &p.height) != 4) {
            ADD_FAILURE() << "no place for " << css << ": " << value;
        }
        return p;
    }
    Picture picture() {
        std::string path = scratch_ + "/picture.rgb";
        std::string size = ask("{\"op\":\"shot\",\"css\":\"#screen\",\"path\":" + jsonText(path) + "}");
        Picture p;
        if (std::sscanf(size.c_str(), "%d %d", &p.width, &p.height) != 2) {
            return p;
        }
        std::string bytes = readFile(path);
        p.rgb.assign(bytes.begin(), bytes.end());
        if (p.rgb.size() != static_cast<size_t>(p.width) * p.height * 3) {
            ADD_FAILURE() << "picture of " << bytes.size() << " bytes for " << size;
            p.width = p.height = 0;
        }
        return p;
    }
    // Takes pictures until one satisfies pred (bounded); the last one.
    Picture waitPicture(const std::function<bool(const Picture &)> &pred) {
        Picture p;
        for (int i = 0; i < 60; ++i) {
            p = picture();
            if (p.width > 0 && pred(p)) {
                return p;
            }
            std::this_thread::sleep_for(100ms);
        }
        return p;
    }
    // Reads an element's text until it holds what is asked (bounded).
    bool waitText(const std::string &css, const std::function<bool(const std::string &)> &pred) {
        for (int i = 0; i < 100; ++i) {
            if (pred(text(css))) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

  private:
    std::string answer(std::chrono::milliseconds timeout) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            struct pollfd p = {from_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char c;
            if (read(from_, &c, 1) != 1) {
                return "error the browser agent ended";
            }
            if (c == '\n') {
                std::string out;
                for (size_t i = 0; i < line.size(); ++i) {
                    if (line[i] == '\\' && i + 1 < line.size()) {
                        out += line[++i] == 'n' ? '\n' : line[i];
                    } else {
                        out += line[i];
                    }
                }
                return out;
            }
            line += c;
        }
        return "error no answer from the browser";
    }

    std::string scratch_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

bool sameColour(Rgba p, unsigned argb) {
    return p.r == ((argb >> 16) & 0xFF) && p.g == ((argb >> 8) & 0xFF) && p.b == (argb & 0xFF);
}

int lineTop(int line) { return KIT_MENU_FIRST_LINE_Y + line * KIT_MENU_LINE_H; }

template <class Shot>
bool selected(const Shot &shot, int line) {
    return sameColour(shot.at(KIT_MENU_LIST_X + 4, lineTop(line) + KIT_MENU_LINE_H / 2),
                      KIT_COLOUR_SELECTION);
}

// The box's own snapshot, to hold the page's picture against.
struct Snapshot {
    std::vector<unsigned char> rgba;
    Rgba at(int x, int y) const { return pixelAt(rgba, x, y); }
};

// Pixels of the page's picture that differ from the box's snapshot.
int differences(const Picture &page, const Snapshot &box) {
    if (page.width != 720 || page.height != 576) {
        return -1;
    }
    int n = 0;
    for (int y = 0; y < 576; ++y) {
        for (int x = 0; x < 720; ++x) {
            Rgba a = page.at(x, y);
            Rgba b = box.at(x, y);
            n += a.r != b.r || a.g != b.g || a.b != b.b;
        }
    }
    return n;
}

class WebView : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = missingBrowser();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        char pattern[] = "/tmp/vorn-web-test.XXXXXX";
        if (!mkdtemp(pattern)) {
            throw std::runtime_error("mkdtemp");
        }
        scratch_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        if (!scratch_.empty()) {
            fs::remove_all(scratch_, ignored);
        }
    }
    std::vector<std::string> webArgs(const std::string &name) const {
        return {kWebArgs[0], kWebArgs[1], "--name", name};
    }
    Snapshot snapshot(Box &box) { return {box.snapshot(scratch_ + "/box.png")}; }

    std::string scratch_;
};

// A server box with two services, so that its main screen has two lines.
struct ServerWorld {
    explicit ServerWorld(std::vector<std::string> args, std::vector<std::string> others = {})
        : rig(disk) {
        disk.config(2, 0);
        disk.put("a.control", recordingScript("1,nfs,Network shares"));
        disk.put("b.control", recordingScript("0,smb,Windows shares"));
        rig.start(std::move(args), std::move(others));
        if (!rig.box->waitConsole("initialisation complete.")) {
            throw std::runtime_error("the server did not start:\n" + rig.box->console());
        }
    }
    ServerDisk disk;
    ServerRig rig;
};

TEST_F(WebView, PageShowsTheBoxIdentityAndLoadsWithoutConsoleErrors) {
    std::vector<std::string> args = webArgs("Living room");
    args.insert(args.end(), {"--remote-screen", "1413"});
    ServerWorld world(args);
    Browser browser(world.rig.lan.netns(world.rig.serverHost), scratch_);
    browser.open(kUrl);
    // The plug-in and the box's own remote-screen service.
    EXPECT_TRUE(browser.waitText("#plugins", [&](const std::string &t) {
        const std::string remote = " (0x4B525712), VornRemote (0x8E0A4230, built in)";
        return t.rfind("VornServer ", 0) == 0 && t.size() > remote.size() &&
               t.compare(t.size() - remote.size(), remote.size(), remote) == 0;
    })) << browser.text("#plugins");
    std::string header = browser.text("header");
    EXPECT_NE(header.find("Living room"), std::string::npos) << header;
    EXPECT_NE(header.find(kServerMac), std::string::npos) << header;
    EXPECT_NE(header.find(world.rig.serverIp()), std::string::npos) << header;
    EXPECT_NE(header.find("live"), std::string::npos) << header;
    // The remote shows the keys by name, the colour keys among them.
    std::string remote = browser.text("#remote");
    for (const char *label : {"Red", "Green", "Yellow", "Blue", "OK", "Exit", "Menu", "PlayList"}) {
        EXPECT_NE(remote.find(label), std::string::npos) << label << " in " << remote;
    }
    // The picture is the box's screen at its real size: black before any OSD.
    Picture p = browser.waitPicture([](const Picture &pic) { return pic.width == 720; });
    EXPECT_EQ(p.width, 720);
    EXPECT_EQ(p.height, 576);
    EXPECT_EQ(differences(p, snapshot(*world.rig.box)), 0);
    EXPECT_EQ(browser.severeLogs(), "");
}

// Two pages side by side each get half a screen: the picture shrinks and
// the remote stays beside it. Narrower than that the remote goes below.
TEST_F(WebView, HalfAScreenWideTheRemoteStaysBesideThePicture) {
    ServerWorld world(webArgs("Server"));
    Browser browser(world.rig.lan.netns(world.rig.serverHost), scratch_);
    browser.open(kUrl);
    struct Case {
        const char *what;
        int width;
        bool beside;
    };
    for (const Case &c : {Case{"half of a 1920 wide screen", 940, true},
                          Case{"a phone", 420, false}}) {
        SCOPED_TRACE(c.what);
        browser.size(c.width, 900);
        Browser::Place screen = browser.place("#screen");
        Browser::Place remote = browser.place("#remote");
        EXPECT_LE(screen.right(), c.width) << "the picture fits the page";
        EXPECT_LE(remote.right(), c.width) << "the remote fits the page";
        if (c.beside) {
            EXPECT_LT(screen.width, 720) << "scaled down";
            EXPECT_GT(remote.x, screen.right());
            EXPECT_LT(remote.y, screen.bottom());
        } else {
            EXPECT_GE(remote.y, screen.bottom());
        }
    }
    EXPECT_EQ(browser.severeLogs(), "");
}

TEST_F(WebView, RemoteKeyOpensTheServerScreenAndAnArrowMovesTheSelection) {
    ServerWorld world(webArgs("Server"));
    Browser browser(world.rig.lan.netns(world.rig.serverHost), scratch_);
    browser.open(kUrl);
    browser.click("#remote button[data-key='PlayList']");
    Picture opened = browser.waitPicture([](const Picture &p) { return selected(p, 0); });
    ASSERT_TRUE(selected(opened, 0)) << "the main screen with its first line selected";
    EXPECT_FALSE(selected(opened, 1));
    EXPECT_EQ(differences(opened, snapshot(*world.rig.box)), 0);

    browser.key("ArrowDown");
    Picture moved = browser.waitPicture([](const Picture &p) { return selected(p, 1); });
    EXPECT_TRUE(selected(moved, 1)) << "the selection bar on the second line";
    EXPECT_FALSE(selected(moved, 0));
    EXPECT_EQ(differences(moved, snapshot(*world.rig.box)), 0);

    browser.key("Escape");
    Picture closed = browser.waitPicture([](const Picture &p) { return !selected(p, 1); });
    EXPECT_FALSE(selected(closed, 0) || selected(closed, 1)) << "Exit closed the screen";
    EXPECT_EQ(browser.severeLogs(), "");
}

// The kit's keyboard types characters from the computer's keyboard: the
// client's options screen edits a server's password there.
TEST_F(WebView, TypedCharactersReachTheOnScreenKeyboard) {
    client::ClientWorld world;
    world.start(webArgs("Client"));
    client::FakeServer server(world.lan, world.serverHost, 54492);
    server.broadcast(client::datagram("0011223344AA", world.lan.ip(world.serverHost), "First",
                                      22010, 54492, ""));
    ASSERT_NE(server.accept(), -1) << "the client did not connect";

    Browser browser(world.lan.netns(world.clientHost), scratch_);
    browser.open(kUrl);
    browser.click("#remote button[data-key='Sat']");
    browser.click("#remote button[data-key='Option']");
    ASSERT_TRUE(world.box->waitConsole("Editing options for server 'First' [0]."));
    Picture before = browser.waitPicture([](const Picture &p) { return selected(p, 0); });
    browser.click("#remote button[data-key='Ok']");    // the password line: the keyboard opens
    Picture open = browser.waitPicture(
        [&](const Picture &p) { return p.width > 0 && p.rgb != before.rgb; });
    browser.type("k7Q");
    Picture typed = browser.waitPicture(
        [&](const Picture &p) { return p.width > 0 && p.rgb != open.rgb; });
    EXPECT_NE(typed.rgb, open.rgb) << "the typed characters show on the keyboard";
    browser.key("Escape");                             // closes the keyboard, keeping the edit
    browser.click("#remote button[data-key='Record']"); // saves the options
    std::string path = world.disk.settingsDir() + "/0011223344AA.ini";
    EXPECT_TRUE(client::eventually(
        [&] { return readFile(path).find("vornremote_Password=k7Q\r\n") != std::string::npos; }))
        << readFile(path);
    EXPECT_EQ(browser.severeLogs(), "");
}

// A key held on the remote: a press, hold events while it stays down, then
// its release, in that order.
TEST_F(WebView, HeldKeySendsPressHoldsAndRelease) {
    Lan lan;
    int host = lan.addHost();
    Box box(lan, host, {{tapPath("TestPluginA")}, webArgs("Test"), ""});
    ASSERT_TRUE(box.waitConsole("TestPluginA: started"));
    Browser browser(lan.netns(host), scratch_);
    browser.open(kUrl);
    size_t from = box.console().size();
    browser.hold("#remote button[data-key='Down']", 1200);
    ASSERT_TRUE(box.waitConsole("TestPluginA: key 0x1001D state 2", 10s, from));
    std::string seen = box.console().substr(from);
    size_t press = seen.find("key 0x1001D state 0");
    size_t hold = seen.find("key 0x1001D state 1");
    size_t release = seen.find("key 0x1001D state 2");
    ASSERT_NE(press, std::string::npos) << seen;
    ASSERT_NE(hold, std::string::npos) << seen;
    EXPECT_LT(press, hold);
    EXPECT_LT(seen.rfind("key 0x1001D state 1"), release) << seen;
    EXPECT_EQ(seen.find("key 0x1001D state 0", press + 1), std::string::npos) << "one press";

    // A key that does not repeat sends no hold events, however long it is held.
    from = box.console().size();
    browser.hold("#remote button[data-key='Menu']", 1200);
    ASSERT_TRUE(box.waitConsole("TestPluginA: key 0x1001C state 2", 10s, from));
    EXPECT_EQ(box.console().find("key 0x1001C state 1", from), std::string::npos);
}

// The console tail shows the plug-ins' new lines as they come, and its
// filter keeps one plug-in's lines; the launcher buttons send the event.
TEST_F(WebView, ConsoleTailShowsNewLinesAndFiltersByPlugin) {
    ServerWorld world(webArgs("Server"), {tapPath("TestPluginB")});
    Browser browser(world.rig.lan.netns(world.rig.serverHost), scratch_);
    browser.open(kUrl);
    ASSERT_TRUE(browser.waitText("#console", [](const std::string &t) {
        return t.find("VornServer: ") != std::string::npos;
    }));
    const std::string serverLine = "VornServer: exitRoutine(): Closing broadcast socket.";
    const std::string testLine = "TestPluginB: event 0xB00 0x1 0x0";
    EXPECT_EQ(browser.text("#console").find(serverLine), std::string::npos);
    browser.click("#launcher button[data-sub='1']");  // the server's exit request
    EXPECT_TRUE(browser.waitText("#console", [&](const std::string &t) {
        return t.find(serverLine) != std::string::npos && t.find(testLine) != std::string::npos;
    })) << browser.text("#console");

    browser.select("#filter", "VornServer");
    std::string server = browser.text("#console");
    EXPECT_NE(server.find(serverLine), std::string::npos);
    EXPECT_EQ(server.find("TestPluginB:"), std::string::npos) << server;
    browser.select("#filter", "TestPluginB");
    std::string test = browser.text("#console");
    EXPECT_NE(test.find(testLine), std::string::npos) << test;
    EXPECT_EQ(test.find("VornServer:"), std::string::npos) << test;
    // The ended server leaves the plug-in list.
    EXPECT_TRUE(browser.waitText("#plugins", [](const std::string &t) {
        return t.find("VornServer") == std::string::npos && t.find("TestPluginB") != std::string::npos;
    })) << browser.text("#plugins");
    EXPECT_EQ(browser.severeLogs(), "");
}

// A page of another site whose name resolves to the box (DNS rebinding:
// here Chromium's resolver maps the made-up name to 127.0.0.1) is served
// nothing: the page, the box's identity and a key press get 421, and no key
// reaches the plug-in; the real page on the same browser still works.
TEST_F(WebView, APageOfARebindingNameReadsAndPressesNothing) {
    Lan lan;
    int host = lan.addHost();
    Box box(lan, host, {{tapPath("TestPluginA")}, webArgs("Test"), ""});
    ASSERT_TRUE(box.waitConsole("TestPluginA: started"));
    Browser browser(lan.netns(host), scratch_,
                    "[\"--host-resolver-rules=MAP rebind.example 127.0.0.1\"]");
    const std::string evil = "http://rebind.example:8080";
    browser.go(evil + "/");
    EXPECT_NE(browser.text("body").find("answers only to"), std::string::npos) << browser.text("body");
    size_t mark = box.console().size();
    struct Case {
        const char *what;
        std::string path;
        const char *method;
        std::string headers;
    };
    const std::vector<Case> cases = {
        {"the box's identity", "/api/box", "GET", "{}"},
        {"the picture", "/screen.png", "GET", "{}"},
        {"a key press with the page's header", "/api/key?code=0x1001D&state=press", "POST",
         "{\"X-Pvrsim\":\"1\"}"},
        {"a plain key press", "/api/key?code=0x1001D&state=press", "POST", "{}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(browser.fetch(evil + c.path, c.method, c.headers), "421");
    }
    browser.open(kUrl);
    EXPECT_EQ(browser.fetch(std::string(kUrl) + "api/key?code=0x1001E&state=press", "POST",
                            "{\"X-Pvrsim\":\"1\"}"),
              "204");
    ASSERT_TRUE(box.waitConsole("TestPluginA: key 0x1001E state 0", 10s, mark));
    EXPECT_EQ(box.console().find("TestPluginA: key 0x1001D", mark), std::string::npos)
        << box.console().substr(mark);
}

// The page's requests, sent by hand to a box of TestPluginA that serves it.
class WebViewRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = missingWebView();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    // A fresh box on a fresh LAN, with args after the web view's own.
    Box &start(const std::vector<std::string> &args = {}) {
        box_.reset();
        lan_ = std::make_unique<Lan>();
        host_ = lan_->addHost();
        std::vector<std::string> all = {kWebArgs[0], kWebArgs[1]};
        all.insert(all.end(), args.begin(), args.end());
        box_ = std::make_unique<Box>(*lan_, host_, BoxOptions{{tapPath("TestPluginA")}, all, ""});
        EXPECT_TRUE(box_->waitConsole("TestPluginA: started")) << box_->console();
        return *box_;
    }
    std::pair<int, std::string> send(const std::string &text) { return request(*lan_, host_, text); }
    std::pair<int, std::string> get(const std::string &path) {
        return send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    std::unique_ptr<Lan> lan_;
    int host_ = 0;
    std::unique_ptr<Box> box_;            // ends before its LAN
};

// Bad requests get a clear error and never reach the plug-ins; the same
// request done right does.
TEST_F(WebViewRequests, BadRequestsGetAnErrorAndNeverReachThePlugins) {
    Box &box = start();
    auto post = [](const std::string &target, const std::string &headers = "X-Pvrsim: 1\r\n") {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
               headers + "Content-Length: 0\r\n\r\n";
    };
    struct Case {
        const char *what;
        std::string request;
        int status;
        const char *says;                   // in the body
    };
    const std::vector<Case> cases = {
        {"unknown key", post("/api/key?code=0x10099"), 400, "key of the remote"},
        {"code not a number", post("/api/key?code=up"), 400, "key of the remote"},
        {"no code", post("/api/key"), 400, "key of the remote"},
        {"bad state", post("/api/key?code=0x1001D&state=twice"), 400, "press, hold, release"},
        {"code given twice", post("/api/key?code=0x1001D&code=0x1001E"), 400, "key of the remote"},
        {"unknown key name", post("/api/key?name=Plays"), 400, "key of the remote"},
        {"a name and a code", post("/api/key?name=Up&code=0x10012"), 400, "key of the remote"},
        {"name given twice", post("/api/key?name=Up&name=Down"), 400, "key of the remote"},
        {"character 0", post("/api/char?code=0"), 400, "character"},
        {"character past Unicode", post("/api/char?code=0x110000"), 400, "character"},
        {"launcher sub-code 7", post("/api/launcher?sub=7"), 400, "sub-code"},
        {"no page header", post("/api/key?code=0x1001D", ""), 403, "X-Pvrsim"},
        {"GET of a POST path", "GET /api/key?code=0x1001D HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n",
         405, "use POST"},
        {"POST of a GET path", post("/screen.png"), 405, "use GET"},
        {"unknown path", post("/api/reboot"), 404, "no such page"},
    };
    size_t from = box.console().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto [status, body] = send(c.request);
        EXPECT_EQ(status, c.status) << body;
        EXPECT_NE(body.find(c.says), std::string::npos) << body;
    }
    auto [status, body] = send(post("/api/key?code=0x1001D&state=press"));
    EXPECT_EQ(status, 204) << body;
    ASSERT_TRUE(box.waitConsole("TestPluginA: key 0x1001D state 0", 10s, from));
    std::string seen = box.console().substr(from);
    EXPECT_EQ(seen.find("TestPluginA: key 0x1001D state 0"), seen.rfind("TestPluginA: key"))
        << "only the good request reached the plug-in:\n" << seen;
    EXPECT_EQ(seen.find("TestPluginA: event"), std::string::npos) << seen;
}

// The key names --help lists for the control socket, each with the code
// the socket's "key NAME" sends.
std::vector<std::string> helpKeyNames() {
    std::string help = runPvrsim({"--help"}).second;
    std::istringstream in(help.substr(help.find("KEY names")));
    std::vector<std::string> names;
    std::string line;
    std::getline(in, line);   // the heading
    while (std::getline(in, line) && line.rfind(std::string(22, ' '), 0) == 0) {
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            names.push_back(word.substr(0, word.find('=')));   // "Red=F1": the alias Red
        }
    }
    return names;
}

// The code of the first key line of TestPluginA after from with the given
// state (a line of the key before may still come in after from).
long seenKey(Box &box, size_t from, unsigned state) {
    std::string tail = " state " + std::to_string(state) + " tick";
    if (!box.waitConsole(tail, 10s, from)) {
        return -1;
    }
    std::string seen = box.console().substr(from);
    std::smatch m;
    std::regex line("TestPluginA: key 0x([0-9A-F]+)" + tail);
    return std::regex_search(seen, m, line) ? std::stol(m[1].str(), nullptr, 16) : -1;
}

// One vocabulary: /api/keys lists exactly the names the control socket
// takes, aliases included, and a name sent to /api/key (in any case) or to
// the socket reaches the plug-in as the code /api/keys gives it.
TEST_F(WebViewRequests, KeyNamesOfTheControlSocketWorkOnTheApiWithTheSameCodes) {
    Box &box = start();
    auto [status, body] = get("/api/keys");
    ASSERT_EQ(status, 200) << body;
    std::vector<std::pair<std::string, long>> api;
    std::regex pair("\"([^\"]+)\":([0-9]+)");
    for (auto m = std::sregex_iterator(body.begin(), body.end(), pair); m != std::sregex_iterator(); ++m) {
        api.push_back({(*m)[1].str(), std::stol((*m)[2].str())});
    }
    std::vector<std::string> names;
    for (const auto &entry : api) {
        names.push_back(entry.first);
    }
    ASSERT_EQ(names, helpKeyNames()) << body;
    for (const auto &name : {"Uhf", "Red", "Green", "Yellow", "Blue", "White"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    // Releases through the page's API first: a release does nothing else in
    // the plug-in. Then presses on the socket, Exit (which ends it) last.
    for (const auto &[name, code] : api) {
        SCOPED_TRACE("/api/key " + name);
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        size_t from = box.console().size();
        auto [posted, text] = send("POST /api/key?name=" + upper + "&state=release HTTP/1.1\r\n"
                                   "Host: 127.0.0.1\r\nConnection: close\r\nX-Pvrsim: 1\r\n"
                                   "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(posted, 204) << text;
        EXPECT_EQ(seenKey(box, from, 2), code);
    }
    std::stable_partition(api.begin(), api.end(), [](const auto &e) { return e.first != "Exit"; });
    for (const auto &[name, code] : api) {
        SCOPED_TRACE("socket key " + name);
        size_t from = box.console().size();
        EXPECT_EQ(box.command("key " + name), "ok");
        EXPECT_EQ(seenKey(box, from, 0), code);
    }
}

// The snapshot command and the page's /screen.png give the same PNG bytes
// for the same screen.
TEST_F(WebViewRequests, SnapshotAndTheScreenPictureAreTheSameBytes) {
    Box &box = start();
    box.key(0x1001E);   // Ok: TestPluginA draws a square and a line of text
    ASSERT_TRUE(box.waitConsole("TestPluginA: key 0x1001E state 2"));
    std::string file = "/tmp/vorn-web-snapshot-" + std::to_string(getpid()) + ".png";
    std::vector<unsigned char> pixels = box.snapshot(file);
    ASSERT_FALSE(pixels.empty());
    std::string written = readFile(file);
    std::remove(file.c_str());
    auto [status, body] = get("/screen.png");
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(body == written) << body.size() << " bytes served, " << written.size() << " written";
    std::vector<unsigned char> served;
    int w = 0, h = 0;
    std::string why;
    ASSERT_TRUE(readPng(body, &served, &w, &h, &why)) << why;
    EXPECT_TRUE(served == pixels);
}

// The box's identity lists its plug-ins and, when it is on, the box's own
// remote-screen service.
TEST_F(WebViewRequests, BoxIdentityListsTheRemoteScreenServiceWhenItIsOn) {
    const std::string plugin = "{\"id\":\"0x7E570001\",\"name\":\"TestPluginA\",\"builtIn\":false}";
    const std::string remote = "{\"id\":\"0x8E0A4230\",\"name\":\"VornRemote\",\"builtIn\":true}";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string plugins;                // the list in /api/box
    };
    const std::vector<Case> cases = {
        {"no remote screen", {}, "[" + plugin + "]"},
        {"remote screen on", {"--remote-screen", "1413"}, "[" + plugin + "," + remote + "]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start(c.args);
        auto [status, body] = get("/api/box");
        EXPECT_EQ(status, 200) << body;
        size_t at = body.find("\"plugins\":");
        ASSERT_NE(at, std::string::npos) << body;
        EXPECT_EQ(body.substr(at + 10, body.size() - at - 11), c.plugins) << body;
    }
}

}  // namespace
}  // namespace vorn::test
