// pvrsim's event loop: sets the box up (namespaces, console, control socket),
// loads the plug-ins and then, on this one thread, alternates idle events
// about every 10 ms with control commands and signals. The console is read
// by a thread of its own, because a plug-in may write more to its terminal
// within one event than the terminal buffers, and would otherwise block the
// very thread that has to read it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "pvrsim.hpp"
#include "remote_screen.hpp"

namespace pvrsim {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdlePeriod = std::chrono::milliseconds(10);
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr size_t kMaxCommandLine = 4096;

std::mutex gOutLock;
int gSignalPipe[2] = {-1, -1};
std::unique_ptr<RemoteScreen> gRemote;  // --remote-screen; null when off


void onTerminate(int) {
    char c = 'T';
    ssize_t ignored = ::write(gSignalPipe[1], &c, 1);
    (void)ignored;
}

// A handler (not SIG_IGN) so that the scripts the plug-ins start get the
// default SIGPIPE back at exec, while a write to a closed socket here only
// fails with EPIPE.
void onPipe(int) {}

// Reads the console's master and prints whole lines; pieces of a line may
// arrive in several writes, each with its NUL byte.
class ConsoleReader {
  public:
    explicit ConsoleReader(int master) : master_(master) {
        thread_ = std::thread([this] { run(); });
    }
    ~ConsoleReader() { stop(); }
    void stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            if (!pending_.empty()) {
                say("[console] " + pending_);
                pending_.clear();
            }
        }
    }

  private:
    void run() {
        char buf[4096];
        for (;;) {
            struct pollfd p = {master_, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r > 0 && (p.revents & POLLIN)) {
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) {
                    take(buf, static_cast<size_t>(n));
                    continue;
                }
            }
            if (stop_) {
                return;
            }
        }
    }
    void take(const char *data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            char c = data[i];
            if (c == '\0' || c == '\r') {
                continue;
            }
            if (c == '\n') {
                say("[console] " + pending_);
                pending_.clear();
            } else {
                pending_ += c;
            }
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::string pending_;
    std::thread thread_;
};

void fatal(const std::string &msg) {
    std::fprintf(stderr, "pvrsim: %s\n", msg.c_str());
    std::exit(2);
}

// [remote-screen hook] One pass of the remote-screen service: a display
// sync since the last pass first, then everything else that is due.
void remoteScreenPass() {
    static dword seenSyncs = 0;
    if (!gRemote) {
        return;
    }
    if (vorn::fw::displaySyncCount() != seenSyncs) {
        seenSyncs = vorn::fw::displaySyncCount();
        gRemote->onDisplaySync();
    }
    gRemote->tick();
}

// Starts the remote-screen service and lists it in the plug-in table.
void startRemoteScreen(const Options &options) {
    RemoteScreenHooks hooks;
    hooks.screen = [] { return vorn::fw::screenRgba(); };
    hooks.keyEvent = [](dword value) { vorn::fw::dispatch(EVT_KEY, value, 0); };
    hooks.ticks = [] { return TAP_GetTick(); };
    hooks.say = [](const std::string &line) { say("[pvrsim] " + line); };
    gRemote = std::make_unique<RemoteScreen>(hooks, options.remotePassword);
    std::string error;
    if (!gRemote->listen(static_cast<uint16_t>(options.remotePort), &error)) {
        fatal("--remote-screen: " + error);
    }
    RemoteScreen *service = gRemote.get();
    vorn::fw::addBuiltinService(RemoteScreen::kTapId, "VornRemote", "/pvrsim/VornRemote.tap",
                                [service](word event, dword param1, dword) {
                                    if (event == EVT_CHANNEL) {
                                        service->onChannel(param1);
                                    }
                                });
    say("[pvrsim] remote screen on port " + std::to_string(options.remotePort) +
        (options.remotePassword.empty() ? ", no password" : ", with a password"));
}

