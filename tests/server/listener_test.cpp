// The server's client connections as a client sees them: the greeting with
// its bytes, Poll and Alive, the pushes after a services change, Exiting at
// the end, the sixteen slots, and which clients are kept or freed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "box_test.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "server_rig.h"
#include "tap.h"

namespace vorn::test {
namespace {

// A service whose state lives in a file beside it: "start" creates it,
// "stop" removes it; it reports 1 (running) while the file exists.
std::string switchableScript(const std::string &name, const std::string &protocol)
{
    std::string state = std::string(kScriptFolder) + "/" + name + ".state";
    return "case \"$1\" in start) : > " + state + ";; stop) rm -f " + state + ";; esac\n" +
           "if [ -f " + state + " ]; then echo '1," + protocol + ",Switchable'; " +
           "else echo '0," + protocol + ",Switchable'; fi\n";
}

std::string expectedStatus(const std::string &name, const std::string &ip,
                           const std::string &services, const std::string &tick)
{
    std::string m(1216, '\0');
    m.replace(0, 8, "Wollemi!");
    m.replace(12, 4, tick);
    m.replace(16, 12, kServerMac);
    m.replace(32, name.size(), name);
    m.replace(96, ip.size(), ip);
    unsigned systemId = 22010;                    // pvrsim's default model
    m[116] = static_cast<char>(systemId & 0xFF);
    m[117] = static_cast<char>(systemId >> 8);
    m[120] = 1;                                   // one plug-in runs: the server
    m[124] = 0x12;                                // its id 0x4B525712 in table slot 0
    m[125] = 0x57;
    m[126] = 0x52;
    m[127] = 0x4B;
    m[188] = static_cast<char>(services.size());
    m.replace(192, services.size(), services);
    return m;
}

class ServerListener : public BoxTest {
  protected:
    void startServer(int frequency = 11)
    {
        disk.config(3, frequency);
        disk.put("a.control", switchableScript("a", "nfs@DataFiles@"));
        disk.put("b.control", "echo '2,smb,Samba'\n");
        writeFile(disk.general() + "/PVRName.ini", "pvrname=Cellar Box\r\n");
        rig.start();
        rig.waitListening();
        if (frequency != 0) {
            // The first periodic tick sends Alive to the clients connected
            // by then; connecting after it keeps the streams predictable.
            rig.firstTick();
            ASSERT_TRUE(rig.waitLine("broadcastServices()."));
        }
    }

    // Connects and reads the greeting.
    int client(std::string *greeting = nullptr)
    {
        int fd = rig.connectClient();
        EXPECT_GE(fd, 0);
        std::string welcome = readBytes(fd, 1216);
        EXPECT_EQ(1216u, welcome.size());
        EXPECT_EQ(0u, le32(welcome, 8));
        if (greeting != nullptr) {
            *greeting = welcome;
        }
        return fd;
    }

    void openMainScreen() { rig.keyShown(RKEY_PlayList); }

