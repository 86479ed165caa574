// Server discovery as a server on the LAN sees it: which broadcasts make the
// client connect, and which never enter its table.
#include <gtest/gtest.h>

#include "box_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "client_world.h"
#include "tap.h"
#include "wire.h"

namespace vorn::test::client {
namespace {

class ClientDiscovery : public BoxTest {};

TEST_F(ClientDiscovery, NewServerIsConnectedOnBothBroadcastAddresses) {
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "255.255.255.255" : "LAN broadcast address");
        ClientWorld world;
        world.start();
        FakeServer server(world.lan, world.serverHost, 54492);
        std::string mac = world.lan.mac(world.serverHost);
        server.broadcast(datagram(mac, world.lan.ip(world.serverHost), "Lounge", 22010, 54492, ""),
                         limited);
        EXPECT_NE(server.accept(), -1);
        EXPECT_TRUE(world.box->waitConsole("processPending(): connected to server 'Lounge'."));
    }
}

TEST_F(ClientDiscovery, SameServerBroadcastingAgainOnlyRefreshesItsEntry) {
    ClientWorld world;
    world.disk.installScript("nfs");
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    std::string mac = world.lan.mac(world.serverHost);
    FakeServer server(world.lan, world.serverHost, 54492);
    FakeServer moved(world.lan, world.serverHost, 54493);
    server.broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
    ASSERT_NE(server.accept(), -1);

    // The same id with a new name and port: only the last-heard time changes.
    moved.broadcast(datagram(mac, ip, "Kitchen", 22010, 54493, ""));
    ASSERT_TRUE(world.box->waitConsole("Server ID '" + mac + "' found in slot 0."));
    // A second server after it: once that one is connected, the client has
    // handled the repeated broadcast completely.
    FakeServer other(world.lan, world.serverHost, 54494);
    other.broadcast(datagram("0A0B0C0D0E0F", ip, "Den", 22010, 54494, ""));
    ASSERT_NE(other.accept(), -1);
    EXPECT_EQ(moved.accept(0ms), -1) << "the changed port must not be connected";

    // Its scripts still see the name of the first broadcast.
    server.send(statusMessage(0, mac, "Kitchen", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == 1; }));
    EXPECT_EQ(readCalls(world.disk)[0], (ScriptCall{"nfs", {"start", mac, "Lounge", ip, "video"}}));
}

TEST_F(ClientDiscovery, OwnBroadcastsAreIgnored) {
    ClientWorld world;
    world.start();
    std::string ownIp = world.lan.ip(world.clientHost);
    FakeServer self(world.lan, world.clientHost, 0);
    self.broadcast(datagram("001122334455", ownIp, "Myself", 22010, 54492, ""));
    ASSERT_TRUE(world.box->waitConsole("My packet [" + ownIp + " = " + ownIp + "], ignoring."));

    // The table's first entry is still free for the next server.
    FakeServer server(world.lan, world.serverHost, 54492);
    std::string mac = world.lan.mac(world.serverHost);
    server.broadcast(datagram(mac, world.lan.ip(world.serverHost), "Lounge", 22010, 54492, ""));
    ASSERT_NE(server.accept(), -1);
    // The console is read on its own; this line comes after every one counted.
    ASSERT_TRUE(world.box->waitConsole("processPending(): connected to server 'Lounge'."));
    EXPECT_EQ(countOf(world.box->console(), "added in slot"), 1u);
    EXPECT_NE(world.box->console().find("Server '" + mac + "' added in slot 0."), std::string::npos);
}