int openControl(const std::string &path) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fatal("--control: path too long: " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fatal("control socket: " + std::string(std::strerror(errno)));
    }
    ::unlink(path.c_str());
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        fatal("control socket " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// The plug-in's path as the box sees it: a file on the disk appears below /mnt/hd.
std::string boxPath(const std::string &tap, const std::string &diskReal) {
    char real[PATH_MAX];
    if (!::realpath(tap.c_str(), real)) {
        fatal("--tap " + tap + ": " + std::strerror(errno));
    }
    std::string r = real;
    if (r.compare(0, diskReal.size() + 1, diskReal + "/") == 0) {
        return std::string(vorn::fw::kLinuxDiskPath) + r.substr(diskReal.size());
    }
    if (r == "/mnt" || r.compare(0, 5, "/mnt/") == 0) {
        fatal("--tap " + tap + ": below /mnt but not on the disk, hidden inside the box");
    }
    return r;
}

class Box {
  public:
    Box(int control) : control_(control) {}
    // The exit status; *why is the message that says how the box ended.
    int run(bool endWhenEmpty, std::string *why);

  private:
    void serveControl();
    void readClient();
    void beginStop();

    int control_;
    int client_ = -1;
    std::string input_;
    bool stopping_ = false;
    Clock::time_point stopDeadline_;
};

void Box::beginStop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    stopDeadline_ = Clock::now() + kStopGrace;
    say("[pvrsim] stopping: stop event to every plug-in");
    if (gRemote) {
        gRemote->close();  // [remote-screen hook] quit closes the viewer
    }
    for (const auto &p : vorn::fw::plugins()) {
        vorn::fw::sendEvent(p.tapId, EVT_STOP, 0, 0);
    }
}

void Box::serveControl() {
    if (client_ >= 0) {
        return;
    }
    int fd = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        client_ = fd;
        input_.clear();
    }
}

void Box::readClient() {
    char buf[1024];
    ssize_t n = ::read(client_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        ::close(client_);
        client_ = -1;
        return;
    }
    input_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while (client_ >= 0 && (nl = input_.find('\n')) != std::string::npos) {
        std::string line = input_.substr(0, nl);
        input_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        bool quit = false;
        std::string answer = controlCommand(line, &quit) + "\n";
        // The answer is short; the client waits for it, so a blocking send is bounded.
        int flags = ::fcntl(client_, F_GETFL);
        ::fcntl(client_, F_SETFL, flags & ~O_NONBLOCK);
        ssize_t w = ::send(client_, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::fcntl(client_, F_SETFL, flags);
        if (w != static_cast<ssize_t>(answer.size())) {
            ::close(client_);
            client_ = -1;
        }
        if (quit) {
            beginStop();
        }
    }
    if (client_ >= 0 && input_.size() > kMaxCommandLine) {
        std::string answer = "error command line too long\n";
        ssize_t ignored = ::send(client_, answer.data(), answer.size(), MSG_NOSIGNAL);
        (void)ignored;
        ::close(client_);
        client_ = -1;
    }
}

int Box::run(bool endWhenEmpty, std::string *why) {
    auto nextIdle = Clock::now();
    for (;;) {
        web::drain();  // web view hook: queued requests, once a pass
        sayNotices();
        if (vorn::fw::plugins().empty() && (endWhenEmpty || stopping_)) {
            *why = stopping_ ? "every plug-in has exited" : "every plug-in has ended";
            return 0;
        }
        if (stopping_ && Clock::now() >= stopDeadline_) {
            std::string names;
            for (const auto &p : vorn::fw::plugins()) {
                names += " " + p.name;
            }
            *why = "plug-ins still running 10 s after the stop event, unloaded:" + names;
            vorn::fw::unloadAll();
            return 1;
        }
        auto now = Clock::now();
        if (now >= nextIdle) {
            vorn::fw::dispatch(EVT_IDLE, 0, 0);
            remoteScreenPass();  // [remote-screen hook]
            web::displaySynced();  // web view hook: the screen may have changed
            nextIdle = Clock::now() + kIdlePeriod;
            continue;
        }
        int wait = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextIdle - now).count()) + 1;
        struct pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {gSignalPipe[0], POLLIN, 0};
        if (control_ >= 0) {
            fds[count++] = {client_ >= 0 ? client_ : control_, POLLIN, 0};
        }
        fds[count++] = {web::wakeFd(), POLLIN, 0};  // web view hook (-1: ignored by poll)
        if (::poll(fds, count, wait) <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char c;
            while (::read(gSignalPipe[0], &c, 1) > 0) {
            }
            beginStop();
        }
        if (control_ >= 0 && fds[1].revents) {
            if (client_ >= 0) {
                readClient();
            } else {
                serveControl();
            }
            web::displaySynced();  // web view hook: a command may have drawn
        }
    }
}

}  // namespace


