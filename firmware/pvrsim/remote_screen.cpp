// The remote-screen service. A connection is a caller until it has given
// its credentials (1, check) within kCredentialTicks; a right check makes it
// the viewer (when the place is free) and starts the picture, a wrong one is
// answered by MID_AuthFailed after a delay that doubles with each wrong
// check from that address, and the connection is closed. While an address
// waits out its delay its further checks are held, and judged one per delay.
// The picture is a batch of every tile that differs from what the viewer
// holds, ended by MID_OSDframeComplete: at first all 1620, later those a
// display sync changed, taken from the part of the screen the firmware says
// it drew and encoded in the pass that saw the sync (so a key's picture goes
// out in the pass that handed the key on). A batch is encoded only when the
// viewer has taken nearly all of the last one, so a slow viewer skips
// intermediate pictures and its next batch carries the latest state of every
// tile changed since.
#include "remote_screen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "firmware_host.hpp"

namespace pvrsim {

namespace {

constexpr int kWidth = RMT_TILE_COLUMNS * RMT_TILE_SIZE;   // 720
constexpr int kHeight = RMT_TILE_ROWS * RMT_TILE_SIZE;     // 576
static_assert(kWidth == vorn::fw::kScreenWidth && kHeight == vorn::fw::kScreenHeight,
              "tiles cover the screen");

// Offset of the first pixel of a row of a tile.
// The viewer's next whole message at *at: its type and value (0 for the
// one-word ones), *at moved past it; false when it has not all arrived.
// Credentials and keys are two words, every other word one.
bool nextViewerMessage(const std::vector<byte> &in, size_t *at, dword *type, dword *value) {
    if (in.size() - *at < 4) {
        return false;
    }
    *type = wireGetLe32(in.data() + *at);
    size_t words = (*type == RMT_MSG_CREDENTIALS || *type == RMT_MSG_KEY) ? 2 : 1;
    if (in.size() - *at < words * 4) {
        return false;
    }
    *value = words == 2 ? wireGetLe32(in.data() + *at + 4) : 0;
    *at += words * 4;
    return true;
}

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

namespace {

// True when the 16 pixels of a tile's row are those of `was`, or all `colour`
// (written so that the compiler compares them in a few vector steps).
bool rowEquals(const uint32_t *row, const uint32_t *was) {
    uint32_t differs = 0;
    for (int x = 0; x < RMT_TILE_SIZE; ++x) {
        differs |= row[x] ^ was[x];
    }
    return differs == 0;
}
bool rowIs(const uint32_t *row, uint32_t colour) {
    uint32_t differs = 0;
    for (int x = 0; x < RMT_TILE_SIZE; ++x) {
        differs |= row[x] ^ colour;
    }
    return differs == 0;
}

}  // namespace

// One pass over the tile: its rows are compared until one differs, then
// every row is cut into runs (a row of one colour that continues the run at
// once) and copied to sent while it is at hand.
size_t remoteEncodeChangedTile(const uint32_t *now, uint32_t *sent, int tile, byte *out) {
    const uint32_t *p = now + tileRow(tile, 0);
    uint32_t *was = sent + tileRow(tile, 0);
    int row = 0;
    while (row < RMT_TILE_SIZE && rowEquals(p + row * kWidth, was + row * kWidth)) {
        ++row;
    }
    if (row == RMT_TILE_SIZE) {
        return 0;
    }
    uint32_t runs[RMT_TILE_SIZE * RMT_TILE_SIZE];
    dword count = 0;
    uint32_t colour = p[0];
    dword length = 0;   // at most 256: a tile holds no more
    for (row = 0; row < RMT_TILE_SIZE; ++row) {
        const uint32_t *r = p + row * kWidth;
        if (rowIs(r, colour)) {
            length += RMT_TILE_SIZE;
        } else {
            for (int x = 0; x < RMT_TILE_SIZE; ++x) {
                if (r[x] != colour) {
                    runs[count++] = ((length - 1) << 24) | colour;
                    colour = r[x];
                    length = 0;
                }
                ++length;
            }
        }
        std::memcpy(was + row * kWidth, r, RMT_TILE_SIZE * sizeof(uint32_t));
    }
    runs[count++] = ((length - 1) << 24) | colour;
    wirePutLe32(out, static_cast<dword>(tile));
    wirePutLe32(out + 4, count);
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        std::memcpy(out + 8, runs, count * 4);
    } else {
        for (dword i = 0; i < count; ++i) {
            wirePutLe32(out + 8 + i * 4, runs[i]);
        }
    }
    return 8 + count * 4;
}

size_t remoteEncodeMessage(dword id, byte *out) {
    wirePutLe32(out, RMT_BLOCK_MESSAGE);
    wirePutLe32(out + 4, 1);
    wirePutLe32(out + 8, id);
    return 12;
}

RemoteScreen::RemoteScreen(RemoteScreenHooks hooks, std::string password)
    : hooks_(std::move(hooks)), check_(remoteCheck(password)),
      shown_(static_cast<size_t>(kWidth) * kHeight, 0),
      sent_(static_cast<size_t>(kWidth) * kHeight, 0), out_(new byte[kOutBytes]) {}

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
        ::listen(fd, 8) != 0) {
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
    for (const Caller &c : pending_) {
        add(c.fd, POLLIN);
    }
    add(viewer_.fd, static_cast<short>(POLLIN | (unsent() != 0 ? POLLOUT : 0)));
    for (const Closing &c : closing_) {
        add(c.fd, POLLIN);
    }
    return n;
}

