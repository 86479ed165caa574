// Test support: private LANs of network namespaces and pvrsim boxes driven
// through their control sockets. Everything made here (namespaces, temporary
// folders, processes) is remembered and removed or ended by its id in the
// destructors. Child processes are started with fork/exec from prepared
// argument vectors, as the test process has other threads running.
#include "box.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <thread>

#include "png_read.h"

namespace vorn::test {

namespace {

using Clock = std::chrono::steady_clock;

// Runs a program once: its exit status, -1 when it could not start, or -2
// when it had not ended after the bound (it is then killed).
int supRunOnce(std::vector<char *> &argv, std::chrono::seconds bound) {
    // A failed fork gives -1, but a program that cannot be executed gives 127, because the failure
    // then happens in the child, which leaves through _exit. Input and output go to /dev/null
    // while stderr stays that of the test.
    pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    auto deadline = Clock::now() + bound;
    int status = 0;
    pid_t r;
    // Polling without blocking is what lets the bound be enforced. A return of 0 means the child
    // still runs, and an interrupted call counts as still running too, so the deadline check
    // covers both.
    while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 || (r < 0 && errno == EINTR)) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // After SIGKILL the child still has to be reaped, or it would stay as a zombie. The
            // wait may block here because SIGKILL cannot be caught or ignored.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (r < 0) {
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number:
    // SIGKILL (9) gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Runs a program with arguments and waits; its exit status, or -1. The
// child's error output goes to the test's own stderr. The programs run
// here (ip) end within milliseconds; one that has not ended after 20 s is
// killed and started once more (under qemu-user a forked child of the
// threaded test process can hang before it reaches exec).
int supRun(const std::vector<std::string> &args) {
    // The pointers borrow the strings of args, which the caller keeps alive until the program has
    // ended. The vector is made once and serves both attempts.
    std::vector<char *> argv;
    std::string line;
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
        line += " " + a;
    }
    argv.push_back(nullptr);
    for (int attempt = 1;; attempt++) {
        int rc = supRunOnce(argv, std::chrono::seconds(20));
        // Just the -2 of a time-out leads to a second attempt. Any other result, a failing exit
        // status included, goes straight to the caller, so a command that reports an error is not
        // repeated.
        if (rc != -2) {
            return rc;
        }
        if (attempt == 2) {
            ADD_FAILURE() << "did not end within 20 s, twice:" << line;
            return -1;
        }
        std::fprintf(stderr, "did not end within 20 s, killed and started again:%s\n",
                     line.c_str());
    }
}

// For steps whose failure should fail the test. ADD_FAILURE does not stop the test, so after one
// failed command the caller still runs its following ones, and each that fails is reported with
// its own command line.
void supMust(const std::vector<std::string> &args) {
    int rc = supRun(args);
    if (rc != 0) {
        std::string line;
        for (const auto &a : args) {
            line += a + " ";
        }
        ADD_FAILURE() << "command failed (" << rc << "): " << line;
    }
}

// Runs fn on a fresh thread that has joined the named network namespace.
void supInNetns(const std::string &netns, const std::function<void()> &fn) {
    std::string error;
    // setns changes the namespace of the calling thread alone, so the switch is made on a thread
    // that ends afterwards and the caller stays in its own namespace. When the switch fails, fn is
    // not run.
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            error = "cannot enter network namespace " + netns + ": " + std::strerror(errno);
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        ::close(fd);
        fn();
    });
    // The join makes it valid to read error without a lock, and it lets fn capture the caller's
    // local variables by reference, as they outlive the thread.
    t.join();
    if (!error.empty()) {
        ADD_FAILURE() << error;
    }
}

// Numbers the Lans of this process. It is atomic so that two Lans made at the same time on
// different threads still get different namespace names.
std::atomic<int> gLanCounter{0};

