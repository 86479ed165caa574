// The server's start and end as the box and the scripts see them: the early
// exit after a particular boot, the launcher's requests, and how many times
// the shutdown scripts run on each way out.
#include <gtest/gtest.h>

#include "box_test.h"
#include <unistd.h>

#include "server_rig.h"
#include "tap.h"

namespace vorn::test {
namespace {

std::string call(const std::string &file, const std::string &word)
{
    return std::string(kScriptFolder) + "/" + file + "|" + word;
}

struct BootCase {
    const char *label;
    const char *bootReason;
    const char *uptime;
    bool endsAtOnce;
};

void PrintTo(const BootCase &c, std::ostream *os) { *os << c.label; }

class ServerBoot : public BoxTestWithParam<BootCase> {
  protected:
    ServerDisk disk;
    ServerRig rig{disk};
};

TEST_P(ServerBoot, EndsAtOnceOnlyShortlyAfterBootReasonTwo)
{
    const BootCase &c = GetParam();
    disk.config(2, 11);
    disk.put("a.control", recordingScript("1,nfs,Shares"));
    rig.start({"--boot-reason", c.bootReason, "--uptime", c.uptime});
    // The up time goes on from the given value while the box loads.
    std::string line = std::string("TAP exiting: Boot reason = '") + c.bootReason +
                       "', Up time = " + std::string(c.uptime).substr(0, 2);
    if (c.endsAtOnce) {
        EXPECT_EQ(0, rig.box->waitExit());
        EXPECT_NE(std::string::npos, disk.read("VornServer.log").find(line)) << line;
        EXPECT_TRUE(disk.calls().empty()) << "a script ran";
    } else {
        rig.waitListening();
        EXPECT_EQ(std::string::npos, rig.box->console().find("TAP exiting"));
        EXPECT_EQ(std::vector<std::string>{call("a.control", "start")}, disk.calls());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boots, ServerBoot,
    ::testing::Values(BootCase{"ReasonTwoBeforeTheLimit", "2", "17000", true},
                      BootCase{"ReasonTwoAtTheLimit", "2", "18000", false},
                      BootCase{"OtherReasonEarly", "3", "100", false}),
    [](const ::testing::TestParamInfo<BootCase> &info) { return info.param.label; });

// Each way out and the runs of the shutdown script it causes.
struct ExitCase {
    const char *label;
    std::vector<std::string> commands;    // control commands that end the plug-in
    int shutdownRuns;
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.label; }

class ServerExit : public BoxTestWithParam<ExitCase> {
  protected:
    ServerDisk disk;
    ServerRig rig{disk};
};

TEST_P(ServerExit, EndsCleanlyAndTellsTheClient)
{
    disk.config(2, 11);
    disk.put("a.control", recordingScript("1,nfs,Shares"));
    disk.put("a.shutdown", recordingScript("0,NULL,Stopped"));
    rig.start();
    rig.waitListening();
    int fd = rig.connectClient();
    ASSERT_EQ(1216u, readBytes(fd, 1216).size());
    for (const std::string &command : GetParam().commands) {
        EXPECT_EQ("ok", rig.box->command(command)) << command;
    }
    // Opening the main screen pushes a status message first, and the first
    // broadcast tick (10 ticks after start) may bring an Alive before it.
    std::string message = readMessage(fd);
    for (int i = 0; i < 4 && !message.empty() && le32(message, 8) != 4; i++) {
        message = readMessage(fd);
    }
    EXPECT_EQ(48u, message.size());
    EXPECT_EQ(4u, le32(message, 8));
    EXPECT_EQ(0, rig.box->waitExit());
    int runs = 0;
    for (const std::string &line : disk.calls()) {
        runs += line == call("a.shutdown", "shutdown");
    }
    EXPECT_EQ(GetParam().shutdownRuns, runs);
    std::string log = disk.read("VornServer.log");
    for (const char *line : {"exitRoutine(): Closing broadcast socket.",
                             "exitRoutine(): Closing listening socket.",
                             "exitRoutine(): Cleaning up client socket ", "Freeing status array."}) {
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ServerExit,
    ::testing::Values(
        ExitCase{"StopEvent", {"quit"}, 1},
        ExitCase{"LauncherExitRequest", {"event 0xB00 1"}, 1},
        ExitCase{"RedButton", {"key 0x10042", "key 0x10023"}, 2},
        ExitCase{"NewRedButton", {"key 0x10042", "key 0x1003F"}, 2}),
    [](const ::testing::TestParamInfo<ExitCase> &info) { return info.param.label; });

class ServerMainKey : public BoxTest {};

TEST_F(ServerMainKey, PlayListOpensTheScreenOnlyInNormalViewing)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(2, 11);
    disk.put("a.control", recordingScript("1,nfs,Shares"));
    rig.start();
    rig.waitListening();
    EXPECT_EQ("ok", rig.box->command("state 2 0"));   // e.g. the firmware's own menu
    rig.box->key(RKEY_PlayList);
    EXPECT_EQ(std::vector<std::string>{call("a.control", "start")}, disk.calls());
    EXPECT_EQ("ok", rig.box->command("state 1 41"));
    rig.keyShown(RKEY_PlayList);
    std::vector<std::string> expected = {call("a.control", "start"), call("a.control", "status")};
    EXPECT_EQ(expected, disk.calls());
    std::string console = rig.box->console();
    EXPECT_EQ(console.find("Displaying screen."), console.rfind("Displaying screen."))
        << "the screen was opened twice";
}

class ServerLauncher : public BoxTest {};

TEST_F(ServerLauncher, MenuRequestOpensTheMainScreen)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(2, 11);
    disk.put("a.control", recordingScript("1,nfs,Shares"));
    rig.start();
    rig.waitListening();
    for (const char *ignored : {"event 0xB00 0", "event 0xB00 3", "event 0xB00 4",
                                "event 0xB00 7", "event 0xFFD 65"}) {
        EXPECT_EQ("ok", rig.box->command(ignored));
    }
    EXPECT_EQ(std::vector<std::string>{call("a.control", "start")}, disk.calls());
    EXPECT_EQ("ok", rig.box->command("event 0xB00 2"));
    EXPECT_TRUE(rig.waitLine("buildScreen(): 1 servers found."));
    std::vector<std::string> expected = {call("a.control", "start"), call("a.control", "status")};
    EXPECT_EQ(expected, disk.calls());
}

// The plug-in header as the firmware reads it from the file, and the name
// under which the running box lists the plug-in.
class ServerHeader : public BoxTest {};

TEST_F(ServerHeader, NamesThePlugIn)
{
    std::string bytes = readFile(tapPath("VornServer"));
    bool big = bytes[5] == 2;
    size_t at = tapHeaderAt(bytes);
    ASSERT_NE(std::string::npos, at);
    ASSERT_LE(at + 400, bytes.size());
    auto number = [&](size_t offset) {
        unsigned value = 0;
        for (size_t i = 0; i < 4; i++) {
            unsigned byte = static_cast<unsigned char>(bytes[at + offset + i]);
            value |= byte << (8 * (big ? 3 - i : i));
        }
        return value;
    };
    auto text = [&](size_t offset, size_t size) {
        std::string field = bytes.substr(at + offset, size);
        return field.substr(0, field.find('\0'));
    };
    EXPECT_EQ(0x10u, number(8));
    EXPECT_EQ(kServerTapId, number(12));
    EXPECT_EQ("VornServer 1.20-Dev2", text(16, 64));
    EXPECT_EQ("Start various Linux services.", text(80, 128));
    EXPECT_EQ("1.20-Dev2", text(208, 64));
    EXPECT_NE("", text(336, 64)) << "no build date";

    ServerDisk disk;
    ServerRig rig{disk};
    rig.start();
    EXPECT_EQ("ok 0x4B525712 VornServer 1.20-Dev2", rig.box->command("plugins"));
}

// Every status run replaces the table; the heap in use comes back to the
// same figure after each one, so nothing of an old table is left behind.
class ServerMemory : public BoxTest {};

TEST_F(ServerMemory, StatusRunsReleaseTheOldTable)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(1, 11);
    disk.put("a.control", "echo '1,nfs,Shares'\n");
    disk.put("b.control", "echo '1,smb,Samba'\n");
    rig.start();
    std::vector<std::string> figures;
    for (int i = 0; i < 3; i++) {
        rig.keyShown(RKEY_PlayList);
        rig.box->key(RKEY_Exit);
        std::string heap = rig.box->command("heap");
        figures.push_back(heap.substr(0, heap.rfind(' ')));   // "ok INUSE"
    }
    EXPECT_EQ(figures[0], figures[1]);
    EXPECT_EQ(figures[1], figures[2]);
}

}  // namespace
}  // namespace vorn::test