void RemoteScreen::onReadable(int fd) {
    if (fd < 0) {
        return;
    }
    if (fd == listener_) {
        acceptCallers();
        return;
    }
    if (fd == viewer_.fd) {
        readViewer();
        if (viewer_.fd >= 0) {
            takeChanges();
            encodeBatch();
            flush();
        }
        return;
    }
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].fd == fd) {
            readCaller(i);
            return;
        }
    }
    drainClosing();
}

void RemoteScreen::tick() {
    drainClosing();
    // The viewer first: one that has just closed its end frees the place
    // for a new connection waiting behind it. Its keys reach the plug-ins
    // here, so the picture below already shows what they drew.
    if (viewer_.fd >= 0) {
        readViewer();
    }
    acceptCallers();
    servePending();
    serveHeld();
    if (viewer_.fd < 0) {
        return;
    }
    if (hooks_.ticks() - viewer_.lastHeard > kSilentTicks) {
        drop("silent for 15 s, dropped");
        return;
    }
    takeChanges();
    encodeBatch();
    flush();
}

void RemoteScreen::acceptCallers() {
    // A few a pass: the listen queue is short and this bounds the pass.
    for (int i = 0; i < 4 && listener_ >= 0; ++i) {
        struct sockaddr_in addr;
        socklen_t len = sizeof addr;
        int fd = ::accept4(listener_, reinterpret_cast<struct sockaddr *>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Keys and pictures are small writes that must not wait for the
        // acknowledgement of the one before.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char ip[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        if (pending_.size() == kMaxPending) {
            // A flood of connections that say nothing: the oldest goes, so
            // that an honest viewer arriving now is heard.
            ::close(pending_.front().fd);
            pending_.erase(pending_.begin());
        }
        Caller c;
        c.fd = fd;
        c.peer = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
        c.address = ntohl(addr.sin_addr.s_addr);
        c.since = hooks_.ticks();
        pending_.push_back(std::move(c));
    }
}

