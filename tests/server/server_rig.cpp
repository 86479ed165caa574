// Test rig for the server plug-in; see server_rig.h.
#include "server_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wire.h"

namespace vorn::test {

namespace fs = std::filesystem;

// The quoted delimiter stops the shell from expanding $ or backticks in output, which must not
// itself hold the line END_OF_RESULT. The call is recorded before anything is printed.
std::string recordingScript(const std::string &output)
{
    return "printf '%s|%s\\n' \"$0\" \"$1\" >> /mnt/hd/calls.txt\n"
           "cat <<'END_OF_RESULT'\n" +
           output + "\nEND_OF_RESULT\n";
}

// path_ has to be set first, since settings() is built from it; create_directories also makes the
// folders in between.
ServerDisk::ServerDisk()
{
    path_ = makeTempDir("vorn-server-disk");
    fs::create_directories(settings());
    fs::create_directories(path_ + "/DataFiles");
}

ServerDisk::~ServerDisk()
{
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    fs::remove_all(path_, ignored);
}

std::string ServerDisk::settings() const { return general() + "/VornServer"; }
std::string ServerDisk::general() const { return path_ + "/ProgramFiles/Settings"; }

void ServerDisk::put(const std::string &name, const std::string &content) const
{
    writeFile(settings() + "/" + name, content);
}

// Each line ends in CRLF, so more starts on a line of its own: config(2, 11) writes
// "logginglevel=2" and "broadcastfrequency=11", then more as given.
void ServerDisk::config(int loggingLevel, int frequency, const std::string &more) const
{
    put("VornServer.ini", "logginglevel=" + std::to_string(loggingLevel) +
                              "\r\nbroadcastfrequency=" + std::to_string(frequency) + "\r\n" +
                              more);
}

std::vector<std::string> ServerDisk::calls() const
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path_ + "/calls.txt"));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string ServerDisk::read(const std::string &name) const
{
    return readFile(settings() + "/" + name);
}

// The rig keeps a reference to the disk, so the disk must be declared before the rig and outlive
// it.
ServerRig::ServerRig(const ServerDisk &disk) : disk(disk)
{
    serverHost = lan.addHost(kServerMac);
    peerHost = lan.addHost();
}

void ServerRig::start(std::vector<std::string> args, std::vector<std::string> others,
                      bool manualClock)
{
    // The box loads its plug-ins from its own disk, where the plug-in
    // table's file names lead back to their headers.
    std::string tap = disk.path() + "/ProgramFiles/VornServer.tap";
    // Without overwrite_existing, a second start on the same disk would fail because the copy is
    // already there.
    fs::copy_file(tapPath("VornServer"), tap, fs::copy_options::overwrite_existing);
    BoxOptions options;
    options.taps = std::move(others);
    options.taps.push_back(tap);
    options.args = std::move(args);
    options.disk = disk.path();
    options.manualClock = manualClock;
    box = std::make_unique<Box>(lan, serverHost, options);
}

// Ends the box while lan, on whose host it runs, still exists.
ServerRig::~ServerRig() { box.reset(); }

// True once the server host has a socket listening on the port: the
// server's start scripts have answered and its listener is up.
static bool listening(const Lan &lan, int host, unsigned port)
{
    for (const TcpSocket &socket : tcpSockets(lan, host)) {
        if (socket.state == kTcpListen && socket.localPort == port) {
            return true;
        }
    }
    return false;
}

