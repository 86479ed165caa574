// The installed examples against a hostile peer and on a bare box, end to
// end: links in DataFiles that lead elsewhere, floods of long requests at
// every daemon, silent and idle connections to the NFS share's front, the
// SFTP keys as the owner lists them, and boxes with
// busybox alone (pvrsim --userland busybox). What is checked is what a peer
// on the LAN fetches, the bytes on the server's disk, and the result lines
// of the scripts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "attack.h"
#include "e2e_world.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kServerFolder = "/mnt/hd/ProgramFiles/Settings/VornServer";
const std::string kClientFolder = "/mnt/hd/ProgramFiles/Settings/VornClient";

// The server's log line of a service after a script run.
std::string serviceLine(const std::string &name, const std::string &description, int status) {
    return "Name = '" + name + "', protocol = '" + name + "@DataFiles@', description = '" + description +
           "', status = '" + std::to_string(status) + "'";
}
std::string webLine(const std::string &description, int status) {
    return "Name = 'web', protocol = 'http@8080@', description = '" + description + "', status = '" +
           std::to_string(status) + "'";
}

std::string missingOnPeer(const std::vector<std::string> &programs) {
    std::string missing;
    for (const auto &p : programs) {
        if (runShell("command -v " + p + " >/dev/null 2>&1", nullptr) != 0) {
            missing += " " + p;
        }
    }
    return missing;
}

// What the peer fetches from the server's web share at path ("" when it
// is refused).
std::string webGet(const E2eWorld &w, const std::string &path) {
    std::string to = w.peerDir + "/web-get";
    fs::remove(to);
    if (w.peer("timeout 20 wget -q -O " + to + " " + shellQuoted("http://" + w.lan.ip(w.serverHost) + ":8080" + path)) != 0) {
        return "";
    }
    return readFile(to);
}

// What the peer reads by SFTP with the client's key at path ("" when it is
// refused).
std::string sftpGet(const E2eWorld &w, const std::string &path) {
    std::string to = w.peerDir + "/sftp-get";
    fs::remove(to);
    std::string key = w.clientDisk + "/ProgramFiles/Settings/VornClient/sftp.d/id_ed25519";
    std::string out;
    int status = w.peer("echo " + shellQuoted("get \"" + path + "\" " + to) + " | timeout 20 sftp -q -b - -F /dev/null -i " +
                            key + " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null root@" +
                            w.lan.ip(w.serverHost),
                        &out);
    return status == 0 ? readFile(to) : "";
}

// Links in the server's DataFiles to what the box must keep: the machine's
// secrets, the share's own host key, a folder outside.
void plantLinksOut(const E2eWorld &w) {
    fs::create_symlink("/etc/shadow", w.dataFiles() + "/shadow");
    fs::create_symlink("../ProgramFiles/Settings/VornServer/sftp.d/host_key", w.dataFiles() + "/host_key");
    fs::create_symlink("/etc", w.dataFiles() + "/etc");
}

TEST(ExamplesAttack, NoShareServesAFileThroughALinkOutOfDataFiles)
{
    E2E_NEEDS(e2eMissingPrograms(true) + missingOnPeer({"wget", "sftp"}));
    E2eWorld w;
    plantLinksOut(w);
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("sftp", "SFTP share of DataFiles", 1), seconds(30)))
        << w.server->console();
    ASSERT_TRUE(w.server->waitConsole(webLine("Web listing of DataFiles", 1), seconds(30))) << w.server->console();
    const std::string notes = readFile(w.dataFiles() + "/notes.txt");
    EXPECT_EQ(notes, webGet(w, "/notes.txt"));
    EXPECT_EQ(notes, sftpGet(w, "/mnt/hd/DataFiles/notes.txt"));
    for (const char *link : {"shadow", "host_key", "etc/shadow"}) {
        SCOPED_TRACE(link);
        // Sizes only: what was served is not for the test's output.
        EXPECT_EQ(0u, webGet(w, std::string("/") + link).size()) << "the web share served a file through a link out";
        EXPECT_EQ(0u, sftpGet(w, std::string("/mnt/hd/DataFiles/") + link).size())
            << "the SFTP share served a file through a link out";
    }
    // Outside DataFiles by name: SFTP gives the client a path of its own.
    for (const std::string &path : {std::string("/etc/shadow"), kServerFolder + "/sftp.d/host_key",
                                    kServerFolder + "/VornServer.ini"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(0u, sftpGet(w, path).size());
    }
    EXPECT_FALSE(readFile("/etc/passwd") == sftpGet(w, "/etc/passwd")) << "the SFTP share served the box's passwd file";
}

