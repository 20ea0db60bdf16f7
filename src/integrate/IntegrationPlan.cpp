// The radial-integration plan: per-pixel geometry as calibration files
// state it, bins, mask and corrections folded into one bin index and one
// normalisation per pixel, with the per-bin sums over the pixels kept.
#include "integrate/IntegrationPlan.h"
#include "integrate/IntegrateKernels.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace tavrix::integrate {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = 180.0 / kPi;

// The laboratory coordinates of a pixel are affine in its offsets (p1, p2)
// from the point of normal incidence: t = p1 a + p2 b + c.
struct Frame3 {
    double a[3], b[3], c[3];
};

Frame3 detectorFrame(const KV_IntegrationGeometry &g) {
    const double c1 = std::cos(g.rot1), s1 = std::sin(g.rot1);
    const double c2 = std::cos(g.rot2), s2 = std::sin(g.rot2);
    const double c3 = std::cos(g.rot3), s3 = std::sin(g.rot3);
    const double L = g.distance;
    return Frame3{{c2 * c3, c2 * s3, s2},
                  {c3 * s1 * s2 - c1 * s3, c1 * c3 + s1 * s2 * s3, -c2 * s1},
                  {-L * (c1 * c3 * s2 + s1 * s3), -L * (c1 * s2 * s3 - c3 * s1), L * c1 * c2}};
}

// What the plan needs of one pixel centre.
struct PixelPoint {
    double radial;     // in the plan's unit
    double rho2, t3, R; // squared distance from the beam axis, along it, from the sample
    double t1, t2;
};

// The radial position in `unit`. q comes from sin^2(theta) written without
// the cancellation of 1 - cos(2theta) at small angles:
// sin^2(theta) = rho^2 / (2 R (R + t3)) for t3 > 0, (R - t3) / (2 R) otherwise.
double radialValue(int32_t unit, double wavelength, double t3, double rho2, double R) {
    switch (unit) {
    case KV_RADIAL_2TH_DEG:
        return std::atan2(std::sqrt(rho2), t3) * kDegrees;
    case KV_RADIAL_R_MM:
        return std::sqrt(rho2) * 1e3;
    default: {
        const double sin2 = t3 > 0 ? rho2 / (2 * R * (R + t3)) : (R - t3) / (2 * R);
        const double qPerMetre = 4 * kPi * std::sqrt(sin2) / wavelength;
        return unit == KV_RADIAL_Q_NM ? qPerMetre * 1e-9 : qPerMetre * 1e-10;
    }
    }
}

// Walks every pixel centre in pixel order, handing (index, point) to `visit`.
template <typename Visit>
void forEachPixel(const KV_IntegrationGeometry &g, int32_t unit, Visit &&visit) {
    const Frame3 f = detectorFrame(g);
    uint64_t index = 0;
    for (uint32_t i = 0; i < g.rows; ++i) {
        const double p1 = (i + 0.5) * g.pixelSize1 - g.poni1;
        const double r0[3] = {p1 * f.a[0] + f.c[0], p1 * f.a[1] + f.c[1], p1 * f.a[2] + f.c[2]};
        for (uint32_t j = 0; j < g.columns; ++j, ++index) {
            const double p2 = (j + 0.5) * g.pixelSize2 - g.poni2;
            PixelPoint p;
            p.t1 = r0[0] + p2 * f.b[0];
            p.t2 = r0[1] + p2 * f.b[1];
            p.t3 = r0[2] + p2 * f.b[2];
            p.rho2 = p.t1 * p.t1 + p.t2 * p.t2;
            p.R = std::sqrt(p.rho2 + p.t3 * p.t3);
            p.radial = radialValue(unit, g.wavelength, p.t3, p.rho2, p.R);
            visit(index, p);
        }
    }
}

double chiDegrees(const PixelPoint &p) { return std::atan2(p.t1, p.t2) * kDegrees; }

// Solid angle relative to the point of normal incidence, (L / R)^3, times
// the polarization factor (1 + cos^2 2theta - f cos 2chi sin^2 2theta) / 2,
// both written in the coordinates without trigonometry; in fixed point.
uint32_t pixelNormalisation(const PixelPoint &p, double distance, bool solidAngle, double polarization) {
    double n = 1.0;
    if (solidAngle) {
        const double ratio = distance / p.R;
        n = ratio * ratio * ratio;
    }
    if (!std::isnan(polarization)) {
        const double R2 = p.R * p.R;
        const double cos2Theta2 = p.t3 * p.t3 / R2;
        const double sin2Theta2XCos2Chi = (p.t2 * p.t2 - p.t1 * p.t1) / R2; // sin^2 2theta cos 2chi
        n *= 0.5 * (1 + cos2Theta2 - polarization * sin2Theta2XCos2Chi);
    }
    return uint32_t(std::lround(std::min(1.0, std::max(0.0, n)) * kNormalisationScale));
}