    ServerDisk disk;
    ServerRig rig{disk};
};

TEST_F(ServerListener, NewClientIsGreetedWithStatusUpdateBytes)
{
    startServer();
    std::string greeting;
    int fd = client(&greeting);
    std::string tick = greeting.substr(12, 4);
    EXPECT_EQ(expectedStatus("Cellar Box", rig.serverIp(), "nfs@DataFiles@\tsmb\t", tick),
              greeting);
    close(fd);
}

TEST_F(ServerListener, LongNameIsCutToSixtyThreeCharacters)
{
    std::string name(80, 'n');
    disk.config(2, 11);
    writeFile(disk.general() + "/PVRName.ini", "pvrname=" + name + "\r\n");
    int udp = rig.udpReceiver();
    rig.start();
    rig.firstTick();
    std::string datagram = readDatagram(udp);
    EXPECT_NE(std::string::npos, datagram.find("\t" + name + "\t")) << datagram;
    rig.waitListening();
    int fd = rig.connectClient();
    std::string greeting = readBytes(fd, 1216);
    EXPECT_EQ(name.substr(0, 63), textField(greeting, 32, 64));
    EXPECT_EQ('\0', greeting[95]);
    close(fd);
    close(udp);
}

std::string expectedAlive(const std::string &tick)
{
    std::string expected(48, '\0');
    expected.replace(0, 8, "Wollemi!");
    expected[8] = 3;
    expected.replace(12, 4, tick);
    expected.replace(16, 12, kServerMac);
    expected.replace(32, 7, "Alive\r\n");
    return expected;
}

// Each row on a connection of its own to one box: all Polls of one write
// are taken in one receive pass and get one Alive; the next message must be
// the status push that opening the main screen causes, since a further
// Alive would come before it.
TEST_F(ServerListener, PollsOfOneWriteAreAnsweredByOneAlive)
{
    struct PollCase {
        const char *label;
        std::string bytes;                // sent in one write
        int octets;                       // as logged for the pass
    };
    const PollCase cases[] = {
        {"one Poll", pollMessage(), 48},
        {"two Polls in one write", pollMessage() + pollMessage(), 96},
        {"five Polls in one write", pollMessage() + pollMessage() + pollMessage() + pollMessage() +
                                        pollMessage(),
         240},
    };
    startServer();
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.label);
        int fd = client();
        size_t from = rig.mark();
        sendBytes(fd, c.bytes);
        std::string alive = readBytes(fd, 48);
        ASSERT_EQ(48u, alive.size());
        EXPECT_EQ(expectedAlive(alive.substr(12, 4)), alive);
        EXPECT_TRUE(rig.waitLine("NetServerRead()", from));
        EXPECT_TRUE(rig.waitLine("Got " + std::to_string(c.octets) + " octets of data from socket {",
                                 from));
        EXPECT_TRUE(rig.waitLine("Got 'statusPoll', sending 'alive' message to socket {", from));
        openMainScreen();
        std::string next = readBytes(fd, 1216);
        EXPECT_EQ("Wollemi!", next.substr(0, 8));
        EXPECT_EQ(0u, le32(next, 8)) << "a further Alive came first";
        rig.box->key(RKEY_Exit);
        close(fd);
    }
}

// A Poll that arrives in pieces is answered once, when its last byte is
// in, never from a part: each row gives the offsets where it is cut.
TEST_F(ServerListener, PollInPiecesIsAnsweredOnlyWhenWhole)
{
    struct SplitCase {
        const char *label;
        std::vector<size_t> cuts;
    };
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < 48; at++) {
        everyByte.push_back(at);
    }
    const SplitCase cases[] = {
        {"inside the signature", {3}},
        {"after the signature", {8}},
        {"after the type", {12}},
        {"one byte short", {47}},
        {"three pieces", {5, 30}},
        {"one byte at a time", everyByte},
    };
    startServer();
    int barrier = client();
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.label);
        int fd = client();
        const std::string poll = pollMessage();
        size_t at = 0;
        for (size_t cut : c.cuts) {
            sendBytes(fd, poll.substr(at, cut - at));
            at = cut;
            // Each piece is taken in by a receive of its own.
            ASSERT_TRUE(waitDelivered(rig.lan, rig.peerHost, rig.serverHost, kServerPort));
        }
        // A Poll answered on another connection: the box has read the pieces.
        sendBytes(barrier, poll);
        ASSERT_EQ(3u, le32(readMessage(barrier), 8));
        EXPECT_FALSE(hasData(fd)) << "answered before the Poll was whole";
        size_t from = rig.mark();
        sendBytes(fd, poll.substr(at));
        std::string alive = readBytes(fd, 48);
        ASSERT_EQ(48u, alive.size());
        EXPECT_EQ(expectedAlive(alive.substr(12, 4)), alive);
        EXPECT_TRUE(rig.waitLine("Got 48 octets of data from socket {", from));
        sendBytes(barrier, poll);
        ASSERT_EQ(3u, le32(readMessage(barrier), 8));
        EXPECT_FALSE(hasData(fd)) << "answered more than once";
        close(fd);
    }
    close(barrier);
}

TEST_F(ServerListener, DataWithoutSignatureIsIgnored)
{
    startServer();
    int fd = client();
    size_t from = rig.mark();
    sendBytes(fd, "Hello there, server");
    EXPECT_TRUE(rig.waitLine("Recieved unknown data from socket", from));
    openMainScreen();
    EXPECT_EQ(0u, le32(readBytes(fd, 1216), 8));
    close(fd);
}