// The seventeenth server is refused; at logging level 1 the log names it
// and its address once, however often it broadcasts, and each further
// refused server once too.
TEST_F(ClientDiscovery, SeventeenthServerIsNotAddedAndLoggedOnce) {
    struct Level {
        std::string settings;
        bool detailed;          // level 3: the table's own lines are there too
    };
    for (const Level &level : {Level{"logginglevel=3\r\n", true},
                               Level{"logginglevel=1\r\n", false}}) {
        SCOPED_TRACE(level.settings);
        ClientWorld world(level.settings);
        world.start();
        std::string ip = world.lan.ip(world.serverHost);
        FakeServer sender(world.lan, world.serverHost, 0);
        // Sixteen servers whose port nobody listens on, four from each of
        // four addresses (the most one address may hold): each takes an
        // entry and stays in it after its failed connect.
        std::vector<std::unique_ptr<FakeServer>> senders;
        for (int h = 0; h < 3; h++) {
            senders.push_back(std::make_unique<FakeServer>(world.lan, world.lan.addHost(), 0));
        }
        for (int i = 0; i < 16; i++) {
            char mac[13];
            snprintf(mac, sizeof mac, "0000000000%02X", i);
            const FakeServer &from = i < 4 ? sender : *senders[static_cast<size_t>(i / 4 - 1)];
            from.broadcast(datagram(mac, ip, "Box" + std::to_string(i), 22010, 9, ""));
            if (level.detailed) {
                ASSERT_TRUE(world.box->waitConsole(std::string("Server '") + mac +
                                                   "' added in slot " + std::to_string(i) + "."));
            }
        }
        // Two more from a fifth address.
        int lateHost = world.lan.addHost();
        FakeServer late(world.lan, lateHost, 0);
        std::string lateIp = world.lan.ip(lateHost);
        for (int i = 0; i < 3; i++) {
            late.broadcast(datagram("0000000000FF", ip, "Box16", 22010, 9, ""));
        }
        late.broadcast(datagram("0000000000FE", ip, "Box17", 22010, 9, ""));
        ASSERT_TRUE(world.box->waitConsole("Server table full: server 'Box17' (0000000000FE) at " +
                                           lateIp + " is not added."));
        EXPECT_EQ(countOf(world.box->console(), "Server table full: server 'Box16' (0000000000FF) at " +
                                                    lateIp + " is not added."),
                  1u);
        EXPECT_EQ(countOf(world.box->console(), "Server table full:"), 2u);
        if (level.detailed) {
            EXPECT_EQ(countOf(world.box->console(), "Server '0000000000FF' added in slot -1."), 3u);
            // A server already in the table is still found.
            sender.broadcast(datagram("000000000003", ip, "Box3", 22010, 9, ""));
            EXPECT_TRUE(world.box->waitConsole("Server ID '000000000003' found in slot 3."));
            EXPECT_EQ(countOf(world.box->console(), "processPending(): processing server index"),
                      16u);
        }
    }
}

// A client at level 3 on the manual clock, and a server 'Lounge' whose
// datagrams name a port nothing listens on (yet): its connects fail.
struct RefusingServer {
    explicit RefusingServer(int port) : world("logginglevel=3\r\n") {
        world.manualClock = true;
        world.start();
        ip = world.lan.ip(world.serverHost);
        mac = world.lan.mac(world.serverHost);
        sender = std::make_unique<FakeServer>(world.lan, world.serverHost, 0);
        announce = datagram(mac, ip, "Lounge", 22010, port, "");
        attempt = "processPending(): processing server index 0, '" + ip + ":" + std::to_string(port) + "'.";
    }
    size_t logged(const std::string &text) const { return countOf(world.logText(), text); }
    // Datagrams the client has read: each logs its entry's slot.
    size_t heard() const { return logged("Server ID '" + mac + "' found in slot 0."); }

    ClientWorld world;
    std::string ip;
    std::string mac;
    std::unique_ptr<FakeServer> sender;
    std::string announce;
    std::string attempt;
    const std::string failed = "processPending(): failed to connect to server 'Lounge', errno = ";
};

