// End-to-end rig: disks from the sample disks, keys, recordings, boxes and
// the ending of the daemons their scripts leave behind (by process id, from
// the hosts' own namespaces, which only this rig's boxes use).
#include "e2e_world.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace vorn::test {

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// The exit status is dropped, so a caller notices a failure only in the text or in what the
// command left undone, as the constructor does when it looks for the key file after keys.sh.
std::string e2eOutput(const std::string &command) {
    std::string out;
    runShell(command, &out);
    return out;
}

// The name goes to the shell unquoted, so pass plain program names only.
bool e2eHasProgram(const std::string &name) {
    return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// `first` is a copy: the arguments for one start are appended to it, and serverArgs or clientArgs
// stay as the constructor left them for the next start.
std::vector<std::string> e2eJoined(std::vector<std::string> first, const std::vector<std::string> &more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// A recording-like file: `size` bytes that differ from file to file.
std::string e2eBytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    // Unsigned arithmetic wraps, which is well defined, so a seed gives the same bytes in each
    // run.
    unsigned x = seed * 2654435761u + 1;
    for (auto &c : out) {
        x = x * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23, because the low bits of such a generator repeat after
        // a short period. With seed 0, x starts at 1, becomes 0x41C67EA6, and the first byte is
        // 0xC6.
        c = static_cast<char>(x >> 16);
    }
    return out;
}

}  // namespace

// On the client side an example counts when its name is a filesystem the kernel lists at this
// moment; on the server side only "nfs" counts. Names such as "sftp" or "http" are no filesystems
// and ask for nothing.
bool e2eNeedsHostPrivilege(const std::string &side, const std::vector<std::string> &examples) {
    std::string kernel = readFile("/proc/filesystems");
    for (const std::string &name : examples) {
        // The tab before and the line feed after make this a whole-name match: "nfs" is not found
        // in a line that reads "nodev", tab, "nfs4".
        bool kernelFs = kernel.find("\t" + name + "\n") != std::string::npos;
        if ((side == "server" && name == "nfs") || (side == "client" && kernelFs)) {
            return true;
        }
    }
    return false;
}

// Each missing item is added with a space before it, so an empty result means that nothing is
// missing.
std::string e2eMissingPrograms(bool withWeb) {
    std::string missing;
    for (const char *p : {"dropbear", "dropbearkey", "ssh-keygen", "ssh", "sshfs", "timeout", "nsenter"}) {
        if (!e2eHasProgram(p)) {
            missing += std::string(" ") + p;
        }
    }
    // The SFTP server lies outside the usual PATH, so it is looked for by its full path.
    if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) {
        missing += " /usr/lib/openssh/sftp-server";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        missing += " /dev/fuse";
    }
    if (withWeb && !e2eHasProgram("python3")) {
        missing += " python3";
    }
    return missing;
}

std::string e2eMissingSharePrograms() {
    std::string missing;
    // python3: the NFS example's front before ganesha.
    for (const char *p : {"smbd", "pdbedit", "smbclient", "smbnetfs", "fusermount3", "ganesha.nfsd", "python3",
                          "nfs-cp", "nfs-ls", "timeout", "nsenter"}) {
        if (!e2eHasProgram(p)) {
            missing += std::string(" ") + p;
        }
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        missing += " /dev/fuse";
    }
    return missing;
}

// Keys are paths relative to `top`, so trees in two places, such as a share and its mount, can be
// compared directly. Empty folders leave no entry, and a `top` that does not exist gives an empty
// map.
std::map<std::string, std::string> e2eTree(const std::string &top) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(top, ec)) {
        if (e.is_regular_file()) {
            files[fs::relative(e.path(), top).string()] = readFile(e.path().string());
        }
    }
    return files;
}

// The output travels through a file on the box's disk, which the box sees under /mnt/hd and the
// test under box.disk(). The parentheses make the redirection cover a whole list of commands. The
// file is removed before the return, so a later listing of the disk does not show it.
std::string e2eInBox(Box &box, const std::string &command) {
    std::string file = ".out-" + std::to_string(getpid());
    box.shellInBox("(" + command + ") >/mnt/hd/" + file + " 2>&1");
    std::string out = readFile(box.disk() + "/" + file);
    std::error_code ec;
    fs::remove(box.disk() + "/" + file, ec);
    return out;
}

unsigned long long e2eTreeBytes(const std::string &top) {
    unsigned long long bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_regular_file follows links, so without the second test a link to a file would add its
        // target's size.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            bytes += it->file_size(ec);
        }
    }
    return bytes;
}

