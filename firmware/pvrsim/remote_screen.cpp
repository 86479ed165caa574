// The remote-screen service. A viewer's stream: first its credentials
// (1, check) are read; a right check starts the picture, a wrong one is
// answered by MID_AuthFailed and the connection is closed. The picture is a
// batch of every tile that differs from what the viewer holds, ended by
// MID_OSDframeComplete: at first all 1620, later those changed by display
// syncs. A batch is encoded only when the viewer has taken nearly all of the
// last one, so a slow viewer skips intermediate pictures and its next batch
// carries the latest state of every tile changed since.
#include "remote_screen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "firmware_host.hpp"

namespace pvrsim {

namespace {

constexpr int kWidth = RMT_TILE_COLUMNS * RMT_TILE_SIZE;   // 720
constexpr int kHeight = RMT_TILE_ROWS * RMT_TILE_SIZE;     // 576
static_assert(kWidth == vorn::fw::kScreenWidth && kHeight == vorn::fw::kScreenHeight,
              "tiles cover the screen");

void putWord(std::vector<byte> *out, dword value) {
    size_t at = out->size();
    out->resize(at + 4);
    wirePutLe32(out->data() + at, value);
}

// Offset of the first pixel of a row of a tile.
size_t tileRow(int tile, int row) {
    int x = (tile % RMT_TILE_COLUMNS) * RMT_TILE_SIZE;
    int y = (tile / RMT_TILE_COLUMNS) * RMT_TILE_SIZE + row;
    return static_cast<size_t>(y) * kWidth + static_cast<size_t>(x);
}

}  // namespace

dword remoteCheck(const std::string &password) {
    if (password.empty()) {
        return 0;
    }
    static dword table[256];
    static bool built = false;
    if (!built) {
        for (dword i = 0; i < 256; ++i) {
            dword c = i << 24;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            }
            table[i] = c;
        }
        built = true;
    }
    dword crc = 0xFFFFFFFFu;
    for (unsigned char ch : password) {
        crc = (crc << 8) ^ table[((crc >> 24) ^ ch) & 0xFF];
    }
    return crc;
}

size_t remoteEncodeTile(const uint32_t *screen, int tile, std::vector<byte> *out) {
    size_t start = out->size();
    putWord(out, static_cast<dword>(tile));
    putWord(out, 0);  // the length, set below
    dword runs = 0;
    uint32_t colour = 0;
    dword length = 0;
    for (int row = 0; row < RMT_TILE_SIZE; ++row) {
        const uint32_t *p = screen + tileRow(tile, row);
        for (int x = 0; x < RMT_TILE_SIZE; ++x) {
            if (length != 0 && p[x] == colour) {
                ++length;  // at most 256: a tile holds no more
                continue;
            }
            if (length != 0) {
                putWord(out, ((length - 1) << 24) | colour);
                ++runs;
            }
            colour = p[x];
            length = 1;
        }
    }
    putWord(out, ((length - 1) << 24) | colour);
    ++runs;
    wirePutLe32(out->data() + start + 4, runs);
    return out->size() - start;
}

void remoteEncodeMessage(dword id, std::vector<byte> *out) {
    putWord(out, RMT_BLOCK_MESSAGE);
    putWord(out, 1);
    putWord(out, id);
}

bool remoteTileDiffers(const uint32_t *a, const uint32_t *b, int tile) {
    for (int row = 0; row < RMT_TILE_SIZE; ++row) {
        if (std::memcmp(a + tileRow(tile, row), b + tileRow(tile, row),
                        RMT_TILE_SIZE * sizeof(uint32_t)) != 0) {
            return true;
        }
    }
    return false;
}

RemoteScreen::RemoteScreen(RemoteScreenHooks hooks, std::string password)
    : hooks_(std::move(hooks)), check_(remoteCheck(password)),
      shown_(static_cast<size_t>(kWidth) * kHeight, 0),
      sent_(static_cast<size_t>(kWidth) * kHeight, 0) {}

RemoteScreen::~RemoteScreen() { close(); }

bool RemoteScreen::listen(uint16_t port, std::string *error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0) {
        *error = "port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    listener_ = fd;
    return true;
}

