// Attacks from the LAN on a client box: servers that never answer a
// connect, a table filled with dead entries, a datagram flood. Whatever the
// attack, the box keeps answering and live servers still get connected.
#include <gtest/gtest.h>

#include "box_test.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "attack.h"
#include "client_world.h"
#include "tap.h"

namespace vorn::test::client {
namespace {

using Clock = std::chrono::steady_clock;

class ClientFaults : public BoxTest {};

// Milliseconds the box takes to answer one control command.
long answerTime(Box &box) {
    auto start = Clock::now();
    EXPECT_EQ(box.command("heap").rfind("ok", 0), 0u);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string withTimeout(int seconds) {
    std::string settings = ClientWorld::defaultSettings();
    size_t at = settings.find("servertimeout=");
    size_t end = settings.find('\n', at);
    return settings.replace(at, end - at, "servertimeout=" + std::to_string(seconds));
}

// Two servers whose connects are never answered: while the connects are
// under way the box answers its control socket and its keys, and each
// connect fails 3 s (300 ticks of the manual clock) after it was started,
// with the time-out's error number.
TEST_F(ClientFaults, ConnectsThatAreNeverAnsweredDoNotHoldTheBox) {
    ClientWorld world;
    world.manualClock = true;
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    DeafListener deafA(world.lan, world.serverHost, 54500);
    DeafListener deafB(world.lan, world.serverHost, 54501);
    FakeServer sender(world.lan, world.serverHost, 0);
    sender.broadcast(datagram("0000000000A1", ip, "DeadA", 22010, 54500, ""));
    sender.broadcast(datagram("0000000000B2", ip, "DeadB", 22010, 54501, ""));
    ASSERT_TRUE(world.box->waitConsole("processPending(): processing server index 1, '" + ip +
                                       ":54501'."));

    EXPECT_LT(answerTime(*world.box), 1000);
    world.box->key(RKEY_Sat);
    world.box->key(RKEY_Option);
    ASSERT_TRUE(world.box->waitConsole("Editing options for server 'DeadA' [0].", 2s));
    const std::string failure = "processPending(): failed to connect to server '";
    EXPECT_EQ(world.logText().find(failure), std::string::npos)
        << "the box answered only after the connects had ended";
    world.box->advance(299);
    EXPECT_EQ(world.logText().find(failure), std::string::npos)
        << "a connect under way failed before its time";

    world.box->advance(1);
    const std::string error = "', errno = " + std::to_string(ETIMEDOUT) + ".";
    std::string log = world.logText();
    EXPECT_NE(log.find(failure + "DeadA" + error), std::string::npos) << log;
    EXPECT_NE(log.find(failure + "DeadB" + error), std::string::npos) << log;
    EXPECT_EQ(world.box->console().find("connected to server 'Dead"), std::string::npos);
}

// Sixteen servers whose connects fail fill the table (four from each of
// four senders, the most one address may hold), and their senders keep
// announcing them; once the one silent longest has been silent for the
// time-out since it was first heard, and not a tick before, a live server
// takes its entry. With a 2 s time-out no dead entry is tried again
// meanwhile (its first wait is 5 s); with 10 s each is tried again at the
// announcement 1 tick before the time-out, and that does not make it any
// less silent.
TEST_F(ClientFaults, TableOfDeadEntriesLetsALiveServerIn) {
    struct Case {
        int seconds;
        size_t attempts;        // connects of each dead server by the time-out
    };
    for (const Case &c : {Case{2, 1}, Case{10, 2}}) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s");
        const unsigned long timeout = 100ul * static_cast<unsigned long>(c.seconds);
        ClientWorld world(withTimeout(c.seconds));
        world.manualClock = true;
        world.start();
        std::string ip = world.lan.ip(world.serverHost);
        std::vector<std::unique_ptr<FakeServer>> senders;
        for (int h = 0; h < 4; h++) {
            senders.push_back(std::make_unique<FakeServer>(world.lan, world.lan.addHost(), 0));
        }
        auto deadDatagram = [&](int i) {
            char mac[13];
            snprintf(mac, sizeof mac, "0000000001%02X", i);
            return datagram(mac, ip, "Dead" + std::to_string(i), 22010, 9, "");
        };
        auto sendDead = [&](int i) {
            senders[static_cast<size_t>(i / 4)]->broadcast(deadDatagram(i));
        };
        auto failures = [&] { return countOf(world.logText(), "failed to connect to server 'Dead"); };
        // One tick apart: the first dead server is the one silent longest.
        for (int i = 0; i < 16; i++) {
            sendDead(i);
            char added[64];
            snprintf(added, sizeof added, "Server '0000000001%02X' added in slot %d.", i, i);
            ASSERT_TRUE(eventually([&] { return world.logText().find(added) != std::string::npos; }))
                << added;
            world.box->advance(1);
        }
        ASSERT_TRUE(eventually([&] { return failures() == 16; }));
        // The dead servers announced again, ahead of the live one each time.
        auto announceDead = [&] {
            for (int i = 0; i < 16; i++) {
                sendDead(i);
            }
        };

        FakeServer live(world.lan, world.serverHost, 54492);
        std::string mac = world.lan.mac(world.serverHost);
        world.box->advance(timeout - 17);   // a tick short of the time-out since the first was heard
        announceDead();
        live.broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
        EXPECT_TRUE(eventually([&] {
            return world.logText().find("Server '" + mac + "' added in slot -1.") != std::string::npos;
        })) << "the table is full until the time-out";
        ASSERT_TRUE(eventually([&] { return failures() == 16 * c.attempts; }));
        world.box->advance(1);
        announceDead();
        live.broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
        ASSERT_NE(live.accept(), -1) << "the live server was never connected";
        EXPECT_TRUE(world.box->waitConsole("processPending(): connected to server 'Lounge'."));
        EXPECT_TRUE(world.box->waitConsole("Dropping server '000000000100' [0]: not connected and "
                                           "not heard for " + std::to_string(timeout) + " ticks."));
        EXPECT_TRUE(world.box->waitConsole("Server '" + mac + "' added in slot 0."));
    }
}

// 10,000 junk datagrams a second at the client's port: a server is still
// found within two of its broadcasts, and the box keeps answering.
TEST_F(ClientFaults, DatagramFloodDoesNotHideAServer) {
    ClientWorld world;
    world.start();
    int flooderHost = world.lan.addHost();
    std::string ip = world.lan.ip(world.serverHost);
    DatagramFlood flood(world.lan, flooderHost, world.lan.ip(world.clientHost), 54492, 10000, 8s);
    std::this_thread::sleep_for(500ms);
    long before = flood.sent();

    FakeServer server(world.lan, world.serverHost, 54492);
    std::string mac = world.lan.mac(world.serverHost);
    int broadcasts = 0;
    int connection = -1;
    while (connection == -1 && broadcasts < 5) {
        server.broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
        broadcasts++;
        connection = server.accept(300ms);
    }
    EXPECT_LT(answerTime(*world.box), 1000);
    // The flood ran before the first broadcast and was still running when
    // the server was found (a loaded machine may lag behind its rate).
    EXPECT_GT(before, 2500) << "the flood did not run";
    EXPECT_TRUE(flood.running()) << "the flood ended before the server was found";
    ASSERT_NE(connection, -1) << "not found within " << broadcasts << " broadcasts";
    EXPECT_LE(broadcasts, 2);
}

// A machine that plays many well-behaved servers: it announces them all
// from its one address, accepts every connection, greets it with a status
// message and answers every Poll with Alive, so that no entry it holds
// ever times out.
class ServerFarm {
  public:
    ServerFarm(const Lan &lan, int host, int port) : lan_(lan), host_(host), port_(port) {
        sender_ = std::make_unique<FakeServer>(lan, host, 0);
        listener_ = lan.boundSocketIn(host, SOCK_STREAM, port);
        if (listener_ < 0 || listen(listener_, 32) != 0) {
            throw std::runtime_error("server farm cannot listen");
        }
    }
    ~ServerFarm() {
        for (int fd : connections_) {
            close(fd);
        }
        close(listener_);
    }
    static std::string mac(int i) {
        char text[13];
        snprintf(text, sizeof text, "00000000F0%02X", i);
        return text;
    }
    void announce(int count) const {
        for (int i = 0; i < count; i++) {
            sender_->broadcast(
                datagram(mac(i), lan_.ip(host_), "Farm" + std::to_string(i), 22010, port_, ""));
        }
    }
    // Takes the new connections and answers what came; the connections held.
    size_t serve() {
        pollfd p{listener_, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd == -1) {
                break;
            }
            connections_.push_back(fd);
            std::vector<uint8_t> status = statusMessage(0, mac(0), "Farm", lan_.ip(host_), "");
            ::send(fd, status.data(), status.size(), MSG_NOSIGNAL);
        }
        uint8_t bytes[4096];
        for (int fd : connections_) {
            ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
            for (ssize_t at = 0; at + 48 <= got; at += 48) {
                std::vector<uint8_t> alive = shortMessage(3, mac(0));
                ::send(fd, alive.data(), alive.size(), MSG_NOSIGNAL);
            }
        }
        return connections_.size();
    }