// One daemon's flood: count connections to its port, each sending a long
// request that it logs, or tries to.
struct Flood {
    std::string name;
    int port;
    std::string request;
};

std::string noise(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>(i * 131 + 7);
    }
    return out;
}

const int kLongRequests = 3000;
const unsigned long long kMostGrowth = 2ull * 1024 * 1024;

// Sends the floods one after another and returns how many bytes the server's
// disk grew meanwhile.
unsigned long long diskGrowthFrom(E2eWorld &w, const std::vector<Flood> &floods) {
    unsigned long long before = e2eTreeBytes(w.serverDisk);
    for (const auto &f : floods) {
        int made = requestsOneByOne(w.lan, w.peerHost, w.lan.ip(w.serverHost), f.port, kLongRequests, f.request,
                                    milliseconds(20));
        EXPECT_GT(made, kLongRequests / 2) << f.name << " took few connections";
    }
    std::this_thread::sleep_for(milliseconds(500));  // the last lines written
    return e2eTreeBytes(w.serverDisk) - before;
}

TEST(ExamplesAttack, LongRequestsToTheSftpAndWebSharesGrowTheDiskByAtMost2MB)
{
    E2E_NEEDS(e2eMissingPrograms(true) + missingOnPeer({"wget", "sftp"}));
    E2eWorld w;
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("sftp", "SFTP share of DataFiles", 1), seconds(30)));
    ASSERT_TRUE(w.server->waitConsole(webLine("Web listing of DataFiles", 1), seconds(30)));
    std::string path(8000, 'a');
    unsigned long long grown = diskGrowthFrom(
        w, {{"web", 8080, "GET /" + path + " HTTP/1.0\r\nUser-Agent: " + path + "\r\n\r\n"},
            {"sftp", 22, "SSH-2.0-" + path + "\r\n" + noise(4096)}});
    EXPECT_LE(grown, kMostGrowth) << "the disk grew by " << grown << " bytes";
    std::cout << "[ figure ] disk growth after " << kLongRequests << " long requests to each of web and sftp: " << grown
              << " bytes\n";
    // Both still serve.
    EXPECT_EQ(readFile(w.dataFiles() + "/notes.txt"), webGet(w, "/notes.txt"));
    EXPECT_EQ(readFile(w.dataFiles() + "/notes.txt"), sftpGet(w, "/mnt/hd/DataFiles/notes.txt"));
}

TEST(ExamplesAttack, LongRequestsToTheSmbAndNfsSharesGrowTheDiskByAtMost2MB)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    E2eWorld w(10, {{"cifs", "nfs"}, {}});
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("cifs", "CIFS share of DataFiles", 1), seconds(40)));
    ASSERT_TRUE(w.server->waitConsole(serviceLine("nfs", "NFS share of DataFiles", 1), seconds(40)));
    // Records that claim far more than comes (SMB's session header, an RPC
    // record mark), then noise.
    unsigned long long grown =
        diskGrowthFrom(w, {{"cifs", 445, std::string("\x00\xff\xff\xff\xfeSMB", 8) + noise(8000)},
                           {"nfs", 2049, std::string("\x7f\xff\xff\xff\x00\x00\x00\x01", 8) + noise(8000)}});
    EXPECT_LE(grown, kMostGrowth) << "the disk grew by " << grown << " bytes";
    std::cout << "[ figure ] disk growth after " << kLongRequests << " long requests to each of cifs and nfs: "
              << grown << " bytes\n";
    std::string out;
    EXPECT_EQ(0, w.peer("timeout 20 smbclient -N //" + w.lan.ip(w.serverHost) + "/DataFiles -c 'get notes.txt " +
                            w.peerDir + "/smb-notes.txt'",
                        &out))
        << out;
    EXPECT_EQ(0, w.peer("timeout 20 nfs-cp 'nfs://" + w.lan.ip(w.serverHost) +
                            "/mnt/hd/DataFiles/notes.txt?version=4' " + w.peerDir + "/nfs-notes.txt",
                        &out))
        << out;
}

