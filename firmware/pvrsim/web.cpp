// pvrsim's web view over cpp-httplib; see web.hpp for how it meets the event
// loop. Threads: the front (one thread, one poll) accepts every connection,
// gathers its whole request within a short time and keeps the event streams
// itself, never blocking on a browser; a complete request for anything else
// goes to a small pool that answers it with cpp-httplib, one request a
// connection. The event thread runs a bounded number of queued jobs a pass,
// captures the screen at most once a pass for every picture request waiting
// and notes the plug-in list. What the sides share sits in Shared under one
// mutex that nobody holds for long; the screen is encoded as PNG on the
// pool's threads, at most once a generation, outside that mutex.
#include "web.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "firmware_host.hpp"
#include "web_assets.hpp"

namespace pvrsim::web {

namespace {

using Clock = std::chrono::steady_clock;
namespace fw = vorn::fw;

constexpr size_t kConsoleKept = 1000;          // lines of the console tail
constexpr auto kCapturePeriod = std::chrono::milliseconds(40);
constexpr auto kPluginCheckPeriod = std::chrono::milliseconds(200);
constexpr auto kBoxAnswerWait = std::chrono::seconds(5);
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);
// What one browser, or a thousand that misbehave, may take.
constexpr auto kRequestArrival = std::chrono::seconds(3);   // whole request, from the connect
constexpr size_t kRequestMax = 8192;          // request line, headers and body
constexpr size_t kConnectionsMax = 2048;      // open connections, streams included
constexpr size_t kDescriptorsKept = 256;      // of the process's limit, for the box itself
constexpr size_t kStreamsMax = 1024;          // event streams; the oldest makes room
constexpr size_t kStreamBacklog = 256 * 1024; // unsent bytes of a stream before it is dropped
constexpr int kStreamSendBuffer = 64 * 1024;  // the kernel's share of that backlog
constexpr size_t kPoolThreads = 8;            // requests answered at once
constexpr size_t kPoolQueued = 256;           // whole requests waiting for them; more get 503
constexpr auto kReplyTime = std::chrono::seconds(5);  // a reply not sent by then is cut off
constexpr size_t kJobsPerPass = 16;           // box jobs run by one pass of the event loop
constexpr size_t kJobsQueued = 64;            // more are refused at once (503)
constexpr auto kFrontPeriod = std::chrono::milliseconds(250);
constexpr dword kHold = 0x01000000u;
constexpr dword kRelease = 0x02000000u;
constexpr unsigned kLauncherSubCodes = 7;      // 0..6

std::string jsonString(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string eth0Address() {
    struct ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return "";
    }
    std::string found;
    for (auto *a = list; a; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && std::strcmp(a->ifa_name, "eth0") == 0) {
            char text[INET_ADDRSTRLEN];
            auto *in = reinterpret_cast<struct sockaddr_in *>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
                found = text;
                break;
            }
        }
    }
    ::freeifaddrs(list);
    return found;
}

struct Job {
    std::function<void()> run;
    std::promise<bool> done;              // true: ran on the event thread
};

struct PluginEntry {
    dword tapId;
    std::string name;
    bool builtIn;                         // a service of the box, not a plug-in file
    bool operator==(const PluginEntry &o) const {
        return tapId == o.tapId && name == o.name && builtIn == o.builtIn;
    }
};

// Everything the threads share. The front is woken through its eventfd
// whenever something a stream shows has changed (announce()).
struct Shared {
    std::mutex lock;
    std::condition_variable changed;      // a new screen, console line, plug-in list or picture round
    bool stopping = false;
    std::deque<std::shared_ptr<Job>> jobs;
    std::vector<uint8_t> frame;           // RGBA of the last capture
    uint64_t generation = 0;              // of frame; 0 before the first capture
    bool pictureWanted = false;           // a picture request waits for the next round
    uint64_t pictureRound = 0;            // rounds the event thread has served
    std::deque<std::pair<uint64_t, std::string>> console;
    uint64_t consoleSeq = 0;              // of the last line
    std::vector<PluginEntry> plugins;
    uint64_t pluginsVersion = 0;
    int watchers = 0;                     // open event streams
    int frontWake = -1;                   // the front's eventfd while it runs
};

