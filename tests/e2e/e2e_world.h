// End-to-end rig: a Lan with a server host and a client host, disks made
// from the sample disks' settings with the installed example scripts, keys
// made by samples/keys.sh and a few recordings in the server's DataFiles,
// and the two boxes, each
// started when the test says. Processes the boxes' scripts leave in the
// hosts' namespaces are listed by processesIn() and ended, by their ids,
// when the rig goes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "box.h"

namespace vorn::test {

// Skips the test unless it may make namespaces and `missing` (what
// e2eMissingPrograms and the like return) is empty.
#define E2E_NEEDS(missing)                                                               \
    do {                                                                                 \
        if (!canMakeNamespaces()) {                                                      \
            GTEST_SKIP() << "needs root for network namespaces";                         \
        }                                                                                \
        std::string missing_ = (missing);                                                \
        if (!missing_.empty()) {                                                         \
            GTEST_SKIP() << "missing:" << missing_ << " (scripts/setup.sh installs them)"; \
        }                                                                                \
    } while (0)

// Every regular file below a folder: relative path -> bytes.
std::map<std::string, std::string> e2eTree(const std::string &top);

// What the sample services need from the machine; empty when everything is
// there, else the missing programs (for a skip message).
std::string e2eMissingPrograms(bool withWeb);
// The same for the NFS and SMB examples and the peers that read them.
std::string e2eMissingSharePrograms();

// True when a box running the examples of a side ("server" or "client")
// needs the machine's privilege: nfs on the server (nfs-ganesha's VFS
// backend opens files by handle, which the kernel allows only to the
// machine's root, and the kernel's NFS server is the machine's), cifs and
// nfs on a client whose kernel has their file system (its mounts are the
// machine's root's only; without it the examples take FUSE instead).
bool e2eNeedsHostPrivilege(const std::string &side, const std::vector<std::string> &examples);

// Which installed examples the disks get beside the sample disks'
// settings: NAME.control and NAME.shutdown from examples/server, NAME from
// examples/client. Left empty: the SFTP share and the web listing (sftp
// and web on the server, sftp and http on the client).
struct E2eExamples {
    std::vector<std::string> server;
    std::vector<std::string> client;
};

class E2eWorld {
  public:
    // clientTimeout: the client's servertimeout setting in seconds.
    explicit E2eWorld(int clientTimeout = 10, const E2eExamples &examples = {});
    ~E2eWorld();
    E2eWorld(const E2eWorld &) = delete;
    E2eWorld &operator=(const E2eWorld &) = delete;

    // manualClock: the box's ticks move only by its advance() (its timers,
    // time-outs and pauses then wait for the test); the scripts and daemons
    // it runs keep real time.
    // args: pvrsim options after serverArgs or clientArgs, e.g. kBusyboxUserland.
    void startServer(bool manualClock = false, const std::vector<std::string> &args = {});
    void startClient(bool manualClock = false, const std::vector<std::string> &args = {});
    // A power cut on the server: its network goes, then SIGKILL to its pvrsim.
    void killServer();
    // SIGKILL to the client box's pvrsim; waits for its end.
    void killClient();

    // Further pvrsim options of each box: kHostPrivilege where its examples
    // need the machine's privilege (see e2eNeedsHostPrivilege).
    std::vector<std::string> serverArgs;
    std::vector<std::string> clientArgs;

    std::string serverId() const;        // the server box's unique id (its MAC)
    std::string mountPoint() const;      // /mnt/hd/Network/<server id>/DataFiles
    // The server's DataFiles folder on the host.
    std::string dataFiles() const;
    // True when the client box's mount table lists the share's mount point.
    bool clientHasMount();
    // Waits until clientHasMount() is `want`; true when it was in time.
    bool waitClientMount(bool want, std::chrono::milliseconds timeout);
    // Process ids in a host's network namespace (what its box started).
    std::vector<int> processesIn(int host) const;
    // Those of them whose command name (/proc/PID/comm) is one of `names`.
    std::vector<int> processesNamed(int host, const std::vector<std::string> &names) const;
    // Runs a shell command in the peer host's namespace, a third machine on
    // the LAN without a box; its exit status, its output in `output`.
    int peer(const std::string &command, std::string *output = nullptr) const;

    Lan lan;
    int serverHost;
    int clientHost;
    int peerHost;
    std::string peerDir;  // a folder of the test's own for what the peer fetches
    std::string serverDisk;
    std::string clientDisk;
    std::unique_ptr<Box> server;
    std::unique_ptr<Box> client;

  private:
    void installExamples(const std::string &folder, const std::string &from,
                         const std::vector<std::string> &files);
    void endLeftovers(int host);
};

// The output of a shell command run inside a box (through a file on its
// disk), its standard error too.
std::string e2eInBox(Box &box, const std::string &command);
// The bytes of every regular file below a folder, summed.
unsigned long long e2eTreeBytes(const std::string &top);

// The client's log line of the share's mount, and of its unmount.
std::string e2eMountedLine(const E2eWorld &w);
extern const char *const kUnmountedLine;

// Both boxes up, the client first, until the client has mounted the share.
// The server runs on the manual clock: its first broadcast 10 ticks after
// its start, its pause on the way out passing at once.
void e2eUpAndMounted(E2eWorld &w, bool clientManualClock = false);

}  // namespace vorn::test