// True when a peer host reads notes.txt from the server's NFS share with
// the server's bytes, in one try of at most 10 s.
bool nfsReadsNotes(const E2eWorld &w) {
    std::string to = w.peerDir + "/nfs-notes.txt";
    fs::remove(to);
    w.peer("timeout 10 nfs-cp 'nfs://" + w.lan.ip(w.serverHost) + "/mnt/hd/DataFiles/notes.txt?version=4' " + to);
    return readFile(to) == readFile(w.dataFiles() + "/notes.txt");
}

// Many connections to the NFS share from the peer that never say a word,
// far more than ganesha takes (which never closes a silent one itself):
// the front before it lets one address hold a few, closes the others at
// once and those few after 10 s, so that the peer reads again, here at
// once, while it still holds its end of every one.
TEST(ExamplesAttack, SilentConnectionsPastTheNfsBoundAreClosedAndNfsServesAgain)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    E2eWorld w(10, {{"nfs"}, {}});
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("nfs", "NFS share of DataFiles", 1), seconds(40)));
    HalfOpenPeers silent(w.lan, w.peerHost, w.lan.ip(w.serverHost), 2049, 1100);
    ASSERT_GT(silent.connected(), 1000);
    auto held = std::chrono::steady_clock::now();
    // The silent time-out (10 s) and a margin, polled.
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < held + seconds(45)) {
        served = nfsReadsNotes(w);
        if (!served) {
            std::this_thread::sleep_for(seconds(1));
        }
    }
    auto stopped = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - held);
    EXPECT_TRUE(served) << "NFS stays stopped for everyone while 1,100 silent connections are held";
    std::this_thread::sleep_until(held + seconds(15));
    int open = silent.stillOpen();
    std::cout << "[ figure ] NFS stopped for " << stopped.count() << " ms by " << silent.connected()
              << " silent connections; " << open << " of them open after 15 s\n";
    EXPECT_EQ(0, open) << "silent connections left open after 15 s";
}

// More silent connections from one address than ganesha takes at all: a
// reader at another address is served at once, and the first address
// holds no more than its bound.
TEST(ExamplesAttack, SilentConnectionsFromOneAddressLeaveAnotherAddressServedAtOnce)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    E2eWorld w(10, {{"nfs"}, {}});
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("nfs", "NFS share of DataFiles", 1), seconds(40)));
    int attacker = w.lan.addHost();
    HalfOpenPeers silent(w.lan, attacker, w.lan.ip(w.serverHost), 2049, 300);
    ASSERT_GT(silent.connected(), 280);
    EXPECT_TRUE(nfsReadsNotes(w)) << "another address's silent connections keep the peer from reading";
    int open = silent.stillOpen();
    std::cout << "[ figure ] " << open << " of " << silent.connected()
              << " silent connections from one address open while another reads\n";
    EXPECT_LE(open, 16) << "one address holds more than its bound of connections";
}

// True once the other end of a connection that is sent nothing has closed it.
bool closedByTheOtherEnd(int fd) {
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections that fall quiet in the middle of a request (one byte of its
// record mark) or after one (an RPC NULL call to NFS version 4, its reply
// read): ganesha keeps them however long they idle, whatever its own idle
// setting; the front closes them once 60 s have passed with nothing sent
// either way.
TEST(ExamplesAttack, NfsConnectionsIdleInOrAfterARequestAreClosedAfterAMinute)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    E2eWorld w(10, {{"nfs"}, {}});
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("nfs", "NFS share of DataFiles", 1), seconds(40)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(2049);
    inet_pton(AF_INET, w.lan.ip(w.serverHost).c_str(), &to.sin_addr);
    // Record mark (last fragment, 40 bytes), xid 1, CALL, RPC 2, program
    // 100003 version 4 procedure 0, no credential, no verifier.
    const std::string nullCall("\x80\x00\x00\x28\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02"
                               "\x00\x01\x86\xa3\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00"
                               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                               44);
    const std::string sent[] = {nullCall.substr(0, 1), nullCall};
    std::vector<int> quiet;
    for (const auto &bytes : sent) {
        int fd = w.lan.socketIn(w.peerHost, AF_INET, SOCK_STREAM);
        ASSERT_GE(fd, 0);
        quiet.push_back(fd);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to));
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    // The NULL call's whole reply (24 bytes after its record mark): xid 1,
    // REPLY, accepted, no verifier, success.
    const timeval limit{10, 0};
    setsockopt(quiet[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply(28, '\0');
    ASSERT_EQ(28, recv(quiet[1], reply.data(), reply.size(), MSG_WAITALL));
    EXPECT_EQ(std::string("\x80\x00\x00\x18\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00", 16),
              reply.substr(0, 16));
    auto fellQuiet = std::chrono::steady_clock::now();
    // The idle time-out (60 s) and a margin, polled.
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < fellQuiet + seconds(75)) {
        std::this_thread::sleep_for(seconds(1));
        open = static_cast<int>(std::count_if(quiet.begin(), quiet.end(), [](int fd) { return !closedByTheOtherEnd(fd); }));
    }
    auto held = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - fellQuiet);
    std::cout << "[ figure ] " << open << " of 2 connections idle in or after a request open after " << held.count()
              << " s\n";
    EXPECT_EQ(0, open) << "an idle connection is held past the idle time-out";
    for (int fd : quiet) {
        closeSocket(fd, false);
    }
}

