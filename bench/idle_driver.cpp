// Runs a plug-in's idle event in this process, under callgrind, for the
// benchmark: the real plug-in file is loaded into the in-process firmware
// model and its idle event is dispatched with instrumentation on, or (the
// floor) only the system calls the idle event makes are done in a loop.
// Started by plugin_bench inside a host namespace of its LAN:
//   idle_driver plugin TAP DISK EVENTS [paced]   load TAP on DISK; wait for
//                                         "go" on stdin (the bench connects its
//                                         peers meanwhile), then measure
//                                         (paced: 10 ms between the events)
//   idle_driver floor CLIENTS EVENTS     per event: poll on a listener (no
//                                         connection waits), recv on each of
//                                         CLIENTS sockets
//   idle_driver client TAP DISK SERVERS EVENTS quiet|datagrams
//                                         the client plug-in with SERVERS
//                                         servers of its own; with datagrams
//                                         one waits before each idle event
//   idle_driver clientfloor SERVERS EVENTS quiet|datagrams   its floor
//   idle_driver sendfloor MESSAGES        1216 bytes written and sent
//   idle_driver menu TEXT|FILL EVENTS     a menu of 12 lines drawn and shown,
//                                         with its texts or (the floor) only
//                                         the lines' boxes filled
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_host.hpp"

namespace fw = vorn::fw;

namespace {

constexpr int kSlots = 16;   // the server's client slots

bool stdinSays(const char *word)
{
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
        return false;
    }
    char line[64] = {};
    if (read(0, line, sizeof line - 1) <= 0) {
        return true;   // the bench went away: measure and end
    }
    return std::string(line).find(word) != std::string::npos;
}

// Enters the box's namespaces on disk and loads the plug-in file; false,
// said on stderr, when either fails.
bool bootBox(const std::string &tap, const std::string &disk)
{
    std::string error;
    if (fw::enterBoxNamespaces(disk, &error) < 0) {
        std::fprintf(stderr, "idle_driver: %s\n", error.c_str());
        return false;
    }
    fw::BoxConfig config;
    config.diskDir = disk;
    config.firmwareDat = fw::defaultFirmwareDat();
    fw::interfaceMac("eth0", &config.mac);
    fw::configure(config);
    if (fw::loadPlugin(tap, &error) != 1) {
        std::fprintf(stderr, "idle_driver: %s\n", error.c_str());
        return false;
    }
    return true;
}

int runPlugin(const std::string &tap, const std::string &disk, int events, bool paced)
{
    if (!bootBox(tap, disk)) {
        return 1;
    }
    std::printf("loaded\n");
    std::fflush(stdout);
    for (int i = 0; i < 6000 && !stdinSays("go"); i++) {   // at most a minute
        fw::dispatch(EVT_IDLE, 0, 0);
        usleep(10000);
    }
    for (int i = 0; i < 50; i++) {   // the peers' connections are taken
        fw::dispatch(EVT_IDLE, 0, 0);
        usleep(10000);
    }
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < events; i++) {
        fw::dispatch(EVT_IDLE, 0, 0);
        if (paced) {
            usleep(10000);
        }
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    fw::unloadAll();
    return 0;
}

// A TCP listener on a free loopback port (extra: SOCK_NONBLOCK or 0), its
// address in *address; -1, said on stderr, when it cannot be made.
int loopbackListener(int extra, int backlog, sockaddr_in *address)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra, 0);
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof *address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(address), size) != 0 ||
        listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(address), &size) != 0) {
        std::perror("idle_driver: listener");
        return -1;
    }
    return listener;
}

// A socket connected to address; -1, said on stderr, when the connect fails.
int connectTo(const sockaddr_in &address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::perror("idle_driver: connect");
        return -1;
    }
    return fd;
}