void say(const std::string &line) {
    web::consoleLine(line);  // web view hook: the page's console tail
    std::lock_guard<std::mutex> lock(gOutLock);
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void sayNotices() {
    for (const std::string &notice : vorn::fw::takeNotices()) {
        say("[pvrsim] " + notice);
    }
}

}  // namespace pvrsim

int main(int argc, char **argv) {
    using namespace pvrsim;
    Options options;
    std::string error;
    int parsed = parseOptions(argc, argv, &options, &error);
    if (parsed == 1) {
        return 0;
    }
    if (parsed != 0) {
        std::fprintf(stderr, "pvrsim: %s (see pvrsim --help)\n", error.c_str());
        return 2;
    }
    char diskReal[PATH_MAX];
    struct stat st;
    if (!::realpath(options.disk.c_str(), diskReal) || ::stat(diskReal, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        fatal("--disk " + options.disk + ": not a folder");
    }
    std::vector<std::string> taps;
    for (const auto &tap : options.taps) {
        TYPE_TapHeader header;
        std::string why;
        if (!vorn::fw::readTapHeader(tap, &header, &why)) {
            fatal("--tap " + tap + ": not a plug-in file: " + why);
        }
        taps.push_back(boxPath(tap, diskReal));
    }
    if (!options.macGiven && !vorn::fw::interfaceMac("eth0", &options.box.mac)) {
        say("[pvrsim] no eth0 here; network address 000000000000");
    }
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fatal("pipe: " + std::string(std::strerror(errno)));
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onTerminate;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onPipe;
    sigaction(SIGPIPE, &sa, nullptr);

    int control = options.control.empty() ? -1 : openControl(options.control);
    int console = vorn::fw::enterBoxNamespaces(diskReal, &error);
    if (console < 0) {
        fatal("cannot set up the box: " + error);
    }
    ConsoleReader reader(console);
    options.box.diskDir = vorn::fw::kLinuxDiskPath;
    vorn::fw::configure(options.box);
    char mac[16];
    const auto &m = options.box.mac;
    std::snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    say(std::string("[pvrsim] box up: disk ") + diskReal + " on /mnt/hd, console /dev/pts/0, mac " +
        mac + (options.control.empty() ? "" : ", control " + options.control));

    if (options.remotePort != 0) {
        startRemoteScreen(options);  // [remote-screen hook]
    }
    // web view hook: served from before the first plug-in loads.
    if (options.webGiven) {
        web::Identity identity{options.name.empty() ? std::string("box ") + mac : options.name,
                               mac, options.box.systemId};
        web::Actions actions;
        actions.key = [](dword value) { vorn::fw::dispatch(EVT_KEY, value, 0); };
        actions.character = [](dword code) { vorn::fw::dispatch(EVT_CHAR, code, 0); };
        actions.event = [](word event, dword p1, dword p2) { vorn::fw::dispatch(event, p1, p2); };
        if (!web::start(options.web, identity, actions, &error)) {
            fatal("--web: " + error);
        }
        say("[pvrsim] web view at " + web::url());
    }

    int status = 0;
    std::string why;
    for (const auto &tap : taps) {
        int r = vorn::fw::loadPlugin(tap, &error);
        if (r < 0) {
            why = error;
            status = 2;
            break;
        }
        say("[pvrsim] loaded " + tap + (r == 0 ? ", ended in TAP_Main" : ""));
    }
    if (status == 0) {
        Box box(control);
        status = box.run(!taps.empty(), &why);
    }
    web::stop();  // web view hook: no request reaches the box after this
    vorn::fw::unloadAll();
    if (gRemote) {  // [remote-screen hook]
        vorn::fw::removeBuiltinService(RemoteScreen::kTapId);
        gRemote.reset();
    }
    // What the plug-ins wrote on the console comes before how the box ended.
    reader.stop();
    sayNotices();
    say("[pvrsim] " + why);
    if (status == 2) {
        std::fprintf(stderr, "pvrsim: %s\n", why.c_str());
    }
    if (control >= 0) {
        ::unlink(options.control.c_str());
    }
    say("[pvrsim] exit " + std::to_string(status));
    return status;
}