// Connections to the SMB share that say nothing: smbd forks one process
// each, up to its bound, and still serves when they go.
TEST(ExamplesAttack, SilentSmbConnectionsForkAtMostTheBoundOfProcesses)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    E2eWorld w(10, {{"cifs"}, {}});
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("cifs", "CIFS share of DataFiles", 1), seconds(40)));
    const size_t most = 100 + 4;  // the bound, the listener and Samba's helpers
    size_t seen = 0;
    {
        HalfOpenPeers silent(w.lan, w.peerHost, w.lan.ip(w.serverHost), 445, 300);
        ASSERT_GT(silent.connected(), 250);
        for (int i = 0; i < 20; ++i) {  // smbd forks as it accepts: a few seconds, bounded
            seen = std::max(seen, w.processesNamed(w.serverHost, {"smbd"}).size());
            std::this_thread::sleep_for(milliseconds(200));
        }
    }
    std::cout << "[ figure ] smbd processes for 300 silent connections: " << seen << "\n";
    EXPECT_LE(seen, most);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + seconds(20);
    int status = -1;
    while (status != 0 && std::chrono::steady_clock::now() < deadline) {
        status = w.peer("timeout 10 smbclient -N //" + w.lan.ip(w.serverHost) + "/DataFiles -c ls", &out);
    }
    EXPECT_EQ(0, status) << out;
}

// Password guesses at the SMB share's one user: after ten wrong ones it is
// locked out for a minute, the right password too, so that guessing is slow.
TEST(ExamplesAttack, SmbPasswordGuessesLockTheUserOut)
{
    E2E_NEEDS(e2eMissingSharePrograms());
    const std::string password = "the right one";
    E2eWorld w(10, {{"cifs"}, {}});
    writeFile(w.serverDisk + "/ProgramFiles/Settings/VornServer/cifs.ini", "user=alice\npassword=" + password + "\n",
              0600);
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("cifs", "CIFS share of DataFiles", 1), seconds(40)));
    auto login = [&](const std::string &secret, std::string *out) {
        return w.peer("timeout 10 smbclient -U " + shellQuoted("alice%" + secret) + " //" + w.lan.ip(w.serverHost) +
                          "/DataFiles -c ls",
                      out);
    };
    std::string out;
    ASSERT_EQ(0, login(password, &out)) << out;
    auto start = std::chrono::steady_clock::now();
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        refused += login("guess " + std::to_string(i), &out) != 0 ? 1 : 0;
    }
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "[ figure ] 20 wrong passwords in " << took.count() << " ms\n";
    EXPECT_EQ(20, refused);
    EXPECT_NE(0, login(password, &out)) << "the right password still logs in after 20 guesses";
    EXPECT_NE(std::string::npos, out.find("NT_STATUS_ACCOUNT_LOCKED_OUT")) << out;
}

// The client's sftp script, where the client plug-in does not run it by
// itself, and its start's result line on the client box (then its stop).
void installSftpByHand(const E2eWorld &w) {
    fs::copy_file(sourceDir() + "/examples/client/sftp", w.clientDisk + "/sftp-by-hand");
}
std::string sftpStartByHand(E2eWorld &w) {
    std::string args = " " + w.serverId() + " Server " + w.lan.ip(w.serverHost) + " DataFiles";
    std::string out = e2eInBox(*w.client, "sh /mnt/hd/sftp-by-hand start" + args + "; sh /mnt/hd/sftp-by-hand stop" + args);
    return out.substr(0, out.find('\n'));
}