// Reads what a caller sent until its credentials are whole; alive and key
// messages before them are passed over. Judged callers leave pending_.
void RemoteScreen::readCaller(size_t index) {
    Caller &c = pending_[index];
    byte buf[1024];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        ::close(c.fd);
        pending_.erase(pending_.begin() + static_cast<long>(index));
        return;
    }
    c.input.insert(c.input.end(), buf, buf + n);
    size_t at = 0;
    dword type = 0;
    dword check = 0;
    while (nextViewerMessage(c.input, &at, &type, &check)) {
        if (type == RMT_MSG_CREDENTIALS) {
            c.input.erase(c.input.begin(), c.input.begin() + static_cast<long>(at));
            Caller judged = std::move(c);
            pending_.erase(pending_.begin() + static_cast<long>(index));
            judge(std::move(judged), check);
            return;
        }
    }
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<long>(at));
}

void RemoteScreen::servePending() {
    for (size_t i = pending_.size(); i-- > 0;) {
        if (hooks_.ticks() - pending_[i].since > kCredentialTicks) {
            tell("remote screen: " + pending_[i].peer + " gave no credentials within " +
                       std::to_string(kCredentialTicks / 100) + " s, closed");
            ::close(pending_[i].fd);
            pending_.erase(pending_.begin() + static_cast<long>(i));
            continue;
        }
        readCaller(i);
    }
}

bool RemoteScreen::blocked(uint32_t address) const {
    auto it = penalties_.find(address);
    return it != penalties_.end() && static_cast<int32_t>(it->second.until - hooks_.ticks()) > 0;
}

void RemoteScreen::serveHeld() {
    dword now = hooks_.ticks();
    for (size_t i = 0; i < held_.size();) {
        Held &h = held_[i];
        if (h.judged && static_cast<int32_t>(now - h.due) >= 0) {
            refuse(h.caller);
            held_.erase(held_.begin() + static_cast<long>(i));
            continue;
        }
        if (!h.judged && !blocked(h.caller.address)) {
            Held waiting = std::move(h);
            held_.erase(held_.begin() + static_cast<long>(i));
            judge(std::move(waiting.caller), waiting.check);
            continue;   // judge may have added an entry at the end
        }
        ++i;
    }
}

void RemoteScreen::judge(Caller caller, dword check) {
    dword now = hooks_.ticks();
    if (blocked(caller.address)) {
        if (held_.size() == kMaxHeld) {
            ::close(caller.fd);   // no answer at all: the address is trying too fast
            return;
        }
        held_.push_back({std::move(caller), check, false, 0});
        return;
    }
    if (check == check_) {
        penalties_.erase(caller.address);
        if (viewer_.fd >= 0) {
            tell("remote screen: " + caller.peer + " refused, a viewer is connected");
            ::close(caller.fd);
            return;
        }
        viewer_.fd = caller.fd;
        viewer_.peer = caller.peer;
        viewer_.lastHeard = now;
        viewer_.input = std::move(caller.input);
        tell("remote screen: viewer " + viewer_.peer + " accepted");
        // The whole screen first: nothing the viewer holds equals 0xFFFFFFFF.
        std::fill(sent_.begin(), sent_.end(), 0xFFFFFFFFu);
        seen_ = hooks_.generation();
        hooks_.compose({0, 0, kWidth, kHeight}, shown_.data());
        toCheck_.set();
        batchOpen_ = false;
        outLen_ = outSent_ = 0;
        handleViewerWords();
        return;
    }
    if (penalties_.count(caller.address) == 0 && penalties_.size() >= kMaxAddresses) {
        // The address whose delay ended longest ago is forgotten.
        auto oldest = penalties_.begin();
        for (auto it = penalties_.begin(); it != penalties_.end(); ++it) {
            if (static_cast<int32_t>(it->second.until - oldest->second.until) < 0) {
                oldest = it;
            }
        }
        penalties_.erase(oldest);
    }
    Penalty &p = penalties_[caller.address];
    if (p.failures != 0 && now - p.until > kForgetTicks) {
        p.failures = 0;
    }
    dword delay = kFirstDelayTicks << std::min<dword>(p.failures, 8);
    delay = std::min(delay, kLongestDelayTicks);
    p.failures++;
    p.until = now + delay;
    // Once per delay, however many checks the address sends meanwhile.
    tell("remote screen: " + caller.peer + " gave a wrong password, answered in " +
               std::to_string(delay / 100) + " s; its address's next check waits as long");
    if (held_.size() == kMaxHeld) {
        ::close(caller.fd);
        return;
    }
    held_.push_back({std::move(caller), check, true, p.until});
}

