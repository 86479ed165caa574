// The web view under attack from programs on the box's host: picture
// requests in loops, pages of other sites by a rebound name, many event
// streams, streams that never read and requests whose headers trickle in.
// Through all of it the box answers its control socket and an honest page
// is served; the slowest control answer is printed for the record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "web_probe.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The box must stay answering: far below the stalls of whole seconds a
// loop that never yields gives, well above any scheduling hiccup.
constexpr auto kAnswerBound = 1000ms;

class WebAttack : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = missingWebView();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    std::unique_ptr<Box> bootBox(Lan &lan, int host, const std::string &web = "127.0.0.1:8080") {
        auto box = std::make_unique<Box>(lan, host, BoxOptions{{tapPath("TestPluginA")}, {"--web", web}, ""});
        EXPECT_TRUE(box->waitConsole("TestPluginA: started"));
        EXPECT_TRUE(box->waitConsole("[pvrsim] web view at"));
        return box;
    }
};

void closeAll(std::vector<int> &fds) {
    for (int &fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
}

// An honest page's three needs, each answered in a few seconds: the box's
// identity, a fresh event stream and a key press reaching the plug-in.
void expectPageServed(const Lan &lan, int host, Box &box) {
    auto from = Clock::now();
    auto [status, body] = request(lan, host, get("/api/box"));
    EXPECT_EQ(status, 200) << body;
    int stream = connectView(lan, host);
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(sendAll(stream, get("/events")));
    std::string seen;
    for (auto end = Clock::now() + 3s; Clock::now() < end && seen.find("event: box") == std::string::npos;) {
        Received r = receive(stream, 200ms);
        seen += r.bytes;
        if (r.closed) {
            break;
        }
    }
    close(stream);
    EXPECT_NE(seen.find("event: box"), std::string::npos) << seen;
    size_t mark = box.console().size();
    auto [keyStatus, keyBody] = request(
        lan, host,
        "POST /api/key?code=0x1001D&state=press HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
        "X-Pvrsim: 1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(keyStatus, 204) << keyBody;
    EXPECT_TRUE(box.waitConsole("TestPluginA: key 0x1001D state 0", 5s, mark));
    EXPECT_LT(Clock::now() - from, 10s) << "the page's requests took too long";
}

// Programs that fetch the picture over and over while the screen keeps
// changing: every request gets a picture, and the box keeps answering. No
// fetcher at all gives the figure of the painting alone.
TEST_F(WebAttack, PictureRequestsInLoopsLeaveTheBoxAnswering) {
    for (int fetchers : {0, 2, 4, 8}) {
        SCOPED_TRACE(std::to_string(fetchers) + " programs fetching the picture");
        Lan lan;
        int host = lan.addHost();
        auto box = bootBox(lan, host);
        std::atomic<bool> stop{false};
        std::atomic<long> pictures{0}, failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < fetchers; ++i) {
            threads.emplace_back([&] {
                for (int n = 0; n < 20000 && !stop; ++n) {
                    auto [status, body] = request(lan, host, get("/screen.png"));
                    if (status == 200 && body.compare(0, 4, "\x89PNG") == 0) {
                        pictures++;
                    } else {
                        failed++;
                    }
                }
            });
        }
        // The screen changes all the while: each Channel Up draws a new pattern.
        std::thread painter([&] {
            for (int n = 0; n < 1000 && !stop; ++n) {
                box->command("key ChUp");
                std::this_thread::sleep_for(20ms);
            }
        });
        TickWatch watch(*box);
        std::this_thread::sleep_for(4s);
        auto slowest = watch.stop();
        stop = true;
        painter.join();
        for (auto &t : threads) {
            t.join();
        }
        std::printf("[ figures  ] %d picture fetchers: slowest tick answer %lld ms, %ld pictures\n",
                    fetchers, static_cast<long long>(slowest.count()), pictures.load());
        EXPECT_LT(slowest.count(), kAnswerBound.count()) << "ms";
        EXPECT_EQ(failed.load(), 0);
        if (fetchers > 0) {
            EXPECT_GT(pictures.load(), fetchers);
        }
    }
}

// The view answers only to the names it is served at; a page of another
// site whose name resolves here reads and presses nothing.
TEST_F(WebAttack, RequestsForAnotherHostAreRefused) {
    struct Case {
        const char *what;
        const char *web;                    // --web
        std::string host;                   // Host header; "LAN" is the host's LAN address
        const char *method;
        int status;
    };
    const std::vector<Case> cases = {
        {"loopback address", "127.0.0.1:8080", "127.0.0.1:8080", "GET", 200},
        {"localhost", "127.0.0.1:8080", "localhost:8080", "GET", 200},
        {"localhost in capitals", "127.0.0.1:8080", "LocalHost:8080", "GET", 200},
        {"rebound name", "127.0.0.1:8080", "rebind.example:8080", "GET", 421},
        {"rebound name posting a key", "127.0.0.1:8080", "rebind.example:8080", "POST", 421},
        {"no port", "127.0.0.1:8080", "127.0.0.1", "GET", 200},
        {"relayed from another port", "127.0.0.1:8080", "127.0.0.1:8081", "GET", 200},
        {"a port that is no number", "127.0.0.1:8080", "127.0.0.1:80x", "GET", 421},
        {"a name with a trailing dot", "127.0.0.1:8080", "localhost.:8080", "GET", 421},
        {"name ending like the address", "127.0.0.1:8080", "evil.127.0.0.1:8080", "GET", 421},
        {"no Host", "127.0.0.1:8080", "", "GET", 421},
        {"LAN address of a loopback view", "127.0.0.1:8080", "LAN", "GET", 421},
        {"LAN address of a view on every address", "0.0.0.0:8080", "LAN", "GET", 200},
        {"rebound name of a view on every address", "0.0.0.0:8080", "rebind.example:8080", "POST", 421},
        {"good Host, POST still needs its header", "127.0.0.1:8080", "127.0.0.1:8080", "POST-BARE", 403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Lan lan;
        int host = lan.addHost();
        auto box = bootBox(lan, host, c.web);
        std::string name = c.host == "LAN" ? lan.ip(host) + ":8080" : c.host;
        std::string method = c.method;
        std::string text =
            method == "GET" ? get("/api/box", name)
                            : "POST /api/key?code=0x1001D&state=press HTTP/1.1\r\n" +
                                  (name.empty() ? "" : "Host: " + name + "\r\n") +
                                  (method == "POST" ? "X-Pvrsim: 1\r\n" : "") +
                                  "Connection: close\r\nContent-Length: 0\r\n\r\n";
        size_t mark = box->console().size();
        auto [status, body] = request(lan, host, text);
        EXPECT_EQ(status, c.status) << body;
        if (c.status == 421) {
            EXPECT_NE(body.find("answers only to"), std::string::npos) << body;
            EXPECT_EQ(body.find("\"mac\""), std::string::npos) << body;
        }
        // Nothing refused reached the plug-in; a later good press does.
        auto [good, goodBody] = request(
            lan, host,
            "POST /api/key?code=0x1001E&state=press HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
            "X-Pvrsim: 1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(good, 204) << goodBody;
        ASSERT_TRUE(box->waitConsole("TestPluginA: key 0x1001E state 0", 5s, mark));
        EXPECT_EQ(box->console().find("TestPluginA: key 0x1001D", mark), std::string::npos);
    }
}

// A request with two Host headers is judged by its first, on every page and
// on the event stream alike: a rebound name first is refused even where the
// view's own name follows it.
TEST_F(WebAttack, TheFirstOfTwoHostHeadersDecidesOnEveryPage) {
    struct Case {
        const char *what;
        const char *first;
        const char *second;
        int status;
    };
    const std::vector<Case> cases = {
        {"rebound name first", "rebind.example:8080", "127.0.0.1:8080", 421},
        {"the view's name first", "127.0.0.1:8080", "rebind.example:8080", 200},
    };
    Lan lan;
    int host = lan.addHost();
    auto box = bootBox(lan, host);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *path : {"/api/box", "/events"}) {
            SCOPED_TRACE(path);
            int fd = connectView(lan, host);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: " + c.first +
                                        "\r\nHost: " + c.second + "\r\nConnection: close\r\n\r\n"));
            std::string seen;
            for (auto end = Clock::now() + 3s; Clock::now() < end && seen.find("\r\n") == std::string::npos;) {
                Received r = receive(fd, 200ms);
                seen += r.bytes;
                if (r.closed) {
                    break;
                }
            }
            close(fd);
            EXPECT_EQ(seen.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << seen.substr(0, 200);
        }
    }
}