// A new key pair without a passphrase (or with one) at path.
void makeKey(const std::string &path, const std::string &passphrase = "") {
    fs::remove(path);
    fs::remove(path + ".pub");
    ASSERT_EQ(0, runShell("ssh-keygen -q -t ed25519 -N " + shellQuoted(passphrase) + " -C other -f " + path, nullptr));
}

// The owner takes the client's key out of sftp.d/authorized_keys: at the
// next start it is refused. Neither start changes root's own ~/.ssh.
TEST(SftpExample, OnlyTheKeysOfAuthorizedKeysLogIn)
{
    E2E_NEEDS(e2eMissingPrograms(false));
    E2eWorld w(10, {{"sftp"}, {"nfs"}});
    installSftpByHand(w);
    std::string rootSsh = "cat /root/.ssh/authorized_keys 2>&1; ls -la /root/.ssh 2>&1";
    w.startClient();
    std::string before = e2eInBox(*w.client, rootSsh);
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("sftp", "SFTP share of DataFiles", 1), seconds(30)))
        << w.server->console();
    std::string mounted = "1,1,Server: DataFiles mounted on " + w.mountPoint();
    EXPECT_EQ(mounted, sftpStartByHand(w));
    std::string clientKey = readFile(w.clientDisk + "/ProgramFiles/Settings/VornClient/sftp.d/id_ed25519.pub");
    EXPECT_EQ(std::string::npos, e2eInBox(*w.server, rootSsh).find(clientKey.substr(0, 60)))
        << "the client's key went into root's own authorized_keys";

    std::string other = w.peerDir + "/other";
    makeKey(other);
    std::string keys = w.serverDisk + "/ProgramFiles/Settings/VornServer/sftp.d/authorized_keys";
    writeFile(keys, readFile(other + ".pub"), 0600);
    std::string restart = e2eInBox(*w.server, "sh " + kServerFolder + "/sftp.control stop; sh " + kServerFolder +
                                                  "/sftp.control start");
    EXPECT_NE(std::string::npos, restart.find("1,sftp@DataFiles@,SFTP share of DataFiles\n")) << restart;
    EXPECT_EQ("0,0,Server: mounting " + w.lan.ip(w.serverHost) +
                  ":/mnt/hd/DataFiles failed: the server refused the key " + kClientFolder +
                  "/sftp.d/id_ed25519 (its public half is not in the server's sftp.d/authorized_keys)",
              sftpStartByHand(w));
    // Back in the list, it logs in again at the next start.
    writeFile(keys, clientKey + readFile(other + ".pub"), 0600);
    e2eInBox(*w.server, "sh " + kServerFolder + "/sftp.control stop; sh " + kServerFolder + "/sftp.control start");
    EXPECT_EQ(mounted, sftpStartByHand(w));
    EXPECT_EQ(before, e2eInBox(*w.server, rootSsh)) << "root's ~/.ssh changed";
}

// The key mistakes a box owner makes, each named in the result line.
TEST(SftpExample, ClientKeyFaultsAreNamed)
{
    E2E_NEEDS(e2eMissingPrograms(false));
    E2eWorld w(10, {{"sftp"}, {"nfs"}});
    installSftpByHand(w);
    w.startClient();
    w.startServer();
    ASSERT_TRUE(w.server->waitConsole(serviceLine("sftp", "SFTP share of DataFiles", 1), seconds(30)));
    const std::string key = w.clientDisk + "/ProgramFiles/Settings/VornClient/sftp.d/id_ed25519";
    const std::string inBoxKey = kClientFolder + "/sftp.d/id_ed25519";
    const std::string failed = "0,0,Server: mounting " + w.lan.ip(w.serverHost) + ":/mnt/hd/DataFiles failed: ";
    const std::string good = readFile(key);
    const struct {
        const char *fault;
        std::function<void()> make;
        std::string reason;
    } cases[] = {
        {"readable by others", [&] { fs::permissions(key, fs::perms(0644)); },
         "the key " + inBoxKey + " may be read by others (-rw-r--r--): chmod 600 it"},
        {"a passphrase", [&] { makeKey(key, "secret words"); },
         "the key " + inBoxKey + " has a passphrase: make one without (ssh-keygen -N '' or dropbearkey)"},
        {"not on the server", [&] { makeKey(key); },
         "the server refused the key " + inBoxKey + " (its public half is not in the server's sftp.d/authorized_keys)"},
        {"missing", [&] { fs::remove(key); }, "no key in " + inBoxKey},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        writeFile(key, good, 0600);
        c.make();
        EXPECT_EQ(failed + c.reason, sftpStartByHand(w)) << readFile(w.clientDisk + "/ProgramFiles/Settings/VornClient/sftp.d/sshfs.log");
    }
}

