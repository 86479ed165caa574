// A small stand-in for the remote-screen plug-in of a server box: it listens
// on one host of the test LAN, takes one viewer, sends it blocks of words
// (little-endian, byte for byte as given) and reads back what the viewer
// sends (credentials, keys, alive messages).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "box.h"

namespace vorn::test::client {

using Words = std::vector<uint32_t>;

// One run of a tile: count pixels (1..256) of colour 0xRRGGBB.
uint32_t run(uint32_t rgb, unsigned count);
// A tile block: block number, number of runs, the runs.
Words tileBlock(uint32_t block, const Words &runs);
// A message block with the usual length word of 1.
Words messageBlock(uint32_t id, uint32_t length = 1);
Words operator+(Words a, const Words &b);
std::vector<uint8_t> bytesOf(const Words &words);

// A message of the viewer: its type word and, for credentials and keys, the
// second word.
struct ViewerMessage {
    uint32_t type;
    uint32_t value;
};

class RemotePeer {
  public:
    // Listens on port in the host's namespace; backlog is listen()'s.
    RemotePeer(const Lan &lan, int host, int port, int backlog = 4);
    ~RemotePeer();
    RemotePeer(const RemotePeer &) = delete;
    RemotePeer &operator=(const RemotePeer &) = delete;

    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void send(const Words &words) const;
    void sendBytes(const std::vector<uint8_t> &bytes) const;
    // Sends chunk over and over until stop is set, the viewer closes or
    // the time is up (at most 20 s); the bytes sent. Safe to run on a
    // thread of its own while next() or closedByViewer() read.
    size_t stream(const std::vector<uint8_t> &chunk, const std::atomic<bool> &stop,
                  std::chrono::milliseconds duration) const;
    // The viewer's next message, alive messages included; empty on time-out
    // or when the viewer closed.
    std::optional<ViewerMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next message that is not an alive message.
    std::optional<ViewerMessage> nextNotAlive(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the viewer closes within the time; messages before the
    // close are kept in closedAfter.
    bool closedByViewer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<ViewerMessage> closedAfter;
    void closeConnection(bool reset);
    int listener() const { return listener_; }

  private:
    bool readWord(uint32_t *word, std::chrono::steady_clock::time_point end);
    int listener_ = -1;
    int connection_ = -1;
    std::vector<uint8_t> pending_;
    bool closed_ = false;
};

// A firmware data file with these (system id, remote type) models.
std::string firmwareDat(const std::vector<std::pair<uint16_t, uint32_t>> &models);

}  // namespace vorn::test::client
