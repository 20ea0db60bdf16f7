// Complete Levenberg-Marquardt fits as the analysis drives them: a Guinier
// fit of 30 points and a Porod fit of 100 points (background and amplitude
// adjusted), each from a straight-line-like first estimate, iterated until
// lambda has failed to fall three times in a row, then finished for the
// covariance. Reported in fits per second (items/s); the memcpy of the same
// curve bytes is the usual baseline.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "BenchUtil.h"
#include "libTavrix.h"

namespace {

struct Curve {
    std::vector<float> q, intensity, sigma;
};

// A deterministic 1% ripple stands in for counting noise, so that the fit
// ends at a non-zero chi-square as a measured curve does.
Curve makeCurve(int points, double qFirst, double qLast, double (*law)(double)) {
    Curve curve;
    for (int i = 0; i < points; ++i) {
        double q = qFirst + (qLast - qFirst) * i / (points - 1);
        double value = law(q) * (1.0 + 0.01 * std::sin(7.3 * i));
        curve.q.push_back(static_cast<float>(q));
        curve.intensity.push_back(static_cast<float>(value));
        curve.sigma.push_back(static_cast<float>(0.01 * value + 1e-4));
    }
    return curve;
}

double guinierLaw(double q) { return 1000.0 * std::exp(-900.0 * q * q / 3.0); }
double porodLaw(double q) { return 0.05 + 2e-6 * std::pow(q, -4.0); }

int runFit(Curve &curve, float *a, int paramCount, const int *fitted, int fitCount, ModelFunction model) {
    float **covariance = matrix(paramCount, paramCount);
    float **curvature = matrix(paramCount, paramCount);
    int *lista = ivector(paramCount);
    for (int j = 0; j < fitCount; ++j) lista[j] = fitted[j];
    float chiSquare = 0.0f;
    bool error = false;
    float lambda = -1.0f;
    int points = static_cast<int>(curve.q.size());
    auto call = [&] {
        SASFIT2mrqmin(nullptr, curve.q.data(), curve.intensity.data(), curve.sigma.data(), points, a, paramCount,
                      lista, fitCount, covariance, curvature, &chiSquare, model, &lambda, &error);
    };
    int calls = 1;
    call();
    float previous = lambda;
    int misses = 0;
    while (!error && calls < 200) {
        call();
        ++calls;
        misses = lambda < previous ? 0 : misses + 1;
        if (misses == 3) break;
        previous = lambda;
    }
    if (!error) {
        lambda = 0.0f;
        call();
    }
    free_ivector(lista, paramCount);
    free_matrix(curvature, paramCount, paramCount);
    free_matrix(covariance, paramCount, paramCount);
    return calls;
}

void guinierFit30(benchmark::State &state) {
    Curve curve = makeCurve(30, 0.005, 0.04, guinierLaw);
    const int fitted[2] = {0, 1};
    int calls = 0;
    for (auto _ : state) {
        float a[2] = {900.0f, 700.0f};
        calls = runFit(curve, a, 2, fitted, 2, Guinier);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 30 * 12);
    state.counters["calls"] = calls;
}

void porodFit100(benchmark::State &state) {
    Curve curve = makeCurve(100, 0.2, 0.5, porodLaw);
    const int fitted[2] = {0, 2};
    int calls = 0;
    for (auto _ : state) {
        float a[4] = {0.04f, 0.0f, 3e-6f, 0.0f};
        calls = runFit(curve, a, 4, fitted, 2, Porod);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 100 * 12);
    state.counters["calls"] = calls;
}

} // namespace

BENCHMARK(guinierFit30);
BENCHMARK(porodFit100);
using tavrix::bench::memcpyBaseline;
BENCHMARK_CAPTURE(memcpyBaseline, curve_30_points, size_t(30 * 12));
BENCHMARK_CAPTURE(memcpyBaseline, curve_100_points, size_t(100 * 12));
