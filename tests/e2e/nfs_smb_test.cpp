// The NFS and SMB examples as a box owner installs them, end to end: the
// server box's nfs.control (nfs-ganesha here, as this kernel has no NFS
// server) and cifs.control (smbd), the client box's cifs (smbnetfs, as this
// kernel has no CIFS client) and nfs scripts, both real plug-ins in pvrsim.
// What is checked is what a peer on the LAN reads (nfs-cp, smbclient), what
// the client box's user sees below /mnt/hd/Network, the scripts' result
// lines in the consoles, and the processes left in the boxes' namespaces.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "e2e_world.h"
#include "tap.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char *const kServerFolder = "/mnt/hd/ProgramFiles/Settings/VornServer";
// Recordings of the rig's DataFiles, as a peer names them.
const std::vector<std::string> kFiles = {"News at Ten.rec", "Film/Part1.rec", "notes.txt"};

// One kind of share: its example, the title on the server's screen, the
// daemon that serves it, its pid file inside the box, how a peer on the LAN
// lists it (what the listing must show) and fetches a file of it (exit
// status 0 when fetched).
struct ShareKind {
    std::string example;
    std::string title;
    std::string daemon;
    std::string pidFile;
    std::function<std::string(const E2eWorld &)> listCommand;
    std::string listed;
    std::function<int(const E2eWorld &, const std::string &file, const std::string &to, std::string *out)> fetch;
    // The peer's try to write a file onto the share (it must fail).
    std::function<int(const E2eWorld &, std::string *out)> write;
};

std::string smbLogin(const std::string &login) { return login.empty() ? "-N" : "-U " + shellQuoted(login); }

int smbFetch(const E2eWorld &w, const std::string &file, const std::string &to, std::string *out,
             const std::string &login = "") {
    std::string get = "get \"" + file + "\" \"" + to + "\"";
    return w.peer("timeout 20 smbclient " + smbLogin(login) + " //" + w.lan.ip(w.serverHost) +
                      "/DataFiles -c " + shellQuoted(get),
                  out);
}

// libnfs takes the path of its URL as it stands: a space is sent as one.
int nfsFetch(const E2eWorld &w, const std::string &file, const std::string &to, std::string *out) {
    return w.peer("timeout 20 nfs-cp " +
                      shellQuoted("nfs://" + w.lan.ip(w.serverHost) + "/mnt/hd/DataFiles/" + file + "?version=4") +
                      " " + shellQuoted(to),
                  out);
}

// The share list of an SMB server comes from Samba's RPC helpers
// (samba-dcerpcd), which smbd starts on demand.
const ShareKind kSmb{"cifs", "CIFS share of DataFiles", "smbd", std::string(kServerFolder) + "/cifs.d/run/smbd.pid",
                     [](const E2eWorld &w) { return "timeout 20 smbclient -N -L //" + w.lan.ip(w.serverHost); },
                     "DataFiles       Disk",
                     [](const E2eWorld &w, const std::string &file, const std::string &to, std::string *out) {
                         return smbFetch(w, file, to, out);
                     },
                     [](const E2eWorld &w, std::string *out) {
                         return w.peer("echo x >" + w.peerDir + "/x && timeout 20 smbclient -N //" +
                                           w.lan.ip(w.serverHost) + "/DataFiles -E -c 'put " + w.peerDir + "/x x'",
                                       out);
                     }};
const ShareKind kNfs{"nfs", "NFS share of DataFiles", "ganesha.nfsd", std::string(kServerFolder) + "/nfs.d/ganesha.pid",
                     [](const E2eWorld &w) {
                         return "timeout 20 nfs-ls 'nfs://" + w.lan.ip(w.serverHost) + "/mnt/hd/DataFiles?version=4'";
                     },
                     "716800 News at Ten.rec",
                     nfsFetch, [](const E2eWorld &w, std::string *out) {
                         return w.peer("echo x >" + w.peerDir + "/x && timeout 20 nfs-cp " + w.peerDir + "/x " +
                                           "'nfs://" + w.lan.ip(w.serverHost) + "/mnt/hd/DataFiles/x?version=4'",
                                       out);
                     }};
