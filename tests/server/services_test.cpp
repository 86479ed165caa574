// The service scripts as the scripts themselves and the clients see them:
// which files run, in which order, with which arguments, what the markers
// change, and the services text that the result lines make.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "server_rig.h"
#include "tap.h"

namespace vorn::test {
namespace {

std::string call(const std::string &file, const std::string &word)
{
    return std::string(kScriptFolder) + "/" + file + "|" + word;
}

class ServerScripts : public ::testing::Test {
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
    rig.box->key(RKEY_PlayList);   // status run
    rig.box->key(RKEY_Play);       // start a by hand: its marker does not count here
    quit();
    std::vector<std::string> expected = {
        call("a.control", "status"), call("b.control", "start"),      // start run
        call("a.control", "status"), call("b.control", "status"),     // status run
        call("a.control", "start"),                                   // by hand
        call("a.shutdown", "shutdown"), call("b.control", "status"),  // shutdown run
    };
    EXPECT_EQ(expected, disk.calls());
}

TEST_F(ServerScripts, NameWithSpacesAndQuotesReachesTheScriptUnchanged)
{
    const std::string name = "it's \"my\" $HOME; share";
    disk.config(2, 11);
    disk.put(name + ".control", recordingScript("1,nfs,Odd name"));
    rig.start();
    rig.waitListening();
    rig.box->key(RKEY_PlayList);
    rig.box->key(RKEY_Stop);
    quit();
    std::vector<std::string> expected = {call(name + ".control", "start"),
                                         call(name + ".control", "status"),
                                         call(name + ".control", "stop")};
    EXPECT_EQ(expected, disk.calls());
    EXPECT_NE(std::string::npos,
              rig.box->console().find("  About to execute 'sh " + std::string(kScriptFolder) +
                                      "/" + name + ".control start'."));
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
    std::string datagram = readDatagram(udp);
    EXPECT_NE(std::string::npos, datagram.find("\t" + big + "\ttiny\t\tARRUBAKOOK\r\n"));
    close(udp);
}

// A service script that starts a daemon leaves it holding the script's
// output; the server reads the result line and goes on all the same.
TEST_F(ServerScripts, DaemonHoldingTheOutputDoesNotHoldTheServer)
{
    disk.config(2, 11);
    disk.put("a.control", "echo '1,nfs,With a daemon'\n(sleep 12; echo late) &\n");
    disk.put("b.control", "echo '1,smb,Samba'\n");
    rig.start();
    EXPECT_EQ("nfs\tsmb\t", greetingServices());
}

TEST_F(ServerScripts, EmptyFolderGivesEmptyTableAndText)
{
    disk.config(2, 11);
    rig.start();
    EXPECT_EQ("", greetingServices());
    rig.box->key(RKEY_PlayList);
    EXPECT_TRUE(rig.waitLine("buildScreen(): 0 servers found."));
    quit();
    EXPECT_TRUE(disk.calls().empty());
}

}  // namespace
}  // namespace vorn::test
