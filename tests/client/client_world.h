// Test world of the client plug-in: a LAN made by the test, a box running
// the real VornClient.tap on host 0, and a peer on another host that plays
// the server's side (broadcast datagrams, TCP listener, messages) exactly as
// a VornServer puts them on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "box.h"
#include "messages.h"

namespace vorn::test::client {

using namespace std::chrono_literals;

// A client disk in a temporary folder, removed again by the destructor.
class ClientDisk {
  public:
    // settings: content of VornClient.ini ("" writes none).
    explicit ClientDisk(const std::string &settings);
    ~ClientDisk();
    ClientDisk(const ClientDisk &) = delete;
    ClientDisk &operator=(const ClientDisk &) = delete;
    const std::string &root() const { return root_; }
    std::string settingsDir() const;             // host path of the client's settings folder
    // Installs the recording fixture script under a command name.
    void installScript(const std::string &command) const;
    void touchSettingsFile(const std::string &name, const std::string &content = "") const;

  private:
    std::string root_;
};

// One call of a fixture script, as it recorded itself.
struct ScriptCall {
    std::string command;
    std::vector<std::string> args;
    bool operator==(const ScriptCall &other) const {
        return command == other.command && args == other.args;
    }
};
std::vector<ScriptCall> readCalls(const ClientDisk &disk);
std::ostream &operator<<(std::ostream &out, const ScriptCall &call);

// Messages as a server sends them: statusMessage, shortMessage (messages.h).
std::string datagram(const std::string &mac, const std::string &ip, const std::string &name,
                     int systemId, int port, const std::string &services);

// The server side on one host of the LAN.
class FakeServer {
  public:
    FakeServer(const Lan &lan, int host, int port);
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    int port() const { return port_; }
    // Sends one datagram to the LAN's broadcast address (or 255.255.255.255).
    void broadcast(const std::string &text, bool limited = false) const;
    // Waits for the client's connection; the connected socket, -1 on time-out.
    int accept(std::chrono::milliseconds timeout = 10s);
    void send(const std::vector<uint8_t> &bytes) const;   // on the accepted connection
    // Reads one message of the client (up to 48 bytes); empty on time-out.
    std::vector<uint8_t> receive(std::chrono::milliseconds timeout = 10s) const;
    // True when the client closes the connection within the time (any
    // messages still queued before the close are read and dropped).
    bool closedByClient(std::chrono::milliseconds timeout = 10s) const;
    void closeConnection(bool reset);
    int connection() const { return connection_; }

  private:
    const Lan &lan_;
    int host_;
    int port_;
    int listener_ = -1;
    int connection_ = -1;
    int udp_ = -1;
};

// Polls until pred holds or the time is up (bounded); pred's last result.
bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 10s);

// The usual set-up: a LAN with the client box on host 0 and one server host.
struct ClientWorld {
    explicit ClientWorld(const std::string &settings = defaultSettings());
    static std::string defaultSettings();       // fixtures/VornClient.ini
    // Starts the box on the disk as prepared; args are further pvrsim options.
    void start(const std::vector<std::string> &args = {});
    std::string logText() const;                // the client's log file

    bool manualClock = false;                   // start the box with the manual clock
    Lan lan;
    int clientHost;
    int serverHost;
    ClientDisk disk;
    std::unique_ptr<Box> box;
};

}  // namespace vorn::test::client
