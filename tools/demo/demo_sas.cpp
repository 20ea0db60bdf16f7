// Demo section: scattering analysis. The Guinier/Porod analysis of the
// built-in curve of spheres of mean radius 50 Angstrom with a 10 % spread of
// radii, its main results beside the exact values of that size
// distribution, and the analyses per second on this machine.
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
    return ok;
}

} // namespace tavrix::demo
