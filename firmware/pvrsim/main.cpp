// pvrsim's start and end: checks the options, makes the box's processes and
// namespaces (init.cpp), opens the control socket (a watch of the event
// loop), starts the modules, loads the plug-ins and runs the loop. The
// console is read by a thread of its own, because a plug-in may write more
// to its terminal within one event than the terminal buffers, and would
// otherwise block the very thread that has to read it; the thread sleeps in
// poll until output or its wake pipe arrives.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pvrsim.hpp"
#include "web.hpp"

namespace pvrsim {

namespace {

constexpr size_t kMaxCommandLine = 4096;

std::mutex gOutLock;
int gSignalPipe[2] = {-1, -1};

// The rate of one place that prints lines: burst lines at once, then
// perSecond lines a second; past it, lines are counted.
class LineRate {
  public:
    LineRate(double perSecond, double burst) : perSecond_(perSecond), burst_(burst), credit_(burst) {}
    // True when a line may go out now; *suppressed is then the count of the
    // lines left out since the last one (and starts again at 0).
    bool admit(std::chrono::steady_clock::time_point now, unsigned long *suppressed) {
        if (started_) {
            double seconds = std::chrono::duration<double>(now - last_).count();
            credit_ = std::min(burst_, credit_ + seconds * perSecond_);
        }
        started_ = true;
        last_ = now;
        if (credit_ < 1) {
            ++suppressed_;
            return false;
        }
        credit_ -= 1;
        *suppressed = suppressed_;
        suppressed_ = 0;
        return true;
    }

