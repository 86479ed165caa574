// The service scripts as the scripts themselves and the clients see them:
// which files run, in which order, with which arguments, what the markers
// change, and the services text that the result lines make.
#include <gtest/gtest.h>

#include "box_test.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "server_rig.h"
#include "tap.h"

namespace vorn::test {
namespace {

std::string call(const std::string &file, const std::string &word)
{
    return std::string(kScriptFolder) + "/" + file + "|" + word;
}

class ServerScripts : public BoxTest {
  protected:
    // The fixture folder beside this file: services a and b, a shutdown
    // script for a only, a text file and a folder that looks like a script.
    void fixtureFolder()
    {
        disk.config(2, 11);
        std::filesystem::copy(sourceDir() + "/tests/server/fixtures/scripts", disk.settings(),
                              std::filesystem::copy_options::recursive);
    }

    std::string greetingServices()
    {
        rig.waitListening();
        int fd = rig.connectClient();
        std::string greeting = readBytes(fd, 1216);
        close(fd);
        return textField(greeting, 192, 1024);
    }

    void quit()
    {
        EXPECT_EQ("ok", rig.box->command("quit"));
        EXPECT_EQ(0, rig.box->waitExit());
    }

    ServerDisk disk;
    ServerRig rig{disk};
};

TEST_F(ServerScripts, RunsTakeRegularFilesOfTheirSuffixInNameOrder)
{
    fixtureFolder();
    // A FIFO is no script: a shell reading it would wait for a writer.
    ASSERT_EQ(0, mkfifo((disk.settings() + "/c.control").c_str(), 0644));
    rig.start();
    EXPECT_EQ("nfs\tsmb\t", greetingServices());
    quit();
    std::vector<std::string> expected = {call("a.control", "start"), call("b.control", "start"),
                                         call("a.shutdown", "shutdown")};
    EXPECT_EQ(expected, disk.calls());
}

TEST_F(ServerScripts, MarkersTurnRunsIntoStatusQueries)
{
    fixtureFolder();
    disk.put("b.shutdown", recordingScript("0,NULL,Stopped"));
    disk.put("a.start.bypass", "");
    disk.put("b.shutdown.bypass", "");
    rig.start();
    rig.waitListening();
    rig.keyShown(RKEY_PlayList);   // status run
    rig.box->key(RKEY_Play);       // start a by hand: its marker does not count here
    quit();
    std::vector<std::string> expected = {
        call("a.control", "status"), call("b.control", "start"),      // start run
        call("a.control", "status"), call("b.control", "status"),     // status run
        call("a.control", "start"),                                   // by hand
        call("a.shutdown", "shutdown"), call("b.control", "status"),  // shutdown run
    };
    EXPECT_EQ(expected, disk.calls());
    // The log of the start run, of the table after it, and of the shutdown run.
    std::string folder = kScriptFolder;
    std::string log = disk.read("VornServer.log");
    size_t at = 0;
    const std::vector<std::string> lines = {
        "Running scripts for 'control / start'.",
        "File Found = 'a'.",
        "  Looking for '" + folder + "/a.start.bypass'.",
        "  bypassing 'a.control' for 'start'.",
        "  About to execute 'sh " + folder + "/a.control status'.",
        "  sysCommand = 'sh " + folder +
            "/a.control status', protocol = 'nfs', description = 'Shares', ret = 0.",
        "File Found = 'b'.",
        "  Looking for '" + folder + "/b.start.bypass'.",
        "  Bypass file not found for 'b'.",
        "  About to execute 'sh " + folder + "/b.control start'.",
        "Name = 'a', protocol = 'nfs', description = 'Shares', status = '1', bypass = '1'.",
        "Name = 'b', protocol = 'smb', description = 'Samba', status = '1', bypass = '0'.",
        "Running scripts for 'shutdown / shutdown'.",
        "  Looking for '" + folder + "/a.shutdown.bypass'.",
        "  Bypass file not found for 'a'.",
        "  Looking for '" + folder + "/b.shutdown.bypass'.",
        "  bypassing 'b.shutdown' for 'shutdown'.",
        "  About to execute 'sh " + folder + "/b.control status'.",
    };
    for (const std::string &line : lines) {
        size_t found = log.find(" " + line + "\r\n", at);
        EXPECT_NE(std::string::npos, found) << line;
        if (found != std::string::npos) {
            at = found;
        }
    }
}

TEST_F(ServerScripts, NameWithSpacesAndQuotesReachesTheScriptUnchanged)
{
    const std::string name = "it's \"my\" $HOME; share";
    disk.config(2, 11);
    disk.put(name + ".control", recordingScript("1,nfs,Odd name"));
    rig.start();
    rig.waitListening();
    rig.keyShown(RKEY_PlayList);
    rig.box->key(RKEY_Stop);
    quit();
    std::vector<std::string> expected = {call(name + ".control", "start"),
                                         call(name + ".control", "status"),
                                         call(name + ".control", "stop")};
    EXPECT_EQ(expected, disk.calls());
    EXPECT_NE(std::string::npos,
              rig.box->console().find("  About to execute 'sh " + std::string(kScriptFolder) +
                                      "/" + name + ".control start'."));
    // The log of the single stop, in its order.
    std::string command = "sh " + std::string(kScriptFolder) + "/" + name + ".control stop";
    const std::vector<std::string> lines = {
        "controlServer: action = 2.\r\n",
        "Index = 0, Name = '" + name + "', protocol = 'nfs', description = 'Odd name', " +
            "status = '1', bypass = '0', type = 'stop'.\r\n",
        "  About to execute '" + command + "'.\\x0D\\x0A\r\n",   // its own line end, as text
        "  thisCommand = '" + command + "', description = 'Odd name', ret = 0.\r\n",
        "Index = 0, Name = '" + name + "', description = 'Odd name', status = '1', " +
            "bypass = '0', type = 'stop'.\r\n",
    };
    std::string log = disk.read("VornServer.log");
    size_t at = 0;
    for (const std::string &line : lines) {
        size_t found = log.find(" " + line, at);
        EXPECT_NE(std::string::npos, found) << line;
        if (found != std::string::npos) {
            at = found;
        }
    }
}

// Each service prints one result; the services text is made of the entries
// of those that count as running, in name order.
TEST_F(ServerScripts, ResultLinesMakeTheServicesText)
{
    struct Result {
        const char *output;
        const char *entry;                // what it adds to the services text
    };
    const Result results[] = {
        {"1,nfs,Network shares", "nfs\t"},
        {"0,upnp,Not running", ""},
        {"3,odd,Odd status", "odd\t"},          // not green, still announced
        {"1,NULL,Nothing to announce", ""},
        {"1,cifs@video@music@,Shares", "cifs@video@music@\t"},
        {"1,nocomma", "nocomma\n\t"},           // the protocol runs on to the end
        {"5", "\t"},                            // a status alone: an empty entry
        {"1,,empty protocol", "\t"},
        {"no number at all", ""},               // status 0, not the previous service's 1
        {"  2,padded,Leading blanks", "padded\t"},
    };
    disk.config(2, 11);
    std::string expected;
    char name[] = "s00.control";
    int index = 0;
    for (const Result &result : results) {
        name[1] = static_cast<char>('0' + index / 10);
        name[2] = static_cast<char>('0' + index % 10);
        disk.put(name, std::string("cat <<'END'\n") + result.output + "\nEND\n");
        expected += result.entry;
        index++;
    }
    rig.start();
    EXPECT_EQ(expected, greetingServices());
    EXPECT_NE(std::string::npos,
              rig.box->console().find("  sysCommand = 'sh " + std::string(kScriptFolder) +
                                      "/s00.control start', protocol = 'nfs', description = "
                                      "'Network shares', ret = 0."));
}

TEST_F(ServerScripts, ServicesTextNeverGrowsPastItsSize)
{
    disk.config(2, 11);
    std::string big(600, 'p');
    disk.put("a.control", "echo '1," + big + ",Big'\n");
    disk.put("b.control", "echo '1," + std::string(600, 'q') + ",Too big'\n");
    disk.put("c.control", "echo '1,tiny,Small'\n");
    int udp = rig.udpReceiver();
    rig.start();
    std::string services = greetingServices();
    EXPECT_EQ(big + "\ttiny\t", services);
    EXPECT_NE(std::string::npos, rig.box->console().find("Services text full, leaving out"));
    rig.firstTick();
    std::string datagram = readDatagram(udp);
    EXPECT_NE(std::string::npos, datagram.find("\t" + big + "\ttiny\t\tARRUBAKOOK\r\n"));
    close(udp);
}

// A service script that starts a daemon leaves it holding the script's
// output until the daemon ends; the server reads what the script printed
// before it ended and goes on before the daemon ends, whether the script
// printed a whole record, a record without its line end or nothing.
struct DaemonCase {
    const char *label;
    const char *output;                   // the script's commands before the daemon
    const char *services;
};

void PrintTo(const DaemonCase &c, std::ostream *os) { *os << c.label; }

class ServerDaemon : public ServerScripts, public ::testing::WithParamInterface<DaemonCase> {};

TEST_P(ServerDaemon, DaemonHoldingTheOutputDoesNotHoldTheServer)
{
    disk.config(2, 11);
    disk.put("a.control", std::string(GetParam().output) +
                              "(sleep 12; : > /mnt/hd/daemon-ended; echo late) &\n");
    disk.put("b.control", "echo '1,smb,Samba'\n");
    rig.start();
    EXPECT_EQ(GetParam().services, greetingServices());
    EXPECT_FALSE(std::filesystem::exists(disk.path() + "/daemon-ended"))
        << "the server waited for the daemon";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ServerDaemon,
    ::testing::Values(
        DaemonCase{"WholeRecord", "echo '1,nfs,With a daemon'\n", "nfs\tsmb\t"},
        DaemonCase{"RecordWithoutLineEnd", "printf '1,nfs,With a daemon'\n", "nfs\tsmb\t"},
        DaemonCase{"NothingPrinted", "", "smb\t"}),
    [](const ::testing::TestParamInfo<DaemonCase> &info) { return info.param.label; });

// A status run whose table the heap cannot hold runs no script, leaves the
// services text as the start run made it and tells the clients nothing.
class ServerScriptsHeap : public BoxTest {};

TEST_F(ServerScriptsHeap, TableTooBigForTheHeapRunsNothing)
{
    std::string scriptA = recordingScript("1,nfs,Shares");
    unsigned long limit = 0;
    {
        // The same box without a limit, for what it holds after its start.
        ServerDisk probe;
        ServerRig rig{probe};
        probe.config(2, 11);
        probe.put("a.control", scriptA);
        rig.start();
        rig.waitListening();
        auto [inUse, peak] = rig.box->heap();
        ASSERT_GT(inUse, 0u);
        limit = std::max(peak, inUse + 2048);
    }
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(2, 11);
    disk.put("a.control", scriptA);
    rig.start({"--heap-limit", std::to_string(limit)});
    rig.waitListening();
    int fd = rig.connectClient();
    ASSERT_EQ("nfs\t", textField(readBytes(fd, 1216), 192, 1024));
    // At least 20 bytes a service for the five arrays: 600 of them do not fit.
    for (int i = 0; i < 600; i++) {
        disk.put("s" + std::to_string(1000 + i) + ".control", scriptA);
    }
    size_t from = rig.mark();
    rig.keyShown(RKEY_PlayList);
    ASSERT_TRUE(rig.waitLine("buildScreen(): 0 servers found.", from));
    std::string console = rig.box->console().substr(from);
    size_t run = console.find("Running scripts for 'control / status'.");
    size_t error = console.find("Error allocating memory for files array.");
    ASSERT_NE(std::string::npos, run);
    ASSERT_NE(std::string::npos, error);
    EXPECT_LT(run, error);
    EXPECT_EQ(std::string::npos, console.find("Freeing", run)) << "no table to free";
    EXPECT_EQ(std::string::npos, console.find("File Found"));
    EXPECT_EQ(std::string::npos, console.find("About to broadcast"));
    EXPECT_EQ(std::vector<std::string>{call("a.control", "start")}, disk.calls());
    // The next message of the first client answers its Poll: no status came.
    sendBytes(fd, pollMessage());
    EXPECT_EQ(3u, le32(readMessage(fd), 8));
    int next = rig.connectClient();
    EXPECT_EQ("nfs\t", textField(readBytes(next, 1216), 192, 1024));
    close(next);
    close(fd);
}

// Programs the owner puts in /mnt/hd/bin, or in the settings folder's
// bin/, are found by a service script before the system's.
TEST_F(ServerScripts, ProgramsInTheDisksBinFoldersAreFound)
{
    disk.config(2, 11);
    std::filesystem::create_directories(disk.path() + "/bin");
    std::filesystem::create_directories(disk.settings() + "/bin");
    writeFile(disk.path() + "/bin/vorn-owner", "#!/bin/sh\necho fromdisk\n", 0755);
    writeFile(disk.settings() + "/bin/vorn-beside", "#!/bin/sh\necho beside\n", 0755);
    disk.put("a.control", "echo \"1,$(vorn-owner)-$(vorn-beside),Found\"\n");
    rig.start();
    EXPECT_EQ("fromdisk-beside\t", greetingServices());
}

TEST_F(ServerScripts, EmptyFolderGivesEmptyTableAndText)
{
    disk.config(2, 11);
    rig.start();
    EXPECT_EQ("", greetingServices());
    rig.keyShown(RKEY_PlayList);
    EXPECT_TRUE(rig.waitLine("buildScreen(): 0 servers found."));
    quit();
    EXPECT_TRUE(disk.calls().empty());
}

}  // namespace
}  // namespace vorn::test
