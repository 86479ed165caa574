// The remote-screen service's encoder: the cost of finding the tiles that
// differ between two screens and encoding them, for a change of the whole
// screen and of one line, and the bytes a typical full screen and a
// selection move take on the wire (printed as counters).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "remote_screen.hpp"

namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 576;
using Screen = std::vector<uint32_t>;

// A menu-like screen: a title bar, a list of lines, one of them selected, and
// some text-like speckle on each line.
Screen menuScreen(int selected) {
    Screen s(size_t(kWidth) * kHeight, 0x000000);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint32_t c = 0x1A2A40;
            if (y < 48) {
                c = 0x30507A;
            } else if (x >= 40 && x < 680 && y >= 80 && y < 80 + 10 * 36) {
                int line = (y - 80) / 36;
                c = line == selected ? 0xF0C020 : 0x2A3A55;
                if ((y - 80) % 36 > 8 && (y - 80) % 36 < 26 && x < 400 && ((x * 7 + y * 3) % 11) < 4) {
                    c = 0xFFFFFF;   // glyph pixels
                }
            }
            s[size_t(y) * kWidth + x] = c;
        }
    }
    return s;
}

// Every pixel alternating: the worst case, 256 runs a tile.
Screen checkerScreen(uint32_t a) {
    Screen s(size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            s[size_t(y) * kWidth + x] = ((x + y) & 1) ? a : a ^ 0xFFFFFF;
        }
    }
    return s;
}

// Finds and encodes the tiles of `now` that differ from `sent`.
size_t encodeChanges(const Screen &sent, const Screen &now, std::vector<byte> *out) {
    out->clear();
    for (int tile = 0; tile < RMT_TILE_COUNT; ++tile) {
        if (pvrsim::remoteTileDiffers(sent.data(), now.data(), tile)) {
            pvrsim::remoteEncodeTile(now.data(), tile, out);
        }
    }
    pvrsim::remoteEncodeMessage(MID_OSDframeComplete, out);
    return out->size();
}

void run(benchmark::State &state, const Screen &sent, const Screen &now) {
    std::vector<byte> out;
    out.reserve(2 << 20);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = encodeChanges(sent, now, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes_sent"] = static_cast<double>(bytes);
}

void BM_FullChangeMenu(benchmark::State &state) {
    run(state, Screen(size_t(kWidth) * kHeight, 0), menuScreen(0));
}
void BM_FullChangeCheckerboard(benchmark::State &state) {
    run(state, checkerScreen(0x102030), checkerScreen(0x405060));
}
void BM_OneLineChange(benchmark::State &state) {
    Screen before = menuScreen(0);
    Screen after = before;
    for (int x = 0; x < kWidth; ++x) {
        after[size_t(300) * kWidth + x] ^= 0x0000FF;
    }
    run(state, before, after);
}
void BM_SelectionMove(benchmark::State &state) {
    run(state, menuScreen(0), menuScreen(1));
}
// The floor: comparing two whole screens, with nothing to encode.
void BM_NoChange(benchmark::State &state) {
    Screen s = menuScreen(0);
    run(state, s, s);
}

BENCHMARK(BM_FullChangeMenu);
BENCHMARK(BM_FullChangeCheckerboard);
BENCHMARK(BM_OneLineChange);
BENCHMARK(BM_SelectionMove);
BENCHMARK(BM_NoChange);

// The floor of every figure above: copying one frame of 720 x 576 pixels at
// four bytes (1,658,880 bytes) once.
void BM_FloorFrameCopy(benchmark::State &state) {
    Screen from = menuScreen(2);
    Screen to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FloorFrameCopy);

}  // namespace

BENCHMARK_MAIN();