// Each step is a key on the main screen (its first line is service a) and
// the kind and services text of the status push the client gets for it.
TEST_F(ServerListener, ServicesChangeGivesStatusChangedOnceThenStatusUpdate)
{
    struct Step {
        unsigned key;
        unsigned type;
        std::string services;
    };
    const Step steps[] = {
        {RKEY_PlayList, 0, "nfs@DataFiles@\tsmb\t"},   // status run, nothing changed
        {RKEY_Stop, 1, "smb\t"},                       // a stopped
        {RKEY_Stop, 0, "smb\t"},                       // stopped again: same text
        {RKEY_Play, 1, "nfs@DataFiles@\tsmb\t"},       // a started
        {RKEY_Play, 0, "nfs@DataFiles@\tsmb\t"},
    };
    startServer();
    int first = client();
    int second = client();
    for (const Step &step : steps) {
        rig.box->key(step.key);
        for (int fd : {first, second}) {
            std::string status = readBytes(fd, 1216);
            ASSERT_EQ(1216u, status.size());
            EXPECT_EQ(step.type, le32(status, 8)) << "key " << std::hex << step.key;
            EXPECT_EQ(step.services, textField(status, 192, 1024));
            EXPECT_EQ(step.services.size(), le32(status, 188));
        }
    }
    close(first);
    close(second);
}

TEST_F(ServerListener, ClientsHearExitingAtQuit)
{
    startServer();
    int fd = client();
    EXPECT_EQ("ok", rig.box->command("quit"));
    std::string exiting = readBytes(fd, 48);
    ASSERT_EQ(48u, exiting.size());
    EXPECT_EQ("Wollemi!", exiting.substr(0, 8));
    EXPECT_EQ(4u, le32(exiting, 8));
    EXPECT_EQ(kServerMac, textField(exiting, 16, 16));
    EXPECT_EQ("Exiting\r\n", textField(exiting, 32, 16));
    EXPECT_EQ(0, rig.box->waitExit());
    EXPECT_EQ("", readBytes(fd, 1, 2000)) << "a message followed Exiting";
    // The log names the client by its address.
    std::string log = disk.read("VornServer.log");
    size_t line = log.find("Sending 'Exiting', to client socket ");
    ASSERT_NE(std::string::npos, line) << log;
    EXPECT_EQ(", [" + rig.lan.ip(rig.peerHost) + "].\r\n",
              log.substr(log.find(", [", line), rig.lan.ip(rig.peerHost).size() + 7));
    close(fd);
}

TEST_F(ServerListener, SeventeenthClientWaitsUntilASlotFrees)
{
    startServer();
    std::vector<int> clients;
    for (int i = 0; i < 16; i++) {
        clients.push_back(rig.connectNthClient(i));
        ASSERT_EQ(1216u, readBytes(clients.back(), 1216).size());
    }
    // A Poll answered: idle events went by with all slots taken.
    auto pollRoundTrip = [&clients]() {
        sendBytes(clients[0], pollMessage());
        EXPECT_EQ(3u, le32(readMessage(clients[0]), 8));
    };
    auto fullLines = [this](size_t from) {
        return static_cast<int>(
            countOf(rig.box->console().substr(from), "Too many client connections."));
    };
    size_t from = rig.mark();
    pollRoundTrip();
    EXPECT_EQ(0, fullLines(from)) << "logged with nobody waiting";
    int waitingHost = rig.clientHost(16);
    int waiting = rig.connectClientFrom(waitingHost);
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(rig.waitLine("Too many client connections.", from));
    EXPECT_FALSE(hasData(waiting)) << "greeted although all slots are taken";
    pollRoundTrip();
    EXPECT_EQ(1, fullLines(from)) << "logged again for the same waiting client";
    from = rig.mark();
    close(clients[4]);
    std::string greeting = readBytes(waiting, 1216);
    EXPECT_EQ(1216u, greeting.size());
    EXPECT_EQ(0u, le32(greeting, 8));
    EXPECT_TRUE(rig.waitLine("Got connection from " + rig.lan.ip(waitingHost), from));
    EXPECT_TRUE(rig.waitLine("} [4].", from)) << "not given the freed slot 4";
    clients[4] = waiting;
    for (int fd : clients) {
        close(fd);
    }
}