// Many streams that read nothing, browsers' worth of streams that do, and
// requests whose header lines come one a second: the page is still served,
// the box still answers, and the slow requests are ended with 408.
TEST_F(WebAttack, ManyStreamsAndSlowHeadersLeaveThePageWorking) {
    Lan lan;
    int host = lan.addHost();
    auto box = bootBox(lan, host);
    TickWatch watch(*box);
    std::vector<int> unread, open, slow;
    for (int i = 0; i < 1000; ++i) {
        int fd = connectView(lan, host, 2048);
        ASSERT_GE(fd, 0) << "stream " << i;
        ASSERT_TRUE(sendAll(fd, get("/events")));
        unread.push_back(fd);
    }
    for (int i = 0; i < 16; ++i) {
        int fd = connectView(lan, host);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, get("/events")));
        open.push_back(fd);
    }
    for (int i = 0; i < 20; ++i) {
        int fd = connectView(lan, host);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET /api/box HTTP/1.1\r\n"));
        slow.push_back(fd);
    }
    // One header line a second on each slow connection, for up to 8 s.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int n = 0; n < 8 && !stop; ++n) {
            for (int fd : slow) {
                sendAll(fd, "X-Slow-" + std::to_string(n) + ": 1\r\n");
            }
            std::this_thread::sleep_for(1s);
        }
    });
    std::this_thread::sleep_for(1s);
    expectPageServed(lan, host, *box);
    for (int fd : slow) {
        Received r = receive(fd, 8s);
        EXPECT_TRUE(r.closed) << "a request whose headers never end stays open";
        EXPECT_EQ(r.bytes.rfind("HTTP/1.1 408", 0), 0u) << r.bytes;
    }
    stop = true;
    trickle.join();
    expectPageServed(lan, host, *box);
    auto slowest = watch.stop();
    std::printf("[ figures  ] 1000 unread streams, 16 streams, 20 slow requests: slowest tick "
                "answer %lld ms\n", static_cast<long long>(slowest.count()));
    EXPECT_LT(slowest.count(), kAnswerBound.count()) << "ms";
    closeAll(unread);
    closeAll(open);
    closeAll(slow);
}

