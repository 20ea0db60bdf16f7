// Detector statistics speed: ROI statistics with each selector over frames
// of counts, beside a bare gather-and-sum of the same indices (a plain loop
// and one with AVX2 gathers): on a 4096 x 4096 frame 1,000 regions of 4,000
// random indices (also over a copy of the frame on huge pages), 4 regions
// of 1,000,000 random indices, 1,000 rectangles of 64 x 64 pixels and one
// region of all pixels in order; on a 2048 x 2048 frame 1,000 regions of
// random sizes (1 to 8,000) of random indices and all pixels in order; on a
// 256 x 256 frame 100 small regions of random indices. The moments of the
// large frame stand beside memcpy of its bytes. The weighted average over
// the in-order list is a chain of dependent single-precision additions
// (their order is part of its result), so it stands beside a bare chain of
// as many additions and beside the same weighted sum written as one bare
// loop; per_entry (seconds per list entry) is the figure to compare there.
//
//   bench_stats --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <sys/mman.h>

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

const std::vector<uint32_t> &frameOfSide(uint32_t side) {
    static const std::vector<uint32_t> large = tavrix::samples::makeDetectorFrame32(kSide, kSide).pixels;
    static const std::vector<uint32_t> medium = tavrix::samples::makeDetectorFrame32(2048, 2048).pixels;
    static const std::vector<uint32_t> small = tavrix::samples::makeDetectorFrame32(256, 256).pixels;
    return side == kSide ? large : side == 2048 ? medium : small;
}

const std::vector<uint32_t> &frame() { return frameOfSide(kSide); }

struct RegionList {
    const std::vector<uint32_t> *pixels = nullptr;
    std::vector<uint32_t> indices;
    std::vector<float> weights;
    std::vector<uint32_t> sizes;
};

// Regions of the given sizes, each entry a random pixel of a side x side
// frame, with random weights.
RegionList randomList(uint32_t side, const std::vector<uint32_t> &sizes, uint32_t seed) {
    RegionList out;
    out.pixels = &frameOfSide(side);
    out.sizes = sizes;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> weight(0.5f, 1.5f);
    uint64_t total = 0;
    for (uint32_t size : sizes) total += size;
    for (uint64_t i = 0; i < total; ++i) {
        out.indices.push_back(rng() % (side * side));
        out.weights.push_back(weight(rng));
    }
    return out;
}

// One region of all pixels of a side x side frame in order.
RegionList inOrderList(uint32_t side) {
    RegionList out;
    out.pixels = &frameOfSide(side);
    out.sizes = {side * side};
    for (uint32_t i = 0; i < side * side; ++i) {
        out.indices.push_back(i);
        out.weights.push_back(1.0f + float(i % 7) * 0.125f);
    }
    return out;
}

const RegionList &randomRegions() {
    static const RegionList list = randomList(kSide, std::vector<uint32_t>(kRegions, kRegionSize), 2024);
    return list;
}

// The same regions over a copy of the frame on transparent huge pages, as
// numpy allocates large arrays: no page walks bound the plain gathers there.
const RegionList &randomRegionsOnHugePages() {
    static std::vector<uint32_t> pixels;
    static const RegionList list = [] {
        RegionList out = randomRegions();
        constexpr uintptr_t kHugePage = uintptr_t(1) << 21;
        pixels.reserve(frame().size() + kHugePage / sizeof(uint32_t));
        const uintptr_t start = (uintptr_t(pixels.data()) + kHugePage - 1) & ~(kHugePage - 1);
        madvise(reinterpret_cast<void *>(start), kFrameBytes, MADV_HUGEPAGE);  // a hint: may be refused
        pixels.assign(frame().begin(), frame().end());
        out.pixels = &pixels;
        return out;
    }();
    return list;
}

const RegionList &fewLargeRandomRegions() {
    static const RegionList list = randomList(kSide, std::vector<uint32_t>(4, 1000000), 2025);
    return list;
}

const RegionList &randomRegionsMediumFrame() {
    static const RegionList list = [] {
        std::mt19937 rng(2026);
        std::vector<uint32_t> sizes(kRegions);
        for (uint32_t &size : sizes) size = 1 + rng() % 8000;
        return randomList(2048, sizes, 2027);
    }();
    return list;
}

const RegionList &smallRegionsSmallFrame() {
    static const RegionList list = randomList(256, std::vector<uint32_t>(100, 1000), 2028);
    return list;
}