void ServerRig::waitStarted()
{
    // 1000 looks with 10 ms between them make up the 10 seconds. Running out of looks raises no
    // error, so the caller's next step shows whether the listener is up.
    for (int look = 0; look < 1000 && !listening(lan, serverHost, kServerPort); look++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ServerRig::firstTick()
{
    // The broadcast timer is set up when the start run has ended.
    waitStarted();
    box->advance(10);
}

void ServerRig::waitListening()
{
    if (!box->waitConsole("initialisation complete.")) {
        throw std::runtime_error("the listener did not start:\n" + box->console());
    }
}

// Take from with mark() before the action that logs the line; otherwise an earlier copy of the
// same text satisfies the wait.
bool ServerRig::waitLine(const std::string &text, size_t from)
{
    return box->waitConsole(text, std::chrono::seconds(10), from);
}

bool ServerRig::keyShown(unsigned code)
{
    auto generation = [&] { return box->command("display"); };
    // Read before the key goes in, because a change that came quickly would otherwise already be
    // part of the starting value and never be noticed.
    std::string before = generation();
    box->key(code);
    for (int look = 0; look < 1000; look++) {
        if (generation() != before) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ServerRig::connectClient(unsigned port) { return connectClientFrom(peerHost, port); }

// Hosts are added only when first needed and then kept, so the same n gives the same host each
// time. For n = 9 the index is 9 / 4 = 2, and the list grows to three hosts. n must not be
// negative.
int ServerRig::clientHost(int n)
{
    if (clientHosts_.empty()) {
        clientHosts_.push_back(peerHost);
    }
    size_t index = static_cast<size_t>(n / kSlotsPerAddress);
    while (clientHosts_.size() <= index) {
        clientHosts_.push_back(lan.addHost());
    }
    return clientHosts_[index];
}

int ServerRig::connectNthClient(int n) { return connectClientFrom(clientHost(n)); }

// Refused connections are tried again up to 100 times, 50 ms apart, so a test may call this while
// the listener is still coming up. The caller closes the returned descriptor.
int ServerRig::connectClientFrom(int host, unsigned port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, serverIp().c_str(), &address.sin_addr);
    for (int attempt = 0; attempt < 100; attempt++) {
        // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
        // another try.
        int fd = lan.socketIn(host, AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Call this before the broadcast is due, as datagrams sent to an unbound port are lost. The caller
// closes the descriptor.
int ServerRig::udpReceiver(unsigned port)
{
    int fd = lan.boundSocketIn(peerHost, SOCK_DGRAM, static_cast<int>(port));
    if (fd < 0) {
        throw std::runtime_error("cannot bind the broadcast receiver");
    }
    return fd;
}

std::string readBytes(int fd, size_t n, int timeoutMs)
{
    std::string data;
    // One deadline covers all the pieces, so data trickling in cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (data.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline alone decides
        // whether to stop.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buf[4096];
        // Asking for no more than is still missing leaves the bytes of the next message in the
        // socket.
        ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - data.size()), 0);
        if (got <= 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(got));
    }
    return data;
}

// A datagram longer than the 2048-byte buffer is cut to it, and an empty one looks the same as
// none.
std::string readDatagram(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return "";
    }
    char buf[2048];
    ssize_t got = recv(fd, buf, sizeof(buf), 0);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
}

// The zero timeout makes poll return at once. A connection closed by the peer counts as well,
// since it makes the socket readable.
bool hasData(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void sendBytes(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the test program.
        ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error("send to the server failed");
        }
        done += static_cast<size_t>(sent);
    }
}

// The type at offset 8 decides the length, so the first 12 bytes are read alone: types 0 and 1
// leave 1204 bytes to read, the others 36. The timeout applies to each of the two reads. If the
// second falls short, the shortened message is returned.
std::string readMessage(int fd, int timeoutMs)
{
    std::string head = readBytes(fd, 12, timeoutMs);
    if (head.size() < 12) {
        return "";
    }
    unsigned type = le32(head, 8);
    size_t size = type <= 1 ? 1216 : 48;
    return head + readBytes(fd, size - 12, timeoutMs);
}

unsigned le32(const std::string &message, size_t offset)
{
    if (message.size() < offset + 4) {
        // A recognisable value instead of a read past the end, so a short message shows up as a
        // failed comparison in the test.
        return 0xDEADBEEF;
    }
    return wireGetLe32(reinterpret_cast<const byte *>(message.data()) + offset);
}

std::string textField(const std::string &message, size_t offset, size_t size)
{
    if (message.size() < offset + size) {
        return "<short message>";
    }
    std::string field = message.substr(offset, size);
    // Without a NUL, find gives npos and the whole field is returned.
    return field.substr(0, field.find('\0'));
}

size_t tapHeaderAt(const std::string &bytes)
{
    if (bytes.size() < 16) {
        return std::string::npos;
    }
    // In an ELF file byte 5 gives the byte order, 2 meaning big-endian. The size check above makes
    // this read possible.
    bool big = bytes[5] == 2;
    // The explicit length of 4 is needed because the version holds NUL bytes, which would
    // otherwise end the string early.
    std::string version = big ? std::string("\0\0\0\x10", 4) : std::string("\x10\0\0\0", 4);
    return bytes.find("TFAPMIPS" + version);
}

// The id follows the 8-byte magic and 4-byte version, so it fills bytes 12 to 15 of the header;
// the file keeps its length.
void copyWithTapId(const std::string &from, const std::string &to, unsigned tapId)
{
    std::string bytes = readFile(from);
    size_t header = tapHeaderAt(bytes);
    if (header == std::string::npos || header + 16 > bytes.size()) {
        throw std::runtime_error("no plug-in header in " + from);
    }
    // The header's numbers are in the file's byte order: magic, version, id.
    bool big = bytes[5] == 2;
    for (int i = 0; i < 4; i++) {
        // For id 0x4B525712 the first byte written is 0x4B in a big-endian file (shift 24) and
        // 0x12 in a little-endian one (shift 0).
        int shift = 8 * (big ? 3 - i : i);
        bytes[header + 12 + static_cast<size_t>(i)] = static_cast<char>((tapId >> shift) & 0xFF);
    }
    writeFile(to, bytes, 0755);
}

}  // namespace vorn::test