// More silent connections than the view keeps open: the oldest make room,
// so a page that comes after them is still served at once.
TEST_F(WebAttack, SilentConnectionsPastTheCapLeaveThePageWorking) {
    Lan lan;
    int host = lan.addHost();
    auto box = bootBox(lan, host);
    TickWatch watch(*box);
    std::vector<int> silent;
    for (int i = 0; i < 2500; ++i) {
        int fd = connectView(lan, host);
        ASSERT_GE(fd, 0) << "connection " << i;
        silent.push_back(fd);
    }
    expectPageServed(lan, host, *box);
    // The first ones were closed to make room (with nothing said) or, on a
    // slow machine, at their time limit (with 408).
    Received first = receive(silent.front(), 100ms);
    EXPECT_TRUE(first.closed) << "the oldest silent connection is still open";
    EXPECT_TRUE(first.bytes.empty() || first.bytes.rfind("HTTP/1.1 408", 0) == 0) << first.bytes;
    auto slowest = watch.stop();
    std::printf("[ figures  ] 2500 silent connections: slowest tick answer %lld ms\n",
                static_cast<long long>(slowest.count()));
    EXPECT_LT(slowest.count(), kAnswerBound.count()) << "ms";
    closeAll(silent);
}

// A stream that reads nothing is dropped once it is far behind; one that
// reads keeps everything, up to the last line.
TEST_F(WebAttack, StreamThatDoesNotReadIsDroppedPastItsBacklog) {
    Lan lan;
    int host = lan.addHost();
    auto box = bootBox(lan, host);
    int deaf = connectView(lan, host, 2048);
    int reader = connectView(lan, host);
    ASSERT_GE(deaf, 0);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(sendAll(deaf, get("/events")));
    ASSERT_TRUE(sendAll(reader, get("/events")));
    std::mutex heardLock;
    std::string heard;
    auto hasHeard = [&](const std::string &text) {
        std::lock_guard<std::mutex> g(heardLock);
        return heard.find(text) != std::string::npos;
    };
    std::atomic<bool> stop{false};
    std::thread listen([&] {
        for (int n = 0; n < 100000 && !stop; ++n) {
            Received r = receive(reader, 100ms);
            std::lock_guard<std::mutex> g(heardLock);
            heard += r.bytes;
            if (r.closed) {
                return;
            }
        }
    });
    // Each press is two console lines of some 90 bytes on every stream: in
    // all far past any bound of a stream's unsent data.
    const std::string press =
        "POST /api/key?code=0x1001D HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Pvrsim: 1\r\n"
        "Connection: close\r\nContent-Length: 0\r\n\r\n";
    for (int n = 0; n < 4000; ++n) {
        ASSERT_EQ(request(lan, host, press).first, 204);
    }
    size_t last = box->console().rfind("TestPluginA: key 0x1001D state 2");
    ASSERT_NE(last, std::string::npos);
    std::string lastLine = box->console().substr(last, box->console().find('\n', last) - last);
    for (auto end = Clock::now() + 10s; Clock::now() < end && !hasHeard(lastLine);) {
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    listen.join();
    EXPECT_TRUE(hasHeard(lastLine)) << "the reading stream missed " << lastLine;
    // Only now does the deaf one read: what the view kept for it, then its end.
    Received gone = receive(deaf, 10s);
    EXPECT_TRUE(gone.closed) << "the stream that does not read is still open";
    EXPECT_EQ(gone.bytes.find(lastLine), std::string::npos);
    EXPECT_LT(gone.bytes.size(), 1000000u);
    close(deaf);
    close(reader);
    expectPageServed(lan, host, *box);
}

}  // namespace
}  // namespace vorn::test
