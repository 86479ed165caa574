// Server connections as the server sees them on the wire and in the client's
// scripts: status messages run the start scripts, and every way of losing a
// server (Exiting, a failed poll, silence) runs the stop scripts.
#include <gtest/gtest.h>

#include "box_test.h"

#include <errno.h>

#include <cstring>

#include "client_world.h"
#include "wire.h"

namespace vorn::test::client {
namespace {

class ClientConnections : public BoxTest {
  protected:
    // Starts the box with the scripts nfs and cifs, announces the server
    // and accepts the client's connection.
    // With manualClock the box's ticks move only by advance(), which a test
    // of the polls and time-outs uses instead of waiting.
    void connect(const std::string &settings = ClientWorld::defaultSettings(),
                 const std::vector<std::string> &args = {}, bool manualClock = false) {
        world = std::make_unique<ClientWorld>(settings);
        world->disk.installScript("nfs");
        world->disk.installScript("cifs");
        world->manualClock = manualClock;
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

    // The server's bytes sent so far have been read by the client, so that
    // the next advance finds them taken in at the current tick.
    void delivered() const {
        ASSERT_TRUE(waitDelivered(world->lan, world->serverHost, world->clientHost, 54492));
    }
    // Whether the client has logged text by now (its log file is written at
    // each line, the console is echoed later).
    bool logged(const std::string &text) const {
        return world->logText().find(text) != std::string::npos;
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
    // Time-out 1 s: a Poll every 75 ticks (the first 10 after the start), the
    // check every 100. Each Poll is answered before the next check.
    connect("servertimeout=1\r\nlogginglevel=3\r\n", {}, true);
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    for (int i = 0; i < 4; i++) {
        world->box->advance(75);
        std::vector<uint8_t> poll = server->receive();
        ASSERT_EQ(poll.size(), 48u);
        EXPECT_EQ(std::string(poll.begin(), poll.begin() + 8), "Wollemi!");
        EXPECT_EQ(wireGetLe32(&poll[8]), 2u);
        EXPECT_EQ(std::vector<uint8_t>(poll.begin() + 16, poll.begin() + 32),
                  std::vector<uint8_t>(16, 0))
            << "the client sends no MAC text";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&poll[32])), "Poll\r\n");
        EXPECT_EQ(std::vector<uint8_t>(poll.begin() + 38, poll.end()), std::vector<uint8_t>(10, 0));
        EXPECT_FALSE(server->receive(0ms).size()) << "one Poll each 75 ticks";
        server->send(shortMessage(3, mac));
        delivered();
    }
    EXPECT_TRUE(world->box->waitConsole("Got 'Alive' from '" + mac + "' (Lounge)."));
    EXPECT_FALSE(logged("Processing disconnect"));
}

TEST_F(ClientConnections, SilentServerIsDroppedAndItsStopScriptsRun) {
    // Time-out 1 s: the first check is 100 ticks after the start, when the
    // server has been silent since its status, which came at the start.
    connect("servertimeout=1\r\nlogginglevel=3\r\n", {}, true);
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 1; }));
    // The server reads the polls but never answers them.
    world->box->advance(99);
    EXPECT_FALSE(logged("Processing disconnect")) << "dropped before its time-out";
    world->box->advance(1);
    ASSERT_TRUE(logged("Processing disconnect type 3 for server 'Lounge'."));
    EXPECT_TRUE(logged("Server 'Lounge' timed-out by 0 ticks."));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 2; }));
    EXPECT_EQ(readCalls(world->disk)[1], call("nfs", "stop", "video"));
}

// Part of an Alive is not an Alive: a server whose answer stays one byte
// short is as silent as one that sends nothing, and times out on time.
TEST_F(ClientConnections, ServerWhoseAnswerStaysIncompleteTimesOut) {
    connect("servertimeout=1\r\nlogginglevel=3\r\n", {}, true);
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 1; }));
    world->box->advance(50);
    std::vector<uint8_t> alive = shortMessage(3, mac);
    alive.pop_back();
    server->send(alive);
    delivered();
    world->box->advance(50);   // 100 ticks after the status: the check
    ASSERT_TRUE(logged("Processing disconnect type 3 for server 'Lounge'."));
    EXPECT_TRUE(logged("Server 'Lounge' timed-out by 0 ticks."));
    EXPECT_FALSE(logged("Got 'Alive'"));
}

// A server whose connection ends without Exiting (its box killed: the
// kernel resets or closes the connection) is dropped at once, as by
// Exiting: the stop script runs on the next idle events, with the clock
// standing, not at the next Poll or the time-out. The box then runs on,
// Polls included: none may raise SIGPIPE.
TEST_F(ClientConnections, ServerWhoseConnectionEndsIsDroppedAtOnce) {
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        connect("servertimeout=4\r\nlogginglevel=3\r\n", {}, true);
        server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
        ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 1; }));
        server->closeConnection(reset);
        ASSERT_TRUE(eventually([&] { return readCalls(world->disk).size() == 2; }))
            << "not dropped while the clock stands";
        EXPECT_EQ(readCalls(world->disk)[1], call("nfs", "stop", "video"));
        EXPECT_TRUE(logged("Processing disconnect type 4 for server 'Lounge'."));
        EXPECT_TRUE(logged(reset ? "Server 'Lounge' connection failed, errno = " +
                                       std::to_string(ECONNRESET) + "."
                                 : "Server 'Lounge' closed the connection."));
        EXPECT_FALSE(logged("askAlive(): Asking server"));
        world->box->advance(10);
        world->box->advance(300);
        EXPECT_EQ(countOf(world->logText(), "Processing disconnect"), 1u);
        EXPECT_EQ(world->box->command("playing"), "ok none") << "the box still answers";
        EXPECT_EQ(world->box->waitExit(0ms), -1) << "pvrsim must still run";

        // The entry is free: the server's next broadcast connects it anew.
        server->broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
        EXPECT_NE(server->accept(), -1);
    }
}