TEST_F(ServerListener, SilentClientIsKeptAndClosedOneIsFreed)
{
    startServer();
    int silent = client();
    int leaving = client();
    size_t from = rig.mark();
    close(leaving);
    EXPECT_TRUE(rig.waitLine("Error reading client socket [1] {", from));
    EXPECT_TRUE(rig.waitLine("}. errno = 0.  Closing socket.", from));
    openMainScreen();
    std::string status = readBytes(silent, 1216);
    EXPECT_EQ(1216u, status.size()) << "the silent client was dropped";
    from = rig.mark();
    int next = client();
    EXPECT_TRUE(rig.waitLine("} [1].", from)) << "slot 1 was not freed";
    close(next);
    close(silent);
}

// Sixteen connections from four addresses hold every slot: one polls every
// 45 s, fifteen send nothing (one only a part of a Poll, which counts as
// nothing). An honest client waits. Only once a slot has been silent for
// more than 60 s does the one silent longest (the lowest of the tie) go to
// the waiting client; the other silent ones and the polling one stay, and
// with nobody waiting no silent slot is ever closed.
TEST_F(ServerListener, SilentSlotGoesToAWaitingClientOnlyAfterSixtySeconds)
{
    startServer(0);   // no periodic Alive: only Polls are answered
    int polling = rig.connectNthClient(0);
    ASSERT_EQ(1216u, readBytes(polling, 1216).size());
    std::vector<int> silent;
    for (int i = 1; i < 16; i++) {
        silent.push_back(rig.connectNthClient(i));
        ASSERT_EQ(1216u, readBytes(silent.back(), 1216).size());
    }
    sendBytes(silent[0], pollMessage().substr(0, 47));
    ASSERT_TRUE(waitDelivered(rig.lan, rig.clientHost(1), rig.serverHost, kServerPort));
    int honest = rig.connectClientFrom(rig.clientHost(16));
    ASSERT_GE(honest, 0);
    ASSERT_TRUE(rig.waitLine("Too many client connections."));
    auto pollServer = [&]() {
        sendBytes(polling, pollMessage());
        std::string alive = readMessage(polling);
        ASSERT_EQ(48u, alive.size()) << "the polling client was dropped";
        EXPECT_EQ(3u, le32(alive, 8));
    };
    rig.box->advance(4500);   // 45 s: the longest poll interval
    pollServer();
    rig.box->advance(1500);   // 60 s after the accepts: not yet more
    pollServer();
    EXPECT_FALSE(hasData(honest)) << "a slot was freed before 60 s of silence";
    size_t from = rig.mark();
    rig.box->advance(1);
    std::string greeting = readBytes(honest, 1216);
    ASSERT_EQ(1216u, greeting.size());
    EXPECT_EQ(0u, le32(greeting, 8));
    EXPECT_TRUE(rig.waitLine("Client socket {", from));
    EXPECT_TRUE(rig.waitLine("} [1] sent no message for 6001 ticks.  Closing socket.", from))
        << "not the lowest of the longest silent";
    EXPECT_TRUE(rig.waitLine("} [1].", from)) << "the waiting client did not get slot 1";
    pollfd closed{silent[0], POLLIN, 0};
    char byte = 0;
    ASSERT_EQ(1, poll(&closed, 1, 5000)) << "the longest silent connection stayed open";
    EXPECT_EQ(0, recv(silent[0], &byte, 1, 0)) << "it got data instead of its end";
    // Nobody waits any more: silence alone frees nothing, however long.
    for (int i = 0; i < 3; i++) {
        rig.box->advance(4500);
        pollServer();
    }
    std::string console = rig.box->console().substr(from);
    EXPECT_EQ(1u, countOf(console, "sent no message for")) << console;
    for (size_t i = 1; i < silent.size(); i++) {
        EXPECT_FALSE(hasData(silent[i])) << "silent connection " << i << " was closed";
    }
    sendBytes(silent[1], pollMessage());
    EXPECT_EQ(3u, le32(readMessage(silent[1]), 8)) << "a silent client lost its slot";
    for (int fd : silent) {
        close(fd);
    }
    close(honest);
    close(polling);
}