// The mount's line for the share's script run, as the client logs it.
std::string e2eMountedLine(const E2eWorld &w) {
    return "description = 'Living Room PVR: DataFiles mounted on " + w.mountPoint() + "'";
}
const char *const kUnmountedLine = "description = 'Living Room PVR: DataFiles unmounted'";

// Both boxes up, the client first, until the client has mounted the share.
// The server runs on the manual clock: its first broadcast 10 ticks after
// its start, its pause on the way out passing at once.
void e2eUpAndMounted(E2eWorld &w, bool clientManualClock) {
    w.startClient(clientManualClock);
    w.startServer(true);
    w.server->advance(10);
    // A failed ASSERT returns from this helper only; a test that must stop then has to check
    // HasFatalFailure after the call.
    ASSERT_TRUE(w.client->waitConsole(e2eMountedLine(w), seconds(30)))
        << "client console:\n" << w.client->console() << "\nserver console:\n" << w.server->console();
    ASSERT_TRUE(w.clientHasMount());
}

// Prepares the disks but starts no box, so a test can still change settings or files before
// startServer and startClient. The hosts are added first because keys.sh needs the server's
// address, and the sample disks are copied before the examples and keys go on top of them.
E2eWorld::E2eWorld(int clientTimeout, const E2eExamples &examples) {
    serverHost = lan.addHost("02A0B1C2D3E4");
    clientHost = lan.addHost("02A0B1C2D3E5");
    peerHost = lan.addHost();
    serverDisk = makeTempDir("vorn-e2e-server");
    clientDisk = makeTempDir("vorn-e2e-client");
    peerDir = makeTempDir("vorn-e2e-peer");
    auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    fs::copy(sourceDir() + "/samples/disk-server", serverDisk, options);
    fs::copy(sourceDir() + "/samples/disk-client", clientDisk, options);
    // Without a choice, the SFTP share and the web listing and their users.
    const std::vector<std::string> serverSet =
        examples.server.empty() ? std::vector<std::string>{"sftp", "web"} : examples.server;
    const std::vector<std::string> clientSet =
        examples.client.empty() ? std::vector<std::string>{"sftp", "http"} : examples.client;
    // Server examples are named without their suffix and give two files each: "sftp" becomes
    // sftp.control and sftp.shutdown. Client names are file names already.
    std::vector<std::string> files;
    for (const auto &name : serverSet) {
        files.push_back(name + ".control");
        files.push_back(name + ".shutdown");
    }
    installExamples(serverDisk + "/ProgramFiles/Settings/VornServer", "server", files);
    installExamples(clientDisk + "/ProgramFiles/Settings/VornClient", "client", clientSet);
    if (e2eNeedsHostPrivilege("server", serverSet)) {
        serverArgs.push_back(kHostPrivilege);
    }
    if (e2eNeedsHostPrivilege("client", clientSet)) {
        clientArgs.push_back(kHostPrivilege);
    }
    std::string keys = sourceDir() + "/samples/keys.sh '" + serverDisk + "' '" + clientDisk + "' " +
                       lan.ip(serverHost) + " 2>&1";
    std::string why = e2eOutput(keys);
    EXPECT_TRUE(fs::exists(clientDisk + "/ProgramFiles/Settings/VornClient/sftp.d/id_ed25519"))
        << "samples/keys.sh: " << why;
    writeFile(dataFiles() + "/News at Ten.rec", e2eBytes(700 * 1024, 1));
    // The size is 1572871 bytes, 7 past a multiple of 1024, so a copy also has to get a partial
    // last block right.
    writeFile(dataFiles() + "/Film/Part1.rec", e2eBytes(1536 * 1024 + 7, 2));
    writeFile(dataFiles() + "/notes.txt", "Recorded on the living room box.\n");
    // A short broadcast interval, so that a joining client hears the server soon.
    writeFile(serverDisk + "/ProgramFiles/Settings/VornServer/VornServer.ini",
              "broadcastport=54492\nbroadcastfrequency=1\nserverport=54492\nlogginglevel=2\n");
    writeFile(clientDisk + "/ProgramFiles/Settings/VornClient/VornClient.ini",
              "servertimeout=" + std::to_string(clientTimeout) + "\nremoteborderwidth=10\nlogginglevel=2\n");
}

E2eWorld::~E2eWorld() {
    // The boxes end before the leftovers are looked for, the client first, while the server behind
    // its mount is still up. The disks go last, when the daemons using them have been ended.
    client.reset();
    server.reset();
    endLeftovers(clientHost);
    endLeftovers(serverHost);
    std::error_code ec;
    fs::remove_all(serverDisk, ec);
    fs::remove_all(clientDisk, ec);
    fs::remove_all(peerDir, ec);
}

