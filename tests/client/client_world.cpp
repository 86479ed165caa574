// Test world of the client plug-in; see client_world.h.
#include "client_world.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorn::test::client {

namespace fs = std::filesystem;

// Builds the disk, the peer server and the box that the client plug-in's tests run against. A
// ClientDisk is filled with settings and recording scripts first; ClientWorld::start then boots
// the box on that folder, so what the box reads at start must be there before. A FakeServer on
// another host announces itself by datagram, accepts the client's connection and exchanges raw
// bytes over the one connection it holds. Results are observed from outside: readCalls parses what
// the scripts recorded in calls.txt, logText returns the client's log, and eventually repeats a
// check until it holds.
static const char *kSettingsFolder = "ProgramFiles/Settings/VornClient";

static std::string fixturePath(const std::string &name) {
    return sourceDir() + "/tests/client/fixtures/" + name;
}

ClientDisk::ClientDisk(const std::string &settings) {
    root_ = makeTempDir("vornclient-disk");
    fs::create_directories(settingsDir());
    fs::create_directories(root_ + "/DataFiles");
    if (!settings.empty()) {
        writeFile(settingsDir() + "/VornClient.ini", settings);
    }
}

ClientDisk::~ClientDisk() {
    // VORN_KEEP_DISKS=1 keeps the disks (snapshots, logs) for a look afterwards.
    const char *keep = getenv("VORN_KEEP_DISKS");
    if (keep != nullptr && std::string(keep) == "1") {
        return;
    }
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the test process.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string ClientDisk::settingsDir() const { return root_ + "/" + kSettingsFolder; }

void ClientDisk::installScript(const std::string &command) const {
    writeFile(settingsDir() + "/" + command, readFile(fixturePath("record")), 0755);
}

void ClientDisk::touchSettingsFile(const std::string &name, const std::string &content) const {
    writeFile(settingsDir() + "/" + name, content);
}

std::vector<ScriptCall> readCalls(const ClientDisk &disk) {
    std::vector<ScriptCall> calls;
    // A script may be writing its record now: only whole lines count, and
    // a record without all its argument lines is left for the next read.
    std::string text = readFile(disk.root() + "/calls.txt");
    // Cuts everything after the last newline; with no newline at all the erase starts at 0 and
    // empties the text. For example "call a 1\nx\ncall b" keeps "call a 1\nx\n", so the
    // half-written head of b is not parsed.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A record is a head line "call NAME COUNT" followed by COUNT lines of one argument each.
        // The count alone tells where the next head stands, so a wrong count shows up as a head
        // that does not begin with "call".
        std::istringstream head(line);
        std::string word;
        ScriptCall call;
        int count = 0;
        head >> word >> call.command >> count;
        if (word != "call") {
            throw std::runtime_error("calls.txt out of step at: " + line);
        }
        for (int i = 0; i < count && std::getline(in, line); i++) {
            call.args.push_back(line);
        }
        if (static_cast<int>(call.args.size()) < count) {
            break;
        }
        calls.push_back(call);
    }
    return calls;
}

std::ostream &operator<<(std::ostream &out, const ScriptCall &call) {
    out << call.command << "(";
    for (size_t i = 0; i < call.args.size(); i++) {
        out << (i ? ", " : "") << '"' << call.args[i] << '"';
    }
    return out << ")";
}

std::string datagram(const std::string &mac, const std::string &ip, const std::string &name,
                     int systemId, int port, const std::string &services) {
    return "KOOKABURRA\t" + mac + "\t" + ip + "\t" + name + "\t" + std::to_string(systemId) +
           "\t" + std::to_string(port) + "\t" + services + "\tARRUBAKOOK\r\n";
}

FakeServer::FakeServer(const Lan &lan, int host, int port) : lan_(lan), host_(host), port_(port) {
    udp_ = lan.socketIn(host, AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int on = 1;
    // Without SO_BROADCAST the kernel refuses a sendto to a broadcast address.
    setsockopt(udp_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    if (port_ == 0) {
        return; // a server that does not listen
    }
    listener_ = lan.boundSocketIn(host, SOCK_STREAM, port_);
    if (listener_ < 0 || listen(listener_, 4) != 0) {
        throw std::runtime_error("fake server cannot listen");
    }
}

FakeServer::~FakeServer() {
    if (connection_ != -1) {
        close(connection_);
    }
    if (listener_ != -1) {
        close(listener_);
    }
    if (udp_ != -1) {
        close(udp_);
    }
}

void FakeServer::broadcast(const std::string &text, bool limited) const {
    std::string ip = lan_.ip(host_);
    std::string target = limited ? "255.255.255.255" : ip.substr(0, ip.rfind('.')) + ".255";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(54492);
    inet_pton(AF_INET, target.c_str(), &address.sin_addr);
    if (sendto(udp_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&address),
               sizeof(address)) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("broadcast failed");
    }
}

int FakeServer::accept(std::chrono::milliseconds timeout) {
    pollfd p{listener_, POLLIN, 0};
    // A server built with port 0 has no listener and returns -1 at once, without waiting out the
    // timeout.
    if (listener_ == -1 || poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return -1;
    }
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd != -1) {
        // Only the newest connection is kept. The returned descriptor stays owned by this object,
        // which closes it on the next accept or in the destructor.
        if (connection_ != -1) {
            close(connection_);
        }
        connection_ = fd;
    }
    return fd;
}

void FakeServer::send(const std::vector<uint8_t> &bytes) const {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, and so into the
    // exception below, where SIGPIPE would kill the test process.
    if (::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("fake server send failed");
    }
}

std::vector<uint8_t> FakeServer::receive(std::chrono::milliseconds timeout) const {
    pollfd p{connection_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return {};
    }
    std::vector<uint8_t> bytes(48);
    // The timeout covers only the arrival of the first bytes. MSG_WAITALL then gathers a message
    // that comes in pieces and gives fewer than 48 bytes only when the connection ends, fails or a
    // signal interrupts.
    ssize_t got = recv(connection_, bytes.data(), bytes.size(), MSG_WAITALL);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

bool FakeServer::closedByClient(std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    uint8_t bytes[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{connection_, POLLIN, 0};
        // Waiting in slices of 50 ms brings the loop back to its deadline check while the client
        // stays silent.
        if (poll(&p, 1, 50) != 1) {
            continue;
        }
        ssize_t got = recv(connection_, bytes, sizeof bytes, 0);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            // A reset also counts as the client closing; other receive errors do not.
            return errno == ECONNRESET;
        }
    }
    return false;
}

void FakeServer::closeConnection(bool reset) { closeSocket(connection_, reset); }

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline catches a condition that came true during the final sleep,
    // and makes a zero timeout still test once.
    return pred();
}

// Members are initialised in their declaration order, so lan exists before the hosts are added,
// and the client's host is added before the server's.
ClientWorld::ClientWorld(const std::string &settings)
    : clientHost(lan.addHost()), serverHost(lan.addHost()), disk(settings) {}

std::string ClientWorld::defaultSettings() { return readFile(fixturePath("VornClient.ini")); }

void ClientWorld::start(const std::vector<std::string> &args) {
    BoxOptions options;
    options.args = args;
    options.taps = {tapPath("VornClient")};
    options.disk = disk.root();
    // The clock choice is read here, so a test sets manualClock before it calls start.
    options.manualClock = manualClock;
    box = std::make_unique<Box>(lan, clientHost, options);
}

std::string ClientWorld::logText() const {
    return readFile(disk.settingsDir() + "/VornClient.log");
}

}  // namespace vorn::test::client