// Every slot taken, twelve of them silent for more than 60 s: a fifth
// connection from the machine that holds four (and polls) is refused and
// costs no silent client its slot; a connection from a new machine then
// takes the lowest of the longest silent slots (slot 4, the second machine's first).
TEST_F(ServerListener, ConnectionOverItsAddressBoundTakesNoSilentSlot)
{
    startServer(0);
    std::vector<int> clients;
    for (int i = 0; i < 16; i++) {
        clients.push_back(rig.connectNthClient(i));
        ASSERT_EQ(1216u, readBytes(clients.back(), 1216).size());
    }
    rig.box->advance(6001);
    for (int i = 0; i < 4; i++) {   // the first machine's clients are heard
        sendBytes(clients[static_cast<size_t>(i)], pollMessage());
        EXPECT_EQ(3u, le32(readMessage(clients[static_cast<size_t>(i)]), 8));
    }
    size_t from = rig.mark();
    int fifth = rig.connectClientFrom(rig.clientHost(0));
    ASSERT_GE(fifth, 0);
    EXPECT_EQ("", readBytes(fifth, 1216, 5000)) << "greeted beyond the address's bound";
    EXPECT_TRUE(rig.waitLine("Too many client connections from " + rig.lan.ip(rig.clientHost(0)) +
                                 ", closing the new one.",
                             from));
    EXPECT_EQ(std::string::npos, rig.box->console().find("sent no message for", from))
        << "a silent slot was closed for a connection that was refused";
    int newcomer = rig.connectClientFrom(rig.clientHost(16));
    ASSERT_EQ(1216u, readBytes(newcomer, 1216).size());
    EXPECT_TRUE(rig.waitLine("} [4] sent no message for 6001 ticks.  Closing socket.", from));
    EXPECT_EQ(1u, countOf(rig.box->console().substr(from), "sent no message for"));
    for (int fd : clients) {
        close(fd);
    }
    close(fifth);
    close(newcomer);
}

// A client that never polls (its time-out 0) keeps its slot as long as the
// server runs, and hears Exiting at the quit.
TEST_F(ServerListener, ClientThatNeverPollsKeepsItsSlotUntilExiting)
{
    startServer(0);
    int quiet = client();
    rig.box->advance(7000);
    EXPECT_FALSE(hasData(quiet)) << "the quiet client's connection was closed";
    EXPECT_EQ("ok", rig.box->command("quit"));
    std::string exiting = readMessage(quiet);
    ASSERT_EQ(48u, exiting.size()) << "no Exiting for the quiet client";
    EXPECT_EQ(4u, le32(exiting, 8));
    EXPECT_EQ(0, rig.box->waitExit());
    EXPECT_EQ(std::string::npos, rig.box->console().find("sent no message for"));
    close(quiet);
}

// Sixteen connections from one address, polling every 50 s: four get
// slots, the other twelve are closed at once without a greeting, and an
// honest client from another address is greeted and served meanwhile.
TEST_F(ServerListener, OneAddressHoldsAtMostFourSlots)
{
    startServer();
    int attacker = rig.lan.addHost();
    std::vector<int> flood;
    for (int i = 0; i < 16; i++) {
        flood.push_back(rig.connectClientFrom(attacker));
        ASSERT_GE(flood.back(), 0);
    }
    int greeted = 0;
    int closed = 0;
    std::vector<int> held;
    for (int fd : flood) {
        std::string first = readBytes(fd, 1216, 5000);
        if (first.size() == 1216u) {
            greeted++;
            held.push_back(fd);
        } else if (first.empty()) {
            closed++;
        }
    }
    EXPECT_EQ(4, greeted);
    EXPECT_EQ(12, closed);
    EXPECT_TRUE(rig.waitLine("Too many client connections from " + rig.lan.ip(attacker) +
                             ", closing the new one."));
    int honest = rig.connectClient();
    ASSERT_GE(honest, 0);
    std::string greeting = readBytes(honest, 1216, 10000);
    ASSERT_EQ(1216u, greeting.size()) << "the honest client was not greeted within 10 s";
    EXPECT_EQ(0u, le32(greeting, 8));
    for (int round = 0; round < 3; round++) {
        rig.box->advance(5000);
        for (int fd : held) {
            sendBytes(fd, pollMessage());
            EXPECT_EQ(3u, le32(readMessage(fd), 8));
        }
        sendBytes(honest, pollMessage());
        EXPECT_EQ(3u, le32(readMessage(honest), 8)) << "the honest client was not served";
    }
    for (int fd : flood) {
        close(fd);
    }
    close(honest);
}

// A port that another program of the box listens on: the bind fails, the
// server never listens, and the rest of it (the broadcast) goes on.
class ServerListenerBind : public BoxTest {};