// The scripts a box owner copies from the install beside the sample
// disk's settings.
void E2eWorld::installExamples(const std::string &folder, const std::string &from,
                               const std::vector<std::string> &files) {
    // copy_file without an error code throws when the source is absent, so a misspelt example name
    // stops the test at once.
    for (const auto &f : files) {
        fs::copy_file(sourceDir() + "/examples/" + from + "/" + f, folder + "/" + f,
                      fs::copy_options::overwrite_existing);
    }
}

// The new Box is built before the assignment destroys the old one, so on a restart end the earlier
// process first, as killServer does.
void E2eWorld::startServer(bool manualClock, const std::vector<std::string> &args) {
    server = std::make_unique<Box>(lan, serverHost,
                                   BoxOptions{{tapPath("VornServer")}, e2eJoined(serverArgs, args), serverDisk,
                                              manualClock});
    // Its broadcast and listener are set up once its start scripts have
    // answered; the ticks a test advances count from then.
    if (!server->waitConsole("initialisation complete.", std::chrono::seconds(60))) {
        ADD_FAILURE() << "the server's start run did not end:\n" << server->console();
    }
}

// Unlike startServer, this does not wait for the console; a test waits itself for the line or the
// mount it needs.
void E2eWorld::startClient(bool manualClock, const std::vector<std::string> &args) {
    client = std::make_unique<Box>(lan, clientHost,
                                   BoxOptions{{tapPath("VornClient")}, e2eJoined(clientArgs, args), clientDisk,
                                              manualClock});
}

void E2eWorld::killServer() {
    // Off the network first: a killed process's sockets would still say
    // goodbye (the kernel closes them), a box without power does not.
    EXPECT_EQ(0, system(("ip -n " + lan.netns(serverHost) + " link set eth0 down").c_str()));
    kill(server->pid(), SIGKILL);
    server->waitExit();
}

void E2eWorld::killClient() {
    // The link stays up here, unlike in killServer, so the kernel still closes the client's
    // connections towards the server.
    kill(client->pid(), SIGKILL);
    client->waitExit();
}

std::string E2eWorld::serverId() const { return lan.mac(serverHost); }
std::string E2eWorld::mountPoint() const { return "/mnt/hd/Network/" + serverId() + "/DataFiles"; }
std::string E2eWorld::dataFiles() const { return serverDisk + "/DataFiles"; }

bool E2eWorld::clientHasMount() {
    // Reading /proc/mounts does not touch the mount itself, so the check does not hang on a server
    // that has gone. The pattern wants the mount point as the second field and a type that begins
    // with "fuse", such as fuse.sshfs.
    return client->shellInBox("grep -q '^[^ ]* " + mountPoint() + " fuse' /proc/mounts") == 0;
}

bool E2eWorld::waitClientMount(bool want, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The state is looked at before the deadline, so even a timeout of zero gets one check.
        if (clientHasMount() == want) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::vector<int> E2eWorld::processesIn(int host) const {
    std::vector<int> pids;
    std::istringstream in(e2eOutput("ip netns pids " + lan.netns(host)));
    int pid = 0;
    // Reading stops at the end or at the first word that is no number.
    while (in >> pid) {
        pids.push_back(pid);
    }
    return pids;
}

// The kernel cuts a process's comm to 15 characters, so a longer name in `names` never matches.
std::vector<int> E2eWorld::processesNamed(int host, const std::vector<std::string> &names) const {
    std::vector<int> found;
    for (int pid : processesIn(host)) {
        std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
        comm = comm.substr(0, comm.find('\n'));
        for (const auto &name : names) {
            if (comm == name) {
                found.push_back(pid);
            }
        }
    }
    return found;
}

int E2eWorld::peer(const std::string &command, std::string *output) const {
    // Quoting passes the command to the peer's shell as one argument, so its pipes and
    // redirections take effect there, inside the namespace.
    return runShell("ip netns exec " + lan.netns(peerHost) + " sh -c " + shellQuoted(command) + " 2>&1",
                    output);
}

// Daemons of a box whose processes do not end with it: TERM, then KILL.
void E2eWorld::endLeftovers(int host) {
    // The list is read anew in each round, since processes end or start others meanwhile. Rounds 0
    // to 9 send SIGTERM, about one second in all, and rounds 10 to 19 SIGKILL; after that it
    // returns even if something is left.
    for (int round = 0; round < 20; ++round) {
        std::vector<int> pids = processesIn(host);
        if (pids.empty()) {
            return;
        }
        for (int pid : pids) {
            kill(pid, round < 10 ? SIGTERM : SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vorn::test
