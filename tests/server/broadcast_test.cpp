// The discovery datagram as a host on the same network receives it: its
// exact text for an empty and a two-entry services text, a datagram after
// every re-evaluation, and none at all when broadcasts are off.
#include <gtest/gtest.h>

#include "box_test.h"
#include <unistd.h>

#include <filesystem>

#include "server_rig.h"
#include "tap.h"

namespace vorn::test {
namespace {

struct DatagramCase {
    const char *label;
    std::vector<std::pair<std::string, std::string>> scripts;   // name, result line
    std::string services;                                       // as announced
};

void PrintTo(const DatagramCase &c, std::ostream *os) { *os << c.label; }

class ServerBroadcast : public BoxTestWithParam<DatagramCase> {
  protected:
    ServerDisk disk;
    ServerRig rig{disk};
};

TEST_P(ServerBroadcast, DatagramMatchesTheFormat)
{
    disk.config(1, 11);
    writeFile(disk.general() + "/PVRName.ini", "pvrname=Attic\r\n");
    for (const auto &[name, line] : GetParam().scripts) {
        disk.put(name, "echo '" + line + "'\n");
    }
    int udp = rig.udpReceiver();
    rig.start({"--system-id", "456"});
    rig.firstTick();
    std::string datagram = readDatagram(udp);
    std::string expected = std::string("KOOKABURRA\t") + kServerMac + "\t" + rig.serverIp() +
                           "\tAttic\t456\t54492\t" + GetParam().services + "\tARRUBAKOOK\r\n";
    EXPECT_EQ(expected, datagram);
    close(udp);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServerBroadcast,
    ::testing::Values(
        DatagramCase{"Empty", {}, ""},
        DatagramCase{"NoneRunning", {{"a.control", "0,nfs,Off"}}, ""},
        DatagramCase{"TwoEntries",
                     {{"b.control", "2,smb,Samba"}, {"a.control", "1,nfs,Shares"}},
                     "nfs\tsmb\t"}),
    [](const ::testing::TestParamInfo<DatagramCase> &info) { return info.param.label; });

// The start-up of the broadcast and the listener and the first tick, as the
// log tells them at the network level, in their order.
class ServerBroadcastLog : public BoxTest {};

// A datagram as a log line holds it: its tabs and line end as text.
static std::string inLog(const std::string &datagram)
{
    std::string out;
    for (char c : datagram) {
        out += c == '\t' ? "\\x09" : c == '\r' ? "\\x0D" : c == '\n' ? "\\x0A" : std::string(1, c);
    }
    return out;
}

TEST_F(ServerBroadcastLog, StartUpAndFirstTickAreLogged)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(3, 11);
    int udp = rig.udpReceiver();
    rig.start();
    rig.firstTick();
    std::string datagram = readDatagram(udp);
    ASSERT_NE("", datagram);
    ASSERT_TRUE(rig.waitLine(" octets), errno = 0."));
    std::string log = disk.read("VornServer.log");
    const std::vector<std::string> lines = {
        " Initialising broadcast.\r\n",
        " Broadcast socket = ",
        " Broadcast event ID = 0.\r\n",
        " Broadcast initialised, my IP Address = '" + rig.serverIp() + "'.\r\n",
        " Initialising listening socket.\r\n",
        " Setting listening socket ",
        " to non-blocking mode.\r\n",
        " About to 'bind' listening socket ",
        " on port 54492.\r\n",
        " About to 'listen' listening socket ",
        " initialisation complete.\r\n",
        " broadcastServices().\r\n",
        " Broadcasting services '0'.\r\n",
        " Broadcast sent '" + inLog(datagram) + "' (" + std::to_string(datagram.size()) +
            " octets), errno = 0.\r\n",
    };
    size_t at = 0;
    for (const std::string &line : lines) {
        size_t found = log.find(line, at);
        EXPECT_NE(std::string::npos, found) << line;
        if (found != std::string::npos) {
            at = found;
        }
    }
    // The start run came before the broadcast was ready: it announced nothing.
    EXPECT_EQ(std::string::npos, log.find("Broadcasting services '1'."));
    EXPECT_EQ(std::string::npos, log.find("runScripts: About to broadcast services."));
    close(udp);
}

// With the longest interval the timer sends once 10 ticks after the start;
// a re-evaluation of the services sends the next datagram at once, the
// clock standing.
class ServerBroadcastTiming : public BoxTest {};

TEST_F(ServerBroadcastTiming, ReevaluationSendsADatagramAtOnce)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(1, 11);
    disk.put("a.control", "echo '1,nfs,Shares'\n");
    int udp = rig.udpReceiver();
    rig.start();
    rig.waitStarted();   // the broadcast timer starts with the start run's end
    rig.box->advance(9);
    EXPECT_EQ("", readDatagram(udp, 100)) << "a datagram before the first tick";
    rig.box->advance(1);
    std::string first = readDatagram(udp);
    ASSERT_NE("", first);
    rig.keyShown(RKEY_PlayList);
    EXPECT_EQ(first, readDatagram(udp));
    close(udp);
}

// Interval 1 is 10 s: after the first datagram 10 ticks after the start,
// the next ones come 1000 ticks apart, and not a tick sooner.
TEST_F(ServerBroadcastTiming, TimerSendsAtItsInterval)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(1, 1);
    int udp = rig.udpReceiver();
    rig.start();
    rig.firstTick();
    std::string first = readDatagram(udp);
    ASSERT_NE("", first);
    for (int i = 0; i < 2; i++) {
        rig.box->advance(999);
        EXPECT_EQ("", readDatagram(udp, 100)) << "a datagram before the interval was up";
        rig.box->advance(1);
        EXPECT_EQ(first, readDatagram(udp));
    }
    close(udp);
}

class ServerBroadcastOff : public BoxTest {};

TEST_F(ServerBroadcastOff, FrequencyZeroSendsNothing)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(2, 0);
    disk.put("a.control", "echo '1,nfs,Shares'\n");
    int udp = rig.udpReceiver();
    rig.start();
    rig.waitListening();
    int fd = rig.connectClient();
    std::string greeting = readBytes(fd, 1216);
    ASSERT_EQ(1216u, greeting.size());
    EXPECT_EQ("", textField(greeting, 96, 16)) << "the own address is learnt with the broadcast";
    rig.keyShown(RKEY_PlayList);   // a status run: announced only when broadcasting
    rig.box->key(RKEY_Exit);
    EXPECT_EQ("ok", rig.box->command("quit"));
    std::string exiting = readBytes(fd, 48);
    EXPECT_EQ(4u, le32(exiting, 8)) << "a push came before Exiting";
    EXPECT_EQ(0, rig.box->waitExit());
    EXPECT_FALSE(hasData(udp)) << readDatagram(udp, 0);
    EXPECT_EQ(std::string::npos, rig.box->console().find("Broadcast socket ="));
    close(fd);
    close(udp);
}

}  // namespace
}  // namespace vorn::test
