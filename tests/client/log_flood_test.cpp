// The client's log against what peers send: under a datagram flood at
// logging level 3, where every datagram received is logged, one sender
// repeating itself costs a line a second, and junk that differs every time
// fills no more than the log's bound (VornClient.log and VornClient.log.1,
// 512 KB each); names and services texts that hold line ends start no line
// of the log file or the console.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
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

// "dddd-dd-dd dd:dd:dd " at the start of text, each d a digit.
bool startsWithStamp(const std::string &text) {
    const std::string shape = "dddd-dd-dd dd:dd:dd ";
    if (text.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); i++) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// A server whose datagram and status message name it with line feeds and
// carriage returns, and whose services text holds them too, each followed
// by what looks like a line of the log: every line of the log file begins
// with its stamp, every console line with the console's own start, and the
// peer's text is there with its line ends written as text.
TEST_F(ClientLogFlood, NetworkTextStartsNoLineOfTheLogOrTheConsole) {
    const std::string forged = "2014-03-07 09:05:03 forged";
    ClientWorld world;   // logging level 3: every datagram and message is logged
    world.start();
    FakeServer server(world.lan, world.serverHost, 54492);
    const std::string mac = "0011223344BB";
    const std::string ip = world.lan.ip(world.serverHost);
    server.broadcast(datagram(mac, ip, "Attic\n" + forged, 22010, 54492, "nfs\r" + forged + "\t"));
    ASSERT_NE(server.accept(), -1);
    server.send(statusMessage(0, mac, "Attic\r\n" + forged, ip, "nfs\n" + forged + "\t"));
    ASSERT_TRUE(world.box->waitConsole("runClientScript"));
    EXPECT_EQ(0u, world.box->command("tick").find("ok "));   // the event's lines are out

    std::string log = world.logText();
    EXPECT_NE(log.find("'Attic\\x0A" + forged + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("nfs\\x0A" + forged + "\\x09"), std::string::npos) << log;
    size_t lines = 0;
    for (size_t at = 0, end; at < log.size(); at = end + 2, lines++) {
        end = log.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a line without its CR LF: " << log.substr(at);
        std::string line = log.substr(at, end - at);
        EXPECT_TRUE(startsWithStamp(line)) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    EXPECT_GT(lines, 10u);
    std::string console = world.box->console();
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[pvrsim] ", 0) == 0) {
            continue;
        }
        ASSERT_EQ(line.rfind("[console] ", 0), 0u) << line;
        EXPECT_TRUE(startsWithStamp(line.substr(10))) << line;
    }
    EXPECT_NE(console.find("'Attic\\x0A" + forged + "'"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test::client
