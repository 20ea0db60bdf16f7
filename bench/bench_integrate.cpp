// Radial integration speed on a 2048 x 2048 frame (pixels of 75 um at
// 0.3 m, the beam near the centre, slight tilts), beside memcpy of the
// frame's 16 MiB in the same run: plan making, a 1-D curve of 1,000 bins
// from int32 (with the detector's gap flags, with them masked in the plan
// as well, and without gaps), uint16 and float32 frames under each error
// model, and a cake of 1,000 x 360 bins.
//
// On a shared machine, compare the fastest repetitions, interleaved:
//   bench_integrate --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//                   --benchmark_report_aggregates_only=true   (the "_min" rows)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "BenchUtil.h"
#include "libTavrix.h"

namespace {

constexpr uint32_t kSide = 2048;
constexpr size_t kPixels = size_t(kSide) * kSide;

KV_IntegrationGeometry geometry() {
    KV_IntegrationGeometry g{};
    g.rows = g.columns = kSide;
    g.pixelSize1 = g.pixelSize2 = 75e-6;
    g.distance = 0.3;
    g.poni1 = 0.0771;
    g.poni2 = 0.0765;
    g.rot1 = 0.01;
    g.rot2 = -0.005;
    g.wavelength = 1e-10;
    return g;
}

KV_IntegrationSetup setup(uint32_t azimuthalBins, int32_t errorModel) {
    KV_IntegrationSetup s{};
    s.radialBins = 1000;
    s.azimuthalBins = azimuthalBins;
    s.unit = KV_RADIAL_Q_NM;
    s.solidAngle = 1;
    s.polarization = 0.99;
    s.errorModel = errorModel;
    return s;
}

// Rings of counts over a background, with module gaps (flag -1) of 7
// columns every 256 and 17 rows every 512, as a hybrid-pixel detector
// delivers them.
template <typename Pixel, bool Gaps = true>
const std::vector<Pixel> &frame() {
    static const std::vector<Pixel> pixels = [] {
        std::vector<Pixel> out(kPixels);
        std::mt19937 rng(5);
        for (uint32_t i = 0; i < kSide; ++i)
            for (uint32_t j = 0; j < kSide; ++j) {
                const double r = std::hypot(i - 1028.0, j - 1020.0);
                const double v = 50 + 2000 * std::exp(-std::pow((r - 600) / 20, 2)) + rng() % 20;
                Pixel p = Pixel(v);
                if constexpr (Gaps && std::is_same_v<Pixel, int32_t>)
                    if (j % 256 >= 249 || i % 512 >= 495) p = -1;
                out[size_t(i) * kSide + j] = p;
            }
        return out;
    }();
    return pixels;
}

// The gaps of the frame above as a plan's mask, as a host that knows its
// detector gives it.
const std::vector<uint8_t> &gapMask() {
    static const std::vector<uint8_t> mask = [] {
        std::vector<uint8_t> out(kPixels);
        const std::vector<int32_t> &pixels = frame<int32_t>();
        for (size_t k = 0; k < kPixels; ++k) out[k] = pixels[k] < 0;
        return out;
    }();
    return mask;
}

struct Plan {
    KV_IntegrationPlan *plan;
    explicit Plan(const KV_IntegrationSetup &s) {
        const KV_IntegrationGeometry g = geometry();
        plan = KV_CreateIntegrationPlan(&g, &s, nullptr);
    }
    ~Plan() { KV_FreeIntegrationPlan(plan); }
};

void planMaking(benchmark::State &state) {
    const KV_IntegrationGeometry g = geometry();
    const KV_IntegrationSetup s = setup(uint32_t(state.range(0)), KV_ERRORS_POISSON);
    for (auto _ : state) {
        KV_IntegrationPlan *plan = KV_CreateIntegrationPlan(&g, &s, nullptr);
        benchmark::DoNotOptimize(plan);
        KV_FreeIntegrationPlan(plan);
    }
    Plan plan(s);
    state.counters["plan_bytes_per_pixel"] = double(KV_IntegrationPlanBytes(plan.plan)) / kPixels;
}

template <typename Pixel, bool Gaps = true>
void integrateFrame(benchmark::State &state, int32_t pixelType, uint32_t azimuthalBins, int32_t errorModel,
                    bool maskGaps = false) {
    KV_IntegrationSetup s = setup(azimuthalBins, errorModel);
    if (maskGaps) s.mask = gapMask().data();
    Plan plan(s);
    const std::vector<Pixel> &pixels = frame<Pixel, Gaps>();
    const size_t bins = size_t(1000) * std::max<uint32_t>(1, azimuthalBins);
    std::vector<double> intensity(bins), sigma(bins);
    std::vector<uint64_t> count(bins);
    KV_IntegrationResult out{intensity.data(), sigma.data(), nullptr, nullptr, nullptr, count.data()};
    for (auto _ : state) {
        if (KV_Integrate(plan.plan, pixels.data(), pixelType, &out) != KV_INTEGRATION_OK) state.SkipWithError("failed");
        benchmark::DoNotOptimize(intensity.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * sizeof(Pixel)));
}

double fastest(const std::vector<double> &times) { return *std::min_element(times.begin(), times.end()); }

// BENCHMARK_CAPTURE pastes the function name into an identifier.
void integrateInt32(benchmark::State &state, uint32_t azimuthalBins, int32_t errorModel) {
    integrateFrame<int32_t>(state, KV_PIXELS_INT32, azimuthalBins, errorModel);
}
void integrateInt32MaskedGaps(benchmark::State &state, uint32_t azimuthalBins, int32_t errorModel) {
    integrateFrame<int32_t>(state, KV_PIXELS_INT32, azimuthalBins, errorModel, true);
}
void integrateInt32NoGaps(benchmark::State &state, uint32_t azimuthalBins, int32_t errorModel) {
    integrateFrame<int32_t, false>(state, KV_PIXELS_INT32, azimuthalBins, errorModel);
}
void integrateUint16(benchmark::State &state, uint32_t azimuthalBins, int32_t errorModel) {
    integrateFrame<uint16_t>(state, KV_PIXELS_UINT16, azimuthalBins, errorModel);
}
void integrateFloat32(benchmark::State &state, uint32_t azimuthalBins, int32_t errorModel) {
    integrateFrame<float>(state, KV_PIXELS_FLOAT32, azimuthalBins, errorModel);
}

using tavrix::bench::memcpyBaseline;
BENCHMARK_CAPTURE(memcpyBaseline, frame_16MiB, kPixels * sizeof(int32_t))->ComputeStatistics("min", fastest);
BENCHMARK(planMaking)->Arg(0)->Arg(360)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateInt32, int32_1d_none, 0, KV_ERRORS_NONE)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateInt32, int32_1d_poisson, 0, KV_ERRORS_POISSON)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateInt32MaskedGaps, int32_1d_poisson_gaps_masked, 0, KV_ERRORS_POISSON)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateInt32NoGaps, int32_1d_none_no_gaps, 0, KV_ERRORS_NONE)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateInt32NoGaps, int32_1d_poisson_no_gaps, 0, KV_ERRORS_POISSON)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateInt32, int32_1d_azimuthal, 0, KV_ERRORS_AZIMUTHAL)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateUint16, uint16_1d_poisson, 0, KV_ERRORS_POISSON)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateFloat32, float32_1d_poisson, 0, KV_ERRORS_POISSON)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateInt32, int32_2d_360_none, 360, KV_ERRORS_NONE)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(integrateInt32, int32_2d_360_poisson, 360, KV_ERRORS_POISSON)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(memcpyBaseline, frame_16MiB_again, kPixels * sizeof(int32_t))->ComputeStatistics("min", fastest);

} // namespace