// One answer line from a control connection. Bounded: a command waits at
// most for the event the box is in (a plug-in may run a script, which its
// runner ends within 32 s), and a minute is far beyond any sound answer but
// well within a test's own time limit, so that a box that stopped answering
// fails the test with its console rather than a time-out without one.
std::string supReadLine(int fd) {
    std::string got;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        size_t nl = got.find('\n');
        // Anything received after the first newline is dropped. That suits a connection that
        // carries one command and one answer.
        if (nl != std::string::npos) {
            return got.substr(0, nl);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return "error no answer";
        }
        struct pollfd p = {fd, POLLIN, 0};
        // Each wait is cut to at most one second. A time-out and an interrupted poll both return
        // to the top, where the deadline decides whether to go on.
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000))) <= 0) {
            continue;
        }
        char buf[1024];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // An end of the stream before a newline discards a partial line and gives an error text
        // instead, so a caller never takes half an answer for a whole one.
        if (n <= 0) {
            return "error connection closed";
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

// Namespaces of this support ("vt<pid>x...") left behind by a test process
// that was killed: removed when their process is gone, so that they do not
// pile up between runs.
void supRemoveStaleNamespaces() {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() < 4 || name.compare(0, 2, "vt") != 0) {
            continue;
        }
        // Accepts just "vt", at least one digit, then "x". For "vt1234x0b" both searches stop at
        // index 6, so the owner is 1234. Names made by other programs fail this test and are left
        // alone.
        size_t x = name.find('x', 2);
        if (x == std::string::npos || x == 2 ||
            name.find_first_not_of("0123456789", 2) != x) {
            continue;
        }
        pid_t owner = static_cast<pid_t>(std::stol(name.substr(2, x - 2)));
        // Signal 0 delivers nothing and merely asks whether the process exists. ESRCH is required
        // because another error, such as EPERM, means that the process is there and its namespaces
        // may be in use.
        if (owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) {
            supRun({"ip", "netns", "del", name});
        }
    }
}

}  // namespace

void closeSocket(int &fd, bool reset) {
    if (fd == -1) {
        return;
    }
    if (reset) {
        // Lingering switched on with a time of zero makes close drop unsent data and send a RST.
        // It has to be set before the close to have this effect.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(fd);
    // Clearing the caller's variable makes a second call do nothing, and it keeps a later close
    // from hitting an unrelated descriptor that got the same number.
    fd = -1;
}

std::string makeTempDir(const std::string &stem) {
    std::string tmpl = "/tmp/" + stem + "-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable, NUL-terminated copy. The
    // folder's real name is therefore in buf afterwards, not in tmpl.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    }
    return buf.data();
}

std::string pvrsimPath() { return VORN_PVRSIM_PATH; }

// The path is always the last word, so a result with more than one word means that an emulator
// runs pvrsim. The Box constructor relies on this to decide about kHostPrivilege.
std::vector<std::string> pvrsimCommand() {
    std::vector<std::string> out;
    std::istringstream emulator(VORN_EMULATOR);  // words separated by spaces; "" natively
    std::string word;
    while (emulator >> word) {
        out.push_back(word);
    }
    out.push_back(pvrsimPath());
    return out;
}
int runShell(const std::string &command, std::string *output) {
    FILE *p = ::popen(command.c_str(), "r");
    if (!p) {
        return -1;
    }
    std::string out;
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose, so a command that prints more than a pipe
    // holds does not block. The output is handed over even when the command's status is not 0.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = ::pclose(p);
    if (output != nullptr) {
        *output = out;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
// Nothing is special to the shell inside single quotes except the quote itself. Each one is
// written by ending the quoting, adding an escaped quote and starting again: it's becomes
// 'it'\''s'. Empty text becomes '' and so remains a word of its own.
std::string shellQuoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}
// Every word is quoted, but the redirection is added unquoted at the end so that the shell acts on
// it. It merges stderr into the one stream that runShell captures.
std::pair<int, std::string> runPvrsim(const std::vector<std::string> &args) {
    std::string cmd;
    for (const auto &word : pvrsimCommand()) {
        cmd += shellQuoted(word) + " ";
    }
    for (const auto &word : args) {
        cmd += shellQuoted(word) + " ";
    }
    std::string out;
    int status = runShell(cmd + "2>&1", &out);
    return {status, out};
}
std::string tapPath(const std::string &name) { return std::string(VORN_TAPS_DIR) + "/" + name + ".tap"; }
std::string sourceDir() { return VORN_SOURCE_DIR; }
std::string firmwareBareDir() { return VORN_FIRMWARE_BARE_DIR; }

// Being root is not enough, as the ip program has to work as well. If it is missing, supRun
// returns 127 and the answer is false.
bool canMakeNamespaces() {
    return ::geteuid() == 0 && supRun({"ip", "netns", "list"}) == 0;
}

// ---- Lan

struct Lan::Impl {
    std::string base;            // "vt<pid>x<n>"
    int n = 0;                   // this process's Lan counter
    int subnet = 0;              // third octet of 10.213.<subnet>.0/24
    std::string bridge;          // bridge namespace
    // A host's index, as returned by addHost, selects its entry in both hosts and macs, so the two
    // vectors must grow together.
    std::vector<std::string> hosts;
    std::vector<std::string> macs;
    bool usable = true;          // false without root: nothing is made, the test skips
};

// An unusable Lan can still be handed around: addHost keeps counting and names and addresses are
// still given, but no command is run, socketIn returns -1 and runIn does nothing.
Lan::Lan() : impl_(std::make_unique<Impl>()) {
    // A fixture may make its Lan before BoxTest's SetUp skips the test.
    if (!canMakeNamespaces()) {
        impl_->usable = false;
        return;
    }
    // The clean-up of leftovers runs once per test process, at its first usable Lan, however many
    // Lans the tests make.
    static std::once_flag cleaned;
    std::call_once(cleaned, supRemoveStaleNamespaces);
    int n = gLanCounter++;
    pid_t pid = ::getpid();
    impl_->n = n;
    impl_->base = "vt" + std::to_string(pid) + "x" + std::to_string(n);
    impl_->subnet = static_cast<int>((static_cast<unsigned>(pid) * 7u + static_cast<unsigned>(n)) % 250u) + 1;
    impl_->bridge = impl_->base + "b";
    supMust({"ip", "netns", "add", impl_->bridge});
    supMust({"ip", "-n", impl_->bridge, "link", "set", "lo", "up"});
    supMust({"ip", "-n", impl_->bridge, "link", "add", "br0", "type", "bridge"});
    // A switch, not a firewall: frames crossing br0 skip the iptables
    // hooks, which would otherwise run for every frame in the sender's
    // time. Without bridge netfilter there is nothing to switch off.
    supInNetns(impl_->bridge, [] {
        for (const char *table : {"iptables", "ip6tables", "arptables"}) {
            std::string name = std::string("/proc/sys/net/bridge/bridge-nf-call-") + table;
            int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)!::write(fd, "0\n", 2);
                ::close(fd);
            }
        }
    });
    supMust({"ip", "-n", impl_->bridge, "link", "set", "br0", "up"});
}