const std::vector<ShareKind> kKinds = {kSmb, kNfs};

// The server's log line of a service's state after a script run.
std::string serviceLine(const ShareKind &kind, int status) {
    return "Name = '" + kind.example + "', protocol = '" + kind.example + "@DataFiles@', description = '" +
           kind.title + "', status = '" + std::to_string(status) + "'";
}

// True when the peer listed the share and fetched every recording with the
// server's bytes.
::testing::AssertionResult peerReadsEverything(const ShareKind &kind, const E2eWorld &w) {
    std::string listing;
    if (w.peer(kind.listCommand(w), &listing) != 0 || listing.find(kind.listed) == std::string::npos) {
        return ::testing::AssertionFailure() << "the peer's listing lacks '" << kind.listed << "': " << listing;
    }
    for (const auto &file : kFiles) {
        std::string to = w.peerDir + "/" + kind.example + "-" + fs::path(file).filename().string();
        fs::remove(to);
        std::string out;
        if (kind.fetch(w, file, to, &out) != 0) {
            return ::testing::AssertionFailure() << "the peer could not fetch " << file << ": " << out;
        }
        if (readFile(to) != readFile(w.dataFiles() + "/" + file)) {
            return ::testing::AssertionFailure() << "the peer's " << file << " differs from the server's";
        }
    }
    return ::testing::AssertionSuccess();
}

// What the box's scripts left running: every process in the host's
// namespace but the box's own.
std::string daemonsIn(const E2eWorld &w, int host) {
    std::string names;
    for (int pid : w.processesIn(host)) {
        std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
        comm = comm.substr(0, comm.find('\n'));
        if (comm != "pvrsim") {
            names += " " + std::to_string(pid) + " (" + comm + ")";
        }
    }
    return names;
}

// Waits, bounded, until the box's scripts have left nothing running on the host.
std::string daemonsGone(const E2eWorld &w, int host) {
    std::string left;
    for (int i = 0; i < 50; ++i) {
        left = daemonsIn(w, host);
        if (left.empty()) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    return left;
}

// The server box up (its clock running) with one kind of share, serving.
void serverServing(E2eWorld &w, const ShareKind &kind) {
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine(kind, 1), seconds(40))) << w.server->console();
}

TEST(NfsSmbEndToEnd, PeerReadsTheRecordingsFromTheServersDaemonButCannotWrite)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    for (const auto &kind : kKinds) {
        SCOPED_TRACE(kind.example);
        E2eWorld w(10, {{kind.example}, {}});
        serverServing(w, kind);
        EXPECT_TRUE(peerReadsEverything(kind, w));
        std::string out;
        EXPECT_NE(0, kind.write(w, &out)) << out;
        EXPECT_FALSE(fs::exists(w.dataFiles() + "/x"));
        // The daemon lives in the box: its pid file's number, written in the
        // box's PID namespace, is the daemon there, and not on the machine.
        std::string pid = e2eInBox(*w.server, "cat " + kind.pidFile);
        pid = pid.substr(0, pid.find('\n'));
        ASSERT_FALSE(pid.empty());
        EXPECT_EQ(kind.daemon + "\n", e2eInBox(*w.server, "cat /proc/" + pid + "/comm"));
        auto daemons = w.processesNamed(w.serverHost, {kind.daemon});
        ASSERT_FALSE(daemons.empty()) << "no " << kind.daemon << " in the server's network namespace";
        EXPECT_NE(pid, std::to_string(daemons.front())) << "the daemon is in the machine's PID namespace";
    }
}