// The refusal goes out before the end of the stream; the socket stays a
// little to take what the caller still sends, so that the close does not
// reset the connection before the refusal is read.
void RemoteScreen::refuse(Caller &caller) {
    byte message[12];
    remoteEncodeMessage(MID_AuthFailed, message);
    (void)::send(caller.fd, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    linger(caller.fd);
    caller.fd = -1;
}

void RemoteScreen::linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    if (closing_.size() == kMaxClosing) {
        ::close(closing_.front().fd);
        closing_.erase(closing_.begin());
    }
    closing_.push_back({fd, hooks_.ticks()});
}

// What waits unread (keys beyond a read's share) is read first; more is
// received only when little is left, so a viewer that floods keys costs
// the box a few key events per read, never an unbounded backlog.
void RemoteScreen::readViewer() {
    if (viewer_.input.size() < kReadBytes / 2) {
        byte buf[kReadBytes];
        ssize_t n = ::recv(viewer_.fd, buf, sizeof buf - viewer_.input.size(), MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            drop(std::string("receive: ") + std::strerror(errno));
            return;
        }
        if (n == 0) {
            drop("closed by the viewer");
            return;
        }
        if (n > 0) {
            viewer_.input.insert(viewer_.input.end(), buf, buf + n);
        }
    }
    handleViewerWords();
}

// Messages: alive (0), credentials (1, check; once judged, passed over),
// key (3, code). A word that begins none of them is skipped on its own.
// At most kKeysPerRead keys are handed on; the rest wait for the next read.
void RemoteScreen::handleViewerWords() {
    const std::vector<byte> &in = viewer_.input;
    size_t at = 0;
    int keys = 0;
    dword type = 0;
    dword value = 0;
    while (viewer_.fd >= 0 && keys < kKeysPerRead && nextViewerMessage(in, &at, &type, &value)) {
        viewer_.lastHeard = hooks_.ticks();
        if (type == RMT_MSG_KEY) {
            // One key message is one key event: a client forwards the
            // press and the release of every key it is given.
            hooks_.keyEvent(value);
            ++keys;
        }
    }
    if (viewer_.fd >= 0) {
        viewer_.input.erase(viewer_.input.begin(), viewer_.input.begin() + static_cast<long>(at));
    }
}

void RemoteScreen::drop(const std::string &why) {
    if (viewer_.fd < 0) {
        return;
    }
    tell("remote screen: viewer " + viewer_.peer + " " + why);
    ::close(viewer_.fd);
    viewer_ = Viewer();
    batchOpen_ = false;
    toCheck_.reset();
    outLen_ = outSent_ = 0;
}

