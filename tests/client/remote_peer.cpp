// A stand-in remote-screen plug-in for the client's tests; see remote_peer.h.
#include "remote_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "wire.h"

namespace vorn::test::client {

// Plays the server's end of a remote-screen connection. The builders make blocks out of 32-bit
// words, which are joined with + and turned into little-endian bytes just before they are sent; a
// run word keeps its count less one in the top byte, so 256 pixels fit as 255. A RemotePeer
// listens from its construction, and accept() must succeed before anything is sent or read. Reads
// pass through readWord, which gathers bytes in pending_ until a whole word is there and notes the
// viewer's close in closed_. firmwareDat stands apart and builds a model file for the box.
uint32_t run(uint32_t rgb, unsigned count) { return ((count - 1) << 24) | (rgb & 0xFFFFFF); }

// The length word counts the runs and not the two words before them: block 5 with runs a and b
// becomes 5, 2, a, b.
Words tileBlock(uint32_t block, const Words &runs) {
    Words words = {block, static_cast<uint32_t>(runs.size())};
    words.insert(words.end(), runs.begin(), runs.end());
    return words;
}

Words messageBlock(uint32_t id, uint32_t length) { return {2000, length, id}; }

Words operator+(Words a, const Words &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> bytesOf(const Words &words) {
    std::vector<uint8_t> bytes(4 * words.size());
    for (size_t i = 0; i < words.size(); i++) {
        wirePutLe32(&bytes[4 * i], words[i]);
    }
    return bytes;
}

// Once listen() has succeeded the kernel completes a viewer's connect by itself, so a test may
// trigger the connect first and call accept() afterwards.
RemotePeer::RemotePeer(const Lan &lan, int host, int port, int backlog) {
    listener_ = lan.boundSocketIn(host, SOCK_STREAM, port);
    if (listener_ < 0 || listen(listener_, backlog) != 0) {
        throw std::runtime_error("remote peer cannot listen");
    }
}

RemotePeer::~RemotePeer() {
    if (connection_ != -1) {
        close(connection_);
    }
    close(listener_);
}

bool RemotePeer::accept(std::chrono::milliseconds timeout) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    connection_ = ::accept(listener_, nullptr, nullptr);
    return connection_ != -1;
}

// send() may take part of the bytes, so the loop goes on from done. The 10 s limit holds for each
// wait, not for the whole transfer. MSG_NOSIGNAL turns a write to a closed connection into an
// error, where SIGPIPE would end the test process.
void RemotePeer::sendBytes(const std::vector<uint8_t> &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{connection_, POLLOUT, 0};
        if (poll(&p, 1, 10000) != 1) {
            throw std::runtime_error("remote peer: the viewer does not read");
        }
        ssize_t sent = ::send(connection_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error("remote peer send failed");
        }
        done += static_cast<size_t>(sent);
    }
}

void RemotePeer::send(const Words &words) const { sendBytes(bytesOf(words)); }

// Keeps its progress in locals and leaves pending_ and closed_ alone, since another thread may be
// reading through them at the same time.
size_t RemotePeer::stream(const std::vector<uint8_t> &chunk, const std::atomic<bool> &stop,
                          std::chrono::milliseconds duration) const {
    auto end = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(
                                                      duration, std::chrono::seconds(20));
    size_t total = 0;
    size_t done = 0;
    while (!stop && std::chrono::steady_clock::now() < end) {
        pollfd p{connection_, POLLOUT, 0};
        // The short wait lets the loop look at stop again within 50 ms even when the viewer reads
        // nothing.
        if (poll(&p, 1, 50) != 1) {
            continue;
        }
        if ((p.revents & (POLLERR | POLLHUP)) != 0) {
            break;
        }
        // Writable means room for some bytes, not for the rest of the chunk; without MSG_DONTWAIT
        // a send could block here and miss stop.
        ssize_t sent = ::send(connection_, chunk.data() + done, chunk.size() - done,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        if (sent <= 0) {
            break;
        }
        total += static_cast<size_t>(sent);
        // Wraps to the chunk's start after its last byte: with 1000 bytes and done at 900, sending
        // 100 gives 0. A partial send resumes in mid-word, so the blocks stay aligned for the
        // viewer.
        done = (done + static_cast<size_t>(sent)) % chunk.size();
    }
    return total;
}

// Returns false on time-out and on close, but sets closed_ only for a close or a receive error. On
// a time-out, bytes short of a word stay in pending_ for the next call.
bool RemotePeer::readWord(uint32_t *word, std::chrono::steady_clock::time_point end) {
    while (pending_.size() < 4 && !closed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{connection_, POLLIN, 0};
        // The check on left comes first because a negative time-out would make poll() wait without
        // limit.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        uint8_t bytes[512];
        ssize_t got = recv(connection_, bytes, sizeof bytes, 0);
        if (got <= 0) {
            closed_ = true;
            break;
        }
        pending_.insert(pending_.end(), bytes, bytes + got);
    }
    if (pending_.size() < 4) {
        return false;
    }
    *word = wireGetLe32(pending_.data());
    pending_.erase(pending_.begin(), pending_.begin() + 4);
    return true;
}

std::optional<ViewerMessage> RemotePeer::next(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    ViewerMessage message{0, 0};
    if (!readWord(&message.type, end)) {
        return std::nullopt;
    }
    // An alive message (type 0) is one word long; waiting for a second would swallow the type of
    // the message behind it. Both reads share one deadline.
    if (message.type != 0 && !readWord(&message.value, end)) {
        return std::nullopt;
    }
    return message;
}

std::optional<ViewerMessage> RemotePeer::nextNotAlive(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a steady flow of alive messages cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        auto message = next(left);
        if (!message || message->type != 0) {
            return message;
        }
    }
}

bool RemotePeer::closedByViewer(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    closedAfter.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        auto message = next(left);
        if (!message) {
            // An empty message means a time-out or a close, and closed_ tells which.
            return closed_;
        }
        closedAfter.push_back(*message);
    }
}

void RemotePeer::closeConnection(bool reset) { closeSocket(connection_, reset); }

// A 16-byte header with the count in byte 12, then 348 bytes for each model: two models give 16 +
// 2 * 348 = 712 bytes. The system id is stored low byte first, so 22010 (0x55FA) becomes FA 55,
// and the remote type stands at offset 320.
std::string firmwareDat(const std::vector<std::pair<uint16_t, uint32_t>> &models) {
    std::vector<uint8_t> data(16, 0);
    std::memcpy(data.data(), "VORNFWDT", 8);
    data[8] = 1;
    data[12] = static_cast<uint8_t>(models.size());
    for (const auto &[systemId, remoteType] : models) {
        std::vector<uint8_t> record(348, 0);
        record[0] = static_cast<uint8_t>(systemId & 0xFF);
        record[1] = static_cast<uint8_t>(systemId >> 8);
        std::memcpy(&record[2], "Test model", 10);
        wirePutLe32(&record[320], remoteType);
        data.insert(data.end(), record.begin(), record.end());
    }
    return std::string(data.begin(), data.end());
}

}  // namespace vorn::test::client
