// The floor of the remote screen's micro figures: one frame of 720 x 576
// pixels at four bytes (1,658,880 bytes) copied once. A benchmark program
// includes this once, so that its figures and their floor come from the
// same run.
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
BENCHMARK(BM_FloorFrameCopy)->Repetitions(5)->ReportAggregatesOnly(true);

#endif
