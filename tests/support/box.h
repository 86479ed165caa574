// Test support: emulated boxes on a private LAN. A Lan is a set of network
// namespaces made by the test itself (one bridge namespace and one namespace
// per host, joined by veth pairs), so that nothing a test sends ever leaves
// them. A Box is one pvrsim process started in a host's namespace, driven
// through its control socket, with its console captured. Everything is torn
// down, and every process the test started ended by its id, in destructors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

// Paths of the build, so tests find the binaries wherever the tree is built.
std::string pvrsimPath();                   // the pvrsim binary
// The command that runs pvrsim: its path, after the emulator of a cross
// build (e.g. {"qemu-mips", "-L", "/usr/mips-linux-gnu", ".../pvrsim"}).
std::vector<std::string> pvrsimCommand();
// What pvrsim prints (stdout and stderr) when run with args outside any
// box, e.g. {"--help"}, and its exit status.
std::pair<int, std::string> runPvrsim(const std::vector<std::string> &args);
// Runs a command line by the shell and keeps its standard output (when
// output is not null); its exit status, -1 when it did not end normally.
int runShell(const std::string &command, std::string *output);
// text as one word of a shell command line, whatever it holds.
std::string shellQuoted(const std::string &text);
std::string tapPath(const std::string &name);  // e.g. tapPath("VornServer") -> .../VornServer.tap
std::string sourceDir();                    // top of the source tree
// The build's libtap without the firmware internals (FW_*), as a box's
// firmware may be: the folder that holds its libtap.so.1. A box started
// with it in LD_LIBRARY_PATH runs on that firmware.
std::string firmwareBareDir();

// True when the process may create network namespaces (root). Tests that
// need a LAN call GTEST_SKIP() when not.
bool canMakeNamespaces();

class Lan {
  public:
    Lan();                                  // bridge namespace, subnet 10.213.<n>.0/24
    ~Lan();
    Lan(const Lan &) = delete;
    Lan &operator=(const Lan &) = delete;

    // A host namespace with "eth0" (address .<index+1>, a default route on
    // eth0 so that 255.255.255.255 can be sent, and the given hardware address,
    // 12 hex digits, or a made-up one when empty). Returns the host's index.
    int addHost(const std::string &mac = "");
    const std::string &netns(int host) const;   // name for `ip netns exec`
    std::string ip(int host) const;             // dotted address of its eth0
    std::string mac(int host) const;            // 12 upper-case hex digits

    // A socket (socket(2) arguments) made inside the host's namespace; it
    // keeps working from any thread. The caller owns and closes it.
    int socketIn(int host, int domain, int type, int protocol = 0) const;
    // An IPv4 socket of type in host's namespace, bound to every address at
    // port with SO_REUSEADDR; -1 when it cannot be bound.
    int boundSocketIn(int host, int type, int port) const;
    // Runs fn on a thread whose network namespace is the host's, and waits.
    void runIn(int host, const std::function<void()> &fn) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct BoxOptions {
    std::vector<std::string> taps;          // plug-in files, loaded in order
    std::vector<std::string> args;          // further pvrsim options, e.g. {"--boot-reason", "3"}
                                            // or kBusyboxUserland
    std::string disk;                       // disk folder; a fresh temporary one when empty
    // Ticks move only by advance() (and the plug-ins' TAP_Delay, which then
    // returns at once); idle events still come every 10 ms at a standing counter.
    bool manualClock = false;
    // The box's plug-ins break rules of TAP calls on purpose (the firmware's
    // own tests); otherwise a misuse the box reports fails the test at the
    // box's end.
    bool misuseExpected = false;
};
// The further options of a box with busybox alone in its root, as on a bare box.
inline const std::vector<std::string> kBusyboxUserland = {"--userland", "busybox"};
// The option of a box that keeps the machine's privilege, for the kernel's
// NFS and CIFS clients (its scripts then reach the machine). The boxes of
// an emulated target always get it.
inline const char *const kHostPrivilege = "--host-privilege";

class Box {
  public:
    // Starts pvrsim in the host's namespace with a control socket and waits
    // until the control socket answers.
    Box(const Lan &lan, int host, BoxOptions options);
    // Quits, then ends the process by its id if needed. A test fails here
    // when a plug-in left heap behind or (unless misuseExpected) the box
    // reported a misuse of a TAP call.
    ~Box();
    Box(const Box &) = delete;
    Box &operator=(const Box &) = delete;

