// The plug-ins' figures, each next to its floor measured in the same run,
// printed as one table (nothing is asserted):
// - the server's idle event with 0 and 16 clients, in instructions under
//   callgrind (idle_driver), against the same system calls alone;
// - the CPU share of idle boxes over 10 s against a box without plug-ins,
//   and of a server at logging level 3 with 16 clients polling every 10 ms
//   against the same at level 1;
// - each plug-in's firmware heap peak and static memory (.data and .bss of
//   the plug-in file).
// Boxes run on a LAN of the bench's own namespaces. VORN_BENCH_TAPS names
// another folder of plug-in files to measure (an older build, say).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "client_world.h"
#include "figures.h"
#include "remote_peer.h"
#include "server_rig.h"

using namespace vorn::test;
using Clock = std::chrono::steady_clock;
using vorn::bench::median;
using vorn::bench::msSince;

extern char **environ;

namespace {

constexpr int kIdleEvents = 2000;
// Remote-control keys of the server's screen.
constexpr unsigned kKeyPlayList = 0x10042;
constexpr unsigned kKeyPlay = 0x10039;
constexpr unsigned kKeyStop = 0x1003C;
constexpr uint32_t MID_FRAME_COMPLETE = 4;   // the remote screen's frame-complete message
constexpr double kCpuSeconds = 10.0;

std::string tapFile(const std::string &name)
{
    const char *dir = std::getenv("VORN_BENCH_TAPS");
    return dir != nullptr ? std::string(dir) + "/" + name + ".tap" : tapPath(name);
}

std::string tapOnDisk(const std::string &disk, const std::string &name);

std::string driverPath()
{
    return std::string(VORN_BENCH_DIR) + "/idle_driver";
}

struct Row {
    std::string what;
    std::string unit;
    double value;
    std::string floorWhat;
    double floor;   // < 0: none
};
std::vector<Row> gRows;
FILE *gTable = stdout;

void addRow(const std::string &what, const std::string &unit, double value,
            const std::string &floorWhat, double floor)
{
    gRows.push_back({what, unit, value, floorWhat, floor});
    std::fprintf(stderr, "  %s: %.4g %s\n", what.c_str(), value, unit.c_str());
}

// A child process by its id, its standard input a pipe we write to.
struct Child {
    pid_t pid = -1;
    int input = -1;
};

Child spawnChild(const std::vector<std::string> &argv)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    child.input = fds[1];
    return child;
}

int waitChild(Child &child)
{
    int status = -1;
    if (child.input >= 0) {
        close(child.input);
        child.input = -1;
    }
    if (child.pid > 0) {
        waitpid(child.pid, &status, 0);
        child.pid = -1;
    }
    return status;
}

// Instructions counted in a callgrind output file.
double callgrindTotal(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    double total = -1;
    while (std::getline(in, line)) {
        if (line.rfind("totals:", 0) == 0) {
            total = std::atof(line.c_str() + 7);
        }
    }
    return total;
}

std::vector<std::string> callgrind(const std::string &out)
{
    return {"valgrind", "--tool=callgrind", "--quiet", "--instr-atstart=no",
            "--callgrind-out-file=" + out};
}

// Instructions per idle event of the server with `clients` connected.
double serverIdle(int clients)
{
    ServerDisk disk;
    disk.config(1, 60);
    ServerRig rig(disk);   // its Lan; the plug-in runs in idle_driver, not in a box
    std::string out = "/tmp/vorn-bench-idle-" + std::to_string(getpid()) + ".out";
    std::vector<std::string> argv = {"ip", "netns", "exec", rig.lan.netns(rig.serverHost)};
    for (const std::string &a : callgrind(out)) {
        argv.push_back(a);
    }
    std::string tap = disk.path() + "/ProgramFiles/VornServer.tap";
    std::ifstream src(tapFile("VornServer"), std::ios::binary);
    std::ofstream(tap, std::ios::binary) << src.rdbuf();
    argv.insert(argv.end(), {driverPath(), "plugin", tap, disk.path(),
                             std::to_string(kIdleEvents)});
    Child child = spawnChild(argv);
    std::vector<int> peers;
    for (int i = 0; i < clients; i++) {
        int fd = rig.connectNthClient(i);
        if (fd < 0) {
            break;
        }
        peers.push_back(fd);
    }
    if (write(child.input, "go\n", 3) != 3) {
        std::fprintf(stderr, "plugin_bench: the driver went away\n");
    }
    // Welcome messages are read, so that nothing waits on the peers' side.
    std::thread drain([&] {
        char buffer[4096];
        for (int round = 0; round < 200; round++) {
            for (int fd : peers) {
                while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
            }
            usleep(10000);
        }
    });
    waitChild(child);
    drain.join();
    for (int fd : peers) {
        close(fd);
    }
    double total = callgrindTotal(out);
    unlink(out.c_str());
    if (static_cast<int>(peers.size()) != clients) {
        std::fprintf(stderr, "plugin_bench: only %zu clients connected\n", peers.size());
    }
    return total / kIdleEvents;
}

double floorIdle(int clients)
{
    Lan lan;
    int host = lan.addHost();
    std::string out = "/tmp/vorn-bench-floor-" + std::to_string(getpid()) + ".out";
    std::vector<std::string> argv = {"ip", "netns", "exec", lan.netns(host)};
    for (const std::string &a : callgrind(out)) {
        argv.push_back(a);
    }
    argv.insert(argv.end(),
                {driverPath(), "floor", std::to_string(clients), std::to_string(kIdleEvents)});
    Child child = spawnChild(argv);
    waitChild(child);
    double total = callgrindTotal(out);
    unlink(out.c_str());
    return total / kIdleEvents;
}