Lan::~Lan() {
    if (!impl_->usable) {
        return;
    }
    // Removal uses supRun rather than supMust, so a namespace that was never made, because an
    // earlier step failed, does not add a failure of its own here.
    for (const auto &h : impl_->hosts) {
        supRun({"ip", "netns", "del", h});
    }
    supRun({"ip", "netns", "del", impl_->bridge});
}

int Lan::addHost(const std::string &mac) {
    int k = static_cast<int>(impl_->hosts.size());
    std::string host = impl_->base + "h" + std::to_string(k);
    std::string hex = mac;
    if (hex.empty()) {
        char buf[16];
        unsigned pid = static_cast<unsigned>(::getpid());
        // The leading 02 marks a locally administered unicast address. The other bytes are two of
        // the pid, then the subnet, the Lan number and the host number: pid 1234 (0x4D2), subnet
        // 139, Lan 0 and host 0 give 0204D28B0001.
        std::snprintf(buf, sizeof buf, "02%02X%02X%02X%02X%02X", (pid >> 8) & 0xFF, pid & 0xFF,
                      impl_->subnet & 0xFF, static_cast<unsigned>(impl_->n) & 0xFF,
                      static_cast<unsigned>(k + 1) & 0xFF);
        hex = buf;
    }
    for (auto &c : hex) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string colons;
    // Puts a colon before each pair but the first, since ip wants 02:04:D2:8B:00:01 while mac()
    // returns the digits without colons.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        colons += (i ? ":" : "") + hex.substr(i, 2);
    }
    std::string port = "p" + std::to_string(k);
    // The host is recorded before anything is made, so that the destructor also removes a
    // namespace whose later set-up steps failed, and so that netns() and mac() work for this index
    // on an unusable Lan.
    impl_->hosts.push_back(host);
    impl_->macs.push_back(hex);
    if (!impl_->usable) {
        return k;
    }
    supMust({"ip", "netns", "add", host});
    // Makes both ends of the cable in one step: the port stays in the bridge namespace and its
    // peer appears directly in the host's namespace as eth0.
    supMust({"ip", "-n", impl_->bridge, "link", "add", port, "type", "veth", "peer", "name",
             "eth0", "netns", host});
    supMust({"ip", "-n", impl_->bridge, "link", "set", port, "master", "br0"});
    supMust({"ip", "-n", impl_->bridge, "link", "set", port, "up"});
    supMust({"ip", "-n", host, "link", "set", "lo", "up"});
    supMust({"ip", "-n", host, "link", "set", "eth0", "address", colons});
    supMust({"ip", "-n", host, "addr", "add", ip(k) + "/24", "dev", "eth0"});
    // The hardware address is set while the link is still down. The default route comes after this
    // line because the kernel refuses a route over an interface that is down.
    supMust({"ip", "-n", host, "link", "set", "eth0", "up"});
    supMust({"ip", "-n", host, "route", "add", "default", "dev", "eth0"});
    return k;
}