void RemoteScreen::drainClosing() {
    for (size_t i = 0; i < closing_.size();) {
        byte buf[kReadBytes];
        ssize_t n = ::recv(closing_[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        bool ended =
            n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (ended || hooks_.ticks() - closing_[i].since > kLingerTicks) {
            ::close(closing_[i].fd);
            closing_.erase(closing_.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
}

// A new picture: the part the firmware says changed since the one taken
// last is composed again, and its tiles are checked at the next encode.
void RemoteScreen::takeChanges() {
    uint64_t generation = hooks_.generation();
    if (generation == seen_) {
        return;
    }
    vorn::fw::ScreenRect box;
    if (!hooks_.damage(seen_, &box)) {
        box = {0, 0, kWidth, kHeight};
    }
    seen_ = generation;
    if (box.empty()) {
        return;
    }
    hooks_.compose(box, shown_.data());
    int col0 = box.x / RMT_TILE_SIZE;
    int col1 = (box.x + box.w - 1) / RMT_TILE_SIZE;
    int row0 = box.y / RMT_TILE_SIZE;
    int row1 = (box.y + box.h - 1) / RMT_TILE_SIZE;
    for (int row = row0; row <= row1 && row < RMT_TILE_ROWS; ++row) {
        for (int col = col0; col <= col1 && col < RMT_TILE_COLUMNS; ++col) {
            toCheck_.set(static_cast<size_t>(row * RMT_TILE_COLUMNS + col));
        }
    }
}

void RemoteScreen::onChannel(dword service) {
    dword id = service == 1 ? MID_DirectOn : service == 2 ? MID_DirectOff : 0xFFFFFFFFu;
    if (id == 0xFFFFFFFFu) {
        tell("remote screen: channel service " + std::to_string(service) + " ignored");
        return;
    }
    if (viewer_.fd >= 0) {
        byte message[12];
        if (!put(message, remoteEncodeMessage(id, message))) {
            drop("lets too much output pile up, dropped");
        }
    }
}

// Appends bytes to the output; false when they do not fit even with the
// sent bytes given back.
bool RemoteScreen::put(const byte *bytes, size_t n) {
    if (outLen_ + n > kOutBytes && outSent_ > 0) {
        std::memmove(out_.get(), out_.get() + outSent_, unsent());
        outLen_ -= outSent_;
        outSent_ = 0;
    }
    if (outLen_ + n > kOutBytes) {
        return false;
    }
    std::memcpy(out_.get() + outLen_, bytes, n);
    outLen_ += n;
    return true;
}

// Encodes the tiles of the open batch (or of a new one) while the viewer has
// taken nearly everything sent, at most about kPassBytes a pass: each tile
// to check is compared and encoded in one pass straight into the output.
void RemoteScreen::encodeBatch() {
    if (unsent() >= kLowWater) {
        return;
    }
    if (outSent_ > 0) {
        std::memmove(out_.get(), out_.get() + outSent_, unsent());
        outLen_ -= outSent_;
        outSent_ = 0;
    }
    size_t budget = kPassBytes;
    while (unsent() < kLowWater && budget > 0) {
        if (!batchOpen_) {
            if (toCheck_.none()) {
                return;
            }
            batchOpen_ = true;
            batchHasTiles_ = false;
            cursor_ = 0;
        }
        for (; cursor_ < RMT_TILE_COUNT && budget > 0; ++cursor_) {
            size_t t = static_cast<size_t>(cursor_);
            if (!toCheck_[t]) {
                continue;
            }
            toCheck_.reset(t);
            size_t n = remoteEncodeChangedTile(shown_.data(), sent_.data(), cursor_,
                                               out_.get() + outLen_);
            outLen_ += n;
            budget -= std::min(budget, n);
            batchHasTiles_ = batchHasTiles_ || n != 0;
        }
        if (cursor_ == RMT_TILE_COUNT) {
            if (batchHasTiles_) {
                outLen_ += remoteEncodeMessage(MID_OSDframeComplete, out_.get() + outLen_);
            }
            batchOpen_ = false;
        }
    }
}

void RemoteScreen::flush() {
    while (unsent() != 0) {
        ssize_t n = ::send(viewer_.fd, out_.get() + outSent_, unsent(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            drop(std::string("send: ") + std::strerror(errno));
            return;
        }
        outSent_ += static_cast<size_t>(n);
    }
    outLen_ = outSent_ = 0;
}

void RemoteScreen::close() {
    if (viewer_.fd >= 0) {
        tell("remote screen: closing the viewer " + viewer_.peer);
        ::close(viewer_.fd);
        viewer_ = Viewer();
    }
    for (Caller &c : pending_) {
        ::close(c.fd);
    }
    pending_.clear();
    for (Held &h : held_) {
        ::close(h.caller.fd);
    }
    held_.clear();
    for (Closing &c : closing_) {
        ::close(c.fd);
    }
    closing_.clear();
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

}  // namespace pvrsim
