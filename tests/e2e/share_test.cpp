// A client box using a server box's SFTP share, end to end: the sample
// disks' scripts, dropbear and sftp-server on the server, sshfs on the
// client, both real plug-ins in pvrsim. What is checked is what the client
// box's user sees: the files below /mnt/hd/Network, the mount table, the
// playback, and the processes left in the box's namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "e2e_world.h"
#include "tap.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ShareEndToEnd, ClientSeesTheServersRecordingsByteForByte)
{
    E2E_NEEDS(e2eMissingPrograms(false));
    E2eWorld w;
    e2eUpAndMounted(w);
    ASSERT_EQ(0, w.client->shellInBox("cp -R '" + w.mountPoint() + "/.' /mnt/hd/seen"));
    auto seen = e2eTree(w.clientDisk + "/seen");
    auto original = e2eTree(w.dataFiles());
    ASSERT_EQ(3u, original.size());  // two recordings (one in a folder) and a text
    EXPECT_TRUE(seen == original) << "the client's copy differs from the server's files";
    // Read-only: the share is the server's, not the client's to change.
    EXPECT_NE(0, w.client->shellInBox("echo x > '" + w.mountPoint() + "/new.txt'"));
    EXPECT_FALSE(fs::exists(w.dataFiles() + "/new.txt"));
}

TEST(ShareEndToEnd, WebListingIsAnnouncedAndNotedOnTheClient)
{
    E2E_NEEDS(e2eMissingPrograms(true));
    E2eWorld w;
    e2eUpAndMounted(w);
    std::string url = "http://" + w.lan.ip(w.serverHost) + ":8080/";
    ASSERT_TRUE(w.client->waitConsole("description = 'Living Room PVR: web listing at " + url + "'",
                                      seconds(20)))
        << "client console:\n" << w.client->console() << "\nserver console:\n" << w.server->console();
    EXPECT_EQ(url + "\n", readFile(w.clientDisk + "/Network/" + w.serverId() + "/web-8080.url"));
}

// The user stops the share on the server's screen (its first line), then
// starts it again. Today's client leaves the mount of a withdrawn service in
// place (the status message no longer lists it, and no stop run is made for
// it), so the first expectation fails until that stop run exists.
TEST(ShareEndToEnd, StopAndStartOnTheServersScreenUnmountAndMountAgain)
{
    E2E_NEEDS(e2eMissingPrograms(false));
    E2eWorld w;
    e2eUpAndMounted(w);
    w.server->key(RKEY_PlayList);  // the service list; its first line, "SFTP share of DataFiles", is selected
    size_t from = w.client->console().size();
    w.server->key(RKEY_Stop);
    EXPECT_TRUE(w.client->waitConsole(kUnmountedLine, seconds(15), from))
        << "no stop run for the withdrawn sftp service (known fault: a service withdrawn while "
           "connected gets no stop run); client console:\n"
        << w.client->console().substr(from);
    EXPECT_TRUE(w.waitClientMount(false, seconds(5))) << "the share is still mounted after Stop";

    from = w.client->console().size();
    w.server->key(RKEY_Play);
    EXPECT_TRUE(w.client->waitConsole(e2eMountedLine(w), seconds(30), from))
        << w.client->console().substr(from);
    EXPECT_TRUE(w.clientHasMount());
    EXPECT_EQ(0, w.client->shellInBox("cmp -s '" + w.mountPoint() + "/notes.txt' /dev/stdin <<'E'\n"
                                      "Recorded on the living room box.\nE"))
        << "the mount made again does not read the server's file";
}

TEST(ShareEndToEnd, QuitOnTheServerStopsPlaybackFromTheShareAndUnmounts)
{
    E2E_NEEDS(e2eMissingPrograms(false));
    E2eWorld w;
    e2eUpAndMounted(w);
    std::string recording = w.mountPoint() + "/Film/Part1.rec";
    ASSERT_EQ("ok", w.client->command("play " + recording));
    ASSERT_EQ("ok " + recording, w.client->command("playing"));
    size_t from = w.client->console().size();
    ASSERT_EQ("ok", w.server->command("quit"));
    EXPECT_EQ(0, w.server->waitExit(seconds(30)));
    EXPECT_TRUE(w.client->waitConsole(kUnmountedLine, seconds(15), from)) << w.client->console().substr(from);
    EXPECT_EQ("ok none", w.client->command("playing"));
    EXPECT_FALSE(w.clientHasMount());
    EXPECT_TRUE(w.processesIn(w.serverHost).empty()) << "the server's daemons outlived its quit";
}