// An index that addHost did not return, a negative one included, throws std::out_of_range here
// instead of reading past the vector.
const std::string &Lan::netns(int host) const { return impl_->hosts.at(static_cast<size_t>(host)); }

std::string Lan::ip(int host) const {
    return "10.213." + std::to_string(impl_->subnet) + "." + std::to_string(host + 1);
}

std::string Lan::mac(int host) const { return impl_->macs.at(static_cast<size_t>(host)); }

int Lan::socketIn(int host, int domain, int type, int protocol) const {
    int fd = -1;
    if (impl_->usable) {
        // A socket belongs to the network namespace of the thread that creates it and stays there,
        // so it remains on the host's network after this helper thread has ended.
        supInNetns(netns(host), [&] { fd = ::socket(domain, type, protocol); });
    }
    return fd;
}

int Lan::boundSocketIn(int host, int type, int port) const {
    // This may be -1, on an unusable Lan for instance. setsockopt then simply fails, and the check
    // before bind turns it into a return of -1.
    int fd = socketIn(host, AF_INET, type);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

void Lan::runIn(int host, const std::function<void()> &fn) const {
    if (impl_->usable) {
        supInNetns(netns(host), fn);
    }
}

// ---- Box

struct Box::Impl {
    pid_t pid = -1;
    // Set once the process has been reaped, or when the constructor could not start it. From then
    // on nothing may wait for pid or signal it, as the system can give the number to another
    // process.
    bool exited = false;
    int status = -1;
    std::string disk;
    bool ownDisk = false;
    std::string controlDir;
    std::string controlPath;
    int outRead = -1;
    std::thread reader;
    std::atomic<bool> stopReader{false};
    bool reading = false;        // under lock: a read's bytes are not in console yet
    // Guards console and reading, which the reader thread changes while the test thread looks at
    // them.
    mutable std::mutex lock;
    std::condition_variable changed;
    std::string console;
    bool misuseExpected = false;

    bool poll(bool block, std::chrono::milliseconds timeout);
    int connect();
    pid_t boxInit() const;
    void readOutput();
    void drainOutput();
};

// After the process has ended: waits (bounded) until everything it wrote is
// in console. Its children may keep the pipe open, so EOF is not awaited.
void Box::Impl::drainOutput() {
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline && outRead >= 0 && reader.joinable()) {
        {
            // With the lock held, each byte written is in the pipe, in a read marked by reading,
            // or already in console. Both the flag and the pipe must therefore be checked; an
            // empty pipe alone could mean that the reader has taken the bytes but not yet stored
            // them.
            std::lock_guard<std::mutex> g(lock);
            int pending = 0;
            if (!reading && (::ioctl(outRead, FIONREAD, &pending) != 0 || pending == 0)) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Box::Impl::poll(bool block, std::chrono::milliseconds timeout) {
    // A child can be reaped once, so the result is remembered and later calls answer from it.
    if (exited) {
        return true;
    }
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            exited = true;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
            return true;
        }
        // Without block this is a single look at the process. With it, the process is looked at
        // every 10 ms until the timeout, and at least once even when the timeout is zero.
        if (!block || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A new connection to the control socket, -1 when there is none.
int Box::Impl::connect() {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", controlPath.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The leading :: is needed because the member functions connect and poll of this class hide
    // the system calls of the same names.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

void Box::Impl::readOutput() {
    char buf[4096];
    while (!stopReader) {
        struct pollfd p = {outRead, POLLIN, 0};
        // Waiting at most 50 ms at a time lets the thread notice stopReader soon, even when the
        // box prints nothing or a leftover child holds the pipe open.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        {
            std::lock_guard<std::mutex> g(lock);
            reading = true;
        }
        ssize_t n = ::read(outRead, buf, sizeof buf);
        // The flag is cleared and the bytes are stored under one hold of the lock, so drainOutput
        // cannot see the flag down while the bytes are still missing from console.
        std::lock_guard<std::mutex> g(lock);
        reading = false;
        if (n <= 0) {
            return;
        }
        console.append(buf, static_cast<size_t>(n));
        changed.notify_all();
    }
}

Box::Box(const Lan &lan, int host, BoxOptions options) : impl_(std::make_unique<Impl>()) {
    Impl &b = *impl_;
    b.disk = options.disk;
    b.misuseExpected = options.misuseExpected;
    if (b.disk.empty()) {
        b.disk = makeTempDir("vornbox");
        // Remembers that the folder was made here. The destructor deletes just such a folder; one
        // given by the test is kept, so a test can start a second box on the same disk.
        b.ownDisk = true;
    }
    b.controlDir = makeTempDir("vornctl");
    b.controlPath = b.controlDir + "/control";

    std::vector<std::string> args = pvrsimCommand();
    args.insert(args.end(), {"--disk", b.disk, "--control", b.controlPath});
    for (const auto &t : options.taps) {
        args.push_back("--tap");
        args.push_back(t);
    }
    if (options.manualClock) {
        args.push_back("--manual-clock");
    }
    // The emulator of a cross build runs threads of its own, and the kernel
    // gives a user namespace only to a process with one: such a box keeps
    // the machine's privilege. First, so that a test's options stay last.
    if (pvrsimCommand().size() > 1 &&
        std::find(options.args.begin(), options.args.end(), kHostPrivilege) == options.args.end()) {
        args.push_back(kHostPrivilege);
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    // These pointers refer into args, which must not change from here on. All of this is prepared
    // before the fork, as the child should not allocate memory.
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int netnsFd = ::open(("/run/netns/" + lan.netns(host)).c_str(), O_RDONLY | O_CLOEXEC);
    int pipeFds[2];
    // Close-on-exec keeps these descriptors out of pvrsim and out of programs started by other
    // threads. The copies that dup2 makes on 1 and 2 do not carry the flag, so the box's output
    // still reaches the pipe.
    if (netnsFd < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot prepare the box: " << std::strerror(errno);
        if (netnsFd >= 0) {
            ::close(netnsFd);
        }
        b.exited = true;
        return;
    }
    b.pid = ::fork();
    if (b.pid == 0) {
        // Runs in the child, so the test process stays in its own namespace. stdout and stderr are
        // not redirected yet, which is why the message is written to the pipe directly.
        if (::setns(netnsFd, CLONE_NEWNET) != 0) {
            const char *msg = "box: cannot enter the host's network namespace\n";
            ssize_t ignored = ::write(pipeFds[1], msg, std::strlen(msg));
            (void)ignored;
            ::_exit(126);
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::execvp(argv[0], argv.data());
        const char *msg = "box: cannot start pvrsim\n";
        ssize_t ignored = ::write(2, msg, std::strlen(msg));
        (void)ignored;
        ::_exit(127);
    }
    ::close(netnsFd);
    ::close(pipeFds[1]);
    b.outRead = pipeFds[0];
    if (b.pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        b.exited = true;
        return;
    }
    // The reader starts before the first command, so that start-up messages are collected and a
    // talkative box does not stall on a full pipe. It refers to the Impl on the heap, which the
    // destructor keeps until the thread is joined.
    b.reader = std::thread([&b] { b.readOutput(); });

    // Wait for the first answer; a box whose plug-ins all end at once exits instead.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        // Until the box listens, command returns "error cannot connect" without failing the test,
        // so the loop simply tries again every 20 ms.
        if (command("tick").rfind("ok", 0) == 0) {
            return;
        }
        // An early exit is not a failure here. The test can ask for the status with waitExit and
        // read the console.
        if (b.poll(false, std::chrono::milliseconds(0))) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the box's control socket did not answer; console:\n" << console();
}

Box::~Box() {
    Impl &b = *impl_;
    std::string misuses = "ok 0";
    if (b.pid > 0 && !b.exited) {
        // The count has to be asked for before "quit", while the box still answers. A box that had
        // already been seen to exit keeps the "ok 0" set above and is judged by its console alone.
        misuses = command("misuse");
        command("quit");
        if (!b.poll(true, std::chrono::seconds(15))) {
            ::kill(b.pid, SIGKILL);
            b.poll(true, std::chrono::seconds(5));
        }
    }
    b.stopReader = true;
    if (b.reader.joinable()) {
        // Once the reader is joined nothing else writes to console, so the checks below read it
        // without the lock, and the pipe can be closed.
        b.reader.join();
    }
    // A plug-in of this project that ends cleanly has freed every heap block
    // it took; the firmware's notice of blocks it took back is a leak on the
    // exit path. (The firmware's own tests make test plug-ins leak on purpose.)
    std::istringstream lines(b.console);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[pvrsim] Vorn", 0) == 0 &&
            line.find("; the firmware took them back") != std::string::npos) {
            ADD_FAILURE() << "a plug-in left heap behind: " << line;
        }
    }
    // The console has every report, also those of the exit; the count says
    // none went unseen.
    if (!b.misuseExpected) {
        std::string reports;
        std::istringstream all(b.console);
        for (std::string line; std::getline(all, line);) {
            if (line.rfind("[pvrsim] misuse: ", 0) == 0) {
                reports += "\n" + line;
            }
        }
        // An answer that begins with "error" says nothing about misuse, as the box may have just
        // ended, so it is ignored. Any other answer than "ok 0" fails the test even when the
        // console shows no report.
        if (!reports.empty() || (misuses != "ok 0" && misuses.rfind("error", 0) != 0)) {
            ADD_FAILURE() << "the box's plug-ins misused the firmware (" << misuses << "):"
                          << reports;
        }
    }
    if (b.outRead >= 0) {
        ::close(b.outRead);
    }
    std::error_code ec;
    if (!b.controlDir.empty()) {
        std::filesystem::remove_all(b.controlDir, ec);
    }
    if (b.ownDisk && !b.disk.empty()) {
        std::filesystem::remove_all(b.disk, ec);
    }
}

// Problems come back as "error ..." texts, in the same form as a refusal by the box, so callers
// need to test just the start of the answer.
std::string Box::command(const std::string &line) {
    Impl &b = *impl_;
    if (b.exited) {
        return "error the box has exited";
    }
    // One connection a command: the box serves its clients one after another.
    int fd = b.connect();
    if (fd < 0) {
        return "error cannot connect";
    }
    std::string answer = "error send failed";
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a connection closed by the box into a failed send; otherwise SIGPIPE
    // would end the whole test process.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
        answer = supReadLine(fd);
    }
    ::close(fd);
    // Of the errors found here, just the time-out fails the test by itself. The others are left to
    // the caller, since the constructor and the destructor expect them.
    if (answer == "error no answer") {
        ADD_FAILURE() << "the box did not answer \"" << line << "\" within a minute; console:\n"
                      << console();
    }
    return answer;
}

unsigned long Box::advance(unsigned long ticks) {
    std::string answer = command("advance " + std::to_string(ticks));
    if (answer.rfind("ok ", 0) != 0) {
        ADD_FAILURE() << "advance " << ticks << ": " << answer;
        return 0;
    }
    // The number starts after the three characters "ok ", so "ok 1500" gives 1500.
    return std::stoul(answer.substr(3));
}

std::pair<unsigned long, unsigned long> Box::heap() {
    std::string answer = command("heap");
    std::istringstream fields(answer);
    std::string ok;
    unsigned long inUse = 0;
    unsigned long peak = 0;
    // For "ok 1024 4096" this gives 1024 in use and a peak of 4096. A refusal fails the test
    // because its first word is not "ok" or its numbers are missing.
    if (!(fields >> ok >> inUse >> peak) || ok != "ok") {
        ADD_FAILURE() << "heap: " << answer;
        return {0, 0};
    }
    return {inUse, peak};
}

void Box::key(const std::string &name) {
    EXPECT_EQ(command("key " + name), "ok") << "key " << name;
}

void Box::key(unsigned code) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "key 0x%X", code);
    EXPECT_EQ(command(buf), "ok") << buf;
}

std::string Box::console() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->console;
}

