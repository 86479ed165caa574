// Plain HTTP to the web view and the control-socket watch; see web_probe.h.
#include "web_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vorn::test {

using namespace std::chrono_literals;

std::string missingWebView() {
    if (!canMakeNamespaces()) {
        return "needs network namespaces (root)";
    }
#ifndef VORN_HAVE_WEB
    return "pvrsim was built without the web view";
#endif
    return "";
}

// Tries 50 times, 100 ms apart, so a view that is still starting gets about 5 s. The caller owns
// the returned descriptor and must close it; -1 means no socket or no connection.
int connectView(const Lan &lan, int host, int rcvbuf) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kViewPort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    for (int i = 0; i < 50; ++i) {
        int fd = lan.socketIn(host, AF_INET, SOCK_STREAM);
        if (fd < 0) {
            return -1;
        }
        if (rcvbuf > 0) {
            // Set before connect, since the receive window offered in the TCP handshake depends on
            // it.
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(100ms);
    }
    return -1;
}

bool sendAll(int fd, const std::string &bytes) {
    // With MSG_NOSIGNAL, sending to a connection the view has already ended returns an error
    // instead of killing the test process with SIGPIPE.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The timeout bounds the whole call, not each wait, so a peer that trickles bytes cannot prolong
// it. What has arrived is returned either way; closed tells an ended connection from time running
// out.
Received receive(int fd, std::chrono::milliseconds timeout) {
    Received r;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return r;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
}

std::pair<int, std::string> request(const Lan &lan, int host, const std::string &text) {
    int fd = connectView(lan, host);
    if (fd < 0 || !sendAll(fd, text)) {
        if (fd >= 0) {
            close(fd);
        }
        return {0, ""};
    }
    // Comes back as soon as the peer closes, which is why get() asks for Connection: close; on a
    // connection left open the full 5 s would pass.
    std::string reply = receive(fd, 5s).bytes;
    close(fd);
    int status = 0;
    std::sscanf(reply.c_str(), "HTTP/1.1 %d", &status);
    size_t body = reply.find("\r\n\r\n");
    return {status, body == std::string::npos ? "" : reply.substr(body + 4)};
}

std::string get(const std::string &path, const std::string &host) {
    return "GET " + path + " HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") +
           "Connection: close\r\n\r\n";
}

// The thread uses box and this object until it is joined, so the box must outlive the watch.
TickWatch::TickWatch(Box &box)
    : thread_([this, &box] {
          // Bounded: at most ten minutes of asking.
          for (int i = 0; i < 3000 && !stop_; ++i) {
              auto from = std::chrono::steady_clock::now();
              std::string answer = box.command("tick");
              // An answer that does not begin with "ok " counts as a full minute, so it breaks a
              // bound such as 1000 ms however quickly it came.
              long ms = answer.rfind("ok ", 0) == 0
                            ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - from)
                                                    .count())
                            : 60000;
              slowestMs_ = std::max(slowestMs_.load(), ms);
              std::this_thread::sleep_for(200ms);
          }
      }) {}

// Covers a test that returns early: destroying a std::thread that is still joinable would
// terminate the process.
TickWatch::~TickWatch() { stop(); }

// Waits for a command in progress and the pause after it. A second call skips the join and returns
// the same figure.
std::chrono::milliseconds TickWatch::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    return std::chrono::milliseconds(slowestMs_.load());
}

}  // namespace vorn::test