// Skips the test when pvrsim has no --userland option.
#define NEEDS_BUSYBOX_USERLAND()                                                                        \
    do {                                                                                                \
        if (runPvrsim({"--help"}).second.find("--userland") == std::string::npos) {                     \
            GTEST_SKIP() << "this pvrsim has no --userland option: the bare-box tests need it";          \
        }                                                                                               \
        if (access("/bin/busybox", X_OK) != 0) {                                                        \
            GTEST_SKIP() << "missing: busybox (scripts/setup.sh busybox installs it)";                  \
        }                                                                                               \
    } while (0)

// A bare box: busybox and nothing else. The web share serves with busybox
// httpd (and the client's http script checks it with busybox wget); every
// other example names what it misses; a program the owner put in
// /mnt/hd/bin is found.
TEST(BareBox, EveryExampleServesOrNamesTheMissingProgram)
{
    E2E_NEEDS(missingOnPeer({"wget", "timeout", "nsenter"}));
    NEEDS_BUSYBOX_USERLAND();
    E2eWorld w(10, {{"sftp", "web", "nfs", "cifs"}, {"sftp", "http", "nfs", "cifs"}});
    fs::create_symlink("../ProgramFiles/Settings/VornServer/sftp.d/host_key", w.dataFiles() + "/host_key");
    w.startClient(false, kBusyboxUserland);
    w.startServer(false, kBusyboxUserland);
    const struct {
        std::string line;
    } serverLines[] = {
        {serviceLine("sftp", "SFTP share of DataFiles: dropbear and sftp-server are not installed", 0)},
        {serviceLine("cifs", "CIFS share of DataFiles: smbd is not installed", 0)},
        {serviceLine("nfs", "NFS share of DataFiles: neither a kernel NFS server nor ganesha.nfsd is installed", 0)},
        {webLine("Web listing of DataFiles", 1)},
    };
    for (const auto &l : serverLines) {
        EXPECT_TRUE(w.server->waitConsole(l.line, seconds(30))) << l.line << "\n" << w.server->console();
    }
    // busybox httpd: a recording byte for byte, the listing's links, no link out.
    EXPECT_TRUE(readFile(w.dataFiles() + "/Film/Part1.rec") == webGet(w, "/DataFiles/Film/Part1.rec"))
        << "the recording fetched differs from the server's";
    std::string listing = webGet(w, "/");
    EXPECT_NE(std::string::npos, listing.find("href=\"/DataFiles/Film/\"")) << listing;
    EXPECT_NE(std::string::npos, listing.find("href=\"/DataFiles/News%20at%20Ten.rec\"")) << listing;
    EXPECT_EQ(0u, webGet(w, "/DataFiles/host_key").size());
    EXPECT_EQ(0u, webGet(w, "/../bin/busybox").size());
    // The client's http script with busybox wget.
    std::string url = "http://" + w.lan.ip(w.serverHost) + ":8080/";
    EXPECT_TRUE(w.client->waitConsole("description = 'Living Room PVR: web listing at " + url + "'", seconds(30)))
        << w.client->console();
    // The client scripts the server does not list, run by hand.
    const struct {
        std::string script, reason;
    } clientLines[] = {
        {"sftp", "sshfs is not installed"},
        {"cifs", "no kernel CIFS client, and smbnetfs is not installed"},
    };
    for (const auto &c : clientLines) {
        std::string out = e2eInBox(*w.client, "sh " + kClientFolder + "/" + c.script + " start " + w.serverId() +
                                                  " Server " + w.lan.ip(w.serverHost) + " DataFiles");
        EXPECT_NE(std::string::npos, out.find(c.reason)) << c.script << ": " << out;
    }
    // sftp-server where the owner puts programs: found there, on PATH.
    fs::create_directories(w.serverDisk + "/bin");
    fs::copy_file("/usr/lib/openssh/sftp-server", w.serverDisk + "/bin/sftp-server");
    EXPECT_EQ("0,sftp@DataFiles@,SFTP share of DataFiles: dropbear is not installed\n",
              e2eInBox(*w.server, "PATH=/mnt/hd/bin:$PATH sh " + kServerFolder + "/sftp.control start"));
}

}  // namespace
}  // namespace vorn::test
