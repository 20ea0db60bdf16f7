// The Guinier/Porod analysis of the built-in 1000-point sphere curve with a
// Guinier window of 30 and a Porod window of 100 points, in analyses per
// second (items/s), with each stage alone to show where the time goes, and
// memcpy of the curve's 12 kB beside it. Beside them the automatic analysis
// (windows searched) of the same curve, with the Guinier window searched and
// a Porod window of 100 (the Python package's defaults), of the curve with
// fixed windows through the same entry point, of the curve with its first
// 30 points shadowed (the Guinier window's start searched past them), and of a million-point curve
// with a million-point Porod window (the tool's --porod 1000000).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BenchUtil.h"
#include "ScatteringCurves.h"
#include "libTavrix.h"
#include "sas/SasStruct.h"

namespace {

constexpr int kGuinierWindow = 30;
constexpr int kPorodWindow = 100;

tavrix::samples::ScatteringCurve &curve() {
    static tavrix::samples::ScatteringCurve c = tavrix::samples::addNoise(tavrix::samples::builtInCurve(), 1);
    return c;
}

int64_t curveBytes() { return static_cast<int64_t>(curve().size() * 3 * sizeof(float)); }

void fullAnalysis(benchmark::State &state) {
    auto &c = curve();
    float result[48];
    for (auto _ : state) {
        KV_ProcessPorodGuinier(0, kPorodWindow, 0, kGuinierWindow, c.q.data(), c.intensity.data(), c.error.data(),
                               static_cast<int>(c.size()), result);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * curveBytes());
}

// One stage on a record that the earlier stages have filled.
template <int Stage>
void singleStage(benchmark::State &state) {
    auto &c = curve();
    const int n = static_cast<int>(c.size());
    _extrapolPar filled;
    tavrix::sas::clearRecord(filled, kPorodWindow, kGuinierWindow);
    ExtraPorod(filled, c.q.data(), c.intensity.data(), c.error.data(), n);
    ExtraGuinier(filled, c.q.data(), c.intensity.data(), c.error.data(), n);
    for (auto _ : state) {
        _extrapolPar record = filled;
        record.PorodCount = kPorodWindow;
        record.GuinierCount = kGuinierWindow;
        record.Param[1] = record.Param[3] = 0.0f;  // as the driver starts the Porod stage
        int status;
        if (Stage == 0) status = ExtraPorod(record, c.q.data(), c.intensity.data(), c.error.data(), n);
        if (Stage == 1) status = ExtraGuinier(record, c.q.data(), c.intensity.data(), c.error.data(), n);
        if (Stage == 2) status = CalcStructParam(record, c.q.data(), c.intensity.data(), c.error.data(), n);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
}

// KV_AnalyseCurve with both windows chosen (guinier = porod = 0) or fixed.
void automaticAnalysis(benchmark::State &state, int guinier, int porod) {
    auto &c = curve();
    float result[48];
    KV_AnalysisOptions options{};
    options.guinierPoints = guinier;
    options.porodPoints = porod;
    KV_AnalysisReport report;
    for (auto _ : state) {
        KV_AnalyseCurve(c.q.data(), c.intensity.data(), c.error.data(), static_cast<int>(c.size()), &options, result,
                        &report);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(report);
    }
    state.counters["guinier"] = report.guinierCount;
    state.counters["porod"] = report.porodCount;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * curveBytes());
}

// The same curve with its first 30 points in a beamstop's shadow (at 30 %
// of their intensity): the Guinier window's start is searched past them.
void shadowedStartAnalysis(benchmark::State &state) {
    static const tavrix::samples::ScatteringCurve c = [] {
        tavrix::samples::ScatteringCurve shadowed = curve();
        for (size_t i = 0; i < 30; ++i) shadowed.intensity[i] *= 0.3f, shadowed.error[i] *= 0.3f;
        return shadowed;
    }();
    float result[48];
    KV_AnalysisReport report;
    for (auto _ : state) {
        KV_AnalyseCurve(c.q.data(), c.intensity.data(), c.error.data(), static_cast<int>(c.size()), nullptr, result,
                        &report);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(report);
    }
    state.counters["first"] = report.guinierFirst;
    state.counters["guinier"] = report.guinierCount;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * curveBytes());
}

// A million points from q = 0.004 to 0.6 (the built-in spheres, 1 % noise),
// analysed with the whole curve as the Porod window: the free-exponent
// search over the tail is a one-dimensional minimisation over logarithms
// taken once.
tavrix::samples::ScatteringCurve &millionPointCurve() {
    static tavrix::samples::ScatteringCurve c = [] {
        tavrix::samples::CurveLayout layout;
        layout.points = 1000000;
        layout.background = 5e-3;
        return tavrix::samples::addNoise(
            tavrix::samples::makeSphereCurve(tavrix::samples::SphereEnsemble(50.0, 0.1, 1000.0), layout), 2);
    }();
    return c;
}

void millionPointPorodWindow(benchmark::State &state) {
    auto &c = millionPointCurve();
    float result[48];
    KV_AnalysisOptions options{};
    options.porodPoints = static_cast<int32_t>(c.size());
    KV_AnalysisReport report;
    for (auto _ : state) {
        KV_AnalyseCurve(c.q.data(), c.intensity.data(), c.error.data(), static_cast<int>(c.size()), &options, result,
                        &report);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.size() * 3 * sizeof(float)));
}

} // namespace

using tavrix::bench::memcpyBaseline;

BENCHMARK_CAPTURE(memcpyBaseline, curve_12kB, size_t(1000 * 3 * sizeof(float)));
BENCHMARK(fullAnalysis)->Name("analysis/1000_points_windows_30_100");
BENCHMARK_TEMPLATE(singleStage, 0)->Name("stage/ExtraPorod_100");
BENCHMARK_TEMPLATE(singleStage, 1)->Name("stage/ExtraGuinier_30");
BENCHMARK_TEMPLATE(singleStage, 2)->Name("stage/CalcStructParam_1000");
BENCHMARK_CAPTURE(automaticAnalysis, fixed_windows_30_100, 30, 100)->Name("auto/1000_points_fixed_windows_30_100");
BENCHMARK_CAPTURE(automaticAnalysis, guinier_searched_porod_100, 0, 100)
    ->Name("auto/1000_points_guinier_searched_porod_100");
BENCHMARK_CAPTURE(automaticAnalysis, windows_searched, 0, 0)->Name("auto/1000_points_windows_searched");
BENCHMARK(shadowedStartAnalysis)->Name("auto/1000_points_windows_searched_30_shadowed");
BENCHMARK_CAPTURE(memcpyBaseline, curve_12MB, size_t(1000000 * 3 * sizeof(float)));
BENCHMARK(millionPointPorodWindow)->Name("auto/1000000_points_porod_window_1000000")->Unit(benchmark::kMillisecond);
