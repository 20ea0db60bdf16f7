// Shared pieces of the benchmarks: the memcpy baseline every family reports
// its throughput beside, measured in the same run.
#ifndef TAVRIX_BENCH_BENCHUTIL_H
#define TAVRIX_BENCH_BENCHUTIL_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tavrix::bench {

// memcpy of `bytes` bytes between two buffers of that size; bytes/s is the
// figure to compare with. BENCHMARK_CAPTURE pastes the function name into an
// identifier, so bring the name in unqualified:
//   using tavrix::bench::memcpyBaseline;
//   BENCHMARK_CAPTURE(memcpyBaseline, frame_16MiB, size_t(16) << 20);
inline void memcpyBaseline(benchmark::State &state, size_t bytes) {
    std::vector<uint8_t> src(bytes, 1), dst(bytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

} // namespace tavrix::bench

#endif
