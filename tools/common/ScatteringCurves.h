// Sample small-angle scattering curves with known answers, shared by the
// tests, the benchmark and the demo: homogeneous spheres, monodisperse or
// with a Gaussian spread of radii, computed in double precision, optionally
// with a flat background and Gaussian noise.
#ifndef TAVRIX_TOOLS_SCATTERINGCURVES_H
#define TAVRIX_TOOLS_SCATTERINGCURVES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrix::samples {

// A curve as the analysis takes it: ascending q, intensities, errors.
struct ScatteringCurve {
    std::vector<float> q;
    std::vector<float> intensity;
    std::vector<float> error;
    size_t size() const { return q.size(); }
};

// [3 (sin x - x cos x) / x^3]^2, the form factor of a homogeneous sphere at
// x = qR; 1 at x = 0.
double sphereFormFactor(double x);

// Homogeneous spheres whose radii follow a Gaussian of mean `meanRadius` and
// standard deviation relativeWidth * meanRadius (cut at 5 standard
// deviations; relativeWidth 0 is the monodisperse sphere), scaled to the
// forward intensity I(0) = forwardIntensity. The exact structural values
// come from the same radius quadrature as the curve.
class SphereEnsemble {
public:
    SphereEnsemble(double meanRadius, double relativeWidth, double forwardIntensity);

    // I(q) without background.
    double intensity(double q) const;

    double forwardIntensity() const { return forwardIntensity_; }
    // sqrt(3/5 <R^8>/<R^6>)
    double radiusOfGyration() const;
    // <V^2>/<V>, which is 4/3 pi R^3 for one radius
    double porodVolume() const;
    // integral of q^2 I(q) from 0 to infinity: 2 pi^2 I(0) / porodVolume
    double invariant() const;
    // the Porod law's amplitude, lim I(q) q^4 averaged over the oscillations:
    // I(0) 9 <R^2> / (2 <R^6>)
    double porodConstant() const;

private:
    double moment(int power) const;  // <R^power> over the distribution

    std::vector<double> radius_;
    std::vector<double> weight_;          // distribution weight of each radius
    std::vector<double> scatteringWeight_;  // weight R^6 (V^2), normalised to sum 1
    double forwardIntensity_;
};

struct CurveLayout {
    size_t points = 1000;
    double qFirst = 0.004;    // 1/Angstrom
    double qLast = 0.6;
    double background = 0.0;  // flat background added to I
    double relativeError = 0.01;  // error = relativeError * (I + background)
};

// The noise-free curve on an evenly spaced q grid.
ScatteringCurve makeSphereCurve(const SphereEnsemble &spheres, const CurveLayout &layout);

// A copy of `curve` with each intensity moved by a Gaussian draw of its own
// error; the same seed gives the same draw.
ScatteringCurve addNoise(const ScatteringCurve &curve, uint64_t seed);

// The demo's and the benchmark's curve: spheres of mean radius 50 Angstrom
// with a 10 % spread, I(0) = 1000, 1000 points from q = 0.004 to 0.6.
SphereEnsemble builtInSpheres();
ScatteringCurve builtInCurve();

} // namespace tavrix::samples

#endif