TEST_F(ServerListenerBind, TakenPortLeavesTheServerNotListening)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(1, 11);
    int other = rig.lan.socketIn(rig.serverHost, AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServerPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(other, 1));
    int udp = rig.udpReceiver();
    rig.start();
    EXPECT_TRUE(rig.waitLine("Failed to bind to listening socket.  errno=" +
                             std::to_string(EADDRINUSE) + "."));
    rig.firstTick();
    std::string datagram = readDatagram(udp);
    EXPECT_EQ(0u, datagram.find("KOOKABURRA\t")) << datagram;
    EXPECT_EQ("ok", rig.box->command("quit"));
    EXPECT_EQ(0, rig.box->waitExit());
    close(udp);
    close(other);
}

// The plug-in list of the status message: each table slot's id in its own
// place, 0 for a free slot, and no more than 15 occupied entries looked at.
class ServerPluginList : public BoxTest {};

TEST_F(ServerPluginList, StatusListsTheFirstFifteenOccupiedTableEntries)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(2, 11);
    std::vector<std::string> others;
    for (unsigned i = 0; i < 15; i++) {
        std::string path = disk.path() + "/ProgramFiles/Other" + std::to_string(i) + ".tap";
        copyWithTapId(tapPath("TestPluginA"), path, 0x7E571000 + i);
        others.push_back(path);
    }
    rig.start({}, others);
    rig.waitListening();
    auto listed = [&rig](std::vector<unsigned> *ids) {
        int fd = rig.connectClient();
        std::string greeting = readBytes(fd, 1216);
        close(fd);
        for (size_t i = 0; i < 16; i++) {
            ids->push_back(le32(greeting, 124 + 4 * i));
        }
        return le32(greeting, 120);
    };
    // All 16 slots are taken and the server sits in the last one.
    std::vector<unsigned> expected;
    for (unsigned i = 0; i < 15; i++) {
        expected.push_back(0x7E571000 + i);
    }
    expected.push_back(0);
    std::vector<unsigned> ids;
    EXPECT_EQ(15u, listed(&ids));
    EXPECT_EQ(expected, ids);
    // The first of the others takes the Exit key and ends, freeing slot 0.
    rig.box->key(RKEY_Exit);
    ASSERT_TRUE(rig.box->waitConsole("TestPluginA: exiting by itself"));
    expected[0] = 0;
    expected[15] = kServerTapId;
    ids.clear();
    EXPECT_EQ(15u, listed(&ids));
    EXPECT_EQ(expected, ids);
}

// A client that never reads fills its connection; the pushes to it then
// fail at once and free its slot, while the box and the other client go on.
class ServerListenerStall : public BoxTest {};

TEST_F(ServerListenerStall, ClientThatStopsReadingIsDroppedWithoutStallingTheBox)
{
    ServerDisk disk;
    ServerRig rig{disk};
    disk.config(1, 11);
    rig.start();
    rig.firstTick();
    ASSERT_TRUE(rig.waitLine("Broadcasting services '0'."));   // the first tick, before any client
    int stalled = -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServerPort);
    inet_pton(AF_INET, rig.serverIp().c_str(), &address.sin_addr);
    for (int attempt = 0; attempt < 100 && stalled < 0; attempt++) {
        stalled = rig.lan.socketIn(rig.peerHost, AF_INET, SOCK_STREAM, 0);
        int small = 1024;
        setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        if (connect(stalled, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            close(stalled);
            stalled = -1;
            usleep(50000);
        }
    }
    ASSERT_GE(stalled, 0);
    int reader = rig.connectClient();
    ASSERT_EQ(1216u, readBytes(reader, 1216).size());
    bool dropped = false;
    // Every opening of the (empty) main screen pushes one status message.
    for (int i = 0; i < 400 && !dropped; i++) {
        rig.keyShown(RKEY_PlayList);
        rig.box->key(RKEY_Exit);
        ASSERT_EQ(1216u, readMessage(reader).size()) << "push " << i;
        dropped = rig.box->console().find("Failed to send 'Welcome', closing client socket") !=
                  std::string::npos;
    }
    EXPECT_TRUE(dropped);
    EXPECT_NE(std::string::npos, rig.box->console().find(", [0]."));
    rig.keyShown(RKEY_PlayList);
    EXPECT_EQ(1216u, readMessage(reader).size()) << "the reading client lost its pushes";
    EXPECT_EQ(0u, rig.box->command("tick").find("ok "));
    close(stalled);
    close(reader);
}

}  // namespace
}  // namespace vorn::test