Shared gShared;

// Under gShared.lock: wakes the stream front and every waiting request.
void announce() {
    gShared.changed.notify_all();
    if (gShared.frontWake >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(gShared.frontWake, &one, sizeof one);
        (void)ignored;
    }
}

// The PNG of the newest frame, shared by the pool's threads; only they
// take this lock, so encoding never holds up the event thread.
struct PngCache {
    std::mutex lock;
    std::string png;
    uint64_t generation = 0;
};

// A request the front has read whole, then the connection it came on:
// cpp-httplib reads the bytes from here and writes its answer to the socket.
class GatheredStream : public httplib::Stream {
  public:
    GatheredStream(int fd, std::string request)
        : fd_(fd), request_(std::move(request)), deadline_(Clock::now() + kReplyTime) {}
    bool is_readable() const override { return at_ < request_.size(); }
    bool is_writable() const override { return waitFor(POLLOUT); }
    ssize_t read(char *ptr, size_t size) override {
        size_t n = std::min(size, request_.size() - at_);
        std::memcpy(ptr, request_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        size_t sent = 0;
        while (sent < size) {
            if (!waitFor(POLLOUT)) {
                return -1;
            }
            ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return -1;
            }
            sent += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

  private:
    bool waitFor(short events) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        struct pollfd p = {fd_, events, 0};
        return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0 &&
               (p.revents & events) != 0;
    }
    template <typename Fn>
    void address(Fn fn, std::string &ip, int &port) const {
        struct sockaddr_in a {};
        socklen_t len = sizeof a;
        char text[INET_ADDRSTRLEN] = "";
        if (fn(fd_, reinterpret_cast<struct sockaddr *>(&a), &len) == 0) {
            ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            port = ntohs(a.sin_port);
        }
        ip = text;
    }

    int fd_;
    std::string request_;
    size_t at_ = 0;
    Clock::time_point deadline_;
};

// cpp-httplib's request handling, fed by the front one request at a time.
class Http : public httplib::Server {
  public:
    void serve(httplib::Stream &stream) {
        bool closed = false;
        process_request(stream, true, closed, nullptr);
    }
};

// One connection of the front: first gathering its request, then, for an
// event stream, what it has been sent.
struct Connection {
    int fd = -1;
    Clock::time_point since;              // connect, or the last write of a stream
    bool stream = false;
    std::string in;                       // the request so far
    std::string out;                      // a stream's unsent bytes
    uint64_t gen = 0, seq = 0, version = 0;
    bool first = true;
};

// What a request's head says, as far as the front needs it.
struct RequestHead {
    std::string method, path, host;
    size_t length = 0;                    // Content-Length
    bool bad = false;
};

RequestHead parseHead(const std::string &head) {
    RequestHead h;
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) {
        h.bad = true;
        return h;
    }
    h.method = line.substr(0, a);
    std::string target = line.substr(a + 1, b - a - 1);
    h.path = target.substr(0, target.find('?'));
    bool hostSeen = false;
    for (size_t at = lineEnd; at != std::string::npos && at + 2 < head.size();) {
        size_t end = head.find("\r\n", at + 2);
        std::string field = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
        at = end;
        size_t colon = field.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = field.substr(0, colon);
        std::string value = field.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (::strcasecmp(name.c_str(), "Host") == 0) {
            // The first, as the pages' own handler takes it: a second Host
            // must not win the stream where the first was refused.
            if (!hostSeen) {
                h.host = value;
                hostSeen = true;
            }
        } else if (::strcasecmp(name.c_str(), "Content-Length") == 0) {
            unsigned long n = 0;
            if (value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos ||
                !fw::parseNumber(value, &n)) {
                h.bad = true;
            }
            h.length = n;
        } else if (::strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            h.bad = true;                 // a request body comes with its length here
        }
    }
    return h;
}

