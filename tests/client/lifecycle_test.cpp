// The client's lifecycle as the box and the servers see it: start-up, the
// stop and launcher events, and the exit steps.
#include <gtest/gtest.h>

#include "box_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_world.h"
#include "kit_layout.h"
#include "tap.h"

namespace vorn::test::client {
namespace {

// Drives a client box through its lifecycle and judges it from outside, by exit status, console
// lines, recorded script calls and screen pixels. Each test builds its own ClientWorld, so no
// state passes from one to the next. Whatever must exist beforehand, such as an installed script
// or a taken port, is set up before start(). After that the tests inject events and keys through
// the box and read the effect back.
class ClientLifecycle : public BoxTest {};

// Judges by a single pixel, (4, 4), comparing its red, green and blue with the three bytes of
// KIT_COLOUR_TITLE_BG. Each call writes a fresh snapshot to png.
bool menuShown(Box &box, const std::string &png) {
    std::vector<unsigned char> rgba = box.snapshot(png);
    Rgba title = pixelAt(rgba, 4, 4);
    return title.r == ((KIT_COLOUR_TITLE_BG >> 16) & 0xFF) &&
           title.g == ((KIT_COLOUR_TITLE_BG >> 8) & 0xFF) && title.b == (KIT_COLOUR_TITLE_BG & 0xFF);
}

TEST_F(ClientLifecycle, StopEventRunsTheStopScriptsOfConnectedServersOnly) {
    ClientWorld world;
    world.disk.installScript("nfs");
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    // Both servers share one host and address, so only the port and the unique id tell them apart.
    FakeServer one(world.lan, world.serverHost, 54492);
    FakeServer two(world.lan, world.serverHost, 54493);
    one.broadcast(datagram("0011223344AA", ip, "One", 22010, 54492, ""));
    ASSERT_NE(one.accept(), -1);
    two.broadcast(datagram("0011223344BB", ip, "Two", 22010, 54493, ""));
    ASSERT_NE(two.accept(), -1);
    // A third server whose connect failed stays in the table, not connected.
    two.broadcast(datagram("0011223344CC", ip, "Three", 22010, 9, ""));
    // Port 9 has no listener in this test, so the announced server can't be reached. Waiting for
    // the line makes sure the failure comes before the stop event.
    ASSERT_TRUE(world.box->waitConsole("failed to connect to server 'Three'"));
    one.send(statusMessage(0, "0011223344AA", "One", ip, "nfs@a@\t"));
    two.send(statusMessage(0, "0011223344BB", "Two", ip, "nfs@b@\t"));
    // Both start calls must be recorded before the event, because the stops are later picked out
    // by position.
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == 2; }));

    world.box->command("event 0x900 0");
    EXPECT_EQ(world.box->waitExit(), 0) << "the box ends with its last plug-in";
    ASSERT_EQ(readCalls(world.disk).size(), 4u);
    // Each server's scripts run in their own queue: the two stops in either order.
    std::vector<ScriptCall> calls = readCalls(world.disk);
    // With four calls in total, indexes 0 and 1 are the starts and 2 and 3 the stops. The size
    // assertion above keeps begin() + 2 in range.
    std::vector<ScriptCall> stops(calls.begin() + 2, calls.end());
    // The services text "nfs@a@\t" gives the script name nfs and the last argument a.
    const ScriptCall stopOne{"nfs", {"stop", "0011223344AA", "One", ip, "a"}};
    const ScriptCall stopTwo{"nfs", {"stop", "0011223344BB", "Two", ip, "b"}};
    EXPECT_TRUE((stops == std::vector<ScriptCall>{stopOne, stopTwo}) ||
                (stops == std::vector<ScriptCall>{stopTwo, stopOne}));
    EXPECT_TRUE(one.closedByClient());
    EXPECT_TRUE(two.closedByClient());
}

TEST_F(ClientLifecycle, LauncherSubCodeOneEndsTheClient) {
    ClientWorld world;
    world.start();
    // The firmware's table shows the header's name, the client's own version.
    ASSERT_EQ(world.box->command("plugins"), "ok 0x4B525713 VornClient 1.00-Dev3");
    world.box->command("event 0xB00 1");
    EXPECT_EQ(world.box->waitExit(), 0) << "the box ends with its last plug-in";
    EXPECT_TRUE(world.box->waitConsole("[pvrsim] every plug-in has"));
}

TEST_F(ClientLifecycle, LauncherSubCodeTwoShowsTheMainScreen) {
    ClientWorld world;
    world.start();
    // Without this check, a title colour already on screen would let the second snapshot pass.
    EXPECT_FALSE(menuShown(*world.box, world.disk.root() + "/before.png"));
    ASSERT_EQ(world.box->command("event 0xB00 2"), "ok");
    EXPECT_TRUE(menuShown(*world.box, world.disk.root() + "/after.png"));
}

TEST_F(ClientLifecycle, MainScreenKeyOpensTheScreenOnlyInNormalViewing) {
    ClientWorld world;
    world.start();
    ASSERT_EQ(world.box->command("state 2 0"), "ok");
    world.box->key(RKEY_Sat);
    EXPECT_FALSE(menuShown(*world.box, world.disk.root() + "/menu-state.png"));
    ASSERT_EQ(world.box->command("state 1 41"), "ok");
    // The same key as before, so only the changed state can account for the screen opening.
    world.box->key(RKEY_Sat);
    EXPECT_TRUE(menuShown(*world.box, world.disk.root() + "/normal.png"));
}

TEST_F(ClientLifecycle, MainScreenExitGivesTheDisplayBack) {
    ClientWorld world;
    world.start();
    world.box->key(RKEY_Sat);
    ASSERT_TRUE(menuShown(*world.box, world.disk.root() + "/open.png"));
    // The answer is "ok taken" while the screen holds the display and "ok shown" once Exit has
    // released it.
    EXPECT_EQ(world.box->command("normal"), "ok taken");
    world.box->key(RKEY_Exit);
    EXPECT_FALSE(menuShown(*world.box, world.disk.root() + "/closed.png"));
    EXPECT_EQ(world.box->command("normal"), "ok shown");
    // Closed, the screen opens again on the next Sat key.
    world.box->key(RKEY_Sat);
    EXPECT_TRUE(menuShown(*world.box, world.disk.root() + "/again.png"));
}

TEST_F(ClientLifecycle, RemoteScreenRequestForAnEmptyEntryIsAFailedConnect) {
    ClientWorld world;
    world.start();
    // No server was announced here, so the name in the log is empty; errno 22 is EINVAL on Linux.
    ASSERT_EQ(world.box->command("event 0xB00 6"), "ok");
    EXPECT_TRUE(world.box->waitConsole("rmtConnect(): failed to connect to server '', errno = 22."));
    // Not in remote screen mode: the Sat key still opens the main screen.
    world.box->key(RKEY_Sat);
    EXPECT_TRUE(menuShown(*world.box, world.disk.root() + "/menu.png"));
}

TEST_F(ClientLifecycle, TakenDiscoveryPortEndsTheClient) {
    ClientWorld world;
    int blocker = world.lan.socketIn(world.clientHost, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Zeroed, so the address is INADDR_ANY and the port is taken on all of the host's IPv4
    // addresses.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(54492);
    // Must come before start(), or the client would get the port first.
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    world.start();
    EXPECT_TRUE(world.box->waitConsole("bind() failed, -1."));
    EXPECT_EQ(world.box->waitExit(), 0) << "the box ends with its last plug-in";
    // Held until the box has exited, so the port stays taken throughout the client's start-up.
    close(blocker);
}

}  // namespace
}  // namespace vorn::test::client
