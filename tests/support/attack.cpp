// Attack tools of the fault tests (see attack.h).
#include "attack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace vorn::test {
namespace {

sockaddr_in attackAddress(const std::string &ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("bad address " + ip);
    }
    return address;
}

}  // namespace

DatagramFlood::DatagramFlood(const Lan &lan, int host, const std::string &ip, int port,
                             int perSecond, std::chrono::milliseconds duration,
                             const std::string &payload) {
    fd_ = lan.socketIn(host, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd_ < 0) {
        throw std::runtime_error("flooder has no socket");
    }
    sockaddr_in to = attackAddress(ip, port);
    auto limit = std::min(duration, std::chrono::milliseconds(20000));
    int rate = std::clamp(perSecond, 1, 100000);
    thread_ = std::thread([this, to, limit, rate, payload] {
        const std::string junk = payload.empty() ? std::string(64, 'x') : payload;
        auto start = std::chrono::steady_clock::now();
        long due = 0;
        while (!stop_) {
            auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= limit) {
                break;
            }
            // Catch up to the rate every millisecond.
            due = static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * rate /
                1000000);
            while (sent_ < due) {
                (void)sendto(fd_, junk.data(), junk.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr *>(&to), sizeof(to));
                sent_++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ended_ = true;
    });
}

DatagramFlood::~DatagramFlood() {
    // The flag ends the thread within about one round. The socket is closed only after the join,
    // as the descriptor number could otherwise be reused while the thread still sends to it.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

DeafListener::DeafListener(const Lan &lan, int host, int port) {
    listener_ = lan.boundSocketIn(host, SOCK_STREAM, port);
    filler_ = lan.socketIn(host, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // A backlog of 0 holds one connection: the filler's. The kernel drops
    // every later connect's SYN while it waits there.
    if (listener_ < 0 || listen(listener_, 0) != 0) {
        throw std::runtime_error("deaf listener cannot listen");
    }
    sockaddr_in self = attackAddress(lan.ip(host), port);
    // The kernel completes this connect without any accept call, so the connection stays in the
    // queue for as long as the object lives.
    if (connect(filler_, reinterpret_cast<sockaddr *>(&self), sizeof(self)) != 0) {
        throw std::runtime_error("deaf listener cannot fill its queue");
    }
}

DeafListener::~DeafListener() {
    close(filler_);
    close(listener_);
}

HalfOpenPeers::HalfOpenPeers(const Lan &lan, int host, const std::string &ip, int port,
                             int count)
    : lan_(lan), host_(host) {
    sockaddr_in to = attackAddress(ip, port);
    const timeval limit{1, 0};  // a connect the peer's backlog holds back gives up
    for (int i = 0; i < std::min(count, 2048); i++) {
        int fd = lan.socketIn(host, AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (fd < 0) {
            break;
        }
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
            close(fd);
            continue;
        }
        fds_.push_back(fd);
    }
}

HalfOpenPeers::~HalfOpenPeers() {
    for (int fd : fds_) {
        close(fd);
    }
}

int HalfOpenPeers::connected() const { return static_cast<int>(fds_.size()); }

int HalfOpenPeers::stillOpen() const {
    std::vector<pollfd> ends;
    for (int fd : fds_) {
        ends.push_back({fd, POLLIN | POLLRDHUP, 0});
    }
    // Nothing is ever sent to a silent peer: anything readable is the close.
    (void)poll(ends.data(), ends.size(), 0);
    return static_cast<int>(std::count_if(ends.begin(), ends.end(), [](const pollfd &p) { return p.revents == 0; }));
}

// The sockets stay open while the link goes down, so no FIN or RST tells the other end. The closes
// in the destructor cannot reach it either, as the link is not brought up again.
void HalfOpenPeers::vanish() {
    std::string command = "ip -n " + lan_.netns(host_) + " link set eth0 down";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("cannot take the peer's link down");
    }
}

int connectCloseBurst(const Lan &lan, int host, const std::string &ip, int port, int count) {
    sockaddr_in to = attackAddress(ip, port);
    std::vector<pollfd> pending;
    for (int i = 0; i < std::min(count, 256); i++) {
        // Non-blocking, so connect returns at once and the handshakes run side by side instead of
        // one after another.
        int fd = lan.socketIn(host, AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
        if (fd < 0) {
            break;
        }
        (void)connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        pending.push_back({fd, POLLOUT, 0});
    }
    int made = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::vector<bool> done(pending.size(), false);
    while (made < static_cast<int>(pending.size()) && std::chrono::steady_clock::now() < deadline) {
        if (poll(pending.data(), pending.size(), 20) <= 0) {
            continue;
        }
        for (size_t i = 0; i < pending.size(); i++) {
            if (!done[i] && (pending[i].revents & POLLOUT) != 0) {
                int error = 0;
                socklen_t size = sizeof(error);
                // A socket turns writable when its connect has succeeded and also when it has
                // failed; only SO_ERROR tells the two apart.
                getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &size);
                done[i] = true;
                // A finished socket stays writable. Without clearing its events each further poll
                // would return at once for it.
                pending[i].events = 0;
                made += error == 0 ? 1 : 0;
            }
        }
    }
    for (const pollfd &p : pending) {
        close(p.fd);
    }
    return made;
}

namespace {

// One connection of requestsOneByOne: true when it was made.
bool attackOneRequest(const Lan &lan, int host, const sockaddr_in &to, const std::string &request,
                      std::chrono::milliseconds replyWait) {
    int fd = lan.socketIn(host, AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        return false;
    }
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool made = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
    if (made) {
        (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        auto deadline = std::chrono::steady_clock::now() + replyWait;
        char buffer[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
                recv(fd, buffer, sizeof buffer, 0) <= 0) {
                break;
            }
        }
    }
    close(fd);
    return made;
}

}  // namespace

int requestsOneByOne(const Lan &lan, int host, const std::string &ip, int port, int count,
                     const std::string &request, std::chrono::milliseconds replyWait) {
    const sockaddr_in to = attackAddress(ip, port);
    const int total = std::clamp(count, 0, 20000);
    const auto wait = std::min(replyWait, std::chrono::milliseconds(1000));
    const int threads = 8;
    std::atomic<int> made{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (int i = t; i < total; i += threads) {
                made += attackOneRequest(lan, host, to, request, wait) ? 1 : 0;
            }
        });
    }
    for (auto &w : workers) {
        w.join();
    }
    return made;
}

}  // namespace vorn::test