class Server {
  public:
    Server(const Address &address, const Identity &identity, Actions actions)
        : address_(address), identity_(identity), actions_(std::move(actions)) {}
    bool start(std::string *error);
    void stop();
    int wakeFd() const { return wake_; }
    void drain();
    void displaySynced() { dirty_ = true; }
    std::string url() const {
        return "http://" + address_.host + ":" + std::to_string(address_.port) + "/";
    }

  private:
    void routes();
    bool hostServed(const std::string &host) const;
    bool onBox(std::function<void()> fn);
    bool freshPicture();
    void capture();
    void notePlugins();
    std::string boxJson();

    // The front's thread and its steps.
    void front();
    void frontAccept(std::list<Connection> &conns, size_t *streams);
    bool frontGather(Connection &c);
    void frontStreams(std::list<Connection> &conns);
    bool frontFlush(Connection &c);
    void frontStartStream(Connection &c);
    void frontHandOn(Connection &c);

    Address address_;
    Identity identity_;
    Actions actions_;
    Http http_;
    std::unique_ptr<httplib::ThreadPool> pool_;
    std::thread thread_;
    int listen_ = -1;
    int frontWake_ = -1;
    int wake_ = -1;
    std::atomic<bool> frontStop_{false};
    size_t connectionsMax_ = kConnectionsMax;   // within the descriptor limit
    std::atomic<size_t> inPool_{0};             // connections handed to the pool
    Clock::time_point acceptAgain_{};           // after running out of descriptors
    PngCache png_;
    // Event thread only.
    bool dirty_ = true;
    uint64_t capturedDisplay_ = 0;        // display generation of the last capture
    Clock::time_point lastCapture_{};
    Clock::time_point nextCapture_{};      // the earliest time of the next capture
    Clock::time_point lastPluginCheck_{};
    std::vector<uint8_t> last_;
};

std::unique_ptr<Server> gServer;

void fail(httplib::Response &res, int status, const std::string &why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// The names a page of this view is asked by. Any other (a name of another
// site that resolves here) is a page that must not reach the box. The port
// may be any: a relay (the demo's) shows the view under a port of its own,
// and a page cannot make its browser send one of these names to a port
// other than the one it connects to.
bool Server::hostServed(const std::string &host) const {
    std::string name = host;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        std::string port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        name = host.substr(0, colon);
    }
    if (::strcasecmp(name.c_str(), "localhost") == 0 || name == "127.0.0.1" || name == address_.host) {
        return true;
    }
    // Bound to every address: any address literal names this view.
    struct in_addr ignored;
    return address_.host == "0.0.0.0" && ::inet_pton(AF_INET, name.c_str(), &ignored) == 1;
}