int RemoteScreen::pollFds(struct pollfd *fds, int max) const {
    int n = 0;
    auto add = [&](int fd, short events) {
        if (fd >= 0 && n < max) {
            fds[n++] = {fd, events, 0};
        }
    };
    add(listener_, POLLIN);
    add(viewer_.fd, static_cast<short>(POLLIN | (unsent() != 0 ? POLLOUT : 0)));
    add(closing_, POLLIN);
    return n;
}

void RemoteScreen::onReadable(int fd) {
    if (fd < 0) {
        return;
    }
    if (fd == listener_) {
        acceptViewers();
    } else if (fd == viewer_.fd) {
        readViewer();
        if (viewer_.fd >= 0) {
            flush();
        }
    } else if (fd == closing_) {
        drainClosing();
    }
}

void RemoteScreen::tick() {
    drainClosing();
    // The viewer first: one that has just closed its end frees the place
    // for a new connection waiting behind it.
    if (viewer_.fd >= 0) {
        readViewer();
    }
    acceptViewers();
    if (viewer_.fd < 0) {
        return;
    }
    if (hooks_.ticks() - viewer_.lastHeard > kSilentTicks) {
        drop("silent for 15 s, dropped");
        return;
    }
    if (viewer_.authenticated) {
        encodeBatch();
    }
    flush();
}