bool Box::waitConsole(const std::string &text, std::chrono::milliseconds timeout, size_t from) {
    std::unique_lock<std::mutex> g(impl_->lock);
    // The condition is checked before the first wait, so text that is already there counts. It
    // searches the collected console and not the newest piece, so text split over two reads is
    // found. To wait for a new occurrence, pass the console's earlier size as from.
    return impl_->changed.wait_for(g, timeout, [&] {
        return impl_->console.size() >= from && impl_->console.find(text, from) != std::string::npos;
    });
}

int Box::waitExit(std::chrono::milliseconds timeout) {
    if (!impl_->poll(true, timeout)) {
        return -1;
    }
    // The process can end before the reader has stored its last output. Draining first lets a test
    // look at the console right after this call.
    impl_->drainOutput();
    return impl_->status;
}

std::vector<unsigned char> Box::snapshot(const std::string &pngPath) {
    std::string answer = command("snapshot " + pngPath);
    if (answer != "ok") {
        ADD_FAILURE() << "snapshot " << pngPath << ": " << answer;
        return {};
    }
    int w = 0, h = 0;
    std::vector<unsigned char> rgba;
    std::string why;
    // The size is checked because pixelAt counts on rows of 720 pixels. The file is read by the
    // test process, so pngPath must mean the same file to it and to the box.
    if (!readPng(readFile(pngPath), &rgba, &w, &h, &why) || w != 720 || h != 576) {
        ADD_FAILURE() << "snapshot " << pngPath << " unreadable: " << why;
        return {};
    }
    return rgba;
}

