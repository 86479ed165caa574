// Attacks from the LAN on a server box, and a heap that runs short: peers
// that vanish while holding every client slot, a burst of connects that
// close at once, a service the heap cannot hold. Honest clients still get
// in, and what the server leaves out it says in its log.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "box_test.h"
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "attack.h"
#include "server_rig.h"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

class ServerFaults : public BoxTest {
  protected:
    void startServer()
    {
        disk.config(2, 11);
        disk.put("a.control", "echo '1,nfs,Shares'\n");
        rig.start();
        rig.waitListening();
    }
    // A connect from the peer host that is not waited for longer than the
    // time; the socket once made, -1 when not made in time.
    int connectWithin(std::chrono::milliseconds time)
    {
        int fd = rig.lan.socketIn(rig.peerHost, AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(kServerPort));
        inet_pton(AF_INET, rig.serverIp().c_str(), &address.sin_addr);
        (void)connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        pollfd p{fd, POLLOUT, 0};
        int error = -1;
        socklen_t size = sizeof(error);
        if (poll(&p, 1, static_cast<int>(time.count())) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close(fd);
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

    ServerDisk disk;
    ServerRig rig{disk};
};

// What `ss -o` shows for the server's end of its client connections.
std::string socketTimers(const Lan &lan, int host)
{
    std::string command = "ip netns exec " + lan.netns(host) +
                          " ss -tnoH state established '( sport = :" +
                          std::to_string(kServerPort) + " )'";
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

// A silent client's connection is probed after at most 10 s of silence.
TEST_F(ServerFaults, AcceptedConnectionsAreProbedWhenSilent)
{
    startServer();
    int fd = rig.connectClient();
    ASSERT_EQ(1216u, readBytes(fd, 1216).size());
    std::string timers = socketTimers(rig.lan, rig.serverHost);
    size_t at = timers.find("timer:(keepalive,");
    ASSERT_NE(std::string::npos, at) << timers;
    double seconds = std::strtod(timers.c_str() + at + 17, nullptr);
    EXPECT_GT(seconds, 0.0) << timers;
    EXPECT_LE(seconds, 10.0) << timers;
    close(fd);
}

// Peers on four machines (four slots each at most) that take every free
// slot and then vanish (their links go down) are dropped within about
// 30 s; the honest client waiting meanwhile then gets its greeting, and a
// silent but live client keeps its slot.
TEST_F(ServerFaults, VanishedPeersFreeTheirSlots)
{
    startServer();
    int silent = rig.connectClient();
    ASSERT_EQ(1216u, readBytes(silent, 1216).size());
    std::vector<std::unique_ptr<HalfOpenPeers>> machines;
    for (int count : {4, 4, 4, 3}) {
        int attacker = rig.lan.addHost();
        machines.push_back(
            std::make_unique<HalfOpenPeers>(rig.lan, attacker, rig.serverIp(), kServerPort, count));
        ASSERT_EQ(count, machines.back()->connected());
    }
    ASSERT_TRUE(rig.waitLine("} [15]."));

    int honest = connectWithin(std::chrono::seconds(2));
    ASSERT_NE(-1, honest);
    EXPECT_EQ(0u, readBytes(honest, 1216, 1000).size()) << "every slot should be taken";
    for (auto &peers : machines) {
        peers->vanish();
    }
    auto vanished = Clock::now();
    EXPECT_EQ(1216u, readBytes(honest, 1216, 40000).size());
    EXPECT_LT(Clock::now() - vanished, std::chrono::seconds(32));
    // The silent client answered every probe: its Poll is still answered.
    sendBytes(silent, pollMessage());
    std::string alive = readMessage(silent);
    ASSERT_EQ(48u, alive.size());
    EXPECT_EQ(3u, le32(alive, 8));
    close(honest);
    close(silent);
}

// A burst of connects that close at once waits in the listen queue: an
// honest client's connect right behind it is made at once (a dropped
// connect would be tried again by its kernel only a second later) and gets
// its greeting.
TEST_F(ServerFaults, ConnectCloseBurstDoesNotHoldUpAnHonestClient)
{
    startServer();
    int attacker = rig.lan.addHost();
    EXPECT_GT(connectCloseBurst(rig.lan, attacker, rig.serverIp(), kServerPort, 48), 40);
    int honest = connectWithin(std::chrono::milliseconds(900));
    ASSERT_NE(-1, honest) << "the honest connect was dropped";
    EXPECT_EQ(1216u, readBytes(honest, 1216).size());
    close(honest);
}

// Service entries the heap cannot hold are left out of the announcement,
// and the log names each one left out.
TEST_F(ServerFaults, ServicesLeftOutForTheHeapAreLogged)
{
    const int scripts = 8;
    auto entryOf = [](int i, size_t length) {
        return "nfs@" + std::string(length, static_cast<char>('a' + i)) + "@";
    };
    unsigned long peak = 0;
    {
        // The same scripts with short entries, for the heap the start needs.
        ServerDisk probe;
        ServerRig probeRig{probe};
        probe.config(2, 11);
        for (int i = 0; i < scripts; i++) {
            probe.put(std::string(1, static_cast<char>('a' + i)) + ".control",
                      "echo '1," + entryOf(i, 1) + ",S'\n");
        }
        probeRig.start();
        probeRig.waitListening();
        peak = probeRig.box->heap().second;
        ASSERT_GT(peak, 0u);
    }
    // Entries of 300 bytes need 2400 bytes more than the short ones: more
    // than the heap has left.
    disk.config(2, 11);
    for (int i = 0; i < scripts; i++) {
        disk.put(std::string(1, static_cast<char>('a' + i)) + ".control",
                 "echo '1," + entryOf(i, 300) + ",S'\n");
    }
    rig.start({"--heap-limit", std::to_string(peak + 200)});
    rig.waitListening();
    EXPECT_TRUE(rig.waitLine("Out of memory, leaving out 'nfs@"));
    int fd = rig.connectClient();
    std::string services = textField(readBytes(fd, 1216), 192, 1024);
    close(fd);
    std::string console = rig.box->console();
    for (int i = 0; i < scripts; i++) {
        std::string entry = entryOf(i, 300);
        std::string name(1, static_cast<char>('a' + i));
        bool announced = services.find(entry + "\t") != std::string::npos;
        bool logged = console.find("leaving out '" + entry + "' of '" + name + "'.") !=
                      std::string::npos;
        EXPECT_TRUE(announced != logged) << name << ": announced " << announced << ", logged "
                                         << logged;
    }
}

}  // namespace
}  // namespace vorn::test
