// Discovery requests as the hosts of the network see them: a client that
// asks gets the server's ordinary datagram at once, broadcast so that a
// receiver that never asks (one of the older rules) hears the same
// datagram; what is not a request is never answered; a flood of requests
// gets one answer a second while the server goes on serving its clients,
// and askers from many addresses share at most four answers a second; with
// broadcasts off nothing is answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "box_test.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "attack.h"
#include "messages.h"
#include "server_rig.h"
#include "tap.h"

namespace vorn::test {
namespace {

class ServerDiscovery : public BoxTest {
  protected:
    // A client's discovery socket on a host: bound to the discovery port,
    // broadcasts allowed.
    int asker(int host)
    {
        int fd = rig.lan.boundSocketIn(host, SOCK_DGRAM, static_cast<int>(kServerPort));
        int on = 1;
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)));
        return fd;
    }
    void ask(int fd, const std::string &bytes, const std::string &to = "255.255.255.255")
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(kServerPort));
        inet_pton(AF_INET, to.c_str(), &address.sin_addr);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  sendto(fd, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr *>(&address), sizeof(address)));
    }
    // The next datagram from the server box within the time, "" when none:
    // what other hosts sent (an asker hears its own broadcast) is passed over.
    std::string fromServer(int fd, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                return "";
            }
            char buffer[2048];
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            ssize_t got = recvfrom(fd, buffer, sizeof(buffer), 0,
                                   reinterpret_cast<sockaddr *>(&from), &size);
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            if (got > 0 && rig.serverIp() == text) {
                return std::string(buffer, static_cast<size_t>(got));
            }
        }
    }
    // Datagrams from the server waiting on fd now (read until 300 ms pass
    // without one).
    int drainFromServer(int fd)
    {
        int count = 0;
        while (fromServer(fd, 300) != "") {
            count++;
        }
        return count;
    }
    // Starts the box and its first periodic datagram, which the watcher
    // (a receiver of the peer host that never asks) reads.
    std::string startWatched(int level, int *watcher)
    {
        disk.config(level, 11);
        disk.put("a.control", "echo '1,nfs@DataFiles@,Shares'\n");
        *watcher = rig.udpReceiver();
        rig.start();
        rig.waitListening();
        rig.firstTick();
        return fromServer(*watcher, 10000);
    }
    // A flood of one request replayed from a new host to the server's
    // address, about 2000 a second, while the clock moves `ticks` in steps
    // of 10, each step after more requests came (`during` runs after each
    // step); the datagrams the watcher counted meanwhile.
    int answersToFlood(int ticks, int watcher, const std::function<void(int)> &during)
    {
        DatagramFlood flood(rig.lan, rig.lan.addHost(), rig.serverIp(),
                            static_cast<int>(kServerPort), 2000, std::chrono::seconds(20),
                            discoveryRequest());
        for (int step = 0; step < ticks / 10; step++) {
            long before = flood.sent();
            for (int wait = 0; wait < 200 && flood.sent() < before + 20; wait++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            rig.box->advance(10);
            during(step);
        }
        long sent = flood.sent();
        int answers = drainFromServer(watcher);
        std::printf("%ld requests over %d ticks: %d datagrams\n", sent, ticks, answers);
        EXPECT_GT(sent, 100L) << "the flood did not flow";
        return answers;
    }

    ServerDisk disk;
    ServerRig rig{disk};
};

// The clock stands: the answer comes from the idle event that read the
// request, and it is the periodic datagram byte for byte, heard alike by
// the asker and by the receiver that never asked. A request sent to the
// server's own address is answered the same way.
TEST_F(ServerDiscovery, RequestIsAnsweredAtOnceWithTheDatagram)
{
    int watcher = -1;
    std::string periodic = startWatched(3, &watcher);
    ASSERT_EQ(0u, periodic.find("KOOKABURRA\t")) << periodic;
    int askerHost = rig.lan.addHost();
    int fd = asker(askerHost);
    size_t from = rig.mark();
    ask(fd, discoveryRequest());
    EXPECT_EQ(periodic, fromServer(fd, 500)) << "no answer within 0.5 s";
    EXPECT_EQ(periodic, fromServer(watcher, 500)) << "the answer was not broadcast";
    EXPECT_TRUE(rig.waitLine("Discovery request from " + rig.lan.ip(askerHost) + ".", from));
    EXPECT_TRUE(rig.waitLine("Answering discovery requests.", from));
    // A second asker, straight to the server's address, once the quarter
    // second between two answers has passed.
    rig.box->advance(25);
    int secondHost = rig.lan.addHost();
    int second = asker(secondHost);
    ask(second, discoveryRequest("02A0B1C2D3F1"), rig.serverIp());
    EXPECT_EQ(periodic, fromServer(second, 500));
    EXPECT_EQ(periodic, fromServer(watcher, 500));
    EXPECT_EQ(0, drainFromServer(watcher)) << "more than one answer for each request";
    close(second);
    close(fd);
    close(watcher);
}

