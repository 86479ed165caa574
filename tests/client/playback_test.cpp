// Dropping a server stops playback only when the playing file lives on a
// mount of that server: a real mount inside the box's own mount namespace,
// reached through a symbolic link on the disk, as a share mounted by a
// client script would be.
#include <gtest/gtest.h>

#include "box_test.h"

#include "client_world.h"

namespace vorn::test::client {
namespace {

struct PlaybackCase {
    const char *what;
    const char *file;         // firmware path of the file that plays
    bool onShare;             // the file lies on the mounted share
    bool deviceIsTheServer;   // the mount's source names the dropped server's address
    bool stops;
    bool insideLongerNamedMount = false;  // /mnt/nfs itself a mount with a longer source
};

void PrintTo(const PlaybackCase &c, std::ostream *out) { *out << c.what; }

class ClientPlayback : public BoxTestWithParam<PlaybackCase> {};

TEST_P(ClientPlayback, ExitingServerStopsPlaybackFromItsShareOnly) {
    const PlaybackCase &c = GetParam();
    ClientWorld world;
    world.disk.installScript("nfs");
    writeFile(world.disk.root() + "/DataFiles/local.rec", "local recording");
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    std::string mac = world.lan.mac(world.serverHost);
    std::string device = (c.deviceIsTheServer ? ip : std::string("10.99.0.1")) + ":/export";
    if (c.insideLongerNamedMount) {
        ASSERT_EQ(world.box->shellInBox("mkdir -p /mnt/nfs && mount -t tmpfs "
                                        "a-parent-mount-with-a-much-longer-source /mnt/nfs"),
                  0);
    }
    ASSERT_EQ(world.box->shellInBox("mkdir -p /mnt/nfs/srv && mount -t tmpfs '" + device +
                                    "' /mnt/nfs/srv && echo film > /mnt/nfs/srv/film.rec && "
                                    "ln -s /mnt/nfs/srv /mnt/hd/Net && mkdir /mnt/nfs/srvx && "
                                    "echo film > /mnt/nfs/srvx/film.rec && "
                                    "ln -s /mnt/nfs/srvx /mnt/hd/Other"),
              0);
    std::string file = c.file;
    ASSERT_EQ(world.box->command("play " + file), "ok");

    FakeServer server(world.lan, world.serverHost, 54492);
    server.broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
    ASSERT_NE(server.accept(), -1);
    server.send(statusMessage(0, mac, "Lounge", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == 1; }));
    server.send(shortMessage(4, mac));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == 2; }));
    EXPECT_EQ(readCalls(world.disk)[1],
              (ScriptCall{"nfs", {"stop", mac, "Lounge", ip, "video"}}));

    EXPECT_TRUE(world.box->waitConsole("Current playback file '/mnt/hd" + file + "'."));
    if (c.onShare) {
        EXPECT_TRUE(world.box->waitConsole("Current playback mount point '/mnt/nfs/srv/'."));
        EXPECT_TRUE(world.box->waitConsole("Current playback mount device '" + device + "/'."));
    }
    std::string playing = world.box->command("playing");
    if (c.stops) {
        EXPECT_EQ(playing, "ok none");
        EXPECT_TRUE(world.box->waitConsole("Playback in progress, stopping as a precaution."));
    } else {
        EXPECT_EQ(playing, "ok /mnt/hd" + file);
        // The stop scripts run after the check, so their lines close it.
        ASSERT_TRUE(world.box->waitConsole("description = 'recorded nfs stop'."));
        EXPECT_EQ(world.box->console().find("Playback in progress"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, ClientPlayback,
    ::testing::Values(PlaybackCase{"ShareOfTheServer", "/Net/film.rec", true, true, true},
                      PlaybackCase{"ShareOfAnotherServer", "/Net/film.rec", true, false, false},
                      PlaybackCase{"LocalRecording", "/DataFiles/local.rec", false, true, false},
                      // /mnt/nfs/srvx is beside the share's mount point, not on it.
                      PlaybackCase{"FolderBesideTheShare", "/Other/film.rec", false, true, false},
                      // The device is the one of the share's own mount point.
                      PlaybackCase{"ShareInsideAnotherMount", "/Net/film.rec", true, true, true,
                                   true}),
    [](const ::testing::TestParamInfo<PlaybackCase> &info) { return info.param.what; });

}  // namespace
}  // namespace vorn::test::client