TEST_F(ClientConnections, LiveServerIsKeptAcrossTheTickCounterWrap) {
    // The box starts 100 ticks before its 32-bit tick counter wraps. With a
    // time-out of 5 s a Poll goes out 10 ticks after the start and every 375
    // ticks, and the first check runs at tick 400 after the wrap.
    connect("servertimeout=5\r\nlogginglevel=3\r\n", {"--tick-offset", "4294967196"}, true);
    server->send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    auto answerPolls = [&] {
        int polls = 0;
        for (std::vector<uint8_t> poll = server->receive(0ms); !poll.empty();
             poll = server->receive(0ms)) {
            polls++;
            server->send(shortMessage(3, mac));
        }
        delivered();
        return polls;
    };
    EXPECT_EQ(world->box->advance(50), 4294967246u);
    EXPECT_EQ(answerPolls(), 1);
    // The check at tick 400 finds the server last heard at tick 4294967246,
    // 450 ticks before; the second Poll (tick 285) is answered only after it.
    EXPECT_EQ(world->box->advance(450), 400u);
    EXPECT_EQ(answerPolls(), 1);
    EXPECT_EQ(world->box->advance(100), 500u);
    EXPECT_EQ(countOf(world->logText(), "Got 'Alive' from '" + mac + "' (Lounge)."), 2u);
    EXPECT_FALSE(logged("Processing disconnect"));
    EXPECT_FALSE(logged("timed-out"));
}

// A message that TCP delivers in pieces is handled once, when its last byte
// is in: a part never runs a script or counts as heard. Each row cuts one
// message at the offsets given, every piece read by a receive of its own.
TEST_F(ClientConnections, MessageInPiecesIsHandledOnlyWhenWhole) {
    connect();
    const std::vector<uint8_t> status = statusMessage(0, mac, "Lounge", ip, "nfs@video@\t");
    const std::vector<uint8_t> alive = shortMessage(3, mac);
    const std::vector<uint8_t> exiting = shortMessage(4, mac);
    auto everyByte = [](size_t from, size_t to, size_t step) {
        std::vector<size_t> cuts;
        for (size_t at = from; at < to; at += step) {
            cuts.push_back(at);
        }
        return cuts;
    };
    std::vector<size_t> headThenStrides = everyByte(1, 48, 1);
    for (size_t at : everyByte(100, 1216, 100)) {
        headThenStrides.push_back(at);
    }
    headThenStrides.push_back(1215);
    struct Case {
        const char *label;
        std::vector<uint8_t> message;
        std::vector<size_t> cuts;
        std::string line;                 // logged once when it is handled
        std::vector<ScriptCall> calls;    // the scripts it runs then
    };
    const std::string statusLine = "Got 'Status Update' from '" + mac + "' (Lounge).";
    const std::string aliveLine = "Got 'Alive' from '" + mac + "' (Lounge).";
    const std::vector<ScriptCall> start = {call("nfs", "start", "video")};
    const std::vector<ScriptCall> stop = {call("nfs", "stop", "video")};
    const Case cases[] = {
        {"status cut inside the signature", status, {3}, statusLine, start},
        {"status cut after the type", status, {12}, statusLine, start},
        {"status cut before the services", status, {100}, statusLine, start},
        {"status cut inside the services", status, {195}, statusLine, start},
        {"status one byte short", status, {1215}, statusLine, start},
        {"status cut at several places", status, {1, 47, 48, 600}, statusLine, start},
        {"status header one byte at a time", status, headThenStrides, statusLine, start},
        {"Alive one byte at a time", alive, everyByte(1, 48, 1), aliveLine, {}},
        {"Alive one byte short", alive, {47}, aliveLine, {}},
        // Last: it drops the server, with the stop run of what it listed.
        {"Exiting one byte at a time", exiting, everyByte(1, 48, 1),
         "Processing disconnect type 1 for server 'Lounge'.", stop},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const size_t calls = readCalls(world->disk).size();
        const size_t lines = countOf(world->logText(), c.line);
        size_t at = 0;
        for (size_t cut : c.cuts) {
            server->send(std::vector<uint8_t>(c.message.begin() + static_cast<long>(at),
                                              c.message.begin() + static_cast<long>(cut)));
            at = cut;
            delivered();
        }
        // A control command waits for the idle event that read the last piece.
        ASSERT_EQ(world->box->command("tick").rfind("ok ", 0), 0u);
        EXPECT_EQ(countOf(world->logText(), c.line), lines) << "handled before it was whole";
        EXPECT_EQ(readCalls(world->disk).size(), calls);
        server->send(std::vector<uint8_t>(c.message.begin() + static_cast<long>(at),
                                          c.message.end()));
        ASSERT_TRUE(eventually([&] { return countOf(world->logText(), c.line) == lines + 1; }));
        ASSERT_TRUE(eventually(
            [&] { return readCalls(world->disk).size() == calls + c.calls.size(); }));
        std::vector<ScriptCall> made = readCalls(world->disk);
        EXPECT_EQ(std::vector<ScriptCall>(made.begin() + static_cast<long>(calls), made.end()),
                  c.calls);
    }
}

}  // namespace
}  // namespace vorn::test::client