  private:
    const Lan &lan_;
    int host_;
    int port_;
    int listener_ = -1;
    std::unique_ptr<FakeServer> sender_;
    std::vector<int> connections_;
};

// Sixteen server ids announced from one address, all connected and
// answering: the address holds four entries, and an honest server is
// connected and its start script run at its first broadcast (the bound is
// 15 s). Farm and server announce themselves every second of the manual
// clock while the farm answers every Poll.
TEST_F(ClientFaults, SixteenServersFromOneAddressLeaveRoomForAnHonestOne) {
    ClientWorld world("servertimeout=10\r\nlogginglevel=1\r\n");
    world.disk.installScript("nfs");
    world.manualClock = true;
    world.start();
    int farmHost = world.lan.addHost();
    ServerFarm farm(world.lan, farmHost, 54600);
    farm.announce(16);
    ASSERT_TRUE(eventually([&] { return farm.serve() >= 4; }));
    std::this_thread::sleep_for(300ms);   // any further connect would be in by now
    EXPECT_EQ(farm.serve(), 4u) << "one address holds four entries at most";

    FakeServer honest(world.lan, world.serverHost, 54492);
    std::string ip = world.lan.ip(world.serverHost);
    std::string mac = world.lan.mac(world.serverHost);
    unsigned long waited = 0;
    int connection = -1;
    for (; waited <= 1500 && connection == -1; waited += 100) {
        farm.announce(16);
        honest.broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
        connection = honest.accept(300ms);
        farm.serve();
        world.box->advance(100);
    }
    ASSERT_NE(connection, -1) << "the honest server was not connected within 15 s";
    EXPECT_LE(waited, 100u) << "connected only after " << waited << " ticks";
    honest.send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == 1; }));
    EXPECT_EQ(readCalls(world.disk)[0], (ScriptCall{"nfs", {"start", mac, "Lounge", ip, "video"}}));
    // Each refused id is logged once, however often it is announced.
    const std::string refused = "Server 'Farm4' (" + ServerFarm::mac(4) + ") at " +
                                world.lan.ip(farmHost) +
                                " is not added: 4 servers of that address are listed.";
    EXPECT_EQ(countOf(world.logText(), refused), 1u);
    EXPECT_EQ(countOf(world.logText(), "is not added"), 12u);
}