pid_t Box::pid() const { return impl_->pid; }
const std::string &Box::controlPath() const { return impl_->controlPath; }
const std::string &Box::disk() const { return impl_->disk; }

// The init of the box's PID namespace: the one child of the process started.
pid_t Box::Impl::boxInit() const {
    std::string p = std::to_string(pid);
    std::istringstream children(readFile("/proc/" + p + "/task/" + p + "/children"));
    pid_t child = -1;
    // With no child in the list this does not give a positive number, which shellInBox takes to
    // mean that there is nothing to enter.
    children >> child;
    return child;
}

int Box::shellInBox(const std::string &command) {
    pid_t init = impl_->boxInit();
    if (init <= 0) {
        ADD_FAILURE() << "the box has no process inside its namespaces";
        return -1;
    }
    std::string pid = std::to_string(init);
    // readlink adds no terminator. The zeroed buffers, filled to one byte less than their size,
    // keep the texts terminated for strcmp.
    char own[128] = {}, theirs[128] = {};
    ssize_t a = ::readlink("/proc/self/ns/user", own, sizeof own - 1);
    ssize_t b = ::readlink(("/proc/" + pid + "/ns/user").c_str(), theirs, sizeof theirs - 1);
    // In the box's user namespace (when it has one) as its root, as its scripts are.
    std::vector<std::string> args = {"nsenter", "-t", pid, "-m", "-n", "-p"};
    // The links name the namespace, so different texts mean different user namespaces. The option
    // is left out when they are equal because the kernel refuses to let a process join the user
    // namespace it is already in.
    if (a > 0 && b > 0 && std::strcmp(own, theirs) != 0) {
        args.push_back("-U");
    }
    args.insert(args.end(), {"sh", "-c", command});
    // The 20 s bound and the second attempt of supRun apply here too, so command should be short
    // and able to bear being run twice.
    return supRun(args);
}