int32_t checkGeometry(const KV_IntegrationGeometry &g) {
    if (g.rows == 0 || g.columns == 0 || uint64_t(g.rows) * g.columns > kMaxPixels) return KV_INTEGRATION_BAD_SHAPE;
    const double values[] = {g.pixelSize1, g.pixelSize2, g.distance, g.poni1, g.poni2,
                             g.rot1,       g.rot2,       g.rot3,     g.wavelength};
    for (double v : values)
        if (!std::isfinite(v)) return KV_INTEGRATION_BAD_GEOMETRY;
    if (g.pixelSize1 <= 0 || g.pixelSize2 <= 0 || g.distance <= 0 || g.wavelength <= 0)
        return KV_INTEGRATION_BAD_GEOMETRY;
    return KV_INTEGRATION_OK;
}

int32_t checkSetup(const KV_IntegrationSetup &s) {
    const uint64_t azimuthal = std::max<uint32_t>(1, s.azimuthalBins);
    if (s.radialBins == 0 || uint64_t(s.radialBins) * azimuthal > kMaxBins) return KV_INTEGRATION_BAD_BINS;
    if (s.unit < KV_RADIAL_Q_A || s.unit > KV_RADIAL_R_MM) return KV_INTEGRATION_BAD_UNIT;
    const double bounds[] = {s.radialMin, s.radialMax, s.azimuthMin, s.azimuthMax};
    for (double v : bounds)
        if (!std::isfinite(v)) return KV_INTEGRATION_BAD_RANGE;
    if (!std::isnan(s.polarization) && !(s.polarization >= -1 && s.polarization <= 1))
        return KV_INTEGRATION_BAD_CORRECTION;
    if (s.errorModel < KV_ERRORS_NONE || s.errorModel > KV_ERRORS_AZIMUTHAL) return KV_INTEGRATION_BAD_ERROR_MODEL;
    return KV_INTEGRATION_OK;
}

// Index of `x` among `bins` uniform bins over [lo, hi], the upper edge in
// the last bin; `bins` (the trash) outside.
uint32_t binOf(double x, double lo, double hi, double scale, uint32_t bins) {
    if (!(x >= lo && x <= hi)) return bins;
    const double k = std::floor((x - lo) * scale);
    return k >= bins ? bins - 1 : uint32_t(k);
}

// Fills the plan's per-pixel and per-bin tables; the radial positions of
// every pixel (and chi, for a cake or an azimuthal range) are computed once.
int32_t fillPlan(Plan &plan, const KV_IntegrationSetup &s) {
    const KV_IntegrationGeometry &g = plan.geometry;
    const bool fullCircle = !(s.azimuthMin < s.azimuthMax);
    plan.azimuthMin = fullCircle ? -180.0 : s.azimuthMin;
    plan.azimuthMax = fullCircle ? 180.0 : s.azimuthMax;
    const bool needChi = plan.azimuthalBins > 1 || !fullCircle;

    std::vector<double> radial(plan.pixels);
    std::vector<double> chi(needChi ? plan.pixels : 0);
    std::vector<uint8_t> kept(plan.pixels);
    plan.normalisation.resize(plan.pixels);
    const bool solidAngle = s.solidAngle != 0;
    forEachPixel(g, plan.unit, [&](uint64_t index, const PixelPoint &p) {
        radial[index] = p.radial;
        plan.normalisation[index] = pixelNormalisation(p, g.distance, solidAngle, s.polarization);
        bool keep = s.mask == nullptr || s.mask[index] == 0;
        if (needChi) {
            chi[index] = chiDegrees(p);
            keep = keep && chi[index] >= plan.azimuthMin && chi[index] <= plan.azimuthMax;
        }
        kept[index] = keep;
    });

    if (s.radialMin < s.radialMax) {
        plan.radialMin = s.radialMin;
        plan.radialMax = s.radialMax;
    } else {
        double lo = INFINITY, hi = -INFINITY;
        for (uint64_t i = 0; i < plan.pixels; ++i) {
            if (!kept[i]) continue;
            lo = std::min(lo, radial[i]);
            hi = std::max(hi, radial[i]);
        }
        if (!(lo <= hi)) return KV_INTEGRATION_NO_PIXELS;
        plan.radialMin = lo;
        plan.radialMax = hi;
    }

    const uint32_t trash = plan.bins;
    const double radialScale =
        plan.radialMax > plan.radialMin ? plan.radialBins / (plan.radialMax - plan.radialMin) : 0.0;
    const double azimuthScale = plan.azimuthalBins / (plan.azimuthMax - plan.azimuthMin);
    plan.binNormalisation.assign(size_t(plan.bins) + 1, 0);
    plan.binCount.assign(size_t(plan.bins) + 1, 0);
    if (plan.bins + 1 <= 65536u)
        plan.bin16.resize(plan.pixels);
    else
        plan.bin32.resize(plan.pixels);
    for (uint64_t i = 0; i < plan.pixels; ++i) {
        uint32_t bin = trash;
        if (kept[i]) {
            const uint32_t r = binOf(radial[i], plan.radialMin, plan.radialMax, radialScale, plan.radialBins);
            const uint32_t a = plan.azimuthalBins > 1
                                   ? binOf(chi[i], plan.azimuthMin, plan.azimuthMax, azimuthScale, plan.azimuthalBins)
                                   : 0;
            if (r < plan.radialBins && a < plan.azimuthalBins) bin = a * plan.radialBins + r;
        }
        if (plan.narrowIndex())
            plan.bin16[i] = uint16_t(bin);
        else
            plan.bin32[i] = bin;
        plan.binNormalisation[bin] += plan.normalisation[i];
        plan.binCount[bin] += 1;
    }
    return KV_INTEGRATION_OK;
}

} // namespace

