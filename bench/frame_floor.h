// The floor of the remote screen's micro figures: one frame of 720 x 576
// pixels at four bytes (1,658,880 bytes) copied once. A benchmark program
// registers it after its own figures (so that its CSV header holds their
// counters), and measures it in the same run.
#ifndef VORN_BENCH_FRAME_FLOOR_H
#define VORN_BENCH_FRAME_FLOOR_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

inline void BM_FloorFrameCopy(benchmark::State &state) {
    std::vector<uint32_t> from(720 * 576, 0x123456), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

#endif