std::vector<TcpSocket> tcpSockets(const Lan &lan, int host) {
    std::vector<TcpSocket> sockets;
    lan.runIn(host, [&] {
        // The thread's own view: it has joined the host's namespace.
        std::istringstream table(readFile("/proc/thread-self/net/tcp"));
        std::string line;
        std::getline(table, line);   // the heading
        while (std::getline(table, line)) {
            // "sl local_address rem_address st tx_queue:rx_queue ...", in hex.
            std::istringstream fields(line);
            // In a line such as "0: 0100007F:1F90 00000000:0000 0A 00000000:00000002" the local
            // port is 0x1F90 (8080), the state is 0x0A (listening), the send queue is 0 and the
            // receive queue is 2.
            std::string slot, local, remote, state, counts;
            fields >> slot >> local >> remote >> state >> counts;
            auto portOf = [](const std::string &address) {
                size_t colon = address.find(':');
                return colon == std::string::npos ? 0u
                                                  : static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
            };
            size_t colon = counts.find(':');
            // A line without the queue field is skipped before any number is converted, since
            // std::stoul throws on empty text.
            if (colon == std::string::npos) {
                continue;
            }
            sockets.push_back({portOf(local), portOf(remote), static_cast<unsigned>(std::stoul(state, nullptr, 16)),
                               std::stoul(counts.substr(0, colon), nullptr, 16),
                               std::stoul(counts.substr(colon + 1), nullptr, 16)});
        }
    });
    return sockets;
}