// A client whose time-out is 0 never polls: the server keeps its slot
// however long it stays silent (70 s of the server's clock here), and its
// Exiting at the quit makes the client unmount.
TEST(ShareEndToEnd, ClientThatNeverPollsHearsExitingAndUnmounts)
{
    E2E_NEEDS(e2eMissingPrograms(false));
    E2eWorld w(0);
    e2eUpAndMounted(w);
    w.server->advance(7000);
    ASSERT_TRUE(w.clientHasMount());
    size_t from = w.client->console().size();
    ASSERT_EQ("ok", w.server->command("quit"));
    EXPECT_EQ(0, w.server->waitExit(seconds(30)));
    EXPECT_TRUE(w.client->waitConsole("Processing disconnect type 1 for server", seconds(15), from))
        << "no Exiting reached the client:\n" << w.client->console().substr(from);
    EXPECT_TRUE(w.client->waitConsole(kUnmountedLine, seconds(15), from))
        << w.client->console().substr(from);
    EXPECT_FALSE(w.clientHasMount());
}

// A power cut on the server: nothing says goodbye (its link goes down
// before it is killed, so no connection is closed), the client finds the
// server silent at a time-out check and unmounts. The client runs on the
// manual clock: it has heard the server last at the status that came at its
// start, so the first check, one time-out after the start, drops it.
TEST(ShareEndToEnd, ServerKilledIsDroppedWithinTheTimeOutAndItsShareUnmounted)
{
    E2E_NEEDS(e2eMissingPrograms(false));
    const int timeout = 3;  // seconds, the client's servertimeout
    E2eWorld w(timeout);
    e2eUpAndMounted(w, true);
    // The web listing's start, after the mount's in the server's lane, is
    // in too: a start cut off by the kill would hold the lane until its
    // own time-out.
    ASSERT_TRUE(w.client->waitConsole("http://" + w.lan.ip(w.serverHost) + ":8080/'", seconds(20)))
        << w.client->console();
    size_t from = w.client->console().size();
    w.killServer();
    w.client->advance(timeout * 100 - 1);
    // The log file is written at each line; the console is echoed later.
    EXPECT_EQ(std::string::npos,
              readFile(w.clientDisk + "/ProgramFiles/Settings/VornClient/VornClient.log").find("timed-out"))
        << "dropped before the time-out";
    w.client->advance(1);
    // The stop script's own time for a dead mount.
    EXPECT_TRUE(w.client->waitConsole(kUnmountedLine, seconds(10), from))
        << w.client->console().substr(from);
    EXPECT_NE(std::string::npos, w.client->console().find("timed-out", from)) << w.client->console().substr(from);
    EXPECT_FALSE(w.clientHasMount());
}

// A power cut on the client: its sshfs must not live on without it. Today
// the processes a box's scripts start outlive the box (they are not in a
// process namespace of the box's own), so this fails until boxes end all
// their processes.
TEST(ShareEndToEnd, ClientBoxKilledLeavesNoProcessBehind)
{
    E2E_NEEDS(e2eMissingPrograms(false));
    E2eWorld w;
    e2eUpAndMounted(w);
    w.killClient();
    std::vector<int> left;
    for (int i = 0; i < 20; ++i) {  // the kernel's clean-up of a killed namespace, bounded
        left = w.processesIn(w.clientHost);
        if (left.empty()) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    std::string names;
    for (int pid : left) {
        std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
        names += " " + std::to_string(pid) + " (" + comm.substr(0, comm.find('\n')) + ")";
    }
    EXPECT_TRUE(left.empty()) << "left behind by the killed client box (known: a box's processes do not "
                                 "end with it yet):" << names;
}

// The server runs on the manual clock: its first broadcast (10 ticks after
// its start) goes out before the client is up, and its clock then stands,
// so its next one (1000 ticks, the 10 s interval, later) never comes. The
// client asks at its start and mounts by the server's answer.
TEST(ShareEndToEnd, ClientJoiningARunningServerMountsByItsAnswerBeforeTheNextBroadcast)
{
    E2E_NEEDS(e2eMissingPrograms(false));
    E2eWorld w;
    w.startServer(true);
    ASSERT_TRUE(w.server->waitConsole("SFTP share of DataFiles", seconds(20))) << w.server->console();
    w.server->advance(10);
    std::string tick = w.server->command("tick");
    w.startClient();
    // Then the connect and the mount.
    EXPECT_TRUE(w.client->waitConsole(e2eMountedLine(w), seconds(20))) << w.client->console();
    EXPECT_TRUE(w.clientHasMount());
    EXPECT_EQ(w.server->command("tick"), tick) << "the server's next broadcast was not due";
}

}  // namespace
}  // namespace vorn::test
