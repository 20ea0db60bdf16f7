// Detector statistics speed: ROI statistics over a 4096 x 4096 frame of
// counts (1,000 regions of 4,000 random indices, and one region of all
// pixels in order) with each selector, beside a bare gather-and-sum of the
// same indices; the moments of the frame beside memcpy of its bytes.
//
//   bench_stats --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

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
BENCHMARK_CAPTURE(roiStatistics, average_random_1000x4000, randomRegions, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, weighted_random_1000x4000, randomRegions, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, deviation_random_1000x4000, randomRegions, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(bareGatherAndSum, inorder_all, wholeFrameInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, average_inorder_all, wholeFrameInOrder, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, weighted_inorder_all, wholeFrameInOrder, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(roiStatistics, deviation_inorder_all, wholeFrameInOrder, 2)->Unit(benchmark::kMillisecond);
