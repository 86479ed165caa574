// The client's side of the remote screen in-process: a frame of 1620 tiles
// (8 runs a tile, about 65 KB, as a menu's text gives; and 32 runs a tile,
// about 220 KB, a busy picture) read from a loopback socket, decoded,
// painted into the mode's region and shown (one sync), by the plug-in's own
// idle reader against the emulated firmware; next to the floor of the same
// run, one frame copy; each the median of five runs. Runs in a network namespace of its
// own (needs root); the frame goes over its loopback only.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "discovery.h"
#include "frame_floor.h"
#include "firmware_host.hpp"
#include "remote.h"
#include "settings.h"
#include "tap.h"
#include "wire.h"

namespace {

constexpr int kTiles = 1620;

// The words of one frame of `runs` runs a tile, in little-endian bytes.
std::vector<uint8_t> frameBytes(uint32_t flavour, uint32_t runs) {
    std::vector<uint8_t> out;
    auto word = [&](uint32_t w) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    };
    for (uint32_t n = 0; n < kTiles; ++n) {
        word(n);
        word(runs);
        for (uint32_t r = 0; r < runs; ++r) {
            word(((256 / runs - 1) << 24) |
                 (((n + r + flavour) & 1) ? 0x2A3A55u : 0xFFFFFFu - flavour));
        }
    }
    word(RMT_BLOCK_MESSAGE);
    word(1);
    word(MID_OSDframeComplete);
    return out;
}

// Loopback up in a namespace of this program's own.
bool ownLoopback() {
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strcpy(ifr.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

// The mode entered against a listener on loopback port 1413; the
// connection's server end.
int enterMode() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(WIRE_REMOTE_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0) {
        return -1;
    }
    ServerRecord &s = gServerTable[0];
    std::memset(&s, 0, sizeof s);
    s.inUse = 1;
    std::strcpy(s.name, "Bench");
    std::strcpy(s.ipAddress, "127.0.0.1");
    s.socket = -1;
    gRemoteBorderWidth = 10;
    rmtConnect(0);
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    for (int i = 0; i < 100 && rmtStatus != 1; ++i) {
        rmtFinishConnect();
        usleep(1000);
    }
    int big = 4 << 20;
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(rmtSocket, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return rmtStatus == 1 ? server : -1;
}

void sendAll(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, 0);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// One frame received, decoded, painted and shown by the idle reader.
void decodeAndPaint(benchmark::State &state, uint32_t runs) {
    static int server = -1;
    if (server < 0) {
        vorn::fw::BoxConfig config;
        vorn::fw::configure(config);
        server = enterMode();
    }
    if (server < 0) {
        state.SkipWithError("the mode was not entered (root and a namespace needed)");
        return;
    }
    std::vector<uint8_t> frames[2] = {frameBytes(0, runs), frameBytes(1, runs)};
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sendAll(server, frames[i++ % 2]);
        uint64_t shown = vorn::fw::displayGeneration();
        state.ResumeTiming();
        while (vorn::fw::displayGeneration() == shown && rmtStatus == 1) {
            rmtReadSocket();
        }
    }
    state.counters["bytes_sent"] = static_cast<double>(frames[0].size());
}
void BM_DecodeAndPaintFullFrame(benchmark::State &state) { decodeAndPaint(state, 8); }
void BM_DecodeAndPaintBusyFrame(benchmark::State &state) { decodeAndPaint(state, 32); }
BENCHMARK(BM_DecodeAndPaintFullFrame)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeAndPaintBusyFrame)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor of the figures above.
BENCHMARK(BM_FloorFrameCopy)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
    if (!ownLoopback()) {
        std::fprintf(stderr, "remote_client_bench: needs root for a network namespace\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