bool Server::onBox(std::function<void()> fn) {
    auto job = std::make_shared<Job>();
    job->run = std::move(fn);
    std::future<bool> done = job->done.get_future();
    {
        std::lock_guard<std::mutex> g(gShared.lock);
        if (gShared.stopping || gShared.jobs.size() >= kJobsQueued) {
            return false;
        }
        gShared.jobs.push_back(job);
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
    return done.wait_for(kBoxAnswerWait) == std::future_status::ready && done.get();
}

// Without a stream nobody keeps the frame up to date: the request waits for
// the event thread's next round, which every waiting request shares.
bool Server::freshPicture() {
    std::unique_lock<std::mutex> g(gShared.lock);
    if (gShared.watchers > 0 && gShared.generation > 0) {
        return true;
    }
    uint64_t round = gShared.pictureRound + 1;
    gShared.pictureWanted = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
    return gShared.changed.wait_for(g, kBoxAnswerWait, [&] {
        return gShared.stopping || gShared.pictureRound >= round;
    }) && !gShared.stopping;
}

// On the event thread only the picture is taken; a request's thread turns
// it into PNG.
void Server::capture() {
    capturedDisplay_ = fw::displayGeneration();
    auto from = Clock::now();
    std::vector<uint8_t> rgba = fw::screenRgba();
    lastCapture_ = Clock::now();
    // Captures take at most a fifth of the box's time, however slow a
    // build composes the screen.
    nextCapture_ = lastCapture_ + std::max<Clock::duration>(kCapturePeriod, 4 * (lastCapture_ - from));
    dirty_ = false;
    if (rgba == last_) {
        return;
    }
    last_ = rgba;
    std::lock_guard<std::mutex> g(gShared.lock);
    gShared.frame = std::move(rgba);
    gShared.generation++;
    announce();
}

void Server::notePlugins() {
    lastPluginCheck_ = Clock::now();
    std::vector<PluginEntry> now;
    for (const auto &p : fw::plugins()) {
        now.push_back({p.tapId, p.name, false});
    }
    for (const auto &p : fw::services()) {
        now.push_back({p.tapId, p.name, true});
    }
    std::lock_guard<std::mutex> g(gShared.lock);
    if (now != gShared.plugins || gShared.pluginsVersion == 0) {
        gShared.plugins = std::move(now);
        gShared.pluginsVersion++;
        announce();
    }
}

// One pass's share of the web view's work: a bounded number of jobs and at
// most one capture, however many requests wait.
void Server::drain() {
    uint64_t count;
    while (::read(wake_, &count, sizeof count) > 0) {
    }
    for (size_t n = 0; n < kJobsPerPass; ++n) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard<std::mutex> g(gShared.lock);
            if (gShared.jobs.empty()) {
                break;
            }
            job = gShared.jobs.front();
            gShared.jobs.pop_front();
        }
        job->run();
        job->done.set_value(true);
    }
    auto now = Clock::now();
    if (now - lastPluginCheck_ >= kPluginCheckPeriod) {
        notePlugins();
    }
    bool wanted, watched, first;
    {
        std::lock_guard<std::mutex> g(gShared.lock);
        wanted = gShared.pictureWanted;
        watched = gShared.watchers > 0;
        first = gShared.generation == 0;
    }
    if (fw::displayGeneration() != capturedDisplay_) {
        dirty_ = true;
    }
    // Captures come at most once a capture period, however many ask.
    if ((wanted || watched) && (first || (dirty_ && now >= nextCapture_))) {
        capture();
    }
    // A waiting picture request is served once the frame shows the display.
    if (wanted && !dirty_) {
        std::lock_guard<std::mutex> g(gShared.lock);
        gShared.pictureWanted = false;
        gShared.pictureRound++;
        gShared.changed.notify_all();
    }
}

std::string Server::boxJson() {
    std::string out = "{\"name\":" + jsonString(identity_.name) +
                      ",\"mac\":" + jsonString(identity_.mac) +
                      ",\"address\":" + jsonString(eth0Address()) +
                      ",\"systemId\":" + std::to_string(identity_.systemId) + ",\"plugins\":[";
    std::lock_guard<std::mutex> g(gShared.lock);
    const char *sep = "";
    for (const auto &p : gShared.plugins) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%X", p.tapId);
        out += sep + std::string("{\"id\":\"") + id + "\",\"name\":" + jsonString(p.name) +
               ",\"builtIn\":" + (p.builtIn ? "true" : "false") + "}";
        sep = ",";
    }
    return out + "]}";
}