// A client on the manual clock with a 10 s time-out and the nfs script,
// and a server on the server host that broadcasts every 10 s (1000 ticks).
class ClientReconnects : public BoxTest {
  protected:
    void startClient() {
        world = std::make_unique<ClientWorld>("servertimeout=10\r\nlogginglevel=3\r\n");
        world->disk.installScript("nfs");
        world->manualClock = true;
        world->start();
        ip = world->lan.ip(world->serverHost);
        mac = world->lan.mac(world->serverHost);
        announce = datagram(mac, ip, "Lounge", 22010, 54492, "");
    }
    // Broadcasts until the client connects, for at most the ticks given;
    // the ticks it took, or -1.
    long broadcastUntilConnected(FakeServer &server, long most) {
        for (long ticks = 0; ticks <= most; ticks += 1000) {
            server.broadcast(announce);
            if (server.accept(1s) != -1) {
                return ticks;
            }
            world->box->advance(1000);
        }
        return -1;
    }
    // The server's status runs the start script: the calls are then count.
    void expectStarted(FakeServer &server, size_t count) {
        server.send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
        ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == count; }));
        EXPECT_EQ(readCalls(world->disk).back(), call("start"));
    }
    ScriptCall call(const std::string &control) const {
        return {"nfs", {control, mac, "Lounge", ip, "video"}};
    }

    std::unique_ptr<ClientWorld> world;
    std::string ip, mac, announce;
};