// A server whose connect failed is connected again when its datagrams keep
// coming, 5 s (500 ticks) after its first failure, the wait doubling with
// each further failure up to 2 min. Each row: the ticks after the last
// attempt at which a datagram is not enough yet, and then is.
TEST_F(ClientDiscovery, FailedConnectIsTriedAgainAfterAGrowingWait) {
    RefusingServer lounge(9);
    // Barrier: the line for a datagram the client has read.
    size_t seen = 0;
    auto broadcast = [&] {
        lounge.sender->broadcast(lounge.announce);
        seen++;
        EXPECT_TRUE(eventually([&] { return lounge.heard() == seen; }));
    };
    lounge.sender->broadcast(lounge.announce);
    ASSERT_TRUE(eventually([&] { return lounge.logged(lounge.failed) == 1; }));
    const unsigned long waits[] = {500, 1000, 2000, 4000, 8000, 12000, 12000};
    size_t attempts = 1;
    for (unsigned long wait : waits) {
        SCOPED_TRACE(wait);
        lounge.world.box->advance(wait - 1);
        broadcast();
        EXPECT_EQ(lounge.logged(lounge.attempt), attempts) << "tried again before its wait";
        lounge.world.box->advance(1);
        broadcast();
        attempts++;
        ASSERT_TRUE(eventually([&] { return lounge.logged(lounge.failed) == attempts; }))
            << "not tried again after its wait";
        EXPECT_EQ(lounge.logged(lounge.attempt), attempts);
    }
}

// A server that broadcasts every 10 s (1000 ticks) and refuses connects for
// long: the growing wait stops at one and a half of its periods, so it is
// tried at every second broadcast, and once it listens it is connected
// within two of them.
TEST_F(ClientDiscovery, FailedConnectIsTriedAtLeastEverySecondBroadcast) {
    RefusingServer lounge(54600);
    // Attempts in all after each broadcast: the waits 5, 10 and 20 s, then
    // 15 s (one and a half periods) for good.
    const size_t attempts[] = {1, 2, 3, 3, 4, 4, 5, 5, 6, 6};
    for (size_t k = 0; k < std::size(attempts); k++) {
        SCOPED_TRACE("broadcast " + std::to_string(k));
        if (k > 0) {
            lounge.world.box->advance(1000);
        }
        lounge.sender->broadcast(lounge.announce);
        ASSERT_TRUE(eventually([&] {
            return lounge.heard() == k && lounge.logged(lounge.failed) == attempts[k];
        })) << lounge.logged(lounge.failed) << " failed attempts";
        EXPECT_EQ(lounge.logged(lounge.attempt), attempts[k]);
    }
    // Reachable from now on: connected at the second broadcast at the latest.
    FakeServer server(lounge.world.lan, lounge.world.serverHost, 54600);
    int broadcasts = 0;
    int connection = -1;
    while (connection == -1 && broadcasts < 2) {
        lounge.world.box->advance(1000);
        lounge.sender->broadcast(lounge.announce);
        broadcasts++;
        connection = server.accept(1s);
    }
    EXPECT_NE(connection, -1) << "not connected within two broadcasts";
}

// A raw UDP peer on the discovery port: it reads what the client sends
// there, and sends it what it likes.
struct RequestPeer {
    RequestPeer(const Lan &lan, int host, const std::string &clientIp)
        : fd(lan.boundSocketIn(host, SOCK_DGRAM, 54492)), clientIp(clientIp) {
        if (fd < 0) {
            throw std::runtime_error("cannot bind the discovery port");
        }
    }
    ~RequestPeer() { close(fd); }
    // The next datagram from the address within the time (the peer hears
    // its own host's broadcasts too), with its sender; empty when none.
    std::vector<uint8_t> receive(sockaddr_in &from, std::chrono::milliseconds timeout = 10s) const {
        auto end = std::chrono::steady_clock::now() + timeout;
        do {
            pollfd p{fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1) {
                return {};
            }
            std::vector<uint8_t> bytes(2048);
            socklen_t length = sizeof from;
            ssize_t got = recvfrom(fd, bytes.data(), bytes.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &length);
            bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
            char address[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
            if (address == clientIp) {
                return bytes;
            }
        } while (std::chrono::steady_clock::now() < end);
        return {};
    }
    int fd;
    std::string clientIp;
};

// The request as the wire fixes it: 48 bytes, the signature, type 5, the
// client's tick, a zero id field (the client knows no MAC text of its
// own) and "Request\r\n", sent to the broadcast address from the client's
// discovery port.
void expectRequest(const std::vector<uint8_t> &bytes, const sockaddr_in &from,
                   const std::string &clientIp, uint32_t tick) {
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "Wollemi!");
    EXPECT_EQ(wireGetLe32(&bytes[8]), 5u);
    EXPECT_EQ(wireGetLe32(&bytes[12]), tick);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 32),
              std::vector<uint8_t>(16, 0));
    std::vector<uint8_t> text(16, 0);
    memcpy(text.data(), "Request\r\n", 9);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.end()), text);
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    EXPECT_EQ(address, clientIp);
    EXPECT_EQ(ntohs(from.sin_port), 54492);
}