// The front: one poll over the listener, its wake-up and every connection.
void Server::front() {
    std::list<Connection> conns;          // oldest first
    size_t streams = 0;
    std::vector<struct pollfd> set;
    std::vector<std::list<Connection>::iterator> of;
    while (!frontStop_) {
        // Out of descriptors the listener waits a moment instead of waking
        // the loop again and again.
        short accepting = Clock::now() >= acceptAgain_ ? POLLIN : 0;
        set.assign({{listen_, accepting, 0}, {frontWake_, POLLIN, 0}});
        of.assign(2, conns.end());
        for (auto it = conns.begin(); it != conns.end(); ++it) {
            short events = POLLIN;
            if (it->stream && !it->out.empty()) {
                events |= POLLOUT;
            }
            set.push_back({it->fd, events, 0});
            of.push_back(it);
        }
        ::poll(set.data(), set.size(), static_cast<int>(kFrontPeriod.count()));
        if (set[1].revents) {
            uint64_t count;
            while (::read(frontWake_, &count, sizeof count) > 0) {
            }
        }
        auto now = Clock::now();
        for (size_t i = 2; i < set.size(); ++i) {
            Connection &c = *of[i];
            bool keep = true;
            if (!c.stream) {
                if (set[i].revents != 0) {
                    keep = frontGather(c);
                }
                if (keep && c.fd >= 0 && !c.stream && now - c.since >= kRequestArrival) {
                    static const char kLate[] =
                        "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                    ::send(c.fd, kLate, sizeof kLate - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    keep = false;
                }
            } else {
                if (set[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buf[512];
                    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                    keep = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
                }
                if (keep && (set[i].revents & POLLOUT)) {
                    keep = frontFlush(c);
                }
            }
            if (!keep && c.fd >= 0) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        // Past the cap the oldest streams go: a new page always gets one.
        size_t open = 0;
        for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
            if (it->stream && it->fd >= 0 && ++open > kStreamsMax) {
                ::close(it->fd);
                it->fd = -1;
            }
        }
        streams = 0;
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->fd < 0) {
                it = conns.erase(it);
            } else {
                streams += it->stream ? 1 : 0;
                ++it;
            }
        }
        if (set[0].revents) {
            frontAccept(conns, &streams);
        }
        {
            std::lock_guard<std::mutex> g(gShared.lock);
            gShared.watchers = static_cast<int>(streams);
        }
        frontStreams(conns);
    }
    for (auto &c : conns) {
        ::close(c.fd);
    }
    std::lock_guard<std::mutex> g(gShared.lock);
    gShared.watchers = 0;
}

// New connections; when they are too many the oldest still gathering its
// request (or, failing that, the oldest stream) makes room.
void Server::frontAccept(std::list<Connection> &conns, size_t *streams) {
    for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                acceptAgain_ = Clock::now() + std::chrono::milliseconds(100);
            }
            return;
        }
        if (conns.size() >= connectionsMax_) {
            auto victim = conns.begin();
            for (auto it = conns.begin(); it != conns.end(); ++it) {
                if (!it->stream) {
                    victim = it;
                    break;
                }
            }
            ::close(victim->fd);
            *streams -= victim->stream ? 1 : 0;
            conns.erase(victim);
        }
        Connection c;
        c.fd = fd;
        c.since = Clock::now();
        conns.push_back(std::move(c));
    }
}

// Reads what has come of a request; false when the connection ends here.
bool Server::frontGather(Connection &c) {
    char buf[4096];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        return false;
    }
    if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
    }
    size_t headEnd = c.in.find("\r\n\r\n");
    RequestHead head;
    if (headEnd != std::string::npos) {
        head = parseHead(c.in.substr(0, headEnd + 2));
    }
    if ((headEnd == std::string::npos && c.in.size() > kRequestMax) ||
        (headEnd != std::string::npos && headEnd + 4 + head.length > kRequestMax) || head.bad) {
        static const char kBig[] =
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        ::send(c.fd, kBig, sizeof kBig - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        return false;
    }
    if (headEnd == std::string::npos || c.in.size() < headEnd + 4 + head.length) {
        return true;
    }
    if (head.method == "GET" && head.path == "/events" && hostServed(head.host)) {
        frontStartStream(c);
        return true;
    }
    frontHandOn(c);
    return true;
}

void Server::frontStartStream(Connection &c) {
    c.stream = true;
    c.in.clear();
    c.since = Clock::now();
    int size = kStreamSendBuffer;
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n";
}

// A whole request for the pool; the connection is the pool's from here on.
void Server::frontHandOn(Connection &c) {
    int fd = c.fd;
    c.fd = -1;
    if (inPool_ >= kPoolQueued) {
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    inPool_++;
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto request = std::make_shared<std::string>(std::move(c.in));
    pool_->enqueue([this, fd, request] {
        GatheredStream stream(fd, std::move(*request));
        http_.serve(stream);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        inPool_--;
    });
}

// Sends what a stream has pending; false when its browser has gone.
bool Server::frontFlush(Connection &c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        c.out.erase(0, static_cast<size_t>(n));
        c.since = Clock::now();
    }
    return true;
}

