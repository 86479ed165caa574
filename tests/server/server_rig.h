// Test rig for the server plug-in: a box disk made for the test (settings
// files and service scripts), a Lan with the server's host and a peer host,
// the real VornServer.tap running in pvrsim there, and the peer's sockets
// (a TCP client of the listener, a UDP receiver of the broadcast). Scripts
// made by recordingScript append their arguments to /mnt/hd/calls.txt, so a
// test reads the calls from the disk afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "box.h"
#include "messages.h"

namespace vorn::test {

inline constexpr unsigned kServerPort = 54492;
inline constexpr unsigned kServerTapId = 0x4B525712;
inline constexpr const char *kServerMac = "02A0B1C2D3E4";
inline constexpr const char *kScriptFolder = "/mnt/hd/ProgramFiles/Settings/VornServer";

// A shell script that records "$0|$1" in /mnt/hd/calls.txt, then prints
// output exactly as given (a here-document, so quotes and commas stay).
std::string recordingScript(const std::string &output);

class ServerDisk {
  public:
    ServerDisk();                         // empty settings folders in a fresh temporary folder
    ~ServerDisk();
    ServerDisk(const ServerDisk &) = delete;
    ServerDisk &operator=(const ServerDisk &) = delete;

    const std::string &path() const { return path_; }
    std::string settings() const;         // .../ProgramFiles/Settings/VornServer (host path)
    std::string general() const;          // .../ProgramFiles/Settings
    // A file in the server's settings folder.
    void put(const std::string &name, const std::string &content) const;
    // "VornServer.ini" with the logging level and frequency (others default).
    void config(int loggingLevel, int frequency, const std::string &more = "") const;
    // The scripts' recorded calls, one "path|word" a line.
    std::vector<std::string> calls() const;
    std::string read(const std::string &name) const;  // a file in the settings folder

  private:
    std::string path_;
};

class ServerRig {
  public:
    // The Lan and its two hosts; the box starts with start(), so that a
    // test can make its receivers first.
    explicit ServerRig(const ServerDisk &disk);
    ~ServerRig();
    // others: plug-in files the box loads before the server, so that they
    // take the first slots of its plug-in table. The box runs on the manual
    // clock unless manualClock is false: its ticks move only when the test
    // advances them (firstTick(), box->advance()), and the server's pauses
    // (TAP_Delay, the one second of the exit steps) pass at once.
    void start(std::vector<std::string> args = {}, std::vector<std::string> others = {},
               bool manualClock = true);
    // Advances the manual clock to the broadcast timer's first call, 10
    // ticks after the start run's end: the first datagram, the first Alive.
    void firstTick();
    // Waits (10 s at most) until the listener on kServerPort is up: the
    // start scripts have answered; no connection is made.
    void waitStarted();

    Lan lan;
    int serverHost;
    int peerHost;
    std::unique_ptr<Box> box;
    const ServerDisk &disk;

    std::string serverIp() const { return lan.ip(serverHost); }
    static constexpr int kSlotsPerAddress = 4;   // the server's bound of slots per client address
    // Waits for the listener's ready line (needs logging level 2 or more).
    void waitListening();
    // A TCP connection from the peer host to the listener; -1 when refused.
    int connectClient(unsigned port = kServerPort);
    // The same from another host of the Lan.
    int connectClientFrom(int host, unsigned port = kServerPort);
    // The n-th (from 0) of many clients, four to a host as the server takes
    // them from one address: 0 to 3 from the peer host, then from hosts
    // added for the next fours (clientHost(n) says which).
    int connectNthClient(int n);
    int clientHost(int n);
    // A UDP socket of the peer host bound to the broadcast port.
    int udpReceiver(unsigned port = kServerPort);
    // Position in the console text, to wait for lines logged after it.
    size_t mark() const { return box->console().size(); }
    bool waitLine(const std::string &text, size_t from = 0);
    // Presses the key and waits until the screen has changed after it (a
    // script it starts has answered and its line shows it): what a user
    // waits for before the next key. True when the screen changed in time.
    bool keyShown(unsigned code);

  private:
    std::vector<int> clientHosts_;        // the hosts of connectNthClient, the peer host first
};

// Exactly n bytes from fd within timeoutMs; fewer when the peer closed or
// the time ran out.
std::string readBytes(int fd, size_t n, int timeoutMs = 10000);
// One datagram within timeoutMs, "" when none came.
std::string readDatagram(int fd, int timeoutMs = 10000);
// True when fd has data waiting right now.
bool hasData(int fd);
void sendBytes(int fd, const std::string &bytes);

// The next whole message of the server (48 or 1216 bytes by its type); ""
// when none came.
std::string readMessage(int fd, int timeoutMs = 10000);
// Field readers of the server's messages (little-endian).
unsigned le32(const std::string &message, size_t offset);
std::string textField(const std::string &message, size_t offset, size_t size);
// Copies a plug-in file, giving the copy's header another TAP id.
void copyWithTapId(const std::string &from, const std::string &to, unsigned tapId);
// Where a plug-in file's header starts: the magic "TFAPMIPS" followed by the
// header version 0x10 in the file's byte order (the file also holds the
// magic as text, in the kit's reader of headers); npos when there is none.
size_t tapHeaderAt(const std::string &bytes);

}  // namespace vorn::test