// Instructions of one status message of the server with a services text of
// 1023 characters (the longest), per message: `peers` peers connect while
// the plug-in runs paced idle events under callgrind, which counts only
// inside the message's function; each connection is welcomed with one.
// The first message of a run also reads the plug-in headers once; with
// `warm` a peer of its own is welcomed and gone before the count starts,
// so that the figure is the steady state.
double statusMessage(int peers, bool warm)
{
    ServerDisk disk;
    disk.config(1, 60);
    std::string protocol = "nfs@" + std::string(1017, 'D') + "@";   // 1022 + its tab = 1023
    disk.put("long.control", "echo '1," + protocol + ",Long services text'\n");
    ServerRig rig(disk);
    std::string out = "/tmp/vorn-bench-status-" + std::to_string(getpid()) + ".out";
    std::vector<std::string> argv = {"ip", "netns", "exec", rig.lan.netns(rig.serverHost)};
    for (const std::string &a : callgrind(out)) {
        argv.push_back(a);
    }
    argv.push_back("--toggle-collect=sendWelcomeMessage*");
    std::string tap = tapOnDisk(disk.path(), "VornServer");
    argv.insert(argv.end(), {driverPath(), "plugin", tap, disk.path(), "300", "paced"});
    Child child = spawnChild(argv);
    std::this_thread::sleep_for(std::chrono::seconds(3));   // loaded under valgrind
    if (warm) {
        int first = rig.connectClient();
        if (first < 0 || readBytes(first, 1216).size() != 1216) {
            std::fprintf(stderr, "plugin_bench: the first peer was not welcomed\n");
        }
        close(first);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));   // its slot freed
    }
    if (write(child.input, "go\n", 3) != 3) {
        std::fprintf(stderr, "plugin_bench: the driver went away\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));   // past the 50 unmeasured events
    std::vector<int> connected;
    for (int i = 0; i < peers; i++) {
        int fd = rig.connectNthClient(i);
        if (fd >= 0) {
            connected.push_back(fd);
        }
    }
    waitChild(child);
    int welcomed = 0;   // a peer that found no free slot got no message
    for (int fd : connected) {
        welcomed += readBytes(fd, 1216, 1000).size() == 1216 ? 1 : 0;
        close(fd);
    }
    if (welcomed != peers) {
        std::fprintf(stderr, "plugin_bench: %d of %d peers welcomed\n", welcomed, peers);
    }
    double total = callgrindTotal(out);
    unlink(out.c_str());
    return welcomed == 0 ? -1 : total / welcomed;
}

double sendFloor()
{
    std::string out = "/tmp/vorn-bench-send-" + std::to_string(getpid()) + ".out";
    std::vector<std::string> argv = callgrind(out);
    argv.insert(argv.end(), {driverPath(), "sendfloor", "100"});
    Child child = spawnChild(argv);
    waitChild(child);
    double total = callgrindTotal(out);
    unlink(out.c_str());
    return total / 100;
}

// Instructions per idle event of the client with 16 servers of the driver's
// own (datagrams: one datagram of a known server before each event), and
// the floors of the same.
double clientIdle(bool datagrams, bool floor)
{
    constexpr int kEvents = 1000;
    Lan lan;
    int host = lan.addHost();
    char pattern[] = "/tmp/vorn-bench-cdisk-XXXXXX";
    std::string disk = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    std::system(("mkdir -p '" + disk + "/ProgramFiles/Settings/VornClient'").c_str());
    writeFile(disk + "/ProgramFiles/Settings/VornClient/VornClient.ini",
              "servertimeout=60\r\nlogginglevel=0\r\n");
    std::string out = "/tmp/vorn-bench-client-" + std::to_string(getpid()) + ".out";
    std::vector<std::string> argv = {"ip", "netns", "exec", lan.netns(host)};
    for (const std::string &a : callgrind(out)) {
        argv.push_back(a);
    }
    const char *which = datagrams ? "datagrams" : "quiet";
    if (floor) {
        argv.insert(argv.end(), {driverPath(), "clientfloor", "16", std::to_string(kEvents), which});
    } else {
        argv.insert(argv.end(), {driverPath(), "client", tapOnDisk(disk, "VornClient"), disk, "16",
                                 std::to_string(kEvents), which});
    }
    Child child = spawnChild(argv);
    waitChild(child);
    double total = callgrindTotal(out);
    unlink(out.c_str());
    std::system(("rm -rf '" + disk + "'").c_str());
    return total / kEvents;
}

// Instructions of one redraw of a 12-line menu, with text or boxes only.
double menuRedraw(bool text)
{
    std::string out = "/tmp/vorn-bench-menu-" + std::to_string(getpid()) + ".out";
    std::vector<std::string> argv = callgrind(out);
    argv.insert(argv.end(), {driverPath(), "menu", text ? "TEXT" : "FILL", "20"});
    Child child = spawnChild(argv);
    waitChild(child);
    double total = callgrindTotal(out);
    unlink(out.c_str());
    return total / 20;
}

// CPU time of one process so far, in seconds: the run time the scheduler
// counted for each of its threads (to the nanosecond; the user and system
// ticks of /proc/PID/stat are samples at 4 ms that a box waking every
// 10 ms meets in a pattern), and the ticks of its reaped children.
double cpuSecondsOf(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid);
    double seconds = 0;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(dir + "/task", ec)) {
        std::ifstream stat(task.path() / "schedstat");
        double runNs = 0;
        if (stat >> runNs) {
            seconds += runNs / 1e9;
        }
    }
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return seconds;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 17 && fields >> field; i++) {
        if (i >= 16) {   // cutime, cstime
            ticks += std::atof(field.c_str());
        }
    }
    return seconds + ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process and its descendants (pvrsim runs the box in a PID namespace
// of its own: the process started, the namespace's init, the box).
void processTree(pid_t pid, std::vector<pid_t> *out)
{
    out->push_back(pid);
    std::string task = "/proc/" + std::to_string(pid) + "/task/";
    std::ifstream tasks(task + std::to_string(pid) + "/children");
    pid_t child;
    while (tasks >> child) {
        processTree(child, out);
    }
}

// CPU time of a box so far: every process of its tree.
double cpuSeconds(pid_t pid)
{
    std::vector<pid_t> tree;
    processTree(pid, &tree);
    double total = 0;
    for (pid_t p : tree) {
        total += cpuSecondsOf(p);
    }
    return total;
}

// Share of one core each process uses over the next kCpuSeconds, while
// `during` runs (it must return within about that time). Processes
// measured together see the same load of the machine.
std::vector<double> cpuShares(const std::vector<pid_t> &pids,
                              const std::function<void()> &during = {})
{
    std::vector<double> before;
    for (pid_t pid : pids) {
        before.push_back(cpuSeconds(pid));
    }
    auto start = Clock::now();
    if (during) {
        during();
    }
    std::this_thread::sleep_until(start + std::chrono::duration<double>(kCpuSeconds));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> shares;
    for (size_t i = 0; i < pids.size(); i++) {
        shares.push_back((cpuSeconds(pids[i]) - before[i]) / seconds * 100.0);
    }
    return shares;
}

double cpuShare(pid_t pid) { return cpuShares({pid})[0]; }

double idleBoxShare(const std::vector<std::string> &taps)
{
    Lan lan;
    int host = lan.addHost();
    Box box(lan, host, BoxOptions{taps, {}, ""});
    std::this_thread::sleep_for(std::chrono::seconds(1));   // past the start
    return cpuShare(box.pid());
}

// One server box and its clients, each an open connection to it.
struct PolledServer {
    explicit PolledServer(int level) : rig(disk)
    {
        disk.config(level, 60);
        rig.box = std::make_unique<Box>(
            rig.lan, rig.serverHost,
            BoxOptions{{tapOnDisk(disk.path(), "VornServer")}, {}, disk.path()});
    }
    ~PolledServer()
    {
        for (int fd : peers) {
            close(fd);
        }
    }
    void connect(int clients)
    {
        for (int i = 0; i < clients; i++) {
            int fd = rig.connectNthClient(static_cast<int>(peers.size()));   // retries while the listener is not up yet
            if (fd >= 0) {
                peers.push_back(fd);
            }
        }
    }
    ServerDisk disk;
    ServerRig rig;
    std::vector<int> peers;
};

// CPU shares of server boxes at the given logging levels, with `clients`
// clients each polling every 10 ms, measured over the same seconds.
std::vector<double> polledServerShares(const std::vector<int> &levels, int clients,
                                       size_t *heapPeak)
{
    std::vector<std::unique_ptr<PolledServer>> servers;
    std::vector<pid_t> pids;
    for (int level : levels) {
        servers.push_back(std::make_unique<PolledServer>(level));
        servers.back()->connect(clients);
        pids.push_back(servers.back()->rig.box->pid());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string poll = pollMessage();
    std::vector<double> shares = cpuShares(pids, [&] {
        char buffer[8192];
        auto next = Clock::now();
        int rounds = static_cast<int>(kCpuSeconds * 100) - 5;
        for (int round = 0; round < rounds; round++) {
            for (const auto &server : servers) {
                for (int fd : server->peers) {
                    (void)!send(fd, poll.data(), poll.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                    }
                }
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    if (heapPeak != nullptr && !servers.empty()) {
        *heapPeak = servers.back()->rig.box->heap().second;
    }
    return shares;
}

size_t clientHeapPeak()
{
    Lan lan;
    int host = lan.addHost();
    Box box(lan, host, BoxOptions{{tapFile("VornClient")}, {}, ""});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return box.heap().second;
}

// Bytes of .data, .sdata, .bss and .sbss of a plug-in file (`size -A`).
double staticBytes(const std::string &path)
{
    std::string command = "size -A '" + path + "'";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char line[256];
    double total = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        char name[128];
        double bytes = 0;
        if (std::sscanf(line, "%127s %lf", name, &bytes) == 2) {
            std::string n = name;
            if (n == ".data" || n == ".bss" || n == ".sdata" || n == ".sbss" ||
                n == ".data.rel.ro" || n == ".tbss" || n == ".tdata") {
                total += bytes;
            }
        }
    }
    pclose(p);
    return total;
}

// Rows of a Google Benchmark run (--benchmark_format=csv), under a prefix:
// each figure (the median of a repeated one) against the run's BM_Floor
// row, and each figure's counter
// bytes_sent, when it has one, against the bytes of one raw frame.
void addBenchmarkRows(const std::string &prefix, const std::string &csvPath)
{
    std::ifstream in(csvPath);
    std::string line;
    struct Figure {
        std::string name, unit;
        double time;
        double bytes;   // bytes_sent, -1 when none
    };
    std::vector<Figure> figures;
    Figure floor{"", "", -1, -1};
    size_t bytesColumn = 0;   // 0: the run has no such counter
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) {
            f.push_back(field);
        }
        if (!f.empty() && f[0] == "name") {
            for (size_t i = 1; i < f.size(); i++) {
                bytesColumn = f[i] == "\"bytes_sent\"" || f[i] == "bytes_sent" ? i : bytesColumn;
            }
            continue;
        }
        if (f.size() < 5 || f[0].rfind("\"BM_", 0) != 0) {
            continue;
        }
        double bytes = bytesColumn != 0 && bytesColumn < f.size() && !f[bytesColumn].empty()
                           ? std::atof(f[bytesColumn].c_str())
                           : -1;
        Figure figure{f[0].substr(4, f[0].size() - 5), f[4], std::atof(f[2].c_str()), bytes};
        // Of a figure run several times, the median stands for it.
        static const char *const kAggregates[] = {"_mean", "_stddev", "_cv"};
        bool aggregate = false;
        for (const char *a : kAggregates) {
            size_t n = std::strlen(a);
            aggregate = aggregate || (figure.name.size() > n &&
                                      figure.name.compare(figure.name.size() - n, n, a) == 0);
        }
        if (aggregate) {
            continue;
        }
        if (figure.name.size() > 7 && figure.name.compare(figure.name.size() - 7, 7, "_median") == 0) {
            figure.name.erase(figure.name.size() - 7);
        }
        // Options in the name (/real_time, /repeats:5) are left out.
        size_t options = figure.name.find('/');
        if (options != std::string::npos) {
            figure.name.erase(options);
        }
        if (figure.name.rfind("Floor", 0) == 0) {
            floor = figure;
        } else {
            figures.push_back(figure);
        }
    }
    for (const Figure &figure : figures) {
        addRow(prefix + figure.name, figure.unit, figure.time, floor.name, floor.time);
    }
    const double rawFrame = 720.0 * 576 * 4;
    for (const Figure &figure : figures) {
        if (figure.bytes >= 0) {
            addRow(prefix + figure.name + " bytes sent", "B", figure.bytes, "one raw frame", rawFrame);
        }
    }
}

// The goals the figures are held to, by row name: at most `limit` times the
// floor, at most the floor plus `limit`, or at most `limit` itself (in the
// row's unit). Rows without one show none.
enum class GoalKind { Ratio, OverFloor, Absolute };
struct Goal {
    const char *row;
    GoalKind kind;
    double limit;
};
const Goal kGoals[] = {
    {"remote_latency:KeyToPictureThroughTheClient", GoalKind::OverFloor, 12.0},
    {"remote_latency:KeyToPictureSpreadOverIdlePhases", GoalKind::OverFloor, 12.0},
    {"remote screen full frame sent -> shown", GoalKind::Absolute, 12.0},   // one idle period + 2 ms
    {"remote_client:DecodeAndPaintFullFrame", GoalKind::Ratio, 5.0},
    {"remote_screen:FullChangeMenu", GoalKind::Ratio, 5.0},
    {"remote_screen:SelectionMove", GoalKind::Ratio, 2.5},
    {"remote_screen:TakeScreenOneLineChange", GoalKind::Ratio, 1.5},
    {"script:ScriptStart", GoalKind::Ratio, 1.1},
    {"Play on server screen -> status message out", GoalKind::Ratio, 1.5},
    {"client control answer, full picture streaming", GoalKind::Absolute, 10.0},   // one idle period
    {"late client, 4 servers -> all start scripts", GoalKind::Absolute, 1500.0},
    {"late client, 4 servers -> all start scripts", GoalKind::Ratio, 2.0},
    {"late client, 16 servers -> all start scripts", GoalKind::Absolute, 1500.0},
    {"late client, 16 servers -> all start scripts", GoalKind::Ratio, 2.0},
    {"SIGKILL -> client's stop script", GoalKind::Ratio, 2.0},
    // Half the counts of version 1.20-Dev2 (3498 and 2313 Ir), when the
    // kit's log still read the firmware's clock on every event.
    {"server idle event, 16 clients", GoalKind::Absolute, 1749.0},
    {"client idle event, 16 servers", GoalKind::Absolute, 1156.0},
};

// The goal column of a row: what it must be and whether it is, each of its
// goals in turn; "" for none.
std::string goalText(const Row &r)
{
    std::string column;
    for (const Goal &g : kGoals) {
        if (r.what != g.row) {
            continue;
        }
        char text[48];
        bool met = false;
        switch (g.kind) {
        case GoalKind::Ratio:
            met = r.floor > 0 && r.value <= g.limit * r.floor;
            std::snprintf(text, sizeof text, "<= %.3gx floor", g.limit);
            break;
        case GoalKind::OverFloor:
            met = r.floor > 0 && r.value <= r.floor + g.limit;
            std::snprintf(text, sizeof text, "<= floor + %.3g %s", g.limit, r.unit.c_str());
            break;
        case GoalKind::Absolute:
            met = r.value <= g.limit;
            std::snprintf(text, sizeof text, "<= %.3g %s", g.limit, r.unit.c_str());
            break;
        }
        column += (column.empty() ? "" : ", ") + std::string(text) + (met ? " met" : " MISSED");
    }
    return column;
}

// An instruction count as the time it takes a 300 MHz core at one
// instruction a cycle, the box's processor at best.
std::string at300MHz(const Row &r)
{
    if (r.unit != "Ir") {
        return "";
    }
    char text[48];
    if (r.floor > 0) {
        std::snprintf(text, sizeof text, "%.4g / %.4g us", r.value / 300.0, r.floor / 300.0);
    } else {
        std::snprintf(text, sizeof text, "%.4g us", r.value / 300.0);
    }
    return text;
}

void printTable()
{
    std::fprintf(gTable, "\n%-46s %14s  %-36s %12s %8s  %-26s %s\n", "figure", "value", "floor",
                 "floor value", "ratio", "goal", "at 300 MHz (value / floor)");
    std::fprintf(gTable, "%s\n", std::string(170, '-').c_str());
    for (const Row &r : gRows) {
        char value[32], floor[32], ratio[16];
        std::snprintf(value, sizeof value, "%.4g %s", r.value, r.unit.c_str());
        if (r.floor > 0) {
            std::snprintf(floor, sizeof floor, "%.4g %s", r.floor, r.unit.c_str());
            std::snprintf(ratio, sizeof ratio, "%.2f", r.value / r.floor);
        } else {
            std::snprintf(floor, sizeof floor, "-");
            std::snprintf(ratio, sizeof ratio, "-");
        }
        std::fprintf(gTable, "%-46s %14s  %-36s %12s %8s  %-26s %s\n", r.what.c_str(), value,
                     r.floorWhat.c_str(), floor, ratio, goalText(r).c_str(), at300MHz(r).c_str());
    }
}

// ---- Latencies between two real boxes: a service of the server reaching
// the client's script. The client's script writes its first argument to a
// FIFO on the client's disk, which the bench reads as it comes.

// A plug-in file copied onto a box's disk (the box sees only its disk's
// files below the folders it covers), its path on the host.
std::string tapOnDisk(const std::string &disk, const std::string &name)
{
    std::string to = disk + "/ProgramFiles/" + name + ".tap";
    std::ifstream src(tapFile(name), std::ios::binary);
    std::ofstream(to, std::ios::binary) << src.rdbuf();
    return to;
}

// Median wall time of `sh -c true` started and waited for, in ms.
double shTrueMs(int reps)
{
    std::vector<double> ms;
    for (int i = 0; i < reps; i++) {
        auto t0 = Clock::now();
        Child child = spawnChild({"sh", "-c", "true"});
        waitChild(child);
        ms.push_back(msSince(t0));
    }
    return median(ms);
}

// A server disk whose one service is on while its state file says so. Start
// and stop use only the shell's built-ins, so that both cost one sh alone,
// and write their word in place (1<>, words of one length): a file
// truncated and written anew costs the disk more than the shell's start.
void benchServerDisk(const ServerDisk &disk, int frequency)
{
    disk.config(1, frequency);
    disk.put("bench.control",
             "case \"$1\" in\n"
             "start) echo 'on ' 1<> /mnt/hd/bench.on ;;\n"
             "stop) echo off 1<> /mnt/hd/bench.on ;;\n"
             "esac\n"
             "{ read state < /mnt/hd/bench.on; } 2>/dev/null\n"
             "if [ \"$state\" = on ]; then echo '1,bench@share@,Bench share';"
             " else echo '0,NULL,Bench share'; fi\n");
}

struct LatencyWorld {
    Lan lan;
    int serverHost = lan.addHost();
    int clientHost = lan.addHost();
    ServerDisk serverDisk;
    std::string clientDisk;
    int fifo = -1;
    std::unique_ptr<Box> server;
    std::unique_ptr<Box> client;

    explicit LatencyWorld(int clientTimeout)
    {
        benchServerDisk(serverDisk, 60);
        char pattern[] = "/tmp/vorn-bench-client-XXXXXX";
        clientDisk = mkdtemp(pattern) != nullptr ? pattern : "";
        std::string settings = clientDisk + "/ProgramFiles/Settings/VornClient";
        std::system(("mkdir -p '" + settings + "' '" + clientDisk + "/DataFiles'").c_str());
        writeFile(settings + "/VornClient.ini",
                  "servertimeout=" + std::to_string(clientTimeout) + "\r\nlogginglevel=0\r\n");
        writeFile(settings + "/bench", "#!/bin/sh\necho \"$1\" > /mnt/hd/events\necho 1,1,ok\n",
                  0755);
        std::string events = clientDisk + "/events";
        mkfifo(events.c_str(), 0644);
        fifo = open(events.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~LatencyWorld()
    {
        client.reset();
        server.reset();
        if (fifo >= 0) {
            close(fifo);
        }
        if (!clientDisk.empty()) {
            std::system(("rm -rf '" + clientDisk + "'").c_str());
        }
    }
    void startServer()
    {
        server = std::make_unique<Box>(
            lan, serverHost,
            BoxOptions{{tapOnDisk(serverDisk.path(), "VornServer")}, {}, serverDisk.path()});
    }
    void startClient()
    {
        client = std::make_unique<Box>(
            lan, clientHost, BoxOptions{{tapOnDisk(clientDisk, "VornClient")}, {}, clientDisk});
    }
    // The next word the client's script wrote within the time, "" when none.
    std::string nextEvent(int timeoutMs)
    {
        std::string word;
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            pollfd p{fifo, POLLIN, 0};
            poll(&p, 1, 20);
            char c;
            while (read(fifo, &c, 1) == 1) {
                if (c == '\n') {
                    return word;
                }
                word += c;
            }
        }
        return "";
    }
    // Waits for `want` from the client's script; ms from t0, -1 when it did not come.
    double waitEvent(const std::string &want, Clock::time_point t0, int timeoutMs)
    {
        for (;;) {
            std::string got = nextEvent(timeoutMs);
            if (got.empty()) {
                return -1;
            }
            if (got == want) {
                return msSince(t0);
            }
        }
    }
    void drain()
    {
        char buffer[256];
        while (read(fifo, buffer, sizeof buffer) > 0) {
        }
    }
};

// Median TCP round trip between two hosts of a LAN, in ms.
double tcpRoundTripMs(LatencyWorld &w, int reps)
{
    int listener = w.lan.socketIn(w.serverHost, AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(54999);
    inet_pton(AF_INET, w.lan.ip(w.serverHost).c_str(), &address.sin_addr);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        close(listener);
        return -1;
    }
    int out = w.lan.socketIn(w.clientHost, AF_INET, SOCK_STREAM);
    if (connect(out, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(out);
        close(listener);
        return -1;
    }
    int in = accept(listener, nullptr, nullptr);
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<double> ms;
    char byte = 'x';
    for (int i = 0; i < reps; i++) {
        auto t0 = Clock::now();
        if (send(out, &byte, 1, 0) != 1 || recv(in, &byte, 1, 0) != 1 ||
            send(in, &byte, 1, 0) != 1 || recv(out, &byte, 1, 0) != 1) {
            break;
        }
        ms.push_back(msSince(t0));
    }
    close(in);
    close(out);
    close(listener);
    return median(ms);
}

// A TCP connection of the bench's own from the client host to the server
// box's listener, open once the box has greeted it: after a kill of the
// box its end is what the kernel shows any peer, before a client can know.
// -1 when the box did not answer.
int peerOfBox(LatencyWorld &w)
{
    int peer = w.lan.socketIn(w.clientHost, AF_INET, SOCK_STREAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(54492);
    inet_pton(AF_INET, w.lan.ip(w.serverHost).c_str(), &to.sin_addr);
    char buffer[4096];
    pollfd p{peer, POLLIN, 0};
    if (connect(peer, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 || poll(&p, 1, 2000) <= 0 ||
        recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
        close(peer);
        return -1;
    }
    return peer;
}

// Ms from t0 until the peer reads its connection's end, -1 when it did not
// come within 5 s; what the box sent before is read and dropped.
double peerEndMs(int peer, Clock::time_point t0)
{
    char buffer[4096];
    for (int looks = 0; looks < 1000; looks++) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return -1;
        }
        if (recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
            return msSince(t0);
        }
    }
    return -1;
}

// Milliseconds a box without plug-ins takes to come up (its control socket answers).
double bareBoxStartMs(LatencyWorld &w, int reps)
{
    std::vector<double> ms;
    for (int i = 0; i < reps; i++) {
        auto t0 = Clock::now();
        Box box(w.lan, w.serverHost, BoxOptions{{}, {}, ""});
        ms.push_back(msSince(t0));
    }
    return median(ms);
}

// A client box that starts after `servers` running servers (broadcasting
// only every 5 minutes, so that their periodic datagrams are not what the
// client meets), timed from its start until its start script has run for
// every one of them; the median over `reps` client starts. The servers
// share the client's LAN; the client box is started anew each time.
double lateClientMs(LatencyWorld &w, int servers, int reps)
{
    constexpr int kRareBroadcasts = 11;   // the 5-minute frequency
    std::vector<std::unique_ptr<ServerDisk>> disks;
    std::vector<std::unique_ptr<Box>> boxes;
    for (int i = 0; i < servers; i++) {
        disks.push_back(std::make_unique<ServerDisk>());
        benchServerDisk(*disks.back(), kRareBroadcasts);
        int host = w.lan.addHost();
        boxes.push_back(std::make_unique<Box>(
            w.lan, host, BoxOptions{{tapOnDisk(disks.back()->path(), "VornServer")}, {}, disks.back()->path()}));
    }
    // Every server's own start run has ended before the client comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> ms;
    for (int round = 0; round < reps; round++) {
        w.client.reset();
        w.drain();
        // A server answers one asking address at most once a second: the
        // client box of the round before must not be what this one meets.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        auto t0 = Clock::now();
        w.startClient();
        int seen = 0;
        double last = -1;
        while (seen < servers) {
            last = w.waitEvent("start", t0, 10000);
            if (last < 0) {
                break;
            }
            seen++;
        }
        if (seen == servers) {
            ms.push_back(last);
        }
        w.client.reset();
        w.drain();
    }
    return ms.empty() ? -1 : median(ms);
}

void latencyRows()
{
    constexpr int kServerStarts = 5;
    constexpr int kChanges = 10;   // Play and Stop each, per server start
    constexpr int kKills = 9;
    constexpr int kTimeout = 3;    // the client's servertimeout, seconds
    LatencyWorld w(kTimeout);
    double sh = shTrueMs(30);
    double rtt = tcpRoundTripMs(w, 200);
    std::vector<double> first, play, stop, quit, kill, keyMs, sentMs;
    // The floor of a status message out, sampled between the keys: a shell
    // start, and a control command's way to the box and its answer back
    // (the key's way in, the message's way out).
    std::vector<double> shSamples, commandMs;
    w.startClient();
    for (int round = 0; round < kServerStarts; round++) {
        unlink((w.serverDisk.path() + "/bench.on").c_str());
        w.drain();
        auto t0 = Clock::now();
        w.startServer();
        first.push_back(w.waitEvent("start", t0, 10000));
        w.server->key(kKeyPlayList);
        // A peer of the bench's own sees when the server's status message leaves.
        int peer = peerOfBox(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto drainPeer = [&] {
            char buffer[4096];
            while (peer >= 0 && recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        };
        // When the server's status message reached the peer; false when it did not come.
        auto peerStatus = [&](Clock::time_point *at) {
            char buffer[4096];
            pollfd p{peer, POLLIN, 0};
            if (peer < 0 || poll(&p, 1, 2000) <= 0) {
                return false;
            }
            *at = Clock::now();
            (void)!recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            return true;
        };
        drainPeer();
        w.drain();
        // Pauses of 50 ms and a random part of one idle period, so that
        // the keys do not fall at the same place between the client's idle events.
        auto pause = [&] {
            std::this_thread::sleep_for(std::chrono::microseconds(50000 + std::rand() % 10000));
        };
        for (int i = 0; i < kChanges; i++) {
            t0 = Clock::now();
            w.server->key(kKeyStop);
            stop.push_back(w.waitEvent("stop", t0, 5000));
            drainPeer();
            pause();
            auto commandStart = Clock::now();
            w.server->command("tick");
            commandMs.push_back(msSince(commandStart));
            shSamples.push_back(shTrueMs(1));
            t0 = Clock::now();
            // The key is sent on a thread of its own, timed from its send,
            // so that the thread's start is not in the figure.
            Clock::time_point keySent, statusIn;
            std::thread press([&] {
                keySent = Clock::now();
                w.server->key(kKeyPlay);
                keyMs.push_back(msSince(keySent));
            });
            bool came = peerStatus(&statusIn);
            press.join();
            sentMs.push_back(came ? std::chrono::duration<double, std::milli>(statusIn - keySent).count()
                                  : -1.0);
            play.push_back(w.waitEvent("start", t0, 5000));
            drainPeer();
            pause();
        }
        w.drain();
        if (peer >= 0) {
            close(peer);
        }
        t0 = Clock::now();
        w.server->command("quit");
        quit.push_back(w.waitEvent("stop", t0, 10000));
        w.server->waitExit();
        w.server.reset();
    }
    std::vector<double> killEnd;
    for (int round = 0; round < kKills; round++) {
        w.drain();
        auto t0 = Clock::now();
        w.startServer();
        if (w.waitEvent("start", t0, 10000) < 0) {
            continue;
        }
        int peer = peerOfBox(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double end = -1;
        t0 = Clock::now();
        ::kill(w.server->pid(), SIGKILL);
        // The box's end as the bench's own peer sees it, beside the client.
        std::thread watch([&] { end = peer >= 0 ? peerEndMs(peer, t0) : -1; });
        kill.push_back(w.waitEvent("stop", t0, kTimeout * 3000 + 5000));
        watch.join();
        killEnd.push_back(end);
        if (peer >= 0) {
            close(peer);
        }
        w.server->waitExit();
        w.server.reset();
    }
    auto clean = [](std::vector<double> v) {
        v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
        return v;
    };
    double boxStart = bareBoxStartMs(w, 3);
    // The floors are the work itself: the box's start, the shells the
    // scripts need and the messages' way over the LAN. The waits that the
    // design adds (the first broadcast 0.1 s after the start, the next idle
    // event) are in the figures, not in the floors.
    addRow("server start -> client's first start script", "ms", median(clean(first)),
           "box up + 2 sh + TCP round trip", boxStart + 2 * sh + rtt);
    addRow("Play on server screen -> client's script", "ms", median(clean(play)),
           "2 sh + TCP round trip", 2 * sh + rtt);
    addRow("Play on server screen -> status message out", "ms", median(clean(sentMs)),
           "sh + control command round trip", median(shSamples) + median(commandMs));
    addRow("Stop on server screen -> client's script", "ms", median(clean(stop)),
           "2 sh + TCP round trip", 2 * sh + rtt);
    // Exiting goes out before the server's own shutdown run: one way over
    // the LAN and the client's stop script.
    addRow("quit -> client's stop script", "ms", median(clean(quit)),
           "sh + half a TCP round trip", sh + rtt / 2);
    // The kernel of the killed box ends its connections as the box's
    // processes end, seen by a peer of the bench's own in the same kills;
    // from then on the client's stop script.
    addRow("SIGKILL -> client's stop script", "ms", median(clean(kill)),
           "the killed box's connection end + sh", median(clean(killEnd)) + sh);
    // A box's plug-ins start before its control socket answers, so the
    // client's request and its scripts overlap the box's own start: the
    // start alone is what a late client cannot beat.
    for (int servers : {4, 16}) {
        double late = lateClientMs(w, servers, 3);
        addRow("late client, " + std::to_string(servers) + " servers -> all start scripts",
               "ms", late, "a bare box up", boxStart);
    }
    std::fprintf(stderr, "  the server's Play key itself (script run, messages sent, redraw): %.2f ms\n",
                 median(keyMs));
    std::fprintf(stderr, "  between the keys: sh %.2f ms, control command round trip %.3f ms\n",
                 median(shSamples), median(commandMs));
    std::fprintf(stderr, "  the killed box's connection end at its peer: %.3f ms (%zu/%d)\n",
                 median(clean(killEnd)), clean(killEnd).size(), kKills);
    std::fprintf(stderr, "  (%zu/%d, %zu/%d, %zu/%d, %zu/%d, %zu/%d figures; sh %.2f ms, RTT %.3f ms)\n",
                 clean(first).size(), kServerStarts, clean(play).size(), kServerStarts * kChanges,
                 clean(stop).size(), kServerStarts * kChanges, clean(quit).size(), kServerStarts,
                 clean(kill).size(), kKills, sh, rtt);
}

// ---- The remote screen's decode at the client: a stand-in remote-screen
// peer sends whole frames of changed tiles (32 runs a tile, about 220 KB a
// frame) and the frame-complete message, one at a time; the client box's
// CPU time a frame (receive, decode and paint, the box's system time
// included; the CPU of the same display polls over the same time without
// frames taken off) against copying one frame of
// 720 x 576 pixels, the wall time until the client's display shows it, and
// the slowest answer of the box's control socket while frames stream in
// without pause against the same with nothing streaming.
double frameCopyMs()
{
    std::vector<uint32_t> from(720 * 576, 0x123456), to(720 * 576);
    std::vector<double> ms;
    for (int i = 0; i < 50; i++) {
        auto t0 = Clock::now();
        std::memcpy(to.data(), from.data(), from.size() * sizeof(uint32_t));
        ms.push_back(msSince(t0));
        from[static_cast<size_t>(i)] = to[static_cast<size_t>(i) + 1];
    }
    return median(ms);
}

unsigned long displayGeneration(Box &box)
{
    std::string answer = box.command("display");
    return answer.rfind("ok ", 0) == 0 ? std::strtoul(answer.c_str() + 3, nullptr, 10) : 0;
}

void decodeRows()
{
    using namespace vorn::test::client;
    constexpr int kFrames = 60;
    ClientWorld world("servertimeout=60\nremoteborderwidth=10\nlogginglevel=0\n");
    world.box = std::make_unique<Box>(
        world.lan, world.clientHost,
        BoxOptions{{tapOnDisk(world.disk.root(), "VornClient")}, {}, world.disk.root()});
    FakeServer server(world.lan, world.serverHost, 54492);
    server.broadcast(datagram("0011223344AA", world.lan.ip(world.serverHost), "Remote", 22010, 54492, ""));
    if (server.accept() == -1) {
        std::fprintf(stderr, "plugin_bench: the client did not connect\n");
        return;
    }
    RemotePeer peer(world.lan, world.serverHost, 1413);
    world.box->command("event 0xB00 6");
    if (!peer.accept() || !peer.next()) {
        std::fprintf(stderr, "plugin_bench: no remote screen connection\n");
        return;
    }
    // Two full frames of 32 runs a tile (about 220 KB each), in turn, so
    // that every tile changes.
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t f = 0; f < 2; f++) {
        Words words;
        for (uint32_t n = 0; n < 1620; n++) {
            Words runs;
            for (uint32_t r = 0; r < 32; r++) {
                runs.push_back(run(((n + r + f) & 1) ? 0x2A3A55 : 0xFFFFFF - f, 8));
            }
            words = words + tileBlock(n, runs);
        }
        words = words + messageBlock(MID_FRAME_COMPLETE);
        frames.push_back(bytesOf(words));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Each frame sent, then the box's display watched (one control command
    // each 0.5 ms) until it shows the frame.
    std::vector<double> shown;
    int polls = 0;
    double before = cpuSeconds(world.box->pid());
    auto start = Clock::now();
    for (int i = 0; i < kFrames; i++) {
        unsigned long seen = displayGeneration(*world.box);
        polls++;
        auto t0 = Clock::now();
        peer.sendBytes(frames[static_cast<size_t>(i % 2)]);
        while (displayGeneration(*world.box) == seen && msSince(t0) < 3000) {
            polls++;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        shown.push_back(msSince(t0));
    }
    double cpu = cpuSeconds(world.box->pid()) - before;
    double wall = msSince(start);
    // The floor of the CPU figure: the same polls over the same time with
    // no frame, so that neither the polls nor the idle events count.
    before = cpuSeconds(world.box->pid());
    auto pollStart = Clock::now();
    for (int i = 0; i < polls; i++) {
        displayGeneration(*world.box);
        std::this_thread::sleep_until(pollStart + std::chrono::duration<double, std::milli>(wall * (i + 1) / polls));
    }
    double pollCpu = cpuSeconds(world.box->pid()) - before;
    std::fprintf(stderr, "  (%d frames of %zu bytes in %.0f ms, %d polls)\n", kFrames, frames[0].size(),
                 wall, polls);

    // The control socket while full pictures stream in without pause, and
    // the same commands without them: the slowest answer of each.
    auto slowestAnswer = [&](int count) {
        double slowest = 0;
        for (int i = 0; i < count; i++) {
            auto t0 = Clock::now();
            world.box->command("tick");
            slowest = std::max(slowest, msSince(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return slowest;
    };
    double quiet = slowestAnswer(100);
    std::atomic<bool> stop{false};
    std::vector<uint8_t> both = frames[0];
    both.insert(both.end(), frames[1].begin(), frames[1].end());
    std::thread streamer([&] { peer.stream(both, stop, std::chrono::seconds(10)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double streaming = slowestAnswer(100);
    stop = true;
    streamer.join();

    double copy = frameCopyMs();
    addRow("remote screen 220 KB frame, client box CPU", "ms", (cpu - pollCpu) * 1000.0 / kFrames,
           "one frame copied", copy);
    addRow("remote screen full frame sent -> shown", "ms", median(shown),
           "5 ms idle wait + one frame copied", 5.0 + copy);
    addRow("client control answer, full picture streaming", "ms", streaming,
           "the same, nothing streaming", quiet);
}

// The table's rows in their order: a key (for --only) and what measures them.
struct Group {
    const char *key;
    bool micro;   // part of --micro
    std::function<void()> measure;
};

std::vector<Group> groups()
{
    return {
        {"server-idle", true,
         [] {
             addRow("server idle event, 0 clients", "Ir", serverIdle(0), "poll alone", floorIdle(0));
             addRow("server idle event, 16 clients", "Ir", serverIdle(16), "poll + a poll of 16 alone",
                    floorIdle(16));
         }},
        {"client-idle", true,
         [] {
             double quiet = clientIdle(false, false);
             double quietFloor = clientIdle(false, true);
             addRow("client idle event, 16 servers", "Ir", quiet, "recvfrom + a poll of 16 alone",
                    quietFloor);
             addRow("one datagram of a known server (client)", "Ir",
                    clientIdle(true, false) - quiet, "its recvfrom alone",
                    clientIdle(true, true) - quietFloor);
         }},
        {"status", true,
         [] {
             double floor = sendFloor();
             addRow("one status message, 1023-char services", "Ir", statusMessage(16, true),
                    "1216 bytes copied + send alone", floor);
             addRow("first status message (reads plug-in headers)", "Ir",
                    statusMessage(1, false), "1216 bytes copied + send alone", floor);
         }},
        {"menu", true,
         [] {
             addRow("redraw of a 12-line menu (OSD text)", "Ir", menuRedraw(true),
                    "the lines' boxes filled alone", menuRedraw(false));
         }},
        {"cpu", false,
         [] {
             double bare = idleBoxShare({});
             addRow("CPU, idle server box, 10 s", "%", idleBoxShare({tapFile("VornServer")}),
                    "box without plug-ins", bare);
             addRow("CPU, idle client box, 10 s", "%", idleBoxShare({tapFile("VornClient")}),
                    "box without plug-ins", bare);
         }},
        {"log", false,
         [] {
             size_t heap = 0;
             std::vector<double> shares = polledServerShares({1, 3}, 16, &heap);
             addRow("CPU, server log level 3, 16 clients / 10 ms", "%", shares[1],
                    "the same at log level 1", shares[0]);
             addRow("heap peak, server with 16 clients", "B", static_cast<double>(heap), "", -1);
             addRow("heap peak, idle client", "B", static_cast<double>(clientHeapPeak()), "", -1);
         }},
        {"latency", false, latencyRows},
        {"decode", false, decodeRows},
        {"static", true,
         [] {
             addRow("static memory VornServer.tap", "B", staticBytes(tapFile("VornServer")), "", -1);
             addRow("static memory VornClient.tap", "B", staticBytes(tapFile("VornClient")), "", -1);
         }},
    };
}

int run(int argc, char **argv)
{
    // --micro: the callgrind figures and sizes only; --only KEY (repeatable):
    // only those groups of rows; --rows PREFIX CSV (repeatable): Google
    // Benchmark figures to add to the table.
    bool quick = false;
    std::vector<std::string> only;
    std::vector<std::pair<std::string, std::string>> extra;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--micro") {
            quick = true;
        } else if (a == "--only" && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else if (a == "--rows" && i + 2 < argc) {
            extra.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else {
            std::fprintf(stderr, "usage: plugin_bench [--micro] [--only KEY]... [--rows PREFIX CSV]...\n");
            return 2;
        }
    }
    if (!canMakeNamespaces()) {
        std::fprintf(stderr, "plugin_bench: needs root (network namespaces)\n");
        return 2;
    }
    std::fprintf(stderr, "measuring (boxes on a private LAN):\n");
    for (const Group &g : groups()) {
        bool wanted = only.empty() ? (g.micro || !quick)
                                   : std::find(only.begin(), only.end(), g.key) != only.end();
        if (wanted) {
            g.measure();
        }
    }
    for (const auto &[prefix, path] : extra) {
        addBenchmarkRows(prefix, path);
    }
    printTable();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // The boxes' consoles go nowhere; the table goes to standard output.
    int table = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (table < 0 || null < 0 || dup2(null, 1) < 0) {
        return 2;
    }
    close(null);
    gTable = fdopen(table, "w");
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "plugin_bench: %s\n", e.what());
        return 1;
    }
}