// What is new for the streams, taken once under the lock for all of them;
// a stream that does not read what it is sent is dropped past its backlog.
void Server::frontStreams(std::list<Connection> &conns) {
    uint64_t gen, seq, version;
    bool stopping;
    std::deque<std::pair<uint64_t, std::string>> lines;
    uint64_t oldest = UINT64_MAX;
    for (const auto &c : conns) {
        if (c.stream) {
            oldest = std::min(oldest, c.seq);
        }
    }
    if (oldest == UINT64_MAX) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(gShared.lock);
        gen = gShared.generation;
        seq = gShared.consoleSeq;
        version = gShared.pluginsVersion;
        stopping = gShared.stopping;
        for (const auto &line : gShared.console) {
            if (line.first > oldest) {
                lines.push_back(line);
            }
        }
    }
    if (stopping) {
        return;
    }
    std::string box;
    auto now = Clock::now();
    for (auto &c : conns) {
        if (!c.stream) {
            continue;
        }
        std::string add;
        if (c.version != version || c.first) {
            if (box.empty()) {
                box = "event: box\ndata: " + boxJson() + "\n\n";
            }
            add += box;
            c.version = version;
        }
        for (const auto &line : lines) {
            if (line.first > c.seq) {
                add += "event: console\ndata: {\"seq\":" + std::to_string(line.first) +
                       ",\"text\":" + jsonString(line.second) + "}\n\n";
            }
        }
        c.seq = seq;
        if (c.gen != gen) {
            c.gen = gen;
            add += "event: screen\ndata: " + std::to_string(gen) + "\n\n";
        }
        c.first = false;
        if (add.empty() && c.out.empty() && now - c.since >= kStreamKeepAlive) {
            add = ": quiet\n\n";
        }
        c.out += add;
        if (c.out.size() > kStreamBacklog || !frontFlush(c)) {
            ::close(c.fd);
            c.fd = -1;
        }
    }
}