// The client asks for its servers at start and on the list's reload key;
// a server that answers with its datagram is connected at once. Requests
// the client hears (its own, another client's) are dropped without a line
// below level 3.
TEST_F(ClientDiscovery, ClientAsksForServersAtStartAndOnReload) {
    ClientWorld world("logginglevel=2\r\n");
    world.manualClock = true;
    const std::string clientIp = world.lan.ip(world.clientHost);
    RequestPeer peer(world.lan, world.serverHost, clientIp);
    world.start({"--tick-offset", "12345"});
    sockaddr_in from{};
    expectRequest(peer.receive(from), from, clientIp, 12345);
    ASSERT_EQ(world.box->command("tick").rfind("ok", 0), 0u);
    const std::string logAtStart = world.logText();   // the settings read, at level 2
    EXPECT_TRUE(peer.receive(from, 300ms).empty()) << "one request at start";

    // The answer: the server's ordinary datagram, broadcast at once.
    FakeServer server(world.lan, world.serverHost, 54492);
    std::string mac = world.lan.mac(world.serverHost);
    server.broadcast(datagram(mac, world.lan.ip(world.serverHost), "Lounge", 22010, 54492, ""),
                     true);
    ASSERT_NE(server.accept(), -1);

    // Another client's request reaches this one too, and is dropped.
    std::vector<uint8_t> other = shortMessage(5, "0A0B0C0D0E0F");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(54492);
    inet_pton(AF_INET, clientIp.c_str(), &to.sin_addr);
    ASSERT_EQ(sendto(peer.fd, other.data(), other.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to),
              48);

    world.box->advance(100);
    world.box->key(RKEY_Sat);
    world.box->key(RKEY_Recall);
    expectRequest(peer.receive(from), from, clientIp, 12445);
    EXPECT_TRUE(peer.receive(from, 300ms).empty()) << "one request per reload";
    world.box->key(RKEY_Recall);
    expectRequest(peer.receive(from), from, clientIp, 12445);
    EXPECT_EQ(world.box->command("tick").rfind("ok", 0), 0u);
    EXPECT_EQ(world.logText(), logAtStart) << "no line at level 2 for a request heard";
}

