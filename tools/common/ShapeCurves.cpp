// Orientation averages by composite Gauss-Legendre quadrature over the
// cosine of the angle between q and the particle's axis, in double
// precision; the panels follow the fastest oscillation of the integrand.
#include "ShapeCurves.h"

#include <algorithm>
#include <cmath>

namespace tavrix::samples {

namespace {

// Computes scattering curves for ellipsoids, cylinders and core-shell spheres. The first two hand
// a squared amplitude, as a function of the axis cosine x, to orientationAverage, with panelsFor
// choosing the panel count from the largest phase. A core-shell sphere has no axis, so its
// intensity comes straight from amplitude(), normalised by the value at q = 0. makeShapeCurve
// samples a shape through the ParticleShape interface, then adds background and errors.
constexpr double kPi = 3.141592653589793;

// sphere amplitude 3 (sin x - x cos x) / x^3
double sphereAmplitude(double x) {
    if (std::fabs(x) < 0.05) {
        const double x2 = x * x;
        return 1.0 - x2 / 10.0 + x2 * x2 / 280.0 - x2 * x2 * x2 / 15120.0;
    }
    return 3.0 * (std::sin(x) - x * std::cos(x)) / (x * x * x);
}

// 2 J1(x) / x
double discAmplitude(double x) {
    // The next series term, x^4 / 192, is below 1e-18 here, and the branch keeps x = 0 from
    // dividing by zero.
    if (std::fabs(x) < 1e-4) return 1.0 - x * x / 8.0;
    return 2.0 * std::cyl_bessel_j(1.0, x) / x;
}

// sin(x) / x
double sinc(double x) { return std::fabs(x) < 1e-4 ? 1.0 - x * x / 6.0 : std::sin(x) / x; }

// Integral of f over [0, 1] with `panels` panels of 8-point Gauss-Legendre.
template <typename F>
double orientationAverage(F f, int panels) {
    // Positive half of the symmetric nodes on [-1, 1]; the loop mirrors them. The four weights sum
    // to 1, so a constant integrand of 1 averages to 1 and I(0) comes out as the forward
    // intensity. Half the cosine range is enough because the integrands are even in x.
    static const double node[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363};
    static const double weight[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
    double sum = 0.0;
    const double width = 1.0 / panels;
    for (int p = 0; p < panels; ++p) {
        const double centre = (p + 0.5) * width, half = 0.5 * width;
        for (int k = 0; k < 4; ++k)
            sum += weight[k] * half * (f(centre - half * node[k]) + f(centre + half * node[k]));
    }
    return sum;
}

// Keeps each panel to about 2 radians of phase: q = 0.5 with a longest semi-axis of 150 gives
// phase 75 and 38 panels. The minimum of 4 also covers q = 0, where zero panels would divide by
// zero.
int panelsFor(double phase) { return std::max(4, static_cast<int>(std::ceil(phase / 2.0))); }

} // namespace

Ellipsoid::Ellipsoid(double radius, double ratio, double forwardIntensity)
    : radius_(radius), ratio_(ratio), forwardIntensity_(forwardIntensity) {}

double Ellipsoid::intensity(double q) const {
    const double r2 = ratio_ * ratio_ - 1.0;
    auto f = [&](double x) {
        // An ellipsoid seen at cosine x scatters like a sphere of effective radius R sqrt(1 +
        // (ratio^2 - 1) x^2), running from R at x = 0 to ratio * R at x = 1.
        const double a = sphereAmplitude(q * radius_ * std::sqrt(1.0 + r2 * x * x));
        return a * a;
    };
    return forwardIntensity_ * orientationAverage(f, panelsFor(q * radius_ * std::max(1.0, ratio_)));
}

double Ellipsoid::radiusOfGyration() const { return radius_ * std::sqrt((2.0 + ratio_ * ratio_) / 5.0); }

double Ellipsoid::invariant() const {
    return 2.0 * kPi * kPi * forwardIntensity_ / (4.0 / 3.0 * kPi * radius_ * radius_ * radius_ * ratio_);
}

Cylinder::Cylinder(double radius, double length, double forwardIntensity)
    : radius_(radius), length_(length), forwardIntensity_(forwardIntensity) {}

double Cylinder::intensity(double q) const {
    auto f = [&](double x) {
        // The disc factor sees the radius projected across the axis and the sinc factor the half
        // length projected along it, so the larger of the two sets the panel count below.
        const double a = discAmplitude(q * radius_ * std::sqrt(std::max(0.0, 1.0 - x * x))) * sinc(0.5 * q * length_ * x);
        return a * a;
    };
    return forwardIntensity_ * orientationAverage(f, panelsFor(q * std::max(radius_, 0.5 * length_)));
}

double Cylinder::radiusOfGyration() const { return std::sqrt(radius_ * radius_ / 2.0 + length_ * length_ / 12.0); }

double Cylinder::invariant() const {
    return 2.0 * kPi * kPi * forwardIntensity_ / (kPi * radius_ * radius_ * length_);
}

CoreShellSphere::CoreShellSphere(double coreRadius, double shellRadius, double coreContrast, double shellContrast,
                                 double forwardIntensity)
    : coreRadius_(coreRadius), shellRadius_(shellRadius), coreContrast_(coreContrast),
      shellContrast_(shellContrast), forwardIntensity_(forwardIntensity) {}

double CoreShellSphere::amplitude(double q) const {
    const double vc = 4.0 / 3.0 * kPi * std::pow(coreRadius_, 3), vs = 4.0 / 3.0 * kPi * std::pow(shellRadius_, 3);
    // Superposes two full balls: the outer one at shell contrast and the core at the difference.
    // With contrasts 2 and 1 the core region gets 1 + 1 = 2.
    return (coreContrast_ - shellContrast_) * vc * sphereAmplitude(q * coreRadius_) +
           shellContrast_ * vs * sphereAmplitude(q * shellRadius_);
}

double CoreShellSphere::intensity(double q) const {
    // Dividing by A(0)^2 cancels any common scale of the contrasts; A(0) must not be zero, so core
    // and shell contributions may not cancel exactly.
    const double a = amplitude(q), a0 = amplitude(0.0);
    return forwardIntensity_ * a * a / (a0 * a0);
}

// Rg^2 = integral of contrast r^2 dV / integral of contrast dV, with the
// integrals of r^2 and 1 over a ball of radius R: 4 pi R^5 / 5 and 4 pi R^3 / 3.
double CoreShellSphere::radiusOfGyration() const {
    const double d = coreContrast_ - shellContrast_;
    // The common factor 4 pi is left out of both integrals because it cancels in the ratio. Equal
    // contrasts make d zero and leave sqrt(3/5) * shellRadius, the plain sphere.
    const double second = d * std::pow(coreRadius_, 5) / 5.0 + shellContrast_ * std::pow(shellRadius_, 5) / 5.0;
    const double zeroth = d * std::pow(coreRadius_, 3) / 3.0 + shellContrast_ * std::pow(shellRadius_, 3) / 3.0;
    return std::sqrt(second / zeroth);
}

// I(q) = I0 A(q)^2 / A(0)^2 and the integral of q^2 A^2 is 2 pi^2 times the
// integral of the squared contrast.
double CoreShellSphere::invariant() const {
    const double vc = 4.0 / 3.0 * kPi * std::pow(coreRadius_, 3), vs = 4.0 / 3.0 * kPi * std::pow(shellRadius_, 3);
    // Unlike the amplitude, squared contrasts do not superpose, so the shell counts only its own
    // volume, vs - vc.
    const double squared = coreContrast_ * coreContrast_ * vc + shellContrast_ * shellContrast_ * (vs - vc);
    const double a0 = amplitude(0.0);
    return 2.0 * kPi * kPi * squared * forwardIntensity_ / (a0 * a0);
}

ScatteringCurve makeShapeCurve(const ParticleShape &shape, const MeasuredLayout &layout) {
    ScatteringCurve curve;
    const double i0 = shape.forwardIntensity(), background = layout.background * i0;
    const double step = layout.points > 1 ? (layout.qLast - layout.qFirst) / (layout.points - 1) : 0.0;
    for (size_t i = 0; i < layout.points; ++i) {
        const double q = layout.qFirst + step * i;
        const double value = shape.intensity(q) + background;
        // At a ten-thousandth of I0 the fourth root is 10, so the default 0.003 becomes a 3 %
        // error. The floor avoids dividing by zero where the intensity vanishes without
        // background.
        const double relative = layout.lowQError * std::pow(i0 / std::max(value, 1e-30 * i0), 0.25);
        curve.q.push_back(static_cast<float>(q));
        curve.intensity.push_back(static_cast<float>(value));
        curve.error.push_back(static_cast<float>(relative * value));
    }
    return curve;
}

} // namespace tavrix::samples
