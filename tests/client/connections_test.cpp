// Server connections as the server sees them on the wire and in the client's
// scripts: status messages run the start scripts, and every way of losing a
// server (Exiting, a failed poll, silence) runs the stop scripts.
#include <gtest/gtest.h>

#include "box_test.h"

#include <cstring>

#include "client_world.h"

namespace vorn::test::client {
namespace {

class ClientConnections : public BoxTest {
  protected:
    // Starts the box with the scripts nfs and cifs, announces the server
    // and accepts the client's connection.
    void connect(const std::string &settings = ClientWorld::defaultSettings(),
                 const std::vector<std::string> &args = {}) {
        world = std::make_unique<ClientWorld>(settings);
        world->disk.installScript("nfs");
        world->disk.installScript("cifs");
        world->start(args);
        ip = world->lan.ip(world->serverHost);
        mac = world->lan.mac(world->serverHost);
        server = std::make_unique<FakeServer>(world->lan, world->serverHost, 54492);
        server->broadcast(datagram(mac, ip, "Lounge", 22010, 54492, "nfs@video@\t"));
        ASSERT_NE(server->accept(), -1);
    }

    ScriptCall call(const std::string &command, const std::string &control,
                    const std::string &parameter) const {
        return {command, {control, mac, "Lounge", ip, parameter}};
    }

    std::unique_ptr<ClientWorld> world;
    std::unique_ptr<FakeServer> server;
    std::string ip, mac;
};

TEST_F(ClientConnections, StatusRunsTheStartScriptsWithTheServersDetails) {
    connect();
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@music@\tcifs@films@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 3; }));
    EXPECT_EQ(readCalls(world->disk),
              (std::vector<ScriptCall>{call("nfs", "start", "video"), call("nfs", "start", "music"),
                                       call("cifs", "start", "films")}));
    EXPECT_TRUE(world->box->waitConsole(
        "  Command running = 1, success = 1, description = 'recorded cifs start'."));
}

TEST_F(ClientConnections, EveryStatusMessageRunsTheStartScriptsAgain) {
    connect();
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 1; }));
    server->send(statusMessage(1, mac, "Lounge", ip, "nfs@video@\t", {0x8E0A4230, 0x12345678}));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 2; }));
    EXPECT_EQ(readCalls(world->disk),
              (std::vector<ScriptCall>{call("nfs", "start", "video"), call("nfs", "start", "video")}));
    EXPECT_TRUE(world->box->waitConsole("Got 'Status Changed' from '" + mac + "' (Lounge)."));
    EXPECT_TRUE(world->box->waitConsole("TAP count = 2."));
    EXPECT_TRUE(world->box->waitConsole("TAP '0x8e0a4230' found."));
    EXPECT_TRUE(world->box->waitConsole("TAP '0x12345678' found."));
}

TEST_F(ClientConnections, ExitingRunsTheStopScriptsWithTheLastServicesAtOnce) {
    connect();
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 1; }));
    // The withdrawn nfs@video@ is stopped by this status, before its starts.
    server->send(statusMessage(1, mac, "Lounge", ip, "nfs@films@\tcifs@music@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 4; }));
    server->send(shortMessage(4, mac));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 6; }));
    std::vector<ScriptCall> calls = readCalls(world->disk);
    EXPECT_EQ(calls[4], call("nfs", "stop", "films"));
    EXPECT_EQ(calls[5], call("cifs", "stop", "music"));
    EXPECT_TRUE(world->box->waitConsole("Processing disconnect type 1 for server 'Lounge'."));

    // The entry is free again: the next broadcast is a new server, connected anew.
    server->broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
    EXPECT_NE(server->accept(), -1);
    ASSERT_TRUE(world->box->waitConsole("processPending(): connected to server 'Lounge'.",
                                        10s, world->box->console().find("Processing disconnect")));
    EXPECT_EQ(countOf(world->box->console(), "Server '" + mac + "' added in slot 0."), 2u);
}

TEST_F(ClientConnections, PollsGoOutOnTheWireAndAliveAnswersKeepTheServer) {
    // Time-out 1 s: a Poll every 75 ticks, the check every 100.
    connect("servertimeout=1\r\nlogginglevel=3\r\n");
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    for (int i = 0; i < 4; i++) {
        std::vector<uint8_t> poll = server->receive();
        ASSERT_EQ(poll.size(), 48u);
        EXPECT_EQ(std::string(poll.begin(), poll.begin() + 8), "Wollemi!");
        EXPECT_EQ(le32(&poll[8]), 2u);
        EXPECT_EQ(std::vector<uint8_t>(poll.begin() + 16, poll.begin() + 32),
                  std::vector<uint8_t>(16, 0))
            << "the client sends no MAC text";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&poll[32])), "Poll\r\n");
        EXPECT_EQ(std::vector<uint8_t>(poll.begin() + 38, poll.end()), std::vector<uint8_t>(10, 0));
        server->send(shortMessage(3, mac));
    }
    EXPECT_TRUE(world->box->waitConsole("Got 'Alive' from '" + mac + "' (Lounge)."));
    EXPECT_EQ(world->box->console().find("Processing disconnect"), std::string::npos);
}

