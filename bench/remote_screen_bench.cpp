// The remote-screen service's encoder: the cost of comparing and encoding
// the tiles of the part of the screen a sync drew, for a change of the whole
// screen, a selection move and one line, the bytes they take on the wire
// (printed as counters), and the cost of taking the screen from the
// emulated firmware after a one-line change; each against one frame copy,
// each the median of five runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware_host.hpp"
#include "frame_floor.h"
#include "remote_screen.hpp"
#include "tap.h"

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

// The part of the screen a sync drew, in whole rows of pixels.
struct Rows {
    int y0, y1;
};
constexpr Rows kWhole = {0, kHeight};

// Compares and encodes the tiles of `now` within the rows against what the
// viewer holds, into a buffer sized once, as the service does.
size_t encodeChanges(Screen &sent, const Screen &now, Rows drawn, byte *out) {
    size_t n = 0;
    for (int row = drawn.y0 / 16; row <= (drawn.y1 - 1) / 16; ++row) {
        for (int col = 0; col < 45; ++col) {
            n += pvrsim::remoteEncodeChangedTile(now.data(), sent.data(), row * 45 + col, out + n);
        }
    }
    return n + pvrsim::remoteEncodeMessage(MID_OSDframeComplete, out + n);
}

void run(benchmark::State &state, const Screen &before, const Screen &now, Rows drawn) {
    std::vector<byte> out(pvrsim::RemoteScreen::kOutBytes + RMT_TILE_COUNT * pvrsim::kRemoteTileBytes);
    Screen sent = before;
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(sent.data(), before.data(), before.size() * sizeof(uint32_t));
        state.ResumeTiming();
        bytes = encodeChanges(sent, now, drawn, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes_sent"] = static_cast<double>(bytes);
}

void BM_FullChangeMenu(benchmark::State &state) {
    run(state, Screen(size_t(kWidth) * kHeight, 0), menuScreen(0), kWhole);
}
void BM_FullChangeCheckerboard(benchmark::State &state) {
    run(state, checkerScreen(0x102030), checkerScreen(0x405060), kWhole);
}
void BM_OneLineChange(benchmark::State &state) {
    Screen before = menuScreen(0);
    Screen after = before;
    for (int x = 0; x < kWidth; ++x) {
        after[size_t(300) * kWidth + x] ^= 0x0000FF;
    }
    run(state, before, after, {300, 301});
}
// Lines 0 and 1 of the list are redrawn (rows 80 to 151).
void BM_SelectionMove(benchmark::State &state) {
    run(state, menuScreen(0), menuScreen(1), {80, 152});
}
// A whole screen redrawn the same: compared, nothing sent.
void BM_NoChange(benchmark::State &state) {
    Screen s = menuScreen(0);
    run(state, s, s, kWhole);
}

// Taking the screen after a plug-in changed one line of a full-screen
// region: the sync, the firmware's changed box and composing it.
void BM_TakeScreenOneLineChange(benchmark::State &state) {
    vorn::fw::BoxConfig config;
    vorn::fw::configure(config);
    word rgn = TAP_Osd_Create(0, 0, kWidth, kHeight, 0, 0);
    Screen menu = menuScreen(0);
    for (uint32_t &p : menu) {
        p |= 0xFF000000u;
    }
    TAP_Osd_DrawPixmap(rgn, 0, 0, kWidth, kHeight, menu.data(), false, 1);
    TAP_Osd_Sync();
    Screen shown(size_t(kWidth) * kHeight);
    vorn::fw::composeRgb({0, 0, kWidth, kHeight}, shown.data());
    uint64_t seen = vorn::fw::displayGeneration();
    dword colour = 0xFF102030;
    for (auto _ : state) {
        colour ^= 0x00FFFFFF;
        TAP_Osd_FillBox(rgn, 0, 300, kWidth, 1, colour);
        TAP_Osd_Sync();
        vorn::fw::ScreenRect box;
        if (!vorn::fw::screenDamage(seen, &box)) {
            box = {0, 0, kWidth, kHeight};
        }
        seen = vorn::fw::displayGeneration();
        vorn::fw::composeRgb(box, shown.data());
        benchmark::DoNotOptimize(shown.data());
    }
    TAP_Osd_Delete(rgn);
}

BENCHMARK(BM_FullChangeMenu)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FullChangeCheckerboard)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OneLineChange)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SelectionMove)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NoChange)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TakeScreenOneLineChange)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor of the figures above.
BENCHMARK(BM_FloorFrameCopy)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