// 1,000 rectangles of 64 x 64 pixels at random places, row after row.
const RegionList &rectangles() {
    static const RegionList list = [] {
        RegionList out;
        out.pixels = &frame();
        std::mt19937 rng(2029);
        for (uint32_t r = 0; r < kRegions; ++r) {
            const uint32_t x = rng() % (kSide - 64), y = rng() % (kSide - 64);
            for (uint32_t row = 0; row < 64; ++row)
                for (uint32_t column = 0; column < 64; ++column) {
                    out.indices.push_back((y + row) * kSide + x + column);
                    out.weights.push_back(1.0f + float(column % 7) * 0.125f);
                }
            out.sizes.push_back(64 * 64);
        }
        return out;
    }();
    return list;
}

const RegionList &wholeFrameInOrder() {
    static const RegionList list = inOrderList(kSide);
    return list;
}

const RegionList &wholeMediumFrameInOrder() {
    static const RegionList list = inOrderList(2048);
    return list;
}

void reportGathered(benchmark::State &state, size_t entries) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(entries));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(entries * sizeof(uint32_t)));
    state.counters["per_entry"] = benchmark::Counter(
        double(entries), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void roiStatistics(benchmark::State &state, const RegionList &(*regions)(), int selector) {
    const RegionList &list = regions();
    const std::vector<uint32_t> &pixels = *list.pixels;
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
    const RegionList &list = regions();
    const std::vector<uint32_t> &pixels = *list.pixels;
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
    const RegionList &list = regions();
    const std::vector<uint32_t> &pixels = *list.pixels;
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
    const RegionList &list = regions();
    const std::vector<uint32_t> &pixels = *list.pixels;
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
    if (!tavrix::stats::momentKernels.force(implementation)) {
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
    tavrix::stats::momentKernels.force(nullptr);
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}

// The reentrant form on the same frame: the claim of the work buffer and the
// call's own column sums (a malloc and free of 16 KiB per frame) against the
// process-wide path above.
void momentsReentrant(benchmark::State &state, bool ownSums) {
    const std::vector<uint32_t> &pixels = frame();
    std::vector<uint32_t> sums(kSide);
    float results[6];
    for (auto _ : state) {
        KV_ComputeMoments(pixels.data(), kSide, kSide, 0, ownSums ? nullptr : sums.data(), results);
        benchmark::DoNotOptimize(results);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}

} // namespace

// The macro pastes the function name into an identifier: no qualified name.
using tavrix::bench::memcpyBaseline;
BENCHMARK_CAPTURE(memcpyBaseline, frame_64MiB, kFrameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(memcpyBaseline, frame_16MiB, kFrameBytes / 4)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(moments, avx2_4096x4096, "avx2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(moments, scalar_4096x4096, "scalar")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(momentsReentrant, reentrant_caller_sums_4096x4096, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(momentsReentrant, reentrant_own_sums_4096x4096, true)->Unit(benchmark::kMillisecond);

// The random and in-order cases, each beside its bare gathers.
#define TAVRIX_ROI_CASE(name, regions)                                                                       \
    BENCHMARK_CAPTURE(bareGatherAndSum, name, regions)->Unit(benchmark::kMillisecond);                       \
    BENCHMARK_CAPTURE(bareGatherAndSumAvx2, name, regions)->Unit(benchmark::kMillisecond);                   \
    BENCHMARK_CAPTURE(bareWeightedGatherChain, name, regions)->Unit(benchmark::kMillisecond);                \
    BENCHMARK_CAPTURE(roiStatistics, average_##name, regions, 0)->Unit(benchmark::kMillisecond);             \
    BENCHMARK_CAPTURE(roiStatistics, weighted_##name, regions, 1)->Unit(benchmark::kMillisecond);            \
    BENCHMARK_CAPTURE(roiStatistics, deviation_##name, regions, 2)->Unit(benchmark::kMillisecond)

TAVRIX_ROI_CASE(random_1000x4000, randomRegions);
TAVRIX_ROI_CASE(hugepages_random_1000x4000, randomRegionsOnHugePages);
TAVRIX_ROI_CASE(random_4x1000000, fewLargeRandomRegions);
TAVRIX_ROI_CASE(random2048_1000xupto8000, randomRegionsMediumFrame);
TAVRIX_ROI_CASE(random256_100x1000, smallRegionsSmallFrame);
TAVRIX_ROI_CASE(rectangles_1000x64x64, rectangles);

BENCHMARK_CAPTURE(bareDependentFloatAdds, inorder_all, wholeFrameInOrder)->Unit(benchmark::kMillisecond);
TAVRIX_ROI_CASE(inorder_all, wholeFrameInOrder);
BENCHMARK_CAPTURE(bareDependentFloatAdds, inorder2048_all, wholeMediumFrameInOrder)->Unit(benchmark::kMillisecond);
TAVRIX_ROI_CASE(inorder2048_all, wholeMediumFrameInOrder);