// The first contact is never answered (its SYNs meet a full queue: to the
// client, as if the SYN-ACKs were lost) and fails after 3 s; the link is
// whole from then on, and the server keeps broadcasting every 10 s. The
// client connects within 25 s, at the first broadcast after its 5 s wait.
TEST_F(ClientReconnects, ServerWhoseFirstConnectFailedIsConnectedOnceReachable) {
    startClient();
    auto deaf = std::make_unique<DeafListener>(world->lan, world->serverHost, 54492);
    FakeServer sender(world->lan, world->serverHost, 0);
    sender.broadcast(announce);
    ASSERT_TRUE(world->box->waitConsole("processPending(): processing server index 0"));
    world->box->advance(300);
    ASSERT_TRUE(eventually([&] {
        return world->logText().find("failed to connect to server 'Lounge', errno = " +
                                     std::to_string(ETIMEDOUT)) != std::string::npos;
    }));

    deaf.reset();
    FakeServer server(world->lan, world->serverHost, 54492);
    world->box->advance(700);   // the server's next broadcast, 10 s after the first
    long ticks = broadcastUntilConnected(server, 2500);
    ASSERT_NE(ticks, -1) << "not connected 25 s after the link was whole";
    expectStarted(server, 1);
    EXPECT_EQ(ticks, 0) << "connected at its first broadcast after the wait";
}

// Takes a host's link down or brings it up again (with its default route,
// which a link going down loses).
void setLink(const Lan &lan, int host, bool up) {
    std::string ns = shellQuoted(lan.netns(host));
    std::string command = "ip -n " + ns + " link set eth0 " + (up ? "up" : "down");
    if (up) {
        command += " && ip -n " + ns + " route replace default dev eth0";
    }
    ASSERT_EQ(runShell(command, nullptr), 0) << command;
}

// A 15 s outage of the server's link, longer than the client's 10 s
// time-out: the client drops the server (its stop script runs) and, once
// the link is back, runs the start script again within 25 s.
TEST_F(ClientReconnects, OutageLongerThanTheTimeOutEndsWithTheShareStartedAgain) {
    startClient();
    FakeServer server(world->lan, world->serverHost, 54492);
    server.broadcast(announce);
    ASSERT_NE(server.accept(), -1);
    expectStarted(server, 1);

    setLink(world->lan, world->serverHost, false);
    for (int i = 0; i < 15; i++) {
        world->box->advance(100);
    }
    setLink(world->lan, world->serverHost, true);
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 2; }));
    EXPECT_EQ(readCalls(world->disk)[1], call("stop"));
    long ticks = broadcastUntilConnected(server, 2500);
    ASSERT_NE(ticks, -1) << "not connected 25 s after the link was whole";
    expectStarted(server, 3);
}

}  // namespace
}  // namespace vorn::test::client
