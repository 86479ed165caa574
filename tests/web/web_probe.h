// Test support of the web view's tests: plain HTTP from a host's namespace
// to the view at 127.0.0.1:8080 (what any program on the box's host can
// do), and a watch of the box's control socket that notes its slowest
// answer while something attacks the view.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "box.h"

namespace vorn::test {

constexpr int kViewPort = 8080;

// Why a test of the web view's requests cannot run here, or "" when it can.
std::string missingWebView();

// A socket of the host's namespace connected to 127.0.0.1:8080 (tried for up
// to 5 s), with a receive buffer of rcvbuf bytes when not 0; -1 when none.
int connectView(const Lan &lan, int host, int rcvbuf = 0);
bool sendAll(int fd, const std::string &bytes);
// What came on fd until the peer closed it or the time ran out.
struct Received {
    std::string bytes;
    bool closed = false;
};
Received receive(int fd, std::chrono::milliseconds timeout);
// One request on a connection of its own: the status and the body.
std::pair<int, std::string> request(const Lan &lan, int host, const std::string &text);
// "GET PATH" with the given Host (none when empty) and Connection: close.
std::string get(const std::string &path, const std::string &host = "127.0.0.1:8080");

// Asks the box "tick" every 200 ms on a thread of its own until stopped.
class TickWatch {
  public:
    explicit TickWatch(Box &box);
    ~TickWatch();
    TickWatch(const TickWatch &) = delete;
    TickWatch &operator=(const TickWatch &) = delete;
    // Stops; the slowest answer seen (a refused or missing answer counts
    // as a minute).
    std::chrono::milliseconds stop();

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> slowestMs_{0};
    std::thread thread_;
};

}  // namespace vorn::test