int runFloor(int clients, int events)
{
    sockaddr_in address{};
    int listener = loopbackListener(SOCK_NONBLOCK, kSlots, &address);
    if (listener < 0) {
        return 1;
    }
    std::vector<int> peers, accepted;
    for (int i = 0; i < clients; i++) {
        int fd = connectTo(address);
        if (fd < 0) {
            return 1;
        }
        peers.push_back(fd);
        pollfd p{listener, POLLIN, 0};
        poll(&p, 1, 1000);
        accepted.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    unsigned char buffer[64];
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < events; i++) {
        pollfd p{listener, POLLIN, 0};
        poll(&p, 1, 0);
        for (int fd : accepted) {
            (void)!recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        }
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    for (int fd : peers) {
        close(fd);
    }
    for (int fd : accepted) {
        close(fd);
    }
    close(listener);
    return 0;
}

// The client plug-in with `servers` servers: listeners of this process on
// the loopback, each announced by datagrams from an address of its own
// (127.0.0.1, .2, ...: the client takes no datagram from its own eth0
// address, and at most four servers of one address), connected to before
// the measurement. With `datagrams`, one more datagram of the first server (a
// known one) waits before each measured idle event.
int runClient(const std::string &tap, const std::string &disk, int servers, int events,
              bool datagrams)
{
    if (!bootBox(tap, disk)) {
        return 1;
    }
    std::vector<int> listeners;
    std::vector<int> senders;
    std::vector<std::string> texts;
    for (int i = 0; i < servers; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i));
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(udp, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            std::perror("idle_driver: server sender");
            return 1;
        }
        address.sin_port = htons(static_cast<uint16_t>(50001 + i));
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd, 4) != 0) {
            std::perror("idle_driver: server listener");
            return 1;
        }
        listeners.push_back(fd);
        senders.push_back(udp);
        char text[256];
        std::snprintf(text, sizeof text,
                      "KOOKABURRA\t0200000000%02X\t127.0.0.%d\tBench %d\t%d\t%d\t\tARRUBAKOOK\r\n",
                      i, i + 1, i, 0x1234, 50001 + i);
        texts.push_back(text);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(54492);
    for (size_t i = 0; i < texts.size(); i++) {
        sendto(senders[i], texts[i].data(), texts[i].size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to);
    }
    for (int i = 0; i < 100; i++) {   // a second: found, connected
        fw::dispatch(EVT_IDLE, 0, 0);
        usleep(10000);
    }
    std::vector<int> accepted;
    for (int fd : listeners) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            accepted.push_back(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        }
    }
    if (static_cast<int>(accepted.size()) != servers) {
        std::fprintf(stderr, "idle_driver: %zu of %d servers connected\n", accepted.size(), servers);
    }
    const std::string &again = texts.empty() ? std::string() : texts[0];
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < events; i++) {
        if (datagrams && !again.empty()) {
            sendto(senders[0], again.data(), again.size(), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to);
        }
        fw::dispatch(EVT_IDLE, 0, 0);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    fw::unloadAll();
    for (int fd : accepted) {
        close(fd);
    }
    for (int fd : listeners) {
        close(fd);
    }
    for (int fd : senders) {
        close(fd);
    }
    return 0;
}

// Floors of the client's idle event: per event one recvfrom on a UDP socket
// and one recv on each of `servers` connected sockets, all finding nothing;
// with `datagrams`, a datagram waits and is read (the sendto is not counted).
int runClientFloor(int servers, int events, bool datagrams)
{
    sockaddr_in address{};
    int listener = loopbackListener(0, kSlots, &address);
    if (listener < 0) {
        return 1;
    }
    std::vector<int> peers;
    for (int i = 0; i < servers; i++) {
        int fd = connectTo(address);
        if (fd < 0) {
            return 1;
        }
        peers.push_back(fd);
    }
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t ownSize = sizeof own;
    bind(udp, reinterpret_cast<sockaddr *>(&own), ownSize);
    getsockname(udp, reinterpret_cast<sockaddr *>(&own), &ownSize);
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char text[] = "KOOKABURRA\t020000000000\t127.0.0.1\tBench 0\t4660\t50001\t\tARRUBAKOOK\r\n";
    static char buffer[10240];
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < events; i++) {
        if (datagrams) {
            sendto(sender, text, sizeof text - 1, 0, reinterpret_cast<sockaddr *>(&own), sizeof own);
        }
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        while (recvfrom(udp, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                        &fromSize) > 0) {
        }
        for (int fd : peers) {
            (void)!recv(fd, buffer, 64, MSG_DONTWAIT);
        }
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    for (int fd : peers) {
        close(fd);
    }
    close(listener);
    close(udp);
    close(sender);
    return 0;
}

