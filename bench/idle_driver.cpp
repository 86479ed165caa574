// Runs a plug-in's idle event in this process, under callgrind, for the
// benchmark: the real plug-in file is loaded into the in-process firmware
// model and its idle event is dispatched with instrumentation on, or (the
// floor) only the system calls the idle event makes are done in a loop.
// Started by plugin_bench inside a host namespace of its LAN:
//   idle_driver plugin TAP DISK EVENTS   load TAP on DISK; wait for "go" on
//                                         stdin (the bench connects its
//                                         peers meanwhile), then measure
//   idle_driver floor CLIENTS EVENTS     per event: poll on a listener (no
//                                         connection waits), recv on each of
//                                         CLIENTS sockets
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

int runPlugin(const std::string &tap, const std::string &disk, int events)
{
    std::string error;
    if (fw::enterBoxNamespaces(disk, &error) < 0) {
        std::fprintf(stderr, "idle_driver: %s\n", error.c_str());
        return 1;
    }
    fw::BoxConfig config;
    config.diskDir = disk;
    config.firmwareDat = fw::defaultFirmwareDat();
    fw::interfaceMac("eth0", &config.mac);
    fw::configure(config);
    if (fw::loadPlugin(tap, &error) != 1) {
        std::fprintf(stderr, "idle_driver: %s\n", error.c_str());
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
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    fw::unloadAll();
    return 0;
}

int runFloor(int clients, int events)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(listener, kSlots) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::perror("idle_driver: listener");
        return 1;
    }
    std::vector<int> peers, accepted;
    for (int i = 0; i < clients; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            std::perror("idle_driver: connect");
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
    if (mode == "plugin" && argc == 5) {
        return runPlugin(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (mode == "floor" && argc == 4) {
        return runFloor(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (mode == "menu" && argc == 4) {
        return runMenu(std::string(argv[2]) == "TEXT", std::atoi(argv[3]));
    }
    std::fprintf(stderr, "usage: idle_driver plugin TAP DISK EVENTS | floor CLIENTS EVENTS"
                         " | menu TEXT|FILL EVENTS\n");
    return 2;
}
