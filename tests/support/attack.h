// Attack tools of the fault tests: a datagram flooder, a listener that never
// answers a connect, connections whose peer vanishes, a burst of connects
// that close at once, and many requests one after another. Each acts only from a host of the test's own
// Lan, is bounded in count and time, and stops by itself (or when its
// object ends).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "box.h"

namespace vorn::test {

// Junk datagrams (no start marker) from a host to ip:port, perSecond a
// second, on a thread of its own, for the duration (at most 20 s); with a
// payload, that datagram instead of the junk.
class DatagramFlood {
  public:
    DatagramFlood(const Lan &lan, int host, const std::string &ip, int port, int perSecond,
                  std::chrono::milliseconds duration, const std::string &payload = "");
    ~DatagramFlood();  // stops and waits for the thread
    DatagramFlood(const DatagramFlood &) = delete;
    DatagramFlood &operator=(const DatagramFlood &) = delete;
    long sent() const { return sent_; }
    bool running() const { return !ended_; }  // false once its duration is over

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

// A TCP listener on a host whose accept queue is full and never accepted:
// every further connect to it stays unanswered, as to a box that is gone.
class DeafListener {
  public:
    DeafListener(const Lan &lan, int host, int port);
    ~DeafListener();
    DeafListener(const DeafListener &) = delete;
    DeafListener &operator=(const DeafListener &) = delete;

  private:
    int listener_ = -1;
    int filler_ = -1;
};

// count connections (at most 2,048, each given 1 s) from a host to
// ip:port, held silent until the object ends. vanish() takes the host's link
// down: the peer then answers nothing, as one that lost its power, while
// the other end still holds the connections.
class HalfOpenPeers {
  public:
    HalfOpenPeers(const Lan &lan, int host, const std::string &ip, int port, int count);
    ~HalfOpenPeers();
    HalfOpenPeers(const HalfOpenPeers &) = delete;
    HalfOpenPeers &operator=(const HalfOpenPeers &) = delete;
    int connected() const;   // connections made
    int stillOpen() const;   // of them, those the other end has not closed
    void vanish();

  private:
    const Lan &lan_;
    int host_;
    std::vector<int> fds_;
};

// count connects from a host to ip:port started together (at most 256),
// given up to 500 ms to be made, then all closed at once. Returns how many
// were made.
int connectCloseBurst(const Lan &lan, int host, const std::string &ip, int port, int count);

// count connections from a host to ip:port (at most 20,000), made by 8
// threads one after another each: every one sends `request`, reads what
// comes until the peer closes or `replyWait` (at most 1 s) has passed, and
// closes. Returns how many were made.
int requestsOneByOne(const Lan &lan, int host, const std::string &ip, int port, int count,
                     const std::string &request, std::chrono::milliseconds replyWait);

}  // namespace vorn::test