// "start" comes at the plug-in's start, from the screen and by hand: the
// one daemon stays, with the pid file of its first start.
TEST(NfsSmbEndToEnd, StartAgainKeepsTheOneDaemon)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    for (const auto &kind : kKinds) {
        SCOPED_TRACE(kind.example);
        E2eWorld w(10, {{kind.example}, {}});
        serverServing(w, kind);
        auto first = w.processesNamed(w.serverHost, {kind.daemon});
        std::string pid = e2eInBox(*w.server, "cat " + kind.pidFile);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ("1," + kind.example + "@DataFiles@," + kind.title + "\n",
                      e2eInBox(*w.server, "sh " + std::string(kServerFolder) + "/" + kind.example + ".control start"));
        }
        EXPECT_EQ(pid, e2eInBox(*w.server, "cat " + kind.pidFile));
        EXPECT_EQ(first, w.processesNamed(w.serverHost, {kind.daemon}));
        EXPECT_TRUE(peerReadsEverything(kind, w));
    }
}

// A start that fails says why in the service's description, on the
// server's screen and in later status runs: here the share's port is
// taken by another program.
TEST(NfsSmbEndToEnd, DaemonThatCannotListenIsReportedWithItsReason)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    struct Case {
        const ShareKind &kind;
        int port;
        std::string reason;  // the description's start after the title
    };
    const Case cases[] = {
        {kSmb, 445, "smbd is not running: "},
        {kNfs, 2049, "the front is not serving port 2049: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind.example);
        E2eWorld w(10, {{c.kind.example}, {}});
        int taken = w.lan.boundSocketIn(w.serverHost, SOCK_STREAM, c.port);
        ASSERT_GE(taken, 0);
        ASSERT_EQ(0, listen(taken, 4));
        w.startServer();
        std::string line = "Name = '" + c.kind.example + "', protocol = '" + c.kind.example +
                           "@DataFiles@', description = '" + c.kind.title + ": " + c.reason;
        EXPECT_TRUE(w.server->waitConsole(line, seconds(60))) << w.server->console();
        size_t at = w.server->console().find(line);
        if (at != std::string::npos) {
            std::string rest = w.server->console().substr(at + line.size());
            EXPECT_NE('\'', rest.at(0)) << "no reason after the failure: " << rest.substr(0, rest.find('\n'));
            EXPECT_NE(std::string::npos, rest.substr(0, rest.find('\n')).find("status = '0'"));
        }
        EXPECT_EQ("", daemonsGone(w, w.serverHost)) << "a daemon that failed was left running";
        // A status run later still says why.
        std::string status = e2eInBox(*w.server, "sh " + std::string(kServerFolder) + "/" + c.kind.example +
                                                  ".control status");
        EXPECT_EQ(0u, status.find("0," + c.kind.example + "@DataFiles@," + c.kind.title + ": " + c.reason))
            << status;
        closeSocket(taken, false);
    }
}

