// End-to-end rig: a Lan with a server host and a client host, disks made
// from the sample disks (their real scripts, keys made by samples/keys.sh,
// a few recordings in the server's DataFiles), and the two boxes, each
// started when the test says. Processes the boxes' scripts leave in the
// hosts' namespaces are listed by processesIn() and ended, by their ids,
// when the rig goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "box.h"

namespace vorn::test {

// What the sample services need from the machine; empty when everything is
// there, else the missing programs (for a skip message).
std::string e2eMissingPrograms(bool withWeb);

class E2eWorld {
  public:
    // clientTimeout: the client's servertimeout setting in seconds.
    explicit E2eWorld(int clientTimeout = 10);
    ~E2eWorld();
    E2eWorld(const E2eWorld &) = delete;
    E2eWorld &operator=(const E2eWorld &) = delete;

    // manualClock: the box's ticks move only by its advance() (its timers,
    // time-outs and pauses then wait for the test); the scripts and daemons
    // it runs keep real time.
    void startServer(bool manualClock = false);
    void startClient(bool manualClock = false);
    // A power cut on the server: its network goes, then SIGKILL to its pvrsim.
    void killServer();
    // SIGKILL to the client box's pvrsim; waits for its end.
    void killClient();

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

    Lan lan;
    int serverHost;
    int clientHost;
    std::string serverDisk;
    std::string clientDisk;
    std::unique_ptr<Box> server;
    std::unique_ptr<Box> client;

  private:
    void endLeftovers(int host);
};

}  // namespace vorn::test