TcpQueues tcpQueues(const Lan &lan, int host, unsigned port) {
    TcpQueues queues;
    for (const TcpSocket &socket : tcpSockets(lan, host)) {
        // Listening sockets are left out because their receive queue counts waiting connections,
        // not bytes. Without an established connection on the port both sums are 0.
        if (socket.state == kTcpEstablished && (socket.localPort == port || socket.remotePort == port)) {
            queues.unacknowledged += socket.sendQueue;
            queues.unread += socket.receiveQueue;
        }
    }
    return queues;
}

bool waitDelivered(const Lan &lan, int from, int to, unsigned port, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The sender is asked first. Once it has nothing unacknowledged, its bytes have reached
        // the receiver, so the second look finds those not yet read. In the other order, bytes
        // still on their way could be missed by both looks. With no connection on the port this is
        // true at once.
        if (tcpQueues(lan, from, port).unacknowledged == 0 && tcpQueues(lan, to, port).unread == 0) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int boxNoDelay(const Box &box, unsigned port) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
    // The box's processes: pvrsim as started and its descendants.
    std::vector<pid_t> pids = {box.pid()};
    // An index is used because the loop appends to the vector it walks, which would invalidate
    // iterators. Each child found is visited later in turn, so grandchildren are reached as well.
    for (size_t i = 0; i < pids.size(); ++i) {
        std::error_code ec;
        std::string tasks = "/proc/" + std::to_string(pids[i]) + "/task";
        for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream children(task.path() / "children");
            pid_t child;
            while (children >> child) {
                pids.push_back(child);
            }
        }
    }
    int result = -1;
    for (pid_t pid : pids) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        // A process may have ended since the list was made, so it is passed over.
        if (pidfd < 0) {
            continue;
        }
        std::error_code ec;
        for (const auto &entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            int target = std::atoi(entry.path().filename().c_str());
            // This is a copy in the test process of the box's descriptor, and it refers to the
            // same socket. Options can be read through it, and closing it leaves the box's own
            // descriptor open.
            int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
            if (fd < 0) {
                if (errno == ENOSYS) {
                    close(pidfd);
                    return -2;
                }
                continue;
            }
            sockaddr_in local{}, remote{};
            socklen_t llen = sizeof local, rlen = sizeof remote;
            int type = 0;
            socklen_t tlen = sizeof type;
            // Keeps connected IPv4 stream sockets. getpeername fails on a listening socket, so
            // those are not judged.
            bool tcp = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_STREAM &&
                       getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen) == 0 &&
                       local.sin_family == AF_INET &&
                       getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &rlen) == 0;
            if (tcp && (ntohs(local.sin_port) == port || ntohs(remote.sin_port) == port)) {
                int on = 0;
                socklen_t olen = sizeof on;
                getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &olen);
                // A 0 stays 0: with sockets that have the option on, off and on, result goes from
                // -1 to 1, then 0, and remains 0.
                result = on != 0 && result != 0 ? 1 : 0;
            }
            close(fd);
        }
        close(pidfd);
    }
    return result;
#else
    (void)box;
    (void)port;
    return -2;
#endif
}

Rgba pixelAt(const std::vector<unsigned char> &rgba, int x, int y) {
    // Four bytes a pixel, row by row: x 10 and y 2 give (2 * 720 + 10) * 4 = 5800. A negative
    // coordinate gives a meaningless index, but the check below returns before it is used; too
    // large a y is caught by the size of the data.
    size_t i = (static_cast<size_t>(y) * 720 + static_cast<size_t>(x)) * 4;
    if (x < 0 || y < 0 || x >= 720 || i + 3 >= rgba.size()) {
        return {0, 0, 0, 0};
    }
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

size_t countOf(const std::string &haystack, const std::string &text) {
    size_t count = 0;
    // Each search continues behind the previous match, so "aa" is counted twice in "aaaa", not
    // three times.
    for (size_t at = haystack.find(text); at != std::string::npos;
         at = haystack.find(text, at + text.size())) {
        count++;
    }
    return count;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    // Copies until the end of the stream instead of asking for the size first, which also works
    // for files under /proc, whose reported size is 0.
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &content, int mode) {
    std::error_code ec;
    // An error here is not looked at, since a folder that is missing makes the opening of the file
    // fail, and that is reported below.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing writes out what is still buffered, so the check has to come after it to notice a
    // full disk as well. The mode is then set by chmod, which the umask does not reduce.
    out.close();
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace vorn::test