TEST_F(ClientConnections, SilentServerIsDroppedAndItsStopScriptsRun) {
    connect("servertimeout=1\r\nlogginglevel=3\r\n");
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 1; }));
    // The server reads the polls but never answers them.
    ASSERT_TRUE(world->box->waitConsole("Processing disconnect type 3 for server 'Lounge'."));
    EXPECT_TRUE(world->box->waitConsole("timed-out by"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 2; }));
    EXPECT_EQ(readCalls(world->disk)[1], call("nfs", "stop", "video"));
}

TEST_F(ClientConnections, FailedPollDropsTheServerAndTheBoxRunsOn) {
    connect("servertimeout=4\r\nlogginglevel=3\r\n");
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 1; }));
    // The server resets the connection; the next Poll cannot be sent.
    server->closeConnection(true);
    ASSERT_TRUE(world->box->waitConsole("Processing disconnect type 2 for server 'Lounge'."));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 2; }));
    EXPECT_EQ(readCalls(world->disk)[1], call("nfs", "stop", "video"));
    EXPECT_EQ(world->box->command("playing"), "ok none") << "the box still answers";
}

TEST_F(ClientConnections, PollToAServerThatClosedNeverEndsTheBox) {
    connect("servertimeout=2\r\nlogginglevel=3\r\n");
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 1; }));
    // An orderly close: the first Poll after it meets a reset, the next one
    // a broken pipe, which must not raise SIGPIPE in the box.
    server->closeConnection(false);
    ASSERT_TRUE(world->box->waitConsole("Processing disconnect type"));
    EXPECT_EQ(world->box->command("playing"), "ok none");
    EXPECT_EQ(world->box->waitExit(0ms), -1) << "pvrsim must still run";
}

uint32_t boxTick(Box &box) {
    std::string answer = box.command("tick");
    return answer.rfind("ok ", 0) == 0 ? static_cast<uint32_t>(std::stoul(answer.substr(3))) : 0;
}

TEST_F(ClientConnections, LiveServerIsKeptAcrossTheTickCounterWrap) {
    // The box starts one second before its 32-bit tick counter wraps. With a
    // time-out of 5 s the first check runs at tick 400 after the wrap, when
    // the server was last heard only a few seconds before.
    connect("servertimeout=5\r\nlogginglevel=3\r\n", {"--tick-offset", "4294967196"});
    ASSERT_TRUE(eventually([&] { return boxTick(*world->box) < 100000; }));
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] {
        std::vector<uint8_t> poll = server->receive(100ms);
        if (!poll.empty()) {
            server->send(shortMessage(3, mac));
        }
        uint32_t now = boxTick(*world->box);
        return now >= 600 && now < 100000;
    }, 20s));
    // Barrier: a message the client logs after the first check has run.
    server->send(shortMessage(9, mac));
    ASSERT_TRUE(world->box->waitConsole("Got unknown message type 9 from '" + mac + "' (Lounge)"));
    EXPECT_EQ(world->box->console().find("Processing disconnect"), std::string::npos);
    EXPECT_EQ(world->box->console().find("timed-out"), std::string::npos);
}

TEST_F(ClientConnections, StatusSplitOverTwoReceivesIsHandledFromItsFirstPart) {
    connect();
    std::vector<uint8_t> status = statusMessage(0, mac, "Lounge", ip, "nfs@video@\t");
    // Cut before the services text: the first part runs no script.
    std::vector<uint8_t> head(status.begin(), status.begin() + 100);
    std::vector<uint8_t> tail(status.begin() + 100, status.end());
    server->send(head);
    ASSERT_TRUE(world->box->waitConsole("Got 'Status Update' from '" + mac + "' (Lounge)."));
    server->send(tail);
    ASSERT_TRUE(world->box->waitConsole("Got 1116 octets of data from socket"));
    // Barrier: a whole status message after the tail is the first to run a script.
    server->send(statusMessage(0, mac, "Lounge", ip, "cifs@films@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 1; }));
    EXPECT_EQ(readCalls(world->disk)[0], call("cifs", "start", "films"));
}

}  // namespace
}  // namespace vorn::test::client