void Server::routes() {
    // Every path the page uses, with its one method: a known path asked with
    // another method is 405, any other path 404, before any handler runs.
    static const std::vector<std::pair<std::string, std::string>> kRoutes = {
        {"/", "GET"},           {"/app.js", "GET"},     {"/style.css", "GET"},
        {"/screen.png", "GET"}, {"/events", "GET"},     {"/api/box", "GET"},
        {"/api/keys", "GET"},   {"/api/key", "POST"},   {"/api/char", "POST"},
        {"/api/launcher", "POST"},
    };
    http_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        // A page of another site whose name was made to resolve here must
        // not read or press anything: the browser names that site in Host.
        if (!hostServed(req.get_header_value("Host"))) {
            fail(res, 421, "this view answers only to the names 127.0.0.1, localhost or " +
                               address_.host + ", not " + req.get_header_value("Host"));
            return httplib::Server::HandlerResponse::Handled;
        }
        for (const auto &r : kRoutes) {
            if (r.first != req.path) {
                continue;
            }
            bool same = req.method == r.second || (r.second == "GET" && req.method == "HEAD");
            if (!same) {
                res.set_header("Allow", r.second == "GET" ? "GET, HEAD" : r.second);
                fail(res, 405, req.method + " is not allowed on " + req.path + "; use " + r.second);
                return httplib::Server::HandlerResponse::Handled;
            }
            // A page of another site may post to this address too; only this
            // page's script sends the header, and a script of another origin
            // cannot send it without a preflight that is never answered.
            if (req.method == "POST" && req.get_header_value("X-Pvrsim") != "1") {
                fail(res, 403, "POST needs the header X-Pvrsim: 1");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        }
        fail(res, 404, "no such page: " + req.path);
        return httplib::Server::HandlerResponse::Handled;
    });
    http_.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        if (res.body.empty()) {
            fail(res, res.status,
                 res.status == 400 ? "bad request for " + req.path +
                                         " (a POST needs a Content-Length, 0 is fine)"
                                   : "error " + std::to_string(res.status) + " for " + req.path);
        }
    });

    for (size_t i = 0; i < kAssetCount; ++i) {
        const Asset &a = kAssets[i];
        http_.Get(a.path, [&a](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.type);
        });
    }
    http_.Get("/api/keys", [](const httplib::Request &, httplib::Response &res) {
        std::string out = "{";
        const char *sep = "";
        for (const fw::KeyName &k : fw::keyNames()) {
            out += sep + jsonString(k.name) + ":" + std::to_string(k.code);
            sep = ",";
        }
        res.set_content(out + "}", "application/json");
    });
    http_.Get("/api/box", [this](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(boxJson(), "application/json");
    });
    http_.Get("/screen.png", [this](const httplib::Request &, httplib::Response &res) {
        if (!freshPicture()) {
            fail(res, 503, "the box did not answer");
            return;
        }
        std::vector<uint8_t> frame;
        uint64_t generation;
        std::lock_guard<std::mutex> p(png_.lock);
        {
            std::lock_guard<std::mutex> g(gShared.lock);
            generation = gShared.generation;
            if (png_.generation != generation) {
                frame = gShared.frame;
            }
        }
        if (png_.generation != generation) {
            png_.png = fw::encodePng(frame, fw::kScreenWidth, fw::kScreenHeight);
            png_.generation = generation;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Generation", std::to_string(generation));
        res.set_content(png_.png, "image/png");
    });
    // /events is kept by the front (front()), never by a request thread.

    auto number = [](const httplib::Request &req, const char *name, unsigned long *v) {
        return req.get_param_value_count(name) == 1 &&
               fw::parseNumber(req.get_param_value(name), v);
    };
    // The key of a request: name=NAME (as the control socket takes it, any
    // case) or code=NUMBER, one of the two, a key of the remote either way.
    auto keyOf = [number](const httplib::Request &req, dword *code) {
        size_t names = req.get_param_value_count("name");
        if (names + req.get_param_value_count("code") != 1) {
            return false;
        }
        if (names == 1) {
            return fw::keyNamed(req.get_param_value("name"), code);
        }
        unsigned long n = 0;
        if (!number(req, "code", &n)) {
            return false;
        }
        *code = static_cast<dword>(n);
        return fw::keyKnown(*code);
    };
    auto posted = [this](httplib::Response &res, std::function<void()> fn) {
        if (onBox(std::move(fn))) {
            res.status = 204;
        } else {
            fail(res, 503, "the box did not answer");
        }
    };
    http_.Post("/api/key", [this, keyOf, posted](const httplib::Request &req,
                                                  httplib::Response &res) {
        dword code = 0;
        if (!keyOf(req, &code)) {
            fail(res, 400,
                 "name or code must be a name or the number of a key of the remote (see /api/keys)");
            return;
        }
        std::string state = req.has_param("state") ? req.get_param_value("state") : "click";
        if (req.get_param_value_count("state") > 1) {
            state = "";
        }
        dword value = code;
        std::vector<dword> events;
        if (state == "press") {
            events = {value};
        } else if (state == "hold") {
            events = {value | kHold};
        } else if (state == "release") {
            events = {value | kRelease};
        } else if (state == "click") {
            events = {value, value | kRelease};
        } else {
            fail(res, 400, "state must be press, hold, release or click");
            return;
        }
        posted(res, [this, events] {
            for (dword e : events) {
                actions_.key(e);
            }
        });
    });
    http_.Post("/api/char", [this, number, posted](const httplib::Request &req,
                                                   httplib::Response &res) {
        unsigned long code = 0;
        if (!number(req, "code", &code) || code == 0 || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            fail(res, 400, "code must be a character's number, 1 to 0x10FFFF");
            return;
        }
        posted(res, [this, code] { actions_.character(static_cast<dword>(code)); });
    });
    http_.Post("/api/launcher", [this, number, posted](const httplib::Request &req,
                                                       httplib::Response &res) {
        unsigned long sub = 0;
        if (!number(req, "sub", &sub) || sub >= kLauncherSubCodes) {
            fail(res, 400, "sub must be a launcher sub-code, 0 to " +
                               std::to_string(kLauncherSubCodes - 1));
            return;
        }
        posted(res, [this, sub] { actions_.event(EVT_LAUNCHER, static_cast<dword>(sub), 0); });
    });
}

