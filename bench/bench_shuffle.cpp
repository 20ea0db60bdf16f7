// Byte shuffle throughput on 16 MiB beside memcpy of the same bytes, for
// every implementation the CPU runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "codec/H5Zshuffle.h"
#include "libTavrix.h"

namespace {

// Each case pins one named kernel, shuffles the same prefilled buffer repeatedly, then hands the
// choice back to automatic selection. That selection is shared state, so it is set before the
// timed loop and reset after it.
constexpr size_t kBytes = size_t(16) << 20;

void byteShuffle(benchmark::State &state, const char *implementation, uint32_t elementSize) {
    if (!tavrix::codec::shuffle::kernels.force(implementation)) {
        state.SkipWithError("implementation not supported on this CPU");
        return;
    }
    // Both buffers are written before timing starts, so first-touch page faults stay out of the
    // measurement.
    std::vector<uint8_t> src(kBytes), dst(kBytes, 0);
    // Keeps bits 13 to 20 of the product, so neighbouring bytes differ: i = 1 gives 187, i = 2
    // gives 119.
    for (size_t i = 0; i < kBytes; ++i) src[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (auto _ : state) {
        // 16,777,216 bytes fit in 32 bits and divide evenly by element sizes 2 to 16, leaving no
        // partial element.
        KV_ByteShuffle(src.data(), dst.data(), static_cast<uint32_t>(kBytes), elementSize);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
    tavrix::codec::shuffle::kernels.force(nullptr);
}

// The registration macro needs a plain name.
using tavrix::bench::memcpyBaseline;

} // namespace

BENCHMARK_CAPTURE(memcpyBaseline, bytes_16MiB, kBytes);
BENCHMARK_CAPTURE(byteShuffle, avx2_element2, "avx2", 2);
BENCHMARK_CAPTURE(byteShuffle, avx2_element4, "avx2", 4);
BENCHMARK_CAPTURE(byteShuffle, avx2_element8, "avx2", 8);
BENCHMARK_CAPTURE(byteShuffle, avx2_element16, "avx2", 16);
BENCHMARK_CAPTURE(byteShuffle, ssse3_element2, "ssse3", 2);
BENCHMARK_CAPTURE(byteShuffle, ssse3_element4, "ssse3", 4);
BENCHMARK_CAPTURE(byteShuffle, ssse3_element8, "ssse3", 8);
BENCHMARK_CAPTURE(byteShuffle, scalar_element2, "scalar", 2);
BENCHMARK_CAPTURE(byteShuffle, scalar_element4, "scalar", 4);
BENCHMARK_CAPTURE(byteShuffle, scalar_element8, "scalar", 8);
