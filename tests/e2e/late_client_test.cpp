// A client box that comes up after its servers: sixteen real servers whose
// clocks stand, so that none of them ever sends its periodic datagram, and a
// client started last. It finds every one of them only because it asks,
// and each answers its request, so every server's start script runs on the
// client at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "e2e_world.h"
#include "server_rig.h"

using namespace vorn::test;
using namespace std::chrono_literals;

namespace {

constexpr int kServers = 16;

// The server ids the client's script was started for, from its record.
std::set<std::string> startedFor(const std::string &clientDisk) {
    std::set<std::string> ids;
    std::istringstream in(readFile(clientDisk + "/calls.txt"));
    std::string word, id;
    while (in >> word >> id) {
        if (word == "start") {
            ids.insert(id);
        }
    }
    return ids;
}

}  // namespace

TEST(LateClient, FindsSixteenRunningServersAtOnceByAsking) {
    E2E_NEEDS("");
    Lan lan;
    std::vector<std::unique_ptr<ServerDisk>> disks;
    std::vector<std::unique_ptr<Box>> servers;
    std::vector<std::string> ticksAtStart;
    for (int i = 0; i < kServers; i++) {
        disks.push_back(std::make_unique<ServerDisk>());
        disks.back()->config(1, 11);   // every 5 minutes, and the clock stands anyway
        disks.back()->put("share.control", "echo '1,share@x@,Share'\n");
        int host = lan.addHost();
        // On the manual clock the first broadcast, 10 ticks after the start, never comes.
        servers.push_back(std::make_unique<Box>(
            lan, host, BoxOptions{{tapPath("VornServer")}, {}, disks.back()->path(), true}));
        ticksAtStart.push_back(servers.back()->command("tick"));
    }
    std::string clientDisk = makeTempDir("vorn-late-client");
    std::string settings = clientDisk + "/ProgramFiles/Settings/VornClient";
    ASSERT_EQ(0, system(("mkdir -p '" + settings + "' '" + clientDisk + "/DataFiles'").c_str()));
    writeFile(settings + "/VornClient.ini", "logginglevel=1\r\n");
    writeFile(settings + "/share", "#!/bin/sh\necho \"$1 $2\" >> /mnt/hd/calls.txt\necho 1,1,ok\n",
              0755);
    int clientHost = lan.addHost();
    Box client(lan, clientHost, BoxOptions{{tapPath("VornClient")}, {}, clientDisk, true});

    std::set<std::string> ids;
    auto end = std::chrono::steady_clock::now() + 20s;
    while ((ids = startedFor(clientDisk)).size() < kServers && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kServers)) << client.console();
    for (int i = 0; i < kServers; i++) {
        EXPECT_EQ(servers[static_cast<size_t>(i)]->command("tick"), ticksAtStart[static_cast<size_t>(i)])
            << "server " << i << "'s clock stood: no periodic datagram went";
    }
    servers.clear();
    std::error_code ignored;
    std::filesystem::remove_all(clientDisk, ignored);
}