void pixelPositions(const KV_IntegrationGeometry &geometry, int32_t unit, double *radial, double *chi) {
    forEachPixel(geometry, unit, [&](uint64_t index, const PixelPoint &p) {
        if (radial != nullptr) radial[index] = p.radial;
        if (chi != nullptr) chi[index] = chiDegrees(p);
    });
}

Plan *makePlan(const KV_IntegrationGeometry &geometry, const KV_IntegrationSetup &setup, int32_t &status) {
    status = checkGeometry(geometry);
    if (status == KV_INTEGRATION_OK) status = checkSetup(setup);
    if (status != KV_INTEGRATION_OK) return nullptr;
    Plan *plan = nullptr;
    try {
        plan = new Plan();
        plan->geometry = geometry;
        plan->radialBins = setup.radialBins;
        plan->azimuthalBins = std::max<uint32_t>(1, setup.azimuthalBins);
        plan->bins = plan->radialBins * plan->azimuthalBins;
        plan->unit = setup.unit;
        plan->errorModel = setup.errorModel;
        plan->pixels = uint64_t(geometry.rows) * geometry.columns;
        status = fillPlan(*plan, setup);
    } catch (const std::bad_alloc &) {
        status = KV_INTEGRATION_NO_MEMORY;
    }
    if (status != KV_INTEGRATION_OK) {
        delete plan;
        return nullptr;
    }
    return plan;
}

} // namespace tavrix::integrate

KV_IntegrationPlan::KV_IntegrationPlan() = default;
KV_IntegrationPlan::~KV_IntegrationPlan() = default;

KV_IntegrationPlan::Work::Work(const KV_IntegrationPlan &plan, std::unique_ptr<tavrix::integrate::FrameSums> sums)
    : plan_(plan), sums_(std::move(sums)) {}

KV_IntegrationPlan::Work::~Work() {
    std::lock_guard<std::mutex> lock(plan_.workLock_);
    if (plan_.idleWork_.size() < kMaxIdleWork) {
        try {
            plan_.idleWork_.push_back(std::move(sums_));
        } catch (const std::bad_alloc &) {
            // Not kept: freed with the handle.
        }
    }
}

KV_IntegrationPlan::Work KV_IntegrationPlan::takeWork() const {
    std::unique_ptr<tavrix::integrate::FrameSums> sums;
    {
        std::lock_guard<std::mutex> lock(workLock_);
        if (!idleWork_.empty()) {
            sums = std::move(idleWork_.back());
            idleWork_.pop_back();
        }
    }
    if (!sums) sums = std::make_unique<tavrix::integrate::FrameSums>();
    return Work(*this, std::move(sums));
}

uint64_t KV_IntegrationPlan::idleWorkBytes() const {
    std::lock_guard<std::mutex> lock(workLock_);
    uint64_t bytes = 0;
    for (const auto &sums : idleWork_) {
        bytes += sizeof(*sums);
        for (const std::vector<double> *v : {&sums->signal, &sums->variance, &sums->laneSignal, &sums->laneVariance,
                                             &sums->mean})
            bytes += v->capacity() * sizeof(double);
        for (const std::vector<uint64_t> *v : {&sums->flaggedNormalisation, &sums->flaggedCount, &sums->packed,
                                               &sums->laneFlaggedNormalisation, &sums->laneFlaggedCount})
            bytes += v->capacity() * sizeof(uint64_t);
    }
    return bytes;
}