// Each row is sent alone, followed by junk whose rejection in the log
// shows that the row was read; no row gets an answer. Other servers'
// announcements share the port and are dropped without a line.
TEST_F(ServerDiscovery, WhatIsNotARequestIsNotAnswered)
{
    struct NotARequest {
        const char *label;
        std::string bytes;
        bool logged;
    };
    const std::string request = discoveryRequest();
    std::string unsigned_ = request;
    unsigned_[7] = '?';
    std::string poll = request;
    poll[8] = 2;
    std::string bigEndian = request;   // type 5 written high byte first
    bigEndian[8] = 0;
    bigEndian[11] = 5;
    const NotARequest rows[] = {
        {"47 bytes", request.substr(0, 47), true},
        {"49 bytes", request + std::string(1, '\0'), true},
        {"another signature", unsigned_, true},
        {"a Poll", poll, true},
        {"type 5 in the high byte", bigEndian, true},
        {"a server's announcement", "KOOKABURRA\t0011223344AA\t10.0.0.9\tOther\t22010\t54492\t\t"
                                    "ARRUBAKOOK\r\n",
         false},
    };
    int watcher = -1;
    ASSERT_NE("", startWatched(3, &watcher));
    int askerHost = rig.lan.addHost();
    std::string ip = rig.lan.ip(askerHost);
    int fd = asker(askerHost);
    size_t junk = 0;   // a barrier of another length each time: the log counts repeats
    for (const NotARequest &row : rows) {
        SCOPED_TRACE(row.label);
        size_t from = rig.mark();
        ask(fd, row.bytes);
        ask(fd, std::string(++junk, 'x'));
        ASSERT_TRUE(rig.waitLine("Rejected a datagram of " + std::to_string(junk) +
                                 " octets from " + ip + " on the broadcast port.", from));
        std::string line = "Rejected a datagram of " + std::to_string(row.bytes.size()) +
                           " octets from " + ip + " on the broadcast port.";
        std::string console = rig.box->console().substr(from);
        EXPECT_EQ(row.logged, console.find(line) != std::string::npos) << console;
        EXPECT_EQ("", fromServer(watcher, 200)) << "answered";
    }
    ask(fd, request);
    EXPECT_NE("", fromServer(watcher, 500)) << "the request after them was not answered";
    close(fd);
    close(watcher);
}

// A replayed request from one address, about 2000 a second while the clock
// moves 3 s: one answer a second (at the first request and each second
// after), and meanwhile a client's Poll and a key are served as ever.
TEST_F(ServerDiscovery, FloodFromOneAddressGetsOneAnswerASecond)
{
    int watcher = -1;
    ASSERT_NE("", startWatched(2, &watcher));
    int client = rig.connectClient();
    ASSERT_EQ(1216u, readBytes(client, 1216).size());
    int answers = answersToFlood(300, watcher, [&](int step) {
        if (step != 15) {
            return;
        }
        auto asked = std::chrono::steady_clock::now();
        sendBytes(client, pollMessage());
        EXPECT_EQ(3u, le32(readMessage(client), 8)) << "the Poll went unanswered";
        std::printf("Poll answered in %lld ms under the flood\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - asked)
                                               .count()));
        rig.box->key(RKEY_PlayList);
        EXPECT_EQ(0u, le32(readMessage(client), 8)) << "the key's status push did not come";
        rig.box->key(RKEY_Exit);
    });
    EXPECT_GE(answers, 3);   // at the first request, then 100 and 200 ticks later
    EXPECT_LE(answers, 4);   // and 300 ticks later, at the last step
    close(client);
    close(watcher);
}

// Eight askers on eight machines, one every 10 ticks (as new addresses of
// a forged flood would come): each hears an answer, and the answers are at
// least 25 ticks apart, at most four a second in all, each one serving
// every request that waits.
TEST_F(ServerDiscovery, AskersInTurnShareAtMostFourAnswersASecond)
{
    int watcher = -1;
    ASSERT_NE("", startWatched(3, &watcher));
    std::vector<int> askers;
    for (int i = 0; i < 8; i++) {
        int host = rig.lan.addHost();
        askers.push_back(asker(host));
        size_t from = rig.mark();
        ask(askers.back(), discoveryRequest(), rig.serverIp());
        ASSERT_TRUE(rig.waitLine("Discovery request from " + rig.lan.ip(host) + ".", from));
        rig.box->advance(10);
    }
    rig.box->advance(20);   // 90 ticks after the first: the last answer's turn
    int answers = drainFromServer(watcher);
    EXPECT_EQ(4, answers);  // at 0, 30, 60 and 90 ticks
    for (size_t i = 0; i < askers.size(); i++) {
        EXPECT_NE("", fromServer(askers[i], 500)) << "asker " << i << " heard no answer";
        close(askers[i]);
    }
    close(watcher);
}

// The owner turned the announcements off: a request is not answered
// either, and the server opens no socket for requests.
TEST_F(ServerDiscovery, BroadcastsOffLeaveRequestsUnanswered)
{
    disk.config(3, 0);
    int watcher = rig.udpReceiver();
    rig.start();
    rig.waitListening();
    int askerHost = rig.lan.addHost();
    int fd = asker(askerHost);
    ask(fd, discoveryRequest());
    ask(fd, discoveryRequest(), rig.serverIp());
    rig.box->advance(200);
    EXPECT_EQ("", fromServer(watcher, 500));
    EXPECT_EQ("", fromServer(fd, 0));
    EXPECT_EQ(std::string::npos, rig.box->console().find("Discovery request"));
    close(fd);
    close(watcher);
}

}  // namespace
}  // namespace vorn::test
