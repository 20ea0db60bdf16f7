// Demo section: scattering analysis. The Guinier/Porod analysis of the
// built-in curve of spheres of mean radius 50 Angstrom with a 10 % spread of
// radii, its main results beside the exact values of that size
// distribution, the same curve with both windows chosen by the automatic
// analysis and its quality flags, and the analyses per second on this
// machine.
#include <cmath>
#include <cstdio>

#include "Demo.h"
#include "ScatteringCurves.h"
#include "libTavrix.h"

namespace tavrix::demo {

namespace {

struct Figure {
    const char *name;
    const char *unit;
    int index;          // in the result array
    double exact;
    double tolerance;   // relative
};

// The automatic analysis of the same curve with the noise of a measurement
// (its chi-squares are then near 1): the windows it chose, Rg with the
// spread over neighbouring windows, and the flags it raised. A polydisperse
// sphere is globular and reaches the Porod law, so no flag is expected;
// Rg carries the Guinier law's bias at qmax Rg 1.3 and the noise.
bool demoAutomaticAnalysis(const samples::SphereEnsemble &spheres, const samples::ScatteringCurve &noiseless) {
    const samples::ScatteringCurve curve = samples::addNoise(noiseless, 1);
    const int n = static_cast<int>(curve.size());
    float result[48];
    KV_AnalysisReport report;
    const int status = KV_AnalyseCurve(curve.q.data(), curve.intensity.data(), curve.error.data(), n, nullptr,
                                       result, &report);
    const double deviation = result[3] / spheres.radiusOfGyration() - 1.0;
    const bool good = status == 0 && std::fabs(deviation) <= 0.015 && report.flags == 0;
    std::printf("  with noise, automatic windows: Guinier %d points (q Rg %.2f .. %.2f, %s), Porod %d points (exponent %.2f)\n",
                report.guinierCount, report.qMinRg, report.qMaxRg,
                report.shapeHint == KV_SHAPE_GLOBULAR ? "globular" : "not globular", report.porodCount,
                report.porodExponent);
    std::printf("  %-18s %12.6g %-6s (exact %12.6g, %+.3f %%, +- %.3g with the window spread)%s\n", "Rg", result[3],
                "A", spheres.radiusOfGyration(), 100.0 * deviation, report.rgErr, good ? "" : "  <-- off");
    if (report.flags == 0) std::printf("  flags: none\n");
    for (uint32_t bit = 1; bit != 0; bit <<= 1)
        if (report.flags & bit) std::printf("  flag: %s\n", KV_AnalysisFlagText(bit));
    const double seconds = bestSeconds(5, [&] {
        for (int i = 0; i < 100; ++i)
            KV_AnalyseCurve(curve.q.data(), curve.intensity.data(), curve.error.data(), n, nullptr, result, &report);
    });
    std::printf("  %.0f automatic analyses per second\n", 100.0 / seconds);
    return good;
}

} // namespace

bool demoScattering() {
    const samples::SphereEnsemble spheres = samples::builtInSpheres();
    samples::ScatteringCurve curve = samples::builtInCurve();
    const int n = static_cast<int>(curve.size());
    float result[48];
    auto analyse = [&] {
        KV_ProcessPorodGuinier(0, 100, 0, 30, curve.q.data(), curve.intensity.data(), curve.error.data(), n, result);
    };
    analyse();

    std::printf("Scattering: spheres R = 50 A, 10 %% spread, %d points q = %.3f .. %.3f 1/A, "
                "Guinier window 30, Porod window 100\n",
                n, curve.q.front(), curve.q.back());
    // Rg carries the Guinier law's own bias (+0.7 % at qmax Rg = 0.87); the
    // others are checked to what a sound analysis reaches on noiseless data.
    const Figure figures[] = {
        {"Rg", "A", 3, spheres.radiusOfGyration(), 0.01},
        {"I0", "", 1, spheres.forwardIntensity(), 0.002},
        {"invariant", "1/A^3", 28, spheres.invariant(), 0.0005},
        {"Porod volume", "A^3", 44, spheres.porodVolume(), 0.003},
        {"Porod constant c4", "1/A^4", 8, spheres.porodConstant(), 0.005},
    };
    bool ok = true;
    for (const Figure &f : figures) {
        const double deviation = result[f.index] / f.exact - 1.0;
        const bool good = std::fabs(deviation) <= f.tolerance;
        ok = ok && good;
        std::printf("  %-18s %12.6g %-6s (exact %12.6g, %+.3f %%)%s\n", f.name, result[f.index], f.unit, f.exact,
                    100.0 * deviation, good ? "" : "  <-- off");
    }
    const double seconds = bestSeconds(5, [&] {
        for (int i = 0; i < 200; ++i) analyse();
    });
    std::printf("  %.0f analyses per second\n", 200.0 / seconds);
    return demoAutomaticAnalysis(spheres, curve) && ok;
}

} // namespace tavrix::demo