// The NFS share's front on port 2049 and ganesha behind it on the
// loopback: a peer reaches ganesha only through the front; a front that
// ended while ganesha runs is reported, a start brings it back beside the
// same ganesha, and a stop ends both.
TEST(NfsSmbEndToEnd, NfsFrontThatEndedIsReportedAndAStartMendsIt)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    E2eWorld w(10, {{"nfs"}, {}});
    serverServing(w, kNfs);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(20490);
    inet_pton(AF_INET, w.lan.ip(w.serverHost).c_str(), &to.sin_addr);
    int direct = w.lan.socketIn(w.peerHost, AF_INET, SOCK_STREAM);
    ASSERT_GE(direct, 0);
    EXPECT_NE(0, connect(direct, reinterpret_cast<sockaddr *>(&to), sizeof to)) << "ganesha is reached from the LAN";
    closeSocket(direct, false);

    const std::string control = "sh " + std::string(kServerFolder) + "/nfs.control ";
    std::string ganesha = e2eInBox(*w.server, "cat " + kNfs.pidFile);
    ASSERT_EQ(1u, w.processesNamed(w.serverHost, {"python3"}).size());
    e2eInBox(*w.server, "kill $(cat " + std::string(kServerFolder) + "/nfs.d/front.pid)");
    std::string status;
    for (int i = 0; i < 50 && !w.processesNamed(w.serverHost, {"python3"}).empty(); ++i) {
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ("0,nfs@DataFiles@,NFS share of DataFiles: the front on port 2049 has ended (ganesha.nfsd runs "
              "behind it); a start starts it again\n",
              e2eInBox(*w.server, control + "status"));
    std::string out;
    EXPECT_NE(0, nfsFetch(w, "notes.txt", w.peerDir + "/unserved.txt", &out)) << "served without the front";

    EXPECT_EQ("1,nfs@DataFiles@,NFS share of DataFiles\n", e2eInBox(*w.server, control + "start"));
    EXPECT_EQ(ganesha, e2eInBox(*w.server, "cat " + kNfs.pidFile)) << "ganesha was started anew";
    EXPECT_EQ(1u, w.processesNamed(w.serverHost, {"python3"}).size());
    EXPECT_TRUE(peerReadsEverything(kNfs, w));

    EXPECT_EQ("0,nfs@DataFiles@,NFS share of DataFiles\n", e2eInBox(*w.server, control + "stop"));
    EXPECT_EQ("", daemonsGone(w, w.serverHost)) << "left running after stop";
}

TEST(NfsSmbEndToEnd, ClientBoxMountsTheSmbShareAndReadsTheSameBytes)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    E2eWorld w(10, {{"cifs"}, {"cifs"}});
    e2eUpAndMounted(w);
    ASSERT_EQ(0, w.client->shellInBox("cp -R '" + w.mountPoint() + "/.' /mnt/hd/seen"));
    auto original = e2eTree(w.dataFiles());
    ASSERT_EQ(kFiles.size(), original.size());
    EXPECT_TRUE(e2eTree(w.clientDisk + "/seen") == original) << "the client's copy differs from the server's files";
    EXPECT_NE(0, w.client->shellInBox("echo x > '" + w.mountPoint() + "/new.txt'"));
    EXPECT_FALSE(fs::exists(w.dataFiles() + "/new.txt"));
    // Mounted by smbnetfs in the client box's own mount namespace, named
    // after the server's share, and nowhere on the machine.
    std::string mounts = e2eInBox(*w.client, "cat /proc/mounts");
    EXPECT_NE(std::string::npos,
              mounts.find("//" + w.lan.ip(w.serverHost) + "/DataFiles " + w.mountPoint() + " fuse.smbnetfs ro,"))
        << mounts;
    EXPECT_EQ(std::string::npos, readFile("/proc/self/mounts").find(w.mountPoint()));
}