void RemoteScreen::acceptViewers() {
    // A few a pass: the listen queue is short and this bounds the pass.
    for (int i = 0; i < 4 && listener_ >= 0; ++i) {
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        int fd = ::accept4(listener_, reinterpret_cast<struct sockaddr *>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char ip[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        std::string peer = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
        if (viewer_.fd >= 0) {
            hooks_.say("remote screen: " + peer + " refused, a viewer is connected");
            ::close(fd);
            continue;
        }
        viewer_ = Viewer();
        viewer_.fd = fd;
        viewer_.peer = peer;
        viewer_.lastHeard = hooks_.ticks();
        hooks_.say("remote screen: viewer " + peer + " connected");
    }
}

void RemoteScreen::readViewer() {
    byte buf[kReadBytes];
    ssize_t n = ::recv(viewer_.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        drop(n == 0 ? "closed by the viewer" : std::string("receive: ") + std::strerror(errno));
        return;
    }
    viewer_.input.insert(viewer_.input.end(), buf, buf + n);
    handleWords();
}

// Messages: alive (0), credentials (1, check), key (3, code). A word that
// begins none of them is skipped on its own.
void RemoteScreen::handleWords() {
    const std::vector<byte> &in = viewer_.input;
    size_t at = 0;
    while (viewer_.fd >= 0 && in.size() - at >= 4) {
        dword type = wireGetLe32(in.data() + at);
        size_t words = (type == RMT_MSG_CREDENTIALS || type == RMT_MSG_KEY) ? 2 : 1;
        if (in.size() - at < words * 4) {
            break;
        }
        dword value = words == 2 ? wireGetLe32(in.data() + at + 4) : 0;
        at += words * 4;
        viewer_.lastHeard = hooks_.ticks();
        if (type == RMT_MSG_CREDENTIALS) {
            if (!viewer_.authenticated) {
                authenticate(value);
            }
        } else if (type == RMT_MSG_KEY) {
            // One key message is one key event: a client forwards the
            // press and the release of every key it is given.
            if (viewer_.authenticated) {
                hooks_.keyEvent(value);
            }
        }
    }
    if (viewer_.fd >= 0) {
        viewer_.input.erase(viewer_.input.begin(), viewer_.input.begin() + static_cast<long>(at));
    }
}

void RemoteScreen::authenticate(dword check) {
    if (check != check_) {
        hooks_.say("remote screen: viewer " + viewer_.peer + " gave a wrong password, closed");
        remoteEncodeMessage(MID_AuthFailed, &viewer_.out);
        flush();
        if (viewer_.fd < 0) {
            return;
        }
        // The refusal goes out before the end of the stream; the socket
        // stays a little to take what the viewer still sends, so that the
        // close does not reset the connection before the refusal is read.
        if (closing_ >= 0) {
            ::close(closing_);
        }
        ::shutdown(viewer_.fd, SHUT_WR);
        closing_ = viewer_.fd;
        closingSince_ = hooks_.ticks();
        viewer_ = Viewer();
        return;
    }
    viewer_.authenticated = true;
    hooks_.say("remote screen: viewer " + viewer_.peer + " accepted");
    takeScreen();
    dirty_.set();
    batchOpen_ = false;
    encodeBatch();
}

void RemoteScreen::drop(const std::string &why) {
    if (viewer_.fd < 0) {
        return;
    }
    hooks_.say("remote screen: viewer " + viewer_.peer + " " + why);
    ::close(viewer_.fd);
    viewer_ = Viewer();
    batchOpen_ = false;
}

void RemoteScreen::drainClosing() {
    if (closing_ < 0) {
        return;
    }
    byte buf[kReadBytes];
    ssize_t n = ::recv(closing_, buf, sizeof buf, MSG_DONTWAIT);
    bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (ended || hooks_.ticks() - closingSince_ > kLingerTicks) {
        ::close(closing_);
        closing_ = -1;
    }
}

void RemoteScreen::takeScreen() {
    std::vector<uint8_t> rgba = hooks_.screen();
    if (rgba.size() != shown_.size() * 4) {
        return;
    }
    // What the snapshot shows: the OSD over a black screen. Its alpha is
    // left out; the viewer paints every pixel opaque.
    for (size_t i = 0; i < shown_.size(); ++i) {
        const uint8_t *p = &rgba[i * 4];
        shown_[i] = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    }
}

void RemoteScreen::onDisplaySync() {
    if (viewer_.fd < 0 || !viewer_.authenticated) {
        return;
    }
    takeScreen();
    for (int tile = 0; tile < RMT_TILE_COUNT; ++tile) {
        if (!dirty_[static_cast<size_t>(tile)] &&
            remoteTileDiffers(shown_.data(), sent_.data(), tile)) {
            dirty_.set(static_cast<size_t>(tile));
        }
    }
}

void RemoteScreen::onChannel(dword service) {
    dword id = service == 1 ? MID_DirectOn : service == 2 ? MID_DirectOff : 0xFFFFFFFFu;
    if (id == 0xFFFFFFFFu) {
        hooks_.say("remote screen: channel service " + std::to_string(service) + " ignored");
        return;
    }
    if (viewer_.fd >= 0 && viewer_.authenticated) {
        remoteEncodeMessage(id, &viewer_.out);
    }
}

// Encodes the tiles of the open batch (or of a new one) while the viewer has
// taken nearly everything sent, at most kPassBytes a pass.
void RemoteScreen::encodeBatch() {
    size_t budget = kPassBytes;
    while (unsent() < kLowWater && budget > 0) {
        if (!batchOpen_) {
            if (dirty_.none()) {
                return;
            }
            batchOpen_ = true;
            cursor_ = 0;
        }
        for (; cursor_ < RMT_TILE_COUNT && budget > 0; ++cursor_) {
            size_t t = static_cast<size_t>(cursor_);
            if (!dirty_[t]) {
                continue;
            }
            size_t n = remoteEncodeTile(shown_.data(), cursor_, &viewer_.out);
            budget -= std::min(budget, n);
            for (int row = 0; row < RMT_TILE_SIZE; ++row) {
                size_t at = tileRow(cursor_, row);
                std::memcpy(&sent_[at], &shown_[at], RMT_TILE_SIZE * sizeof(uint32_t));
            }
            dirty_.reset(t);
        }
        if (cursor_ == RMT_TILE_COUNT) {
            remoteEncodeMessage(MID_OSDframeComplete, &viewer_.out);
            batchOpen_ = false;
        }
    }
}

void RemoteScreen::flush() {
    Viewer &v = viewer_;
    while (unsent() != 0) {
        ssize_t n = ::send(v.fd, v.out.data() + v.outSent, unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            drop(std::string("send: ") + std::strerror(errno));
            return;
        }
        v.outSent += static_cast<size_t>(n);
    }
    if (v.outSent == v.out.size()) {
        v.out.clear();
        v.outSent = 0;
    } else if (v.outSent > kLowWater) {
        v.out.erase(v.out.begin(), v.out.begin() + static_cast<long>(v.outSent));
        v.outSent = 0;
    }
    if (unsent() > kMaxUnsent) {
        drop("lets too much output pile up, dropped");
    }
}

void RemoteScreen::close() {
    if (viewer_.fd >= 0) {
        hooks_.say("remote screen: closing the viewer " + viewer_.peer);
        ::close(viewer_.fd);
        viewer_ = Viewer();
    }
    if (closing_ >= 0) {
        ::close(closing_);
        closing_ = -1;
    }
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

}  // namespace pvrsim
