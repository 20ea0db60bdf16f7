// Detector statistics speed: ROI statistics over a 4096 x 4096 frame of
// counts (1,000 regions of 4,000 random indices, and one region of all
// pixels in order) with each selector, beside a bare gather-and-sum of the
// same indices (a plain loop and one with AVX2 gathers); the moments of the
// frame beside memcpy of its bytes. The weighted average over the in-order
// list is a chain of dependent single-precision additions (their order is
// part of its result), so it stands beside a bare chain of as many
// additions and beside the same weighted sum written as one bare loop;
// per_entry (seconds per list entry) is the figure to compare there.
//
//   bench_stats --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <cstdint>
#include <random>
#include <vector>

#include "BenchUtil.h"
#include "SyntheticFrame.h"
#include "libTavrix.h"
#include "stats/Statistics.h"

namespace {

constexpr uint32_t kSide = 4096;
constexpr size_t kFrameBytes = size_t(kSide) * kSide * sizeof(uint32_t);
constexpr uint32_t kRegions = 1000;
constexpr uint32_t kRegionSize = 4000;

const std::vector<uint32_t> &frame() {
    static const std::vector<uint32_t> pixels = tavrix::samples::makeDetectorFrame32(kSide, kSide).pixels;
    return pixels;
}

struct RegionList {
    std::vector<uint32_t> indices;
    std::vector<float> weights;
    std::vector<uint32_t> sizes;
};

const RegionList &randomRegions() {
    static const RegionList list = [] {
        RegionList out;
        std::mt19937 rng(2024);
        std::uniform_real_distribution<float> weight(0.5f, 1.5f);
        out.sizes.assign(kRegions, kRegionSize);
        for (uint32_t i = 0; i < kRegions * kRegionSize; ++i) {
            out.indices.push_back(rng() % (kSide * kSide));
            out.weights.push_back(weight(rng));
        }
        return out;
    }();
    return list;
}

const RegionList &wholeFrameInOrder() {
    static const RegionList list = [] {
        RegionList out;
        out.sizes = {kSide * kSide};
        for (uint32_t i = 0; i < kSide * kSide; ++i) {
            out.indices.push_back(i);
            out.weights.push_back(1.0f + float(i % 7) * 0.125f);
        }
        return out;
    }();
    return list;
}

void reportGathered(benchmark::State &state, size_t entries) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(entries));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(entries * sizeof(uint32_t)));
    state.counters["per_entry"] = benchmark::Counter(
        double(entries), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void roiStatistics(benchmark::State &state, const RegionList &(*regions)(), int selector) {
    const std::vector<uint32_t> &pixels = frame();
    const RegionList &list = regions();
    std::vector<float> results(2 * list.sizes.size());
    for (auto _ : state) {
        KV_ProcessRoiStatistics(pixels.data(), list.indices.data(), list.weights.data(),
                                uint32_t(list.indices.size()), list.sizes.data(), uint32_t(list.sizes.size()),
                                results.data(), selector);
        benchmark::DoNotOptimize(results.data());
        benchmark::ClobberMemory();
    }
    reportGathered(state, list.indices.size());
}

// The yardstick for random indices: one 64-bit sum over the same gathers,
// nothing else.
void bareGatherAndSum(benchmark::State &state, const RegionList &(*regions)()) {
    const std::vector<uint32_t> &pixels = frame();
    const RegionList &list = regions();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t index : list.indices) sum += pixels[index];
        benchmark::DoNotOptimize(sum);
    }
    reportGathered(state, list.indices.size());
}

// The same sums with AVX2 gathers, eight entries per instruction, into
// 64-bit lanes.
__attribute__((target("avx2"))) uint64_t gatherAndSumAvx2(const uint32_t *pixels, const uint32_t *indices,
                                                          size_t count) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(indices + i));
        const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int *>(pixels), at, 4);
        low = _mm256_add_epi64(low, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)));
        high = _mm256_add_epi64(high, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), _mm256_add_epi64(low, high));
    uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < count; ++i) sum += pixels[indices[i]];
    return sum;
}

void bareGatherAndSumAvx2(benchmark::State &state, const RegionList &(*regions)()) {
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2 on this CPU");
        return;
    }
    const std::vector<uint32_t> &pixels = frame();
    const RegionList &list = regions();
    for (auto _ : state) {
        uint64_t sum = gatherAndSumAvx2(pixels.data(), list.indices.data(), list.indices.size());
        benchmark::DoNotOptimize(sum);
    }
    reportGathered(state, list.indices.size());
}

// The yardstick of the in-order weighted average: one chain of as many
// dependent single-precision additions as the list has entries, in order
// (the build does not reassociate float additions, so this stays a chain).
void bareDependentFloatAdds(benchmark::State &state, const RegionList &(*regions)()) {
    const RegionList &list = regions();
    for (auto _ : state) {
        float acc = 0.0f;
        for (float weight : list.weights) acc = acc + weight;
        benchmark::DoNotOptimize(acc);
    }
    reportGathered(state, list.weights.size());
}

// The weighted average's own work as one bare loop over the whole list:
// the gathers, the products and the chain of additions, without regions.
void bareWeightedGatherChain(benchmark::State &state, const RegionList &(*regions)()) {
    const std::vector<uint32_t> &pixels = frame();
    const RegionList &list = regions();
    for (auto _ : state) {
        float acc = 0.0f;
        for (size_t i = 0; i < list.indices.size(); ++i) {
            const float term = static_cast<float>(pixels[list.indices[i]]) * list.weights[i];
            acc = acc + term;
        }
        benchmark::DoNotOptimize(acc);
    }
    reportGathered(state, list.indices.size());
}

void moments(benchmark::State &state, const char *implementation) {
    if (!tavrix::stats::useMomentImplementation(implementation)) {
        state.SkipWithError("implementation not supported on this CPU");
        return;
    }
    const std::vector<uint32_t> &pixels = frame();
    AllocMomentsUI32(kSide, kSide);
    float results[6];
    for (auto _ : state) {
        ProcMomentsUI32F32(pixels.data(), 0, results);
        benchmark::DoNotOptimize(results);
        benchmark::ClobberMemory();
    }
    FreeMoments();
    tavrix::stats::useMomentImplementation(nullptr);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}

} // namespace

// The macro pastes the function name into an identifier: no qualified name.
using tavrix::bench::memcpyBaseline;
BENCHMARK_CAPTURE(memcpyBaseline, frame_64MiB, kFrameBytes)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(moments, avx2_4096x4096, "avx2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(moments, scalar_4096x4096, "scalar")->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(bareGatherAndSum, random_1000x4000, randomRegions)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bareGatherAndSumAvx2, random_1000x4000, randomRegions)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bareWeightedGatherChain, random_1000x4000, randomRegions)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, average_random_1000x4000, randomRegions, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, weighted_random_1000x4000, randomRegions, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, deviation_random_1000x4000, randomRegions, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(bareGatherAndSum, inorder_all, wholeFrameInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bareGatherAndSumAvx2, inorder_all, wholeFrameInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bareDependentFloatAdds, inorder_all, wholeFrameInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bareWeightedGatherChain, inorder_all, wholeFrameInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, average_inorder_all, wholeFrameInOrder, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, weighted_inorder_all, wholeFrameInOrder, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, deviation_inorder_all, wholeFrameInOrder, 2)->Unit(benchmark::kMillisecond);