bool Server::start(std::string *error) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    frontWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(address_.port));
    ::inet_pton(AF_INET, address_.host.c_str(), &a.sin_addr);
    int on = 1;
    if (wake_ < 0 || frontWake_ < 0 || listen_ < 0 ||
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listen_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_, 256) != 0) {
        *error = "cannot listen on " + address_.host + ":" + std::to_string(address_.port) +
                 ": " + std::strerror(errno);
        for (int *fd : {&wake_, &frontWake_, &listen_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        return false;
    }
    // Connections stay well inside the descriptor limit: the box's own
    // sockets and files, and the pool's, must always get one.
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        size_t room = limit.rlim_cur > 2 * kDescriptorsKept ? limit.rlim_cur - kDescriptorsKept
                                                            : limit.rlim_cur / 2;
        connectionsMax_ = std::min(kConnectionsMax, room);
    }
    http_.set_payload_max_length(4096);
    routes();
    pool_ = std::make_unique<httplib::ThreadPool>(kPoolThreads);
    {
        std::lock_guard<std::mutex> g(gShared.lock);
        gShared.frontWake = frontWake_;
    }
    thread_ = std::thread([this] { front(); });
    return true;
}

void Server::stop() {
    std::deque<std::shared_ptr<Job>> left;
    {
        std::lock_guard<std::mutex> g(gShared.lock);
        gShared.stopping = true;
        left.swap(gShared.jobs);
        announce();
    }
    for (auto &job : left) {
        job->done.set_value(false);
    }
    frontStop_ = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(frontWake_, &one, sizeof one);
    (void)ignored;
    if (thread_.joinable()) {
        thread_.join();
    }
    pool_->shutdown();
    {
        std::lock_guard<std::mutex> g(gShared.lock);
        gShared.frontWake = -1;
    }
    for (int *fd : {&wake_, &frontWake_, &listen_}) {
        ::close(*fd);
        *fd = -1;
    }
}

}  // namespace

bool available() { return true; }

bool parseAddress(const std::string &text, Address *address, std::string *error) {
    std::string host = "127.0.0.1";
    std::string port = text;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        struct in_addr ignored;
        if (::inet_pton(AF_INET, host.c_str(), &ignored) != 1) {
            *error = "--web: " + host + " is not an IPv4 address";
            return false;
        }
    }
    unsigned long n = 0;
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        !fw::parseNumber(port, &n) || n == 0 || n > 65535) {
        *error = "--web: need [ADDR:]PORT with PORT 1 to 65535, not " + text;
        return false;
    }
    address->host = host;
    address->port = static_cast<int>(n);
    return true;
}

bool start(const Address &address, const Identity &identity, Actions actions,
           std::string *error) {
    auto server = std::make_unique<Server>(address, identity, std::move(actions));
    if (!server->start(error)) {
        return false;
    }
    gServer = std::move(server);
    return true;
}

void stop() {
    if (gServer) {
        gServer->stop();
        gServer.reset();
    }
}

std::string url() { return gServer ? gServer->url() : ""; }
int wakeFd() { return gServer ? gServer->wakeFd() : -1; }

void drain() {
    if (gServer) {
        gServer->drain();
    }
}

void displaySynced() {
    if (gServer) {
        gServer->displaySynced();
    }
}

void consoleLine(const std::string &line) {
    std::lock_guard<std::mutex> g(gShared.lock);
    gShared.console.emplace_back(++gShared.consoleSeq, line);
    if (gShared.console.size() > kConsoleKept) {
        gShared.console.pop_front();
    }
    announce();
}

void consoleLines(const std::vector<std::string> &lines) {
    std::lock_guard<std::mutex> g(gShared.lock);
    for (const std::string &line : lines) {
        gShared.console.emplace_back(++gShared.consoleSeq, line);
        if (gShared.console.size() > kConsoleKept) {
            gShared.console.pop_front();
        }
    }
    announce();
}

}  // namespace pvrsim::web
