// Remote screen mode end to end: VornClient on one box shows and drives the
// screen of another box running VornServer and the box's remote-screen
// service. What is checked is what the client's user sees (the client's
// snapshot against the server's, pixel for pixel inside the frame), what
// the server's user sees after keys pressed at the client, and the client's
// log lines when the mode ends.
#include <gtest/gtest.h>

#include "box_test.h"
#include "kit_layout.h"
#include "remote_rig.h"
#include "tap.h"

namespace vorn::test {
namespace {

using std::chrono::seconds;

constexpr unsigned kFrame = 0xC0DEF1;

unsigned rgbOf(unsigned argb) { return argb & 0xFFFFFF; }

class RemoteScreenEndToEnd : public BoxTest {};

// Opens the client's main screen (the server list, the server highlighted)
// and returns its picture.
Snapshot openClientMainScreen(RemoteRig &rig) {
    rig.client->key(RKEY_Sat);
    Snapshot shot;
    EXPECT_TRUE(remoteEventually([&] { return remoteSelectedLine(shot = rig.snapClient()) == 0; }, seconds(10)))
        << "the client's main screen does not show the server highlighted";
    return shot;
}

// The frame around the picture: the default border width, all four sides.
void expectFrame(const Snapshot &client) {
    const int b = RemoteRig::kBorder;
    for (auto [x, y] : {std::pair{b - 1, 300}, {720 - b, 300}, {360, b - 1}, {360, 576 - b}, {0, 0}}) {
        EXPECT_EQ(kFrame, remoteRgb(client, x, y)) << "frame at (" << x << ", " << y << ")";
    }
}

TEST_F(RemoteScreenEndToEnd, ClientShowsAndDrivesTheServersScreenUntilMuteOrTheServerQuits) {
    RemoteRig rig;
    ASSERT_TRUE(rig.start()) << "client console:\n" << rig.client->console();
    Snapshot clientMain = openClientMainScreen(rig);

    // Yellow: the server's screen (nothing on it yet) inside the frame.
    rig.client->key(RKEY_F3);
    std::string why = rig.waitPictureMatches(seconds(10));
    ASSERT_EQ("", why) << "client console:\n" << rig.client->console();
    Snapshot shown = rig.snapClient();
    expectFrame(shown);
    EXPECT_EQ(0x000000u, remoteRgb(shown, 360, 300)) << "the server's empty screen is black";

    // Keys pressed at the client open the server's main screen and move its
    // selection; the client's picture follows each time.
    struct Step {
        const char *what;
        unsigned key;
        int serverLine;   // the server's selected line afterwards
    };
    const Step steps[] = {
        {"the play-list key opens the service list", RKEY_PlayList, 0},
        {"down moves to the second service", RKEY_Down, 1},
        {"down again to the third", RKEY_Down, 2},
        {"up back to the second", RKEY_Up, 1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        rig.client->key(step.key);
        EXPECT_TRUE(remoteEventually([&] { return remoteSelectedLine(rig.snapServer()) == step.serverLine; },
                                     seconds(10)))
            << "the server's screen did not follow the client's key";
        EXPECT_EQ("", rig.waitPictureMatches(seconds(10)));
        EXPECT_EQ(step.serverLine, remoteSelectedLine(rig.snapClient()));
    }

    // Mute: the client's own main screen again, exactly as it was; the
    // server's screen stays where the client left it.
    rig.client->key(RKEY_Mute);
    EXPECT_TRUE(remoteEventually([&] { return rig.snapClient() == clientMain; }, seconds(10)))
        << "Mute did not bring back the client's main screen";
    EXPECT_EQ(1, remoteSelectedLine(rig.snapServer()));

    // In again, then the server box quits: the next key ends the mode (or
    // the next alive, at most 5 s later) and the main screen is back.
    rig.client->key(RKEY_F3);
    ASSERT_EQ("", rig.waitPictureMatches(seconds(10)));
    size_t from = rig.client->console().size();
    ASSERT_EQ("ok", rig.server->command("quit"));
    EXPECT_EQ(0, rig.server->waitExit(seconds(20)));
    bool left = remoteEventually(
        [&] {
            rig.client->key(RKEY_Down);
            return rig.client->waitConsole("closing VornRemote connection.", std::chrono::milliseconds(500), from);
        },
        seconds(8));
    EXPECT_TRUE(left) << rig.client->console().substr(from);
    EXPECT_TRUE(rig.client->waitConsole("rmtDisconnect(): Disconnecting from remote control 'Attic'.", seconds(1),
                                        from));
    Snapshot after = rig.snapClient();
    EXPECT_NE(kFrame, remoteRgb(after, 0, 300)) << "the frame is still shown";
    EXPECT_EQ(rgbOf(KIT_COLOUR_TITLE_BG), remoteRgb(after, 360, 10)) << "the main screen's title bar";
    EXPECT_EQ(remoteRgb(clientMain, 5, 300), remoteRgb(after, 5, 300));
}

// The password of the server's options file on the client against the
// service's: a wrong one is refused and no tile is painted, the right one
// gets the picture. Options are read at each start of the mode, so one pair
// of boxes serves both.
TEST_F(RemoteScreenEndToEnd, PasswordOfTheServersOptionsMustMatchTheService) {
    RemoteRig rig({"Open Sesame", 4});
    ASSERT_TRUE(rig.start()) << "client console:\n" << rig.client->console();
    rig.server->key(RKEY_PlayList);  // something to see on the server's screen
    ASSERT_TRUE(remoteEventually([&] { return remoteSelectedLine(rig.snapServer()) == 0; }, seconds(10)));
    openClientMainScreen(rig);

    rig.writeServerOptions("vornremote_PORT=1413\r\nvornremote_Password=Open sesame\r\n");
    size_t from = rig.client->console().size();
    rig.client->key(RKEY_F3);
    // The refusal waits a second of the server's (manual) clock.
    ASSERT_TRUE(rig.server->waitConsole("gave a wrong password, answered in 1 s", seconds(10)));
    rig.server->advance(99);
    EXPECT_EQ(0, rig.server->command("tick").rfind("ok ", 0));
    EXPECT_EQ(std::string::npos, rig.client->console().find("MID_AuthFailed", from))
        << "refused before its delay";
    rig.server->advance(1);
    ASSERT_TRUE(rig.client->waitConsole("Message Block Received - MID_AuthFailed.", seconds(10), from))
        << rig.client->console().substr(from);
    // The service closes the refused connection, and the client leaves the
    // mode at once, back to its main screen, without a tile painted.
    EXPECT_TRUE(rig.client->waitConsole("VornRemote closed the connection, closing VornRemote connection.",
                                        seconds(5), from));
    EXPECT_TRUE(rig.client->waitConsole("rmtDisconnect(): Disconnecting from remote control 'Attic'.",
                                        seconds(5), from));
    std::string refused = rig.client->console().substr(from);
    for (size_t at = refused.find("Found Block "); at != std::string::npos;
         at = refused.find("Found Block ", at + 1)) {
        EXPECT_EQ(0u, refused.compare(at, 17, "Found Block 2000,")) << "a tile came";
    }
    EXPECT_EQ(std::string::npos, rig.client->console().find("Open sesame")) << "the password was logged";
    ASSERT_TRUE(remoteEventually([&] { return remoteSelectedLine(rig.snapClient()) == 0; }, seconds(10)));

    rig.writeServerOptions("vornremote_PORT=1413\r\nvornremote_Password=Open Sesame\r\n");
    rig.client->key(RKEY_F3);
    EXPECT_EQ("", rig.waitPictureMatches(seconds(15)));
    EXPECT_EQ(0, remoteSelectedLine(rig.snapClient()));
    EXPECT_EQ(std::string::npos, rig.client->console().find("Open Sesame")) << "the password was logged";
}

}  // namespace
}  // namespace vorn::test
