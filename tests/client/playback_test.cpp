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
    const char *device;       // source of the share's mount; {ip} is the dropped server's address
    bool stops;
    bool insideLongerNamedMount = false;  // /mnt/nfs itself a mount with a longer source
    // Where the share is mounted ({id}: the server's unique id); the file
    // reaches /mnt/nfs/srv through the link /mnt/hd/Net.
    const char *mountPoint = "/mnt/nfs/srv";
};

void PrintTo(const PlaybackCase &c, std::ostream *out) { *out << c.what; }

std::string replaced(std::string text, const std::string &key, const std::string &value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
    }
    return text;
}

class ClientPlayback : public BoxTestWithParam<PlaybackCase> {};

TEST_P(ClientPlayback, ExitingServerStopsPlaybackFromItsShareOnly) {
    const PlaybackCase &c = GetParam();
    ClientWorld world;
    world.disk.installScript("nfs");
    writeFile(world.disk.root() + "/DataFiles/local.rec", "local recording");
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    std::string mac = world.lan.mac(world.serverHost);
    std::string device = replaced(c.device, "{ip}", ip);
    std::string mountPoint = replaced(c.mountPoint, "{id}", mac);
    std::string file = replaced(c.file, "{id}", mac);
    bool onShare = file.rfind("/Net/", 0) == 0 || file.rfind("/Network/", 0) == 0;
    if (c.insideLongerNamedMount) {
        ASSERT_EQ(world.box->shellInBox("mkdir -p /mnt/nfs && mount -t tmpfs "
                                        "a-parent-mount-with-a-much-longer-source /mnt/nfs"),
                  0);
    }
    ASSERT_EQ(world.box->shellInBox("mkdir -p '" + mountPoint + "' && mount -t tmpfs '" + device +
                                    "' '" + mountPoint + "' && echo film > '" + mountPoint +
                                    "/film.rec' && mkdir -p /mnt/nfs/srv && "
                                    "ln -s /mnt/nfs/srv /mnt/hd/Net && mkdir /mnt/nfs/srvx && "
                                    "echo film > /mnt/nfs/srvx/film.rec && "
                                    "ln -s /mnt/nfs/srvx /mnt/hd/Other"),
              0);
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
    if (onShare) {
        EXPECT_TRUE(world.box->waitConsole("Current playback mount point '" + mountPoint + "/'."));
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

// The server's address is the host part of the mount's source, compared
// whole, in the forms NFS, CIFS and sshfs write it; a share mounted under
// /mnt/hd/Network/<server id>/ is the server's whatever its source.
INSTANTIATE_TEST_SUITE_P(
    Mounts, ClientPlayback,
    ::testing::Values(
        PlaybackCase{"NfsShareOfTheServer", "/Net/film.rec", "{ip}:/export", true},
        PlaybackCase{"CifsShareOfTheServer", "/Net/film.rec", "//{ip}/video", true},
        PlaybackCase{"CifsShareWithUserAndPort", "/Net/film.rec", "//guest@{ip}:445/video", true},
        PlaybackCase{"SshfsShareOfTheServer", "/Net/film.rec", "root@{ip}:/mnt/hd/DataFiles", true},
        PlaybackCase{"NfsShareOfAnotherServer", "/Net/film.rec", "10.99.0.1:/export", false},
        PlaybackCase{"CifsShareOfAnotherServer", "/Net/film.rec", "//10.99.0.1/video", false},
        // An address with one more digit begins with the server's address.
        PlaybackCase{"NfsShareOfALongerAddress", "/Net/film.rec", "{ip}2:/export", false},
        PlaybackCase{"CifsShareOfALongerAddress", "/Net/film.rec", "//{ip}2/video", false},
        PlaybackCase{"SshfsShareOfALongerAddress", "/Net/film.rec", "root@{ip}2:/srv", false},
        // The address in the path, not as the host.
        PlaybackCase{"AddressOnlyInThePath", "/Net/film.rec", "/dev/{ip}:x", false},
        PlaybackCase{"ShareInTheServersNetworkFolder", "/Network/{id}/video/film.rec",
                     "sftp-share", true, false, "/mnt/hd/Network/{id}/video"},
        PlaybackCase{"ShareInAnotherServersNetworkFolder", "/Network/0011223344CC/video/film.rec",
                     "sftp-share", false, false, "/mnt/hd/Network/0011223344CC/video"},
        PlaybackCase{"LocalRecording", "/DataFiles/local.rec", "{ip}:/export", false},
        // /mnt/nfs/srvx is beside the share's mount point, not on it.
        PlaybackCase{"FolderBesideTheShare", "/Other/film.rec", "{ip}:/export", false},
        // The device is the one of the share's own mount point.
        PlaybackCase{"ShareInsideAnotherMount", "/Net/film.rec", "{ip}:/export", true, true}),
    [](const ::testing::TestParamInfo<PlaybackCase> &info) { return info.param.what; });

}  // namespace
}  // namespace vorn::test::client