// Stop on the server's screen (the service list's only line) ends the
// daemon, and the client's mount with it; Play serves again.
TEST(NfsSmbEndToEnd, StopAndPlayOnTheServersScreenEndAndStartTheDaemon)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    for (const auto &kind : kKinds) {
        SCOPED_TRACE(kind.example);
        bool mounts = kind.example == "cifs";
        E2eWorld w(10, {{kind.example}, {kind.example}});
        w.startClient();
        w.startServer(true);
        w.server->advance(10);
        if (mounts) {
            ASSERT_TRUE(w.client->waitConsole(e2eMountedLine(w), seconds(40))) << w.client->console();
        }
        ASSERT_TRUE(w.server->waitConsole(serviceLine(kind, 1), seconds(40))) << w.server->console();
        ASSERT_TRUE(peerReadsEverything(kind, w));

        size_t listFrom = w.server->console().size();
        w.server->key(RKEY_PlayList);
        // The list shows once its status run has answered.
        ASSERT_TRUE(w.server->waitConsole("buildScreen():", seconds(40), listFrom));
        size_t from = w.client->console().size();
        size_t serverFrom = w.server->console().size();
        w.server->key(RKEY_Stop);
        EXPECT_TRUE(w.server->waitConsole("description = '" + kind.title + "', ret = 0.", seconds(20), serverFrom))
            << w.server->console().substr(serverFrom);
        EXPECT_EQ("", daemonsGone(w, w.serverHost)) << "left running after Stop";
        std::string out;
        EXPECT_NE(0, kind.fetch(w, "notes.txt", w.peerDir + "/stopped.txt", &out)) << "still served after Stop";
        if (mounts) {
            EXPECT_TRUE(w.client->waitConsole(kUnmountedLine, seconds(20), from)) << w.client->console().substr(from);
            EXPECT_TRUE(w.waitClientMount(false, seconds(5))) << "the share is still mounted after Stop";
        }

        from = w.client->console().size();
        size_t playFrom = w.server->console().size();
        w.server->key(RKEY_Play);
        // The start has answered (it runs while the box goes on).
        EXPECT_TRUE(w.server->waitConsole("  thisCommand = 'sh /mnt/hd/ProgramFiles/Settings/VornServer/" +
                                              kind.example + ".control start'",
                                          seconds(40), playFrom));
        if (mounts) {
            EXPECT_TRUE(w.client->waitConsole(e2eMountedLine(w), seconds(40), from))
                << w.client->console().substr(from);
            EXPECT_EQ(0, w.client->shellInBox("cmp -s '" + w.mountPoint() + "/notes.txt' /dev/stdin <<'E'\n"
                                              "Recorded on the living room box.\nE"))
                << "the mount made again does not read the server's file";
        }
        EXPECT_TRUE(w.server->waitConsole(serviceLine(kind, 1), seconds(40), serverFrom));
        EXPECT_TRUE(peerReadsEverything(kind, w));
    }
}

// Without the kernel's NFS client (this machine's kernel has none) the
// client's nfs script says plainly that it cannot mount, and mounts nothing.
TEST(NfsSmbEndToEnd, NfsClientWithoutKernelSupportSaysItCannotMount)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    if (readFile("/proc/filesystems").find("\tnfs") != std::string::npos) {
        GTEST_SKIP() << "this kernel has an NFS client";
    }
    E2eWorld w(10, {{"nfs"}, {"nfs"}});
    w.startClient();
    w.startServer(true);
    w.server->advance(10);
    std::string ip = w.lan.ip(w.serverHost);
    EXPECT_TRUE(w.client->waitConsole("description = 'Living Room PVR: cannot mount " + ip +
                                          ":/mnt/hd/DataFiles: this box's kernel has no NFS client",
                                      seconds(40)))
        << w.client->console();
    EXPECT_FALSE(fs::exists(w.clientDisk + "/Network/" + w.serverId() + "/DataFiles"));
}