  private:
    double perSecond_, burst_, credit_;
    bool started_ = false;
    std::chrono::steady_clock::time_point last_;
    unsigned long suppressed_ = 0;
};

std::mutex gRateLock;                         // of gSayRates
std::map<std::string, LineRate> gSayRates;    // by "file:line" of the place

// The outer process (the one its starter knows) holds the write end: the
// box sees the read end hang up as soon as that process is killed.
int gOuterAlive[2] = {-1, -1};

// pvrsim was killed (SIGKILL): the box dies with it, as a box whose power
// fails. Its descriptors are closed first, so that its peers see its
// connections end at once, as the kernel of a killed box shows them, and
// not only once the box's address space has been taken down after the
// namespace's init.
[[noreturn]] void dieWithTheOuterProcess() {
    if (::close_range(3, ~0u, 0) != 0) {   // an emulator may not have it
        std::vector<int> open;
        if (DIR *dir = ::opendir("/proc/self/fd")) {
            while (struct dirent *e = ::readdir(dir)) {
                if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
                    open.push_back(std::atoi(e->d_name));
                }
            }
            ::closedir(dir);
        }
        for (int fd : open) {
            if (fd > 2) {
                ::close(fd);
            }
        }
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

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
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            wake_[0] = wake_[1] = -1;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~ConsoleReader() { stop(); }
    // Reads what is left on the console, then ends the thread.
    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        char c = 'S';
        ssize_t ignored = ::write(wake_[1], &c, 1);
        (void)ignored;
        thread_.join();
        if (!pending_.empty()) {
            say("[console] " + pending_);
            pending_.clear();
        }
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

  private:
    void run() {
        char buf[4096];
        for (;;) {
            struct pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            bool stopping = p[1].revents != 0;
            // The master is non-blocking: read until it is empty. The whole
            // lines of a read go out in one write.
            for (;;) {
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                take(buf, static_cast<size_t>(n));
                sayAll(lines_);
                lines_.clear();
            }
            if (stopping) {
                return;
            }
        }
    }
    // Runs of text between the NULs, CRs and line feeds are taken whole.
    void take(const char *data, size_t n) {
        size_t i = 0;
        while (i < n) {
            size_t j = i;
            while (j < n && data[j] != '\0' && data[j] != '\r' && data[j] != '\n') {
                ++j;
            }
            pending_.append(data + i, j - i);
            if (j < n && data[j] == '\n') {
                lines_.push_back("[console] " + pending_);
                pending_.clear();
            }
            i = j + 1;
        }
    }
    int master_;
    int wake_[2] = {-1, -1};
    std::string pending_;
    std::vector<std::string> lines_;   // whole lines of the current read
    std::thread thread_;
};

void fatal(const std::string &msg) {
    std::fprintf(stderr, "pvrsim: %s\n", msg.c_str());
    std::exit(2);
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

bool below(const std::string &path, const std::string &folder) {
    return path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// A file's path as the box sees it (a plug-in file, the firmware data file):
// a file on the disk appears below /mnt/hd, one the box's own folders would
// hide (or a root without the machine's tree) below /mnt/pvrsim/N/, any
// other where it is. option names the file in error messages.
std::string boxPath(const std::string &option, const std::string &tap, const std::string &diskReal,
                    vorn::fw::Userland userland, std::vector<vorn::fw::BoxFile> *hidden) {
    char real[PATH_MAX];
    if (!::realpath(tap.c_str(), real)) {
        fatal(option + " " + tap + ": " + std::strerror(errno));
    }
    std::string r = real;
    if (below(r, diskReal)) {
        return std::string(vorn::fw::kLinuxDiskPath) + r.substr(diskReal.size());
    }
    char runReal[PATH_MAX];
    std::string run = ::realpath("/var/run", runReal) ? runReal : "/var/run";
    for (const std::string &folder : {std::string("/mnt"), std::string("/tmp"), run,
                                      std::string("/root"), std::string("/")}) {
        if (below(r, folder) || (folder == "/" && userland == vorn::fw::Userland::Busybox)) {
            std::string target = "/mnt/pvrsim/" + std::to_string(hidden->size() + 1) +
                                 r.substr(r.rfind('/'));
            hidden->push_back({r, target});
            return target;
        }
    }
    return r;
}

// One client of the control socket: its lines are answered in turn.
class ControlClient {
  public:
    explicit ControlClient(int fd) : fd_(fd) {
        watch_ = addWatch(fd_, POLLIN, [this](short) { readable(); });
    }
    ~ControlClient() {
        removeWatch(watch_);
        ::close(fd_);
    }
    bool closed() const { return closed_; }

  private:
    void readable();
    bool answer(const std::string &text);
    int fd_;
    int watch_ = 0;
    bool closed_ = false;
    std::string input_;
};

bool ControlClient::answer(const std::string &text) {
    // The answer is short; the client waits for it, so a blocking send is bounded.
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    ssize_t w = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    ::fcntl(fd_, F_SETFL, flags);
    return w == static_cast<ssize_t>(text.size());
}

void ControlClient::readable() {
    char buf[1024];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        closed_ = true;
        return;
    }
    input_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while (!closed_ && (nl = input_.find('\n')) != std::string::npos) {
        std::string line = input_.substr(0, nl);
        input_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        bool quit = false;
        if (!answer(controlCommand(line, &quit) + "\n")) {
            closed_ = true;
        }
        if (quit) {
            requestStop();
        }
    }
    if (!closed_ && input_.size() > kMaxCommandLine) {
        answer("error command line too long\n");
        closed_ = true;
    }
}

// The listening socket and its clients, served by the event loop.
class ControlServer {
  public:
    explicit ControlServer(int fd) : fd_(fd) {
        watch_ = addWatch(fd_, POLLIN, [this](short) { accept(); });
        pass_ = addPassHook([this] { reap(); });
    }
    ~ControlServer() {
        removePassHook(pass_);
        removeWatch(watch_);
        clients_.clear();
        ::close(fd_);
    }

  private:
    void accept() {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            clients_.push_back(std::make_unique<ControlClient>(fd));
        }
    }
    // Closed clients go outside their own callback.
    void reap() {
        for (size_t i = clients_.size(); i-- > 0;) {
            if (clients_[i]->closed()) {
                clients_.erase(clients_.begin() + static_cast<long>(i));
            }
        }
    }
    int fd_;
    int watch_ = 0;
    int pass_ = 0;
    std::vector<std::unique_ptr<ControlClient>> clients_;
};

}  // namespace

namespace {

void printLines(const std::vector<std::string> &lines) {
    if (lines.empty()) {
        return;
    }
    web::consoleLines(lines);  // the web view's console tail, when it runs
    std::string out;
    for (const std::string &line : lines) {
        out += line;
        out += '\n';
    }
    std::lock_guard<std::mutex> lock(gOutLock);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void sayAll(const std::vector<std::string> &lines) { printLines(lines); }

void say(const std::string &line, const char *file, int place) {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> lock(gRateLock);
        std::string key = std::string(file) + ":" + std::to_string(place);
        auto rate = gSayRates.try_emplace(key, kSayPerSecond, kSayBurst).first;
        unsigned long left = 0;
        if (!rate->second.admit(std::chrono::steady_clock::now(), &left)) {
            return;
        }
        if (left > 0) {
            out.push_back("[pvrsim] " + std::to_string(left) + " similar lines suppressed");
        }
    }
    out.push_back(line);
    printLines(out);
}

void sayNotices() {
    for (const std::string &notice : vorn::fw::takeNotices()) {
        say("[pvrsim] " + notice);
    }
}

namespace {

std::vector<Module> &modTable() {
    static std::vector<Module> modules;
    return modules;
}
size_t gModulesStarted = 0;

}  // namespace

void addModule(Module module) { modTable().push_back(std::move(module)); }

bool startModules(std::string *error) {
    for (auto &m : modTable()) {
        if (m.start && !m.start(error)) {
            *error = m.name + ": " + *error;
            return false;
        }
        gModulesStarted++;
    }
    return true;
}

void stopModules() {
    while (gModulesStarted > 0) {
        Module &m = modTable()[--gModulesStarted];
        if (m.stop) {
            m.stop();
        }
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
    std::vector<vorn::fw::BoxFile> hidden;
    for (const auto &tap : options.taps) {
        TYPE_TapHeader header;
        std::string why;
        if (!vorn::fw::readTapHeader(tap, &header, &why)) {
            fatal("--tap " + tap + ": not a plug-in file: " + why);
        }
        taps.push_back(boxPath("--tap", tap, diskReal, options.userland, &hidden));
    }
    // A firmware data file that is not there stays as named: the box has none.
    if (!options.box.firmwareDat.empty() && ::access(options.box.firmwareDat.c_str(), F_OK) == 0) {
        options.box.firmwareDat =
            boxPath("--firmware-dat", options.box.firmwareDat, diskReal, options.userland, &hidden);
    }
    if (!options.macGiven && !vorn::fw::interfaceMac("eth0", &options.box.mac)) {
        say("[pvrsim] no eth0 here; network address 000000000000");
    }
    // The socket is made where its path is seen, before the box covers /tmp.
    int control = options.control.empty() ? -1 : openControl(options.control);
    // By its /proc link: an emulator of a cross build may show its sysroot as "/".
    int hostRoot = ::open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (hostRoot < 0) {
        hostRoot = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (hostRoot < 0) {
        fatal("opening /: " + std::string(std::strerror(errno)));
    }
    vorn::fw::setSnapshotRoot(hostRoot);   // snapshot paths are the machine's
    bool ownUsers = ::geteuid() == 0 && !options.hostPrivilege;
    if (ownUsers && !vorn::fw::makeBoxUserNamespace(&error)) {
        fatal("cannot hold the box in a user namespace of its own: " + error +
              "; --host-privilege runs it with the machine's privilege");
    }
    if (::pipe2(gOuterAlive, O_CLOEXEC) != 0) {
        fatal("pipe: " + std::string(std::strerror(errno)));
    }
    becomeBox(options.control, ownUsers);
    ::close(gOuterAlive[1]);   // in the box's init: only the outer process keeps it

    if (options.userland == vorn::fw::Userland::Busybox) {
        vorn::fw::fontDescription();   // the OSD's font is opened while the machine's tree is there
    }
    int console = vorn::fw::enterBoxNamespaces(diskReal, &error, hidden);
    if (console < 0 || !vorn::fw::sealBoxFolders(&error, options.userland)) {
        fatal("cannot set up the box: " + error);
    }
    startBoxInit();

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

    ConsoleReader reader(console);
    options.box.diskDir = vorn::fw::kLinuxDiskPath;
    vorn::fw::configure(options.box);
    char mac[16];
    const auto &m = options.box.mac;
    std::snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    say(std::string("[pvrsim] box up: disk ") + diskReal + " on /mnt/hd, console /dev/pts/0, mac " +
        mac + (options.control.empty() ? "" : ", control " + options.control) +
        (ownUsers ? ", users of its own" : ::geteuid() == 0 ? ", the machine's privilege" : ""));

    int signalWatch = addWatch(gSignalPipe[0], POLLIN, [](short) {
        char c;
        while (::read(gSignalPipe[0], &c, 1) > 0) {
        }
        requestStop();
    });
    int outerWatch = addWatch(gOuterAlive[0], POLLIN, [](short) { dieWithTheOuterProcess(); });
    std::unique_ptr<ControlServer> server;
    if (control >= 0) {
        server = std::make_unique<ControlServer>(control);
    }
    int status = 0;
    std::string why;
    if (!startModules(&error)) {
        why = error;
        status = 2;
    }
    notePvrsimDescriptors();
    for (size_t i = 0; status == 0 && i < taps.size(); ++i) {
        int r = vorn::fw::loadPlugin(taps[i], &error);
        if (r < 0) {
            why = error;
            status = 2;
            break;
        }
        say("[pvrsim] loaded " + taps[i] + (r == 0 ? ", ended in TAP_Main" : ""));
    }
    if (status == 0) {
        status = runLoop(!taps.empty(), &why);
    }
    vorn::fw::unloadAll();
    stopModules();
    server.reset();
    removeWatch(signalWatch);
    removeWatch(outerWatch);
    // What the plug-ins wrote on the console comes before how the box ended.
    reader.stop();
    sayNotices();
    say("[pvrsim] " + why);
    if (status == 2) {
        std::fprintf(stderr, "pvrsim: %s\n", why.c_str());
    }
    say("[pvrsim] exit " + std::to_string(status));
    return status;
}