    // One control command on a connection of its own; returns the answer
    // line ("ok ...", "error ...").
    std::string command(const std::string &line);
    void key(unsigned code);                // "key CODE", expects "ok"
    void key(const std::string &name);      // "key NAME", e.g. key("Play")
    // Manual clock: runs `ticks` idle events one tick apart; the tick counter
    // reached (0 with a test failure when the box refuses).
    unsigned long advance(unsigned long ticks);
    // The firmware heap's bytes in use and peak ("heap" answers "ok INUSE
    // PEAK"); zeros with a test failure when the box refuses.
    std::pair<unsigned long, unsigned long> heap();
    // Everything the box printed on its console so far.
    std::string console() const;
    // Waits until the console holds text (from position `from` on); true when seen.
    bool waitConsole(const std::string &text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     size_t from = 0);
    // Waits for the process to end; its exit status, or -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Writes the visible OSD to a PNG file and returns its pixels
    // (720 x 576, RGBA, row by row).
    std::vector<unsigned char> snapshot(const std::string &pngPath);
    pid_t pid() const;                      // pvrsim as started: the process to signal or kill
    const std::string &controlPath() const;  // the box's control socket
    const std::string &disk() const;        // the box's disk folder (the host path)
    // Runs a shell command inside the box's mount, network and PID
    // namespaces (for example to mount something there), and its user
    // namespace as its root, so that whatever it leaves running ends with
    // the box; its exit status.
    int shellInBox(const std::string &command);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A host's TCP sockets as /proc/net/tcp shows them in its namespace.
struct TcpSocket {
    unsigned localPort;
    unsigned remotePort;
    unsigned state;        // kTcpEstablished, kTcpListen, ...
    size_t sendQueue;      // bytes sent, not yet acknowledged (listening: 0)
    size_t receiveQueue;   // bytes received, not yet read (listening: connections waiting)
};
constexpr unsigned kTcpEstablished = 0x01;
constexpr unsigned kTcpListen = 0x0A;
std::vector<TcpSocket> tcpSockets(const Lan &lan, int host);

// The queues of a host's TCP connections that have the port at either end,
// summed (what /proc/net/tcp shows in the host's namespace): bytes sent but
// not yet acknowledged by the peer, and bytes received but not yet read.
struct TcpQueues {
    size_t unacknowledged = 0;
    size_t unread = 0;
};
TcpQueues tcpQueues(const Lan &lan, int host, unsigned port);
// Waits until what host `from` sent on connections of the port has reached
// host `to` and been read there (both queues empty); true when so in time.
// A test uses it before advancing a manual clock, so that a message is
// taken in at the tick it was sent, not at a later one.
bool waitDelivered(const Lan &lan, int from, int to, unsigned port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// TCP_NODELAY of the box's TCP sockets whose local or remote port is port
// (the box's processes' descriptors, copied with pidfd_getfd): 1 when every
// one has it, 0 when one has not, -1 when there is none, -2 when the
// descriptors cannot be copied here (an emulated target's kernel calls).
int boxNoDelay(const Box &box, unsigned port);

// Reads an RGBA pixel from a snapshot: {r, g, b, a}.
struct Rgba {
    unsigned char r, g, b, a;
};
Rgba pixelAt(const std::vector<unsigned char> &rgba, int x, int y);

// Closes fd (when not -1) and sets it to -1; with reset the peer gets a
// reset (RST) instead of an orderly end.
void closeSocket(int &fd, bool reset);

// A new empty folder /tmp/STEM-XXXXXX of the test's own; throws when none
// can be made.
std::string makeTempDir(const std::string &stem);

// A file's whole content ("" when missing).
std::string readFile(const std::string &path);
// Number of times text occurs in haystack (occurrences that do not overlap).
size_t countOf(const std::string &haystack, const std::string &text);
void writeFile(const std::string &path, const std::string &content, int mode = 0644);

}  // namespace vorn::test
