// Attacks from the LAN on a client box: servers that never answer a
// connect, a table filled with dead entries, a datagram flood. Whatever the
// attack, the box keeps answering and live servers still get connected.
#include <gtest/gtest.h>

#include "box_test.h"

#include <errno.h>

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

// Sixteen servers whose connects fail fill the table, and their sender
// keeps announcing them; once the one silent longest has been silent for
// the time-out (200 ticks of the manual clock) since it was first heard,
// and not a tick before, a live server takes its entry.
TEST_F(ClientFaults, TableOfDeadEntriesLetsALiveServerIn) {
    ClientWorld world(withTimeout(2));
    world.manualClock = true;
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    FakeServer sender(world.lan, world.serverHost, 0);
    auto deadDatagram = [&](int i) {
        char mac[13];
        snprintf(mac, sizeof mac, "0000000001%02X", i);
        return datagram(mac, ip, "Dead" + std::to_string(i), 22010, 9, "");
    };
    // One tick apart: the first dead server is the one silent longest.
    for (int i = 0; i < 16; i++) {
        sender.broadcast(deadDatagram(i));
        char added[64];
        snprintf(added, sizeof added, "Server '0000000001%02X' added in slot %d.", i, i);
        ASSERT_TRUE(eventually([&] { return world.logText().find(added) != std::string::npos; }))
            << added;
        world.box->advance(1);
    }
    ASSERT_TRUE(world.box->waitConsole("failed to connect to server 'Dead15'"));
    // The dead servers announced again, ahead of the live one each time.
    auto announceDead = [&] {
        for (int i = 0; i < 16; i++) {
            sender.broadcast(deadDatagram(i));
        }
    };

    FakeServer live(world.lan, world.serverHost, 54492);
    std::string mac = world.lan.mac(world.serverHost);
    world.box->advance(183);   // 199 ticks since the first dead server was heard
    announceDead();
    live.broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
    EXPECT_TRUE(eventually([&] {
        return world.logText().find("Server '" + mac + "' added in slot -1.") != std::string::npos;
    })) << "the table is full until the time-out";
    world.box->advance(1);
    announceDead();
    live.broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
    ASSERT_NE(live.accept(), -1) << "the live server was never connected";
    EXPECT_TRUE(world.box->waitConsole("processPending(): connected to server 'Lounge'."));
    EXPECT_TRUE(world.box->waitConsole(
        "Dropping server '000000000100' [0]: not connected and not heard for 200 ticks."));
    EXPECT_TRUE(world.box->waitConsole("Server '" + mac + "' added in slot 0."));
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

}  // namespace
}  // namespace vorn::test::client
