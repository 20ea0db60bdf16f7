// Analyses of the built-in 1000-point sphere curve (Guinier window 30, Porod
// window 100) on 1, 4 and 8 threads at once, in analyses per second over all
// threads (items/s, wall-clock time). Every analysis drives an engine context
// of its own, so the rate should grow with the threads up to the machine's
// cores; memcpy of the curve's 12 kB on as many threads is the baseline.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "BenchUtil.h"
#include "ScatteringCurves.h"
#include "libTavrix.h"

namespace {

constexpr int kGuinierWindow = 30;
constexpr int kPorodWindow = 100;

const tavrix::samples::ScatteringCurve &sharedCurve() {
    static const tavrix::samples::ScatteringCurve c = tavrix::samples::addNoise(tavrix::samples::builtInCurve(), 1);
    return c;
}

void concurrentAnalyses(benchmark::State &state) {
    // Each thread works on a copy of its own, as separate callers would: the
    // same work per analysis on every thread count, and no shared cache lines.
    tavrix::samples::ScatteringCurve c = sharedCurve();
    const int n = static_cast<int>(c.size());
    float result[48];
    for (auto _ : state) {
        KV_ProcessPorodGuinier(0, kPorodWindow, 0, kGuinierWindow, c.q.data(), c.intensity.data(), c.error.data(), n,
                               result);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * 3 * sizeof(float)));
}

// Built before the timed threads start, so that no thread waits on its
// construction.
[[maybe_unused]] const bool curveReady = (sharedCurve(), true);

} // namespace

using tavrix::bench::memcpyBaseline;

BENCHMARK_CAPTURE(memcpyBaseline, curve_12kB, size_t(1000 * 3 * sizeof(float)))
    ->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(concurrentAnalyses)
    ->Name("analysis/1000_points_windows_30_100")
    ->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
