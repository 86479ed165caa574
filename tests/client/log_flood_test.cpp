// The client's log under a datagram flood from the LAN at logging level 3,
// where every datagram received is logged: one sender repeating itself
// costs a line a second, and junk that differs every time fills no more
// than the log's bound (VornClient.log and VornClient.log.1, 512 KB each).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "box_test.h"
#include "client_world.h"

namespace vorn::test::client {
namespace {

using namespace std::chrono_literals;

class ClientLogFlood : public BoxTest {};

TEST_F(ClientLogFlood, AFloodLeavesTheLogWithinItsBound) {
    struct Case {
        const char *what;
        bool varied;                        // each datagram of another length
        size_t most;                        // bytes of both log files together
    };
    const std::vector<Case> cases = {
        {"the same junk over and over", false, 64 * 1024},
        {"junk of every length", true, 1024 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClientWorld world;
        world.start();
        int flooder = world.lan.addHost();
        int fd = world.lan.socketIn(flooder, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(54492);
        inet_pton(AF_INET, world.lan.ip(world.clientHost).c_str(), &to.sin_addr);
        // 40,000 datagrams in about 4 s; each would be a line of some 70 bytes.
        const std::string junk(1000, 'x');
        for (int i = 0; i < 40000; i++) {
            size_t length = c.varied ? 1 + i % 999 : 64;
            sendto(fd, junk.data(), length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            if (i % 100 == 99) {
                std::this_thread::sleep_for(10ms);
            }
        }
        close(fd);
        // What is still queued for the box is read (and logged) meanwhile.
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(0u, world.box->command("tick").find("ok "));
        std::string now = world.logText();
        std::string older = readFile(world.disk.settingsDir() + "/VornClient.log.1");
        std::printf("[ figures  ] %s: VornClient.log %zu bytes, VornClient.log.1 %zu bytes\n",
                    c.what, now.size(), older.size());
        EXPECT_LE(now.size(), 512u * 1024);
        EXPECT_LE(older.size(), 512u * 1024);
        EXPECT_LE(now.size() + older.size(), c.most);
        EXPECT_NE((older + now).find("checkBroadcast(): Received "), std::string::npos);
        if (!c.varied) {
            EXPECT_NE(now.find("last message repeated "), std::string::npos) << now.substr(0, 2000);
        }
    }
}

}  // namespace
}  // namespace vorn::test::client
