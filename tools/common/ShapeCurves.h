// Scattering curves of particle shapes with known answers, for the tests of
// the automatic analysis: ellipsoids of revolution, cylinders and
// core-shell spheres beside the sphere ensembles of ScatteringCurves.h.
// Each shape gives its intensity (orientation-averaged in double
// precision), its exact radius of gyration and its exact invariant
// (2 pi^2 times the integral of the squared contrast, scaled like I).
#ifndef TAVRIX_TOOLS_SHAPECURVES_H
#define TAVRIX_TOOLS_SHAPECURVES_H

#include <cstddef>
#include <memory>
#include <string>

#include "ScatteringCurves.h"

namespace tavrix::samples {

class ParticleShape {
public:
    virtual ~ParticleShape() = default;
    virtual double intensity(double q) const = 0;  // I(0) = forwardIntensity()
    virtual double forwardIntensity() const = 0;
    virtual double radiusOfGyration() const = 0;
    virtual double invariant() const = 0;  // integral of q^2 I(q) over 0 .. infinity
};

// Homogeneous ellipsoid with semi-axes R, R and ratio * R.
class Ellipsoid : public ParticleShape {
public:
    Ellipsoid(double radius, double ratio, double forwardIntensity);
    double intensity(double q) const override;
    double forwardIntensity() const override { return forwardIntensity_; }
    double radiusOfGyration() const override;  // R sqrt((2 + ratio^2) / 5)
    double invariant() const override;         // 2 pi^2 I0 / V

private:
    double radius_, ratio_, forwardIntensity_;
};

// Homogeneous cylinder of radius R and length L.
class Cylinder : public ParticleShape {
public:
    Cylinder(double radius, double length, double forwardIntensity);
    double intensity(double q) const override;
    double forwardIntensity() const override { return forwardIntensity_; }
    double radiusOfGyration() const override;  // sqrt(R^2 / 2 + L^2 / 12)
    double invariant() const override;         // 2 pi^2 I0 / V

private:
    double radius_, length_, forwardIntensity_;
};

// A sphere of radius coreRadius and contrast coreContrast inside a shell
// out to shellRadius of contrast shellContrast (contrasts to the solvent,
// in any unit: only their ratio matters once I(0) is fixed).
class CoreShellSphere : public ParticleShape {
public:
    CoreShellSphere(double coreRadius, double shellRadius, double coreContrast, double shellContrast,
                    double forwardIntensity);
    double intensity(double q) const override;
    double forwardIntensity() const override { return forwardIntensity_; }
    double radiusOfGyration() const override;  // from the contrast profile's second moment
    double invariant() const override;         // 2 pi^2 (integral of contrast^2) scaled like I

private:
    double amplitude(double q) const;  // contrast-weighted, not normalised
    double coreRadius_, shellRadius_, coreContrast_, shellContrast_, forwardIntensity_;
};

// A sphere ensemble of ScatteringCurves.h as a shape.
class SphereShape : public ParticleShape {
public:
    explicit SphereShape(const SphereEnsemble &spheres) : spheres_(spheres) {}
    double intensity(double q) const override { return spheres_.intensity(q); }
    double forwardIntensity() const override { return spheres_.forwardIntensity(); }
    double radiusOfGyration() const override { return spheres_.radiusOfGyration(); }
    double invariant() const override { return spheres_.invariant(); }

private:
    SphereEnsemble spheres_;
};

// How a measured curve of a shape looks: an even q grid, a flat
// background, and errors whose relative size grows as the intensity falls
// (as the fourth root of I0 / (I + background)), as counts thin out at high q.
struct MeasuredLayout {
    size_t points = 1000;
    double qFirst = 0.003;
    double qLast = 0.5;
    double background = 0.0;      // in units of I0
    double lowQError = 0.003;     // relative error where I = I0
};

// The noise-free curve; addNoise (ScatteringCurves.h) draws the noise.
ScatteringCurve makeShapeCurve(const ParticleShape &shape, const MeasuredLayout &layout);

} // namespace tavrix::samples

#endif
