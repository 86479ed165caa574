// pvrsim's web view over cpp-httplib; see web.hpp for how it meets the event
// loop. Threads: the server's pool answers HTTP (one pool thread stays with
// each open event stream); the event thread runs the queued jobs, captures
// the screen and notes the plug-in list. What both sides share sits in
// Shared under one mutex; the screen is encoded as PNG on the server's
// threads, at most once a generation.
#include "web.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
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

// Everything the server's threads and the event thread share.
struct Shared {
    std::mutex lock;
    std::condition_variable changed;      // a new screen, console line or plug-in list
    bool stopping = false;
    std::deque<std::shared_ptr<Job>> jobs;
    std::vector<uint8_t> frame;           // RGBA of the last capture
    uint64_t generation = 0;              // of frame; 0 before the first capture
    std::string png;                      // frame as PNG, for pngGeneration
    uint64_t pngGeneration = 0;
    std::deque<std::pair<uint64_t, std::string>> console;
    uint64_t consoleSeq = 0;              // of the last line
    std::vector<PluginEntry> plugins;
    uint64_t pluginsVersion = 0;
    int watchers = 0;                     // open event streams
};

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
    bool onBox(std::function<void()> fn);
    void capture();
    void notePlugins();
    std::string boxJson();
    int streamStep(httplib::DataSink &sink, uint64_t *gen, uint64_t *seq, uint64_t *version,
                   bool *first);

    Address address_;
    Identity identity_;
    Actions actions_;
    httplib::Server http_;
    std::thread thread_;
    int wake_ = -1;
    // Event thread only.
    bool dirty_ = true;
    Clock::time_point lastCapture_{};
    Clock::time_point lastPluginCheck_{};
    std::vector<uint8_t> last_;
};

std::unique_ptr<Server> gServer;
Shared gShared;

void fail(httplib::Response &res, int status, const std::string &why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

bool Server::onBox(std::function<void()> fn) {
    auto job = std::make_shared<Job>();
    job->run = std::move(fn);
    std::future<bool> done = job->done.get_future();
    {
        std::lock_guard<std::mutex> g(gShared.lock);
        if (gShared.stopping) {
            return false;
        }
        gShared.jobs.push_back(job);
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
    return done.wait_for(kBoxAnswerWait) == std::future_status::ready && done.get();
}

void Server::capture() {
    std::vector<uint8_t> rgba = fw::screenRgba();
    lastCapture_ = Clock::now();
    dirty_ = false;
    if (rgba == last_) {
        return;
    }
    last_ = rgba;
    std::lock_guard<std::mutex> g(gShared.lock);
    gShared.frame = std::move(rgba);
    gShared.generation++;
    gShared.changed.notify_all();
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
        gShared.changed.notify_all();
    }
}

void Server::drain() {
    uint64_t count;
    while (::read(wake_, &count, sizeof count) > 0) {
    }
    for (;;) {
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
    int watchers;
    {
        std::lock_guard<std::mutex> g(gShared.lock);
        watchers = gShared.watchers;
    }
    if (dirty_ && watchers > 0 && now - lastCapture_ >= kCapturePeriod) {
        capture();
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

// One step of an event stream: what is new since the last step, or a
// keep-alive comment after a quiet while. 0: go on; 1: the server stops;
// -1: the browser has gone.
int Server::streamStep(httplib::DataSink &sink, uint64_t *gen, uint64_t *seq,
                        uint64_t *version, bool *first) {
    std::string out;
    bool boxChanged = false;
    {
        std::unique_lock<std::mutex> g(gShared.lock);
        auto news = [&] {
            return gShared.stopping || gShared.generation != *gen ||
                   gShared.consoleSeq != *seq || gShared.pluginsVersion != *version;
        };
        if (!*first) {
            gShared.changed.wait_for(g, kStreamKeepAlive, news);
        }
        if (gShared.stopping) {
            return 1;
        }
        if (gShared.pluginsVersion != *version) {
            *version = gShared.pluginsVersion;
            boxChanged = true;
        }
        for (const auto &line : gShared.console) {
            if (line.first > *seq) {
                out += "event: console\ndata: {\"seq\":" + std::to_string(line.first) +
                       ",\"text\":" + jsonString(line.second) + "}\n\n";
            }
        }
        *seq = gShared.consoleSeq;
        if (gShared.generation != *gen) {
            *gen = gShared.generation;
            out += "event: screen\ndata: " + std::to_string(*gen) + "\n\n";
        }
    }
    if (boxChanged || *first) {
        out = "event: box\ndata: " + boxJson() + "\n\n" + out;
    }
    *first = false;
    if (out.empty()) {
        out = ": quiet\n\n";
    }
    return sink.write(out.data(), out.size()) ? 0 : -1;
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
    http_.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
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
        bool fresh;
        {
            std::lock_guard<std::mutex> g(gShared.lock);
            fresh = gShared.watchers > 0 && gShared.generation > 0;
        }
        // Without a stream nobody keeps the frame up to date: take it now.
        if (!fresh && !onBox([this] { capture(); })) {
            fail(res, 503, "the box did not answer");
            return;
        }
        std::lock_guard<std::mutex> g(gShared.lock);
        if (gShared.pngGeneration != gShared.generation) {
            gShared.png = fw::encodePng(gShared.frame, fw::kScreenWidth, fw::kScreenHeight);
            gShared.pngGeneration = gShared.generation;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Generation", std::to_string(gShared.generation));
        res.set_content(gShared.png, "image/png");
    });
    http_.Get("/events", [this](const httplib::Request &, httplib::Response &res) {
        {
            std::lock_guard<std::mutex> g(gShared.lock);
            gShared.watchers++;
        }
        res.set_header("Cache-Control", "no-store");
        auto gen = std::make_shared<uint64_t>(0);
        auto seq = std::make_shared<uint64_t>(0);
        auto version = std::make_shared<uint64_t>(0);
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, gen, seq, version, first](size_t, httplib::DataSink &sink) {
                int step = streamStep(sink, gen.get(), seq.get(), version.get(), first.get());
                if (step == 1) {
                    sink.done();
                }
                return step >= 0;
            },
            [](bool) {
                std::lock_guard<std::mutex> g(gShared.lock);
                gShared.watchers--;
            });
    });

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
    if (wake_ < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    // Each open event stream keeps a thread; a few tabs must not starve the rest.
    http_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Short, so that stopping never waits long for an idle connection.
    http_.set_keep_alive_timeout(1);
    http_.set_payload_max_length(4096);
    routes();
    if (!http_.bind_to_port(address_.host, address_.port)) {
        *error = "cannot listen on " + address_.host + ":" + std::to_string(address_.port) +
                 ": " + std::strerror(errno);
        ::close(wake_);
        wake_ = -1;
        return false;
    }
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    return true;
}

void Server::stop() {
    std::deque<std::shared_ptr<Job>> left;
    {
        std::lock_guard<std::mutex> g(gShared.lock);
        gShared.stopping = true;
        left.swap(gShared.jobs);
        gShared.changed.notify_all();
    }
    for (auto &job : left) {
        job->done.set_value(false);
    }
    http_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (wake_ >= 0) {
        ::close(wake_);
        wake_ = -1;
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
    gShared.changed.notify_all();
}

void consoleLines(const std::vector<std::string> &lines) {
    std::lock_guard<std::mutex> g(gShared.lock);
    for (const std::string &line : lines) {
        gShared.console.emplace_back(++gShared.consoleSeq, line);
        if (gShared.console.size() > kConsoleKept) {
            gShared.console.pop_front();
        }
    }
    gShared.changed.notify_all();
}

}  // namespace pvrsim::web