// Broadcasts whose unique id could not name a file or could collide with a
// free entry never enter the table, each logged with what is wrong with it.
TEST_F(ClientDiscovery, BroadcastsWithoutAProperUniqueIdAreDroppedWithTheirCause) {
    struct Case {
        const char *what;
        std::string datagram;
        std::string cause;
    };
    ClientWorld world;
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    const std::string notHex = "the unique id is not 12 upper-case hex digits";
    const std::vector<Case> cases = {
        {"empty id", datagram("", ip, "Empty", 22010, 54492, ""),
         "the unique id has 0 characters, not 12"},
        {"lower-case hex", datagram("00aabbccddee", ip, "Lower", 22010, 54492, ""), notHex},
        {"eleven digits", datagram("00AABBCCDDE", ip, "Short", 22010, 54492, ""),
         "the unique id has 11 characters, not 12"},
        {"thirteen digits", datagram("00AABBCCDDEE1", ip, "Long", 22010, 54492, ""),
         "the unique id has 13 characters, not 12"},
        {"a path", datagram("../../../etc", ip, "Path", 22010, 54492, ""), notHex},
        {"cut short", "KOOKABURRA\t00AAB", "it ends before the tab after the unique id"},
        {"cut after the id", "KOOKABURRA\t00AABBCCDDEE",
         "it ends before the tab after the unique id"},
        // The marker runs on into the id: the twelve digits are not its field.
        {"no tab after the marker",
         "KOOKABURRA_00AABBCCDDEE\t" + ip + "\tGlued\t22010\t54492\t\tARRUBAKOOK\r\n",
         "no tab after the start marker"},
    };
    FakeServer sender(world.lan, world.serverHost, 54492);
    for (const Case &c : cases) {
        sender.broadcast(c.datagram);
    }
    // Barrier: a proper server afterwards gets entry 0 and is the only one
    // the client ever connects to.
    std::string mac = world.lan.mac(world.serverHost);
    sender.broadcast(datagram(mac, ip, "Lounge", 22010, 54492, ""));
    ASSERT_NE(sender.accept(), -1);
    ASSERT_TRUE(world.box->waitConsole("processPending(): connected to server 'Lounge'."));
    EXPECT_NE(world.box->console().find("Server '" + mac + "' added in slot 0."), std::string::npos);
    EXPECT_EQ(countOf(world.box->console(), "added in slot"), 1u);
    // The lines in the order the datagrams were sent, one each.
    const std::string console = world.box->console();
    size_t at = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string line = "Datagram from '" + ip + "' ignored: " + c.cause + ".";
        at = console.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
        at += line.size();
    }
    EXPECT_EQ(countOf(console, "' ignored: "), cases.size());
}

// A name fills at most 64 characters of the datagram: 64 are read and the
// record keeps 63; with 65 the reading stops at the name, so the port reads
// as 0 and the connect fails.
TEST_F(ClientDiscovery, LongNamesAreCutOrStopTheReading) {
    ClientWorld world;
    world.disk.installScript("nfs");
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    std::string mac = world.lan.mac(world.serverHost);
    FakeServer server(world.lan, world.serverHost, 54492);
    std::string name64(64, 'n');
    name64[62] = 'x';
    name64[63] = 'y';
    server.broadcast(datagram(mac, ip, name64, 22010, 54492, ""));
    ASSERT_NE(server.accept(), -1);
    server.send(statusMessage(0, mac, "ignored", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == 1; }));
    EXPECT_EQ(readCalls(world.disk)[0],
              (ScriptCall{"nfs", {"start", mac, name64.substr(0, 63), ip, "video"}}));

    std::string name65(65, 'm');
    server.broadcast(datagram("0A0B0C0D0E0F", ip, name65, 22010, 54492, ""));
    EXPECT_TRUE(world.box->waitConsole("Server '0A0B0C0D0E0F', name = '" + name65.substr(0, 64) +
                                       "', IP = '" + ip + "'/'" + ip + "', SysID = '', Port = ''."));
    EXPECT_TRUE(world.box->waitConsole("processPending(): processing server index 1, '" + ip +
                                       ":0'."));
    EXPECT_TRUE(world.box->waitConsole("processPending(): failed to connect to server '" +
                                       name65.substr(0, 63) + "', errno = "));
}

TEST_F(ClientDiscovery, ServerWithoutANameIsListedUnderItsId) {
    ClientWorld world;
    world.disk.installScript("nfs");
    world.start();
    std::string ip = world.lan.ip(world.serverHost);
    std::string mac = world.lan.mac(world.serverHost);
    FakeServer server(world.lan, world.serverHost, 54492);
    server.broadcast(datagram(mac, ip, "", 22010, 54492, ""));
    ASSERT_NE(server.accept(), -1);
    server.send(statusMessage(0, mac, "", ip, "nfs@video@\t"));
    ASSERT_TRUE(eventually([&] { return readCalls(world.disk).size() == 1; }));
    EXPECT_EQ(readCalls(world.disk)[0], (ScriptCall{"nfs", {"start", mac, mac, ip, "video"}}));
}

}  // namespace
}  // namespace vorn::test::client
