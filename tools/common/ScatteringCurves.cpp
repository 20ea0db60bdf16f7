// Sphere scattering curves in double precision.
#include "ScatteringCurves.h"

#include <cmath>
#include <random>

namespace tavrix::samples {

namespace {

// Builds a table of radii once, in the SphereEnsemble constructor, and answers later queries from
// it. Two weight lists run parallel to radius_: weight_ feeds moment(), from which radius of
// gyration, volume, invariant and Porod constant follow, while scatteringWeight_ feeds
// intensity(). makeSphereCurve samples intensity() on a q grid and derives errors from the values;
// addNoise then uses those errors, so it works on a finished curve.
constexpr double kPi = 3.141592653589793;
// Simpson's rule over the radius distribution; at q = 0.6 and R = 50 the
// integrand oscillates about ten times across the distribution, so this many
// nodes keep the curve exact to double rounding in practice.
constexpr int kRadiusNodes = 801;
constexpr double kCutWidths = 5.0;

} // namespace

double sphereFormFactor(double x) {
    double amplitude;
    const double x2 = x * x;
    // At the switch the first omitted term, x^8 / 1330560, is below 3e-17, so the series loses
    // nothing, and it also avoids 0/0 at x = 0.
    if (std::fabs(x) < 0.05) {
        // The closed form loses digits to cancellation at small x.
        amplitude = 1.0 - x2 / 10.0 + x2 * x2 / 280.0 - x2 * x2 * x2 / 15120.0;
    } else {
        amplitude = 3.0 * (std::sin(x) - x * std::cos(x)) / (x2 * x);
    }
    return amplitude * amplitude;
}

SphereEnsemble::SphereEnsemble(double meanRadius, double relativeWidth, double forwardIntensity)
    : forwardIntensity_(forwardIntensity) {
    if (relativeWidth <= 0.0) {
        radius_.push_back(meanRadius);
        weight_.push_back(1.0);
    } else {
        const double sigma = relativeWidth * meanRadius;
        const double first = meanRadius - kCutWidths * sigma;
        // Mean 50 with width 0.1 gives sigma 5, so the nodes run from 25 to 75 in steps of 0.0625.
        const double step = 2.0 * kCutWidths * sigma / (kRadiusNodes - 1);
        for (int i = 0; i < kRadiusNodes; ++i) {
            const double r = first + step * i;
            const double simpson = (i == 0 || i == kRadiusNodes - 1) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
            const double z = (r - meanRadius) / sigma;
            // From a relative width of 0.2 upwards the cut reaches zero or negative radii (50 - 5
            // * 10 = 0), which are dropped.
            if (r <= 0.0) continue;
            radius_.push_back(r);
            weight_.push_back(simpson * std::exp(-0.5 * z * z));
        }
    }
    double total = 0.0;
    for (size_t i = 0; i < radius_.size(); ++i) total += weight_[i] * std::pow(radius_[i], 6.0);
    for (size_t i = 0; i < radius_.size(); ++i)
        scatteringWeight_.push_back(weight_[i] * std::pow(radius_[i], 6.0) / total);
}

double SphereEnsemble::moment(int power) const {
    double sum = 0.0, norm = 0.0;
    for (size_t i = 0; i < radius_.size(); ++i) {
        sum += weight_[i] * std::pow(radius_[i], power);
        norm += weight_[i];
    }
    // Dividing by the summed weights cancels the Simpson step and the Gaussian prefactor, which
    // the constructor leaves out.
    return sum / norm;
}

double SphereEnsemble::intensity(double q) const {
    double sum = 0.0;
    for (size_t i = 0; i < radius_.size(); ++i) sum += scatteringWeight_[i] * sphereFormFactor(q * radius_[i]);
    return forwardIntensity_ * sum;
}

double SphereEnsemble::radiusOfGyration() const { return std::sqrt(0.6 * moment(8) / moment(6)); }

double SphereEnsemble::porodVolume() const { return 4.0 / 3.0 * kPi * moment(6) / moment(3); }

double SphereEnsemble::invariant() const { return 2.0 * kPi * kPi * forwardIntensity_ / porodVolume(); }

// At large x the form factor tends to 9 cos^2(x) / x^4, which averages to 9 / (2 x^4); the R^6
// weight then leaves R^2 on top.
double SphereEnsemble::porodConstant() const { return forwardIntensity_ * 9.0 * moment(2) / (2.0 * moment(6)); }

ScatteringCurve makeSphereCurve(const SphereEnsemble &spheres, const CurveLayout &layout) {
    ScatteringCurve curve;
    const double step = layout.points > 1 ? (layout.qLast - layout.qFirst) / (layout.points - 1) : 0.0;
    for (size_t i = 0; i < layout.points; ++i) {
        const double q = layout.qFirst + step * i;
        const double value = spheres.intensity(q) + layout.background;
        curve.q.push_back(static_cast<float>(q));
        curve.intensity.push_back(static_cast<float>(value));
        curve.error.push_back(static_cast<float>(layout.relativeError * value));
    }
    return curve;
}

// Only intensities change; errors stay those of the input curve, and a large error can push an
// intensity below zero.
ScatteringCurve addNoise(const ScatteringCurve &curve, uint64_t seed) {
    ScatteringCurve noisy = curve;
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (size_t i = 0; i < noisy.size(); ++i)
        noisy.intensity[i] = static_cast<float>(curve.intensity[i] + curve.error[i] * gauss(engine));
    return noisy;
}

SphereEnsemble builtInSpheres() { return SphereEnsemble(50.0, 0.10, 1000.0); }

ScatteringCurve builtInCurve() { return makeSphereCurve(builtInSpheres(), CurveLayout{}); }

} // namespace tavrix::samples