// The server's quit and a power cut on either box: no daemon outlives its
// box, and the client keeps no mount of a server that is gone, nor its
// playback from that mount.
TEST(NfsSmbEndToEnd, QuitAndPowerCutsLeaveNoDaemonAndNoStaleMount)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    enum class End { ServerQuits, ServerKilled, ClientKilled };
    const struct {
        const char *name;
        End end;
    } cases[] = {{"server quits", End::ServerQuits},
                 {"server killed", End::ServerKilled},
                 {"client killed", End::ClientKilled}};
    const int timeout = 3;  // seconds, the client's servertimeout
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        E2eWorld w(timeout, {{"cifs", "nfs"}, {"cifs", "nfs"}});
        e2eUpAndMounted(w, c.end == End::ServerKilled);
        ASSERT_TRUE(w.server->waitConsole(serviceLine(kNfs, 1), seconds(40)));
        ASSERT_FALSE(w.processesNamed(w.serverHost, {"smbd"}).empty());
        ASSERT_FALSE(w.processesNamed(w.serverHost, {"ganesha.nfsd"}).empty());
        ASSERT_FALSE(w.processesNamed(w.clientHost, {"smbnetfs"}).empty());
        // Playback from the SMB mount, which lies below the server's folder.
        std::string recording = w.mountPoint() + "/Film/Part1.rec";
        ASSERT_EQ("ok", w.client->command("play " + recording));
        ASSERT_EQ("ok " + recording, w.client->command("playing"));
        size_t from = w.client->console().size();
        switch (c.end) {
        case End::ServerQuits:
            ASSERT_EQ("ok", w.server->command("quit"));
            EXPECT_EQ(0, w.server->waitExit(seconds(30)));
            break;
        case End::ServerKilled:
            w.killServer();
            w.client->advance(timeout * 100);
            break;
        case End::ClientKilled:
            w.killClient();
            EXPECT_EQ("", daemonsGone(w, w.clientHost)) << "left by the killed client box";
            EXPECT_TRUE(w.processesIn(w.clientHost).empty());
            continue;
        }
        EXPECT_TRUE(w.processesIn(w.serverHost).empty()) << "left by the server box:" << daemonsIn(w, w.serverHost);
        EXPECT_TRUE(w.client->waitConsole(kUnmountedLine, seconds(20), from)) << w.client->console().substr(from);
        EXPECT_EQ("ok none", w.client->command("playing")) << "playback from the gone server's share goes on";
        std::string mounts = e2eInBox(*w.client, "cat /proc/mounts");
        EXPECT_EQ(std::string::npos, mounts.find("smbnetfs")) << mounts;
        EXPECT_EQ("", daemonsGone(w, w.clientHost)) << "smbnetfs outlived its mount";
    }
}

// The owner sets a user in cifs.ini beside cifs.control: guests are turned
// away, the user with the password reads, and the client box with the
// same cifs.ini mounts. The password shows in no log.
TEST(NfsSmbEndToEnd, SmbUserFromTheSettingsFileIsTheOnlyOneLetIn)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    const std::string password = "dark $ide 0f the moon";
    const std::string ini = "user=alice\npassword=" + password + "\n";
    E2eWorld w(10, {{"cifs"}, {"cifs"}});
    writeFile(w.serverDisk + "/ProgramFiles/Settings/VornServer/cifs.ini", ini, 0600);
    writeFile(w.clientDisk + "/ProgramFiles/Settings/VornClient/cifs.ini", ini, 0600);
    e2eUpAndMounted(w);
    const struct {
        std::string login;
        bool reads;
    } logins[] = {{"", false}, {"alice%wrong", false}, {"bob%" + password, false}, {"alice%" + password, true}};
    for (const auto &l : logins) {
        SCOPED_TRACE("login '" + l.login + "'");
        std::string to = w.peerDir + "/Part1.rec";
        fs::remove(to);
        std::string out;
        int status = smbFetch(w, "Film/Part1.rec", to, &out, l.login);
        EXPECT_EQ(l.reads, status == 0) << out;
        EXPECT_EQ(l.reads, readFile(to) == readFile(w.dataFiles() + "/Film/Part1.rec"));
    }
    ASSERT_EQ(0, w.client->shellInBox("cp -R '" + w.mountPoint() + "/.' /mnt/hd/seen"));
    EXPECT_TRUE(e2eTree(w.clientDisk + "/seen") == e2eTree(w.dataFiles()));
    for (const auto &text : {w.server->console(), w.client->console(),
                             readFile(w.serverDisk + "/ProgramFiles/Settings/VornServer/cifs.d/log/smbd.log"),
                             readFile(w.clientDisk + "/ProgramFiles/Settings/VornClient/cifs.d/smbnetfs.log")}) {
        EXPECT_EQ(std::string::npos, text.find(password));
    }
}