// The floor of one status message: its 1216 bytes written and sent on a
// TCP connection, the other end read (not counted).
int runSendFloor(int messages)
{
    sockaddr_in address{};
    int listener = loopbackListener(0, 1, &address);
    if (listener < 0) {
        return 1;
    }
    int out = connectTo(address);
    if (out < 0) {
        return 1;
    }
    int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    static unsigned char source[1216], message[1216], sink[4096];
    for (size_t i = 0; i < sizeof source; i++) {
        source[i] = static_cast<unsigned char>(i);
    }
    for (int i = 0; i < messages; i++) {
        CALLGRIND_START_INSTRUMENTATION;
        std::memcpy(message, source, sizeof message);
        (void)!send(out, message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL);
        CALLGRIND_STOP_INSTRUMENTATION;
        size_t got = 0;
        while (got < sizeof message) {
            ssize_t n = recv(in, sink, sizeof sink, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    close(in);
    close(out);
    close(listener);
    return 0;
}

int runMenu(bool text, int events)
{
    fw::BoxConfig config;
    config.diskDir = "/tmp";
    fw::configure(config);
    word rgn = TAP_Osd_Create(0, 0, fw::kScreenWidth, fw::kScreenHeight, 0, 0);
    const char *lines[] = {"NFS share of DataFiles", "Web listing", "SFTP (dropbear)",
                           "Samba share", "Media server", "Time service"};
    auto draw = [&] {
        for (int line = 0; line < 12; line++) {
            dword y = 80 + static_cast<dword>(line) * 36;
            dword bg = line == 3 ? 0xFFF0C020 : 0xFF2A3A55;
            if (text) {
                char label[64];
                std::snprintf(label, sizeof label, "%d  %s   Running", line + 1, lines[line % 6]);
                TAP_Osd_PutString(rgn, 60, y, 660, label, 0xFFFFFFFF, bg, 19);
            } else {
                TAP_Osd_FillBox(rgn, 60, y, 420, 25, bg);
            }
        }
        TAP_Osd_Sync();
    };
    draw();   // the first drawing, not measured
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < events; i++) {
        draw();
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "plugin" && (argc == 5 || argc == 6)) {
        return runPlugin(argv[2], argv[3], std::atoi(argv[4]),
                         argc == 6 && std::string(argv[5]) == "paced");
    }
    if (mode == "floor" && argc == 4) {
        return runFloor(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (mode == "client" && argc == 7) {
        return runClient(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                         std::string(argv[6]) == "datagrams");
    }
    if (mode == "clientfloor" && argc == 5) {
        return runClientFloor(std::atoi(argv[2]), std::atoi(argv[3]),
                              std::string(argv[4]) == "datagrams");
    }
    if (mode == "sendfloor" && argc == 3) {
        return runSendFloor(std::atoi(argv[2]));
    }
    if (mode == "menu" && argc == 4) {
        return runMenu(std::string(argv[2]) == "TEXT", std::atoi(argv[3]));
    }
    std::fprintf(stderr, "usage: idle_driver plugin TAP DISK EVENTS [paced] | floor CLIENTS EVENTS"
                         " | menu TEXT|FILL EVENTS | client TAP DISK SERVERS EVENTS"
                         " quiet|datagrams | clientfloor SERVERS EVENTS quiet|datagrams"
                         " | sendfloor MESSAGES\n");
    return 2;
}