// Names from the network go into paths only when plain: the client
// scripts refuse the others before they touch anything.
TEST(NfsSmbEndToEnd, ClientScriptsRefuseNamesThatAreNotPlain)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    E2eWorld w(10, {{}, {"cifs", "nfs"}});
    w.startClient();
    const struct {
        std::string id, share, address;
    } cases[] = {
        {"..", "DataFiles", "10.0.0.1"},     {"02A0B1C2D3E4", "..", "10.0.0.1"},
        {"a/b", "DataFiles", "10.0.0.1"},    {"02A0B1C2D3E4", "x/../../etc", "10.0.0.1"},
        {"", "DataFiles", "10.0.0.1"},       {"02A0B1C2D3E4", "", "10.0.0.1"},
        {"x;reboot", "DataFiles", "10.0.0.1"}, {"02A0B1C2D3E4", "DataFiles", "10.0.0.1;id"},
        {"02A0B1C2D3E4", "DataFiles", "-o x"},
    };
    for (const char *script : {"cifs", "nfs"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(script) + " '" + c.id + "' '" + c.share + "' '" + c.address + "'");
            std::string out = e2eInBox(*w.client, "sh /mnt/hd/ProgramFiles/Settings/VornClient/" + std::string(script) +
                                                   " start " + shellQuoted(c.id) + " Box " + shellQuoted(c.address) +
                                                   " " + shellQuoted(c.share) + "; [ ! -e /mnt/hd/Network ] || ls -A /mnt/hd/Network");
            EXPECT_EQ(0u, out.find("0,0,Box: refused ")) << out;
            // The result line, then what ls found below /mnt/hd/Network: nothing.
            EXPECT_EQ(out.find('\n') + 1, out.size()) << "something was made below /mnt/hd/Network: " << out;
        }
    }
}

// Many connections on the share's port that say nothing, or send forged
// records (an SMB/NetBIOS or RPC record mark claiming far more than comes,
// then noise): the daemon still serves a peer, and the box still answers
// its control socket.
TEST(NfsSmbEndToEnd, SilentAndForgedConnectionsDoNotStopTheShare)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    // Both protocols frame with a 4-byte length first: 0x00FFFFFF for SMB's
    // session header, 0x7FFFFFFF (the last-fragment bit clear) for RPC.
    std::string forgedSmb("\x00\xff\xff\xff\xfeSMB", 8);
    std::string forgedRpc("\x7f\xff\xff\xff\x00\x00\x00\x01", 8);
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>(i * 131 + 7);
    }
    const struct {
        const ShareKind &kind;
        int port;
        std::string sent;  // what each connection sends before it falls silent
    } cases[] = {{kSmb, 445, ""}, {kNfs, 2049, ""}, {kSmb, 445, forgedSmb + noise}, {kNfs, 2049, forgedRpc + noise}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind.example + (c.sent.empty() ? " silent" : " forged"));
        E2eWorld w(10, {{c.kind.example}, {}});
        serverServing(w, c.kind);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(c.port));
        inet_pton(AF_INET, w.lan.ip(w.serverHost).c_str(), &to.sin_addr);
        std::vector<int> peers;
        const timeval limit{1, 0};  // a connect the daemon's backlog holds back gives up
        for (int i = 0; i < 50; ++i) {
            int fd = w.lan.socketIn(w.peerHost, AF_INET, SOCK_STREAM);
            ASSERT_GE(fd, 0);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            peers.push_back(fd);
            EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to)) << "connection " << i;
            if (!c.sent.empty()) {
                // The daemon may close on the forged record: what was sent is enough.
                (void)send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
            }
        }
        EXPECT_TRUE(peerReadsEverything(c.kind, w));
        EXPECT_EQ("ok none", w.server->command("playing"));
        EXPECT_FALSE(w.processesNamed(w.serverHost, {c.kind.daemon}).empty()) << "the daemon is gone";
        for (int &fd : peers) {
            closeSocket(fd, true);
        }
    }
}

}  // namespace
}  // namespace vorn::test
