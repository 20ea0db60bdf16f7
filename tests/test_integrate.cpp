// Radial integration: plans, per-pixel geometry and the integration of
// frames into curves and cakes.
//
// Oracles: the closed-form geometry of a flat detector at normal incidence
// (q, 2theta, r, chi, solid angle and polarization of every pixel), and a
// plain double-precision integration over those closed forms, pixel by
// pixel, for every pixel type, mask, flag and error model. The geometry with
// rotations is compared with an independent program by the Python tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "AbiCheck.h"
#include "integrate/IntegrateKernels.h"
#include "libTavrix.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// 47 x 41: a pixel count that leaves a partial block of kernel work at the end.
KV_IntegrationGeometry flatGeometry(uint32_t rows = 47, uint32_t columns = 41) {
    // Zero-initialising leaves the rotations at 0, which the closed forms below depend on. The two
    // pixel sizes differ, so swapped axes would show up in the comparisons.
    KV_IntegrationGeometry g{};
    g.rows = rows;
    g.columns = columns;
    g.pixelSize1 = 100e-6;
    g.pixelSize2 = 120e-6;
    g.distance = 0.02;
    g.poni1 = 2.1e-3; // off-centre, so rings are cut by the frame's edges
    g.poni2 = 1.9e-3;
    g.wavelength = 1.0e-10;
    return g;
}

// The zeroed fields carry meaning: no mask, no solid-angle correction, no azimuthal bins (a curve,
// not a cake), and equal radial limits, for which the plan takes the range from the pixels.
KV_IntegrationSetup curveSetup(uint32_t bins, int32_t unit = KV_RADIAL_Q_NM) {
    KV_IntegrationSetup s{};
    s.radialBins = bins;
    s.unit = unit;
    // NaN turns the polarization correction off. Zero would not, since it still leaves the factor
    // 0.5 * (1 + cos²).
    s.polarization = NAN;
    s.errorModel = KV_ERRORS_POISSON;
    return s;
}

// Owns one plan for a scope. Plan creation writes into status while the plan member is being
// initialised, so status must be declared first; declared after it, its own initialiser would
// overwrite the reported result with 1.
struct PlanHolder {
    int32_t status = 1; // before the plan: members are set in this order
    KV_IntegrationPlan *plan = nullptr;
    PlanHolder(const KV_IntegrationGeometry &g, const KV_IntegrationSetup &s)
        : status(1), plan(KV_CreateIntegrationPlan(&g, &s, &status)) {}
    ~PlanHolder() { KV_FreeIntegrationPlan(plan); }
};

// ---- the closed forms of a flat detector at normal incidence ----

struct Closed {
    double p1, p2, r, twoTheta, chi;
};

// Positions are taken at pixel centres, in metres from the point of normal incidence. With the
// default geometry pixel (0, 0) gives p1 = 0.05 - 2.1 = -2.05 mm, p2 = 0.06 - 1.9 = -1.84 mm, r =
// 2.755 mm and twoTheta of about 7.84 degrees. chi is in radians and runs from axis 2 towards axis
// 1.
Closed closedForm(const KV_IntegrationGeometry &g, uint32_t i, uint32_t j) {
    Closed c;
    c.p1 = (i + 0.5) * g.pixelSize1 - g.poni1;
    c.p2 = (j + 0.5) * g.pixelSize2 - g.poni2;
    c.r = std::hypot(c.p1, c.p2);
    c.twoTheta = std::atan(c.r / g.distance);
    c.chi = std::atan2(c.p1, c.p2);
    return c;
}

double closedRadial(const KV_IntegrationGeometry &g, const Closed &c, int32_t unit) {
    // The wavelength is in metres, so q starts out per metre and is scaled below to per ångström
    // or per nanometre.
    const double q = 4 * kPi * std::sin(c.twoTheta / 2) / g.wavelength;
    switch (unit) {
    case KV_RADIAL_Q_A: return q * 1e-10;
    case KV_RADIAL_Q_NM: return q * 1e-9;
    case KV_RADIAL_2TH_DEG: return c.twoTheta * 180 / kPi;
    // Radius in millimetres. Any unit value not named above also ends up here, so a new unit needs
    // its own case.
    default: return c.r * 1e3;
    }
}

// The divisor for a pixel's signal, 1 when both corrections are off. At the centre of the pattern
// it is 1 for any polarization, because sin2 is 0. With polarization 1 and chi 0 it reduces to
// cos² of twoTheta.
double closedNormalisation(const Closed &c, bool solidAngle, double polarization) {
    // Two of the cosines come from the longer path to an off-axis pixel (inverse square), the
    // third from the slanted incidence on its surface.
    double n = solidAngle ? std::pow(std::cos(c.twoTheta), 3) : 1.0;
    if (!std::isnan(polarization)) {
        const double cos2 = std::cos(c.twoTheta), sin2 = std::sin(c.twoTheta);
        n *= 0.5 * (1 + cos2 * cos2 - polarization * std::cos(2 * c.chi) * sin2 * sin2);
    }
    return n;
}

TEST(Integrate, ExportsItsEntryPoints) {
    EXPECT_EQ(tavrix::test::missingExports({"KV_CreateIntegrationPlan", "KV_FreeIntegrationPlan",
                                            "KV_IntegrationBinCentres", "KV_IntegrationPixelPositions",
                                            "KV_IntegrationPixelNormalisation", "KV_IntegrationPlanBytes",
                                            "KV_Integrate", "KV_IntegrationStatusText"}),
              std::vector<std::string>{});
}

TEST(Integrate, PixelPositionsAndNormalisationFollowTheClosedFormsAtNormalIncidence) {
    const KV_IntegrationGeometry g = flatGeometry();
    const size_t n = size_t(g.rows) * g.columns;
    for (int32_t unit : {KV_RADIAL_Q_A, KV_RADIAL_Q_NM, KV_RADIAL_2TH_DEG, KV_RADIAL_R_MM}) {
        // The negative value flips the sign of the chi term, so an error in that term cannot hide
        // behind a single polarization.
        for (double polarization : {double(NAN), 0.95, -0.5}) {
            KV_IntegrationSetup s = curveSetup(10, unit);
            s.solidAngle = 1;
            s.polarization = polarization;
            PlanHolder p(g, s);
            ASSERT_EQ(p.status, KV_INTEGRATION_OK);
            std::vector<double> radial(n), chi(n);
            std::vector<float> norm(n);
            ASSERT_EQ(KV_IntegrationPixelPositions(p.plan, radial.data(), chi.data()), KV_INTEGRATION_OK);
            ASSERT_EQ(KV_IntegrationPixelNormalisation(p.plan, norm.data()), KV_INTEGRATION_OK);
            for (uint32_t i = 0; i < g.rows; ++i)
                for (uint32_t j = 0; j < g.columns; ++j) {
                    const Closed c = closedForm(g, i, j);
                    const size_t k = size_t(i) * g.columns + j;
                    // The tolerance is relative because the units differ widely in scale. It never
                    // shrinks to zero: no pixel centre falls on the point of normal incidence,
                    // which lies 21 pixels along axis 1, between the centres at 20.5 and 21.5.
                    ASSERT_NEAR(radial[k], closedRadial(g, c, unit), 1e-12 * closedRadial(g, c, unit))
                        << "unit " << unit << " pixel " << i << "," << j;
                    ASSERT_NEAR(chi[k], c.chi * 180 / kPi, 1e-10);
                    // The normalisation comes back as float, hence a much looser bound than for
                    // the double positions.
                    ASSERT_NEAR(norm[k], closedNormalisation(c, true, polarization), 1e-6);
                }
        }
    }
}

// ---- a plain integration over the closed forms ----

struct Reference {
    std::vector<double> signal, normalisation, variance, intensity, sigma;
    std::vector<uint64_t> count;
};

struct Case {
    const char *name;
    int32_t pixelType;
    int32_t errorModel;
    bool solidAngle;
    double polarization;
    bool masked;
    uint32_t azimuthalBins;
};

// Tells which values count at all. Negative int32 values are detector flags and are left out,
// while a negative float is a real measurement and stays; only NaN and infinities are dropped
// there. Unsigned pixels all count, so for them a mask is the only way to exclude a pixel by
// itself.
template <typename Pixel>
bool takesPart(Pixel v) {
    if constexpr (std::is_same_v<Pixel, int32_t>) return v >= 0;
    if constexpr (std::is_same_v<Pixel, float>) return std::isfinite(v);
    return true;
}

// Integrates in one pass for sums and counts, with a second pass for the azimuthal error model. It
// needs explicit radial limits, since it divides by their difference and does not derive a range,
// and it spreads the azimuthal bins over the full circle without reading the setup's azimuth
// limits.
template <typename Pixel>
Reference referenceIntegration(const KV_IntegrationGeometry &g, const KV_IntegrationSetup &s,
                               const std::vector<Pixel> &frame) {
    const uint32_t nr = s.radialBins, na = std::max<uint32_t>(1, s.azimuthalBins), bins = nr * na;
    Reference ref;
    ref.signal.assign(bins, 0);
    ref.normalisation.assign(bins, 0);
    ref.variance.assign(bins, 0);
    ref.count.assign(bins, 0);
    // Remembers each pixel's bin, with -1 for those left out, so that the second pass visits
    // exactly the pixels the first one counted.
    std::vector<int64_t> binOf(frame.size(), -1);
    for (uint32_t i = 0; i < g.rows; ++i)
        for (uint32_t j = 0; j < g.columns; ++j) {
            const size_t k = size_t(i) * g.columns + j;
            if (s.mask != nullptr && s.mask[k]) continue;
            if (!takesPart(frame[k])) continue;
            const Closed c = closedForm(g, i, j);
            const double x = closedRadial(g, c, s.unit);
            if (x < s.radialMin || x > s.radialMax) continue;
            // Both limits are inclusive. A pixel exactly at radialMax computes to index nr, which
            // the minimum folds into the last bin. With limits 0.3 to 4.1 and 12 bins, x = 1.0
            // gives 0.7 / 3.8 * 12 = 2.2, so bin 2.
            const int64_t r = std::min<int64_t>(nr - 1, int64_t((x - s.radialMin) / (s.radialMax - s.radialMin) * nr));
            const double chi = c.chi * 180 / kPi;
            // Angles from -180 to 180 map onto 0 to na; exactly 180 would give na and is folded
            // into the last sector.
            const int64_t a = std::min<int64_t>(na - 1, int64_t((chi + 180) / 360 * na));
            // One row of radial bins per sector: sector 2, radial bin 3 of 12 is index 27. The
            // library's results are compared index by index, so they must use the same layout.
            const int64_t b = a * nr + r;
            binOf[k] = b;
            const double n = closedNormalisation(c, s.solidAngle != 0, s.polarization);
            const double v = double(frame[k]);
            ref.signal[b] += v;
            ref.normalisation[b] += n;
            // The Poisson variance of a pixel is its value, but at least 1, so zeros and negative
            // floats still add uncertainty.
            ref.variance[b] += std::max(1.0, v);
            ref.count[b] += 1;
        }
    ref.intensity.assign(bins, NAN);
    // The ratio of the sums, not the mean of per-pixel ratios. Empty bins keep NaN.
    for (uint32_t b = 0; b < bins; ++b)
        if (ref.count[b] > 0) ref.intensity[b] = ref.signal[b] / ref.normalisation[b];
    // This model replaces the Poisson sums with the weighted scatter around the bin's mean, so it
    // can only start once the intensities are final. Two pixels of 10 and 14 with normalisation 1
    // have mean 12, variance 4 + 4 = 8 and sigma sqrt(8) / 2 = 1.41.
    if (s.errorModel == KV_ERRORS_AZIMUTHAL) {
        ref.variance.assign(bins, 0);
        for (uint32_t i = 0; i < g.rows; ++i)
            for (uint32_t j = 0; j < g.columns; ++j) {
                const size_t k = size_t(i) * g.columns + j;
                if (binOf[k] < 0) continue;
                const double n = closedNormalisation(closedForm(g, i, j), s.solidAngle != 0, s.polarization);
                const double d = double(frame[k]) / n - ref.intensity[binOf[k]];
                ref.variance[binOf[k]] += n * d * d;
            }
    }
    ref.sigma.assign(bins, NAN);
    // Without an error model sigma stays NaN, although the variance array still holds the Poisson
    // sums; a comparison must check the model before using it.
    for (uint32_t b = 0; b < bins; ++b)
        if (ref.count[b] > 0 && s.errorModel != KV_ERRORS_NONE)
            ref.sigma[b] = std::sqrt(ref.variance[b]) / ref.normalisation[b];
    return ref;
}

// A ring pattern on a Poisson-like background, with the detector's flags
// (gaps, bad pixels) or non-finite values where the type has them.
template <typename Pixel>
std::vector<Pixel> ringFrame(const KV_IntegrationGeometry &g, uint32_t seed) {
    // The standard fixes this generator's output, and plain remainders are used in place of
    // library distributions, so a seed gives the same random draws on every platform.
    std::mt19937 rng(seed);
    std::vector<Pixel> frame(size_t(g.rows) * g.columns);
    for (uint32_t i = 0; i < g.rows; ++i)
        for (uint32_t j = 0; j < g.columns; ++j) {
            const double r = closedForm(g, i, j).r * 1e3;
            // The ring peaks at 400 for r = 2.0 mm and falls to 400 / e, about 147, at 2.3 mm.
            // With background the largest value is 449, which fits every pixel type.
            const double ring = 400 * std::exp(-std::pow((r - 2.0) / 0.3, 2));
            // Rounding down to whole numbers keeps sums of pixels exact in double, which the
            // equality check on the signal sums relies on.
            double v = std::floor(ring + 20 + (rng() % 30));
            if (rng() % 17 == 0) v = 0; // zero pixels: variance 1 under the Poisson model
            frame[size_t(i) * g.columns + j] = Pixel(v);
        }
    if constexpr (std::is_same_v<Pixel, int32_t>) {
        for (uint32_t i = 0; i < g.rows; ++i) frame[size_t(i) * g.columns + 17] = -1; // a module gap
        frame[5] = -2;                                                                 // a bad pixel
    }
    if constexpr (std::is_same_v<Pixel, float>) {
        frame[7] = NAN;
        frame[size_t(g.columns) * 9 + 3] = INFINITY;
        frame[11] = -3.5f; // a negative value after background subtraction still counts
    }
    return frame;
}

// Every case runs under every integer kernel this CPU supports.
class IntegrateCases : public ::testing::TestWithParam<Case> {
protected:
    // The forced kernel is global state. Releasing it here also covers a test body that ended
    // early on a failed ASSERT.
    void TearDown() override { tavrix::integrate::integrateKernels.force(nullptr); }
};

template <typename Pixel>
void checkAgainstReference(const Case &c) {
    const KV_IntegrationGeometry g = flatGeometry();
    const size_t n = size_t(g.rows) * g.columns;
    std::vector<uint8_t> mask(n, 0);
    // A step of 13 does not divide the 41 columns, so the masked pixels shift from row to row
    // instead of forming columns.
    for (size_t k = 0; k < n; k += 13) mask[k] = 1;
    for (uint32_t i = 0; i < g.rows; ++i) mask[size_t(i) * g.columns + 17] = 1; // the gap, masked as well as flagged
    KV_IntegrationSetup s = curveSetup(12, KV_RADIAL_R_MM);
    // The lower limit cuts off pixels around the centre, and the upper one lies beyond the
    // outermost pixel at about 3.91 mm, so the range test is exercised on its inner side.
    s.radialMin = 0.3;
    s.radialMax = 4.1;
    s.azimuthalBins = c.azimuthalBins;
    s.solidAngle = c.solidAngle;
    s.polarization = c.polarization;
    s.errorModel = c.errorModel;
    s.mask = c.masked ? mask.data() : nullptr;
    PlanHolder p(g, s);
    ASSERT_EQ(p.status, KV_INTEGRATION_OK);
    const std::vector<Pixel> frame = ringFrame<Pixel>(g, 7);
    const Reference ref = referenceIntegration(g, s, frame);
    const size_t bins = ref.count.size();
    std::vector<double> intensity(bins), sigma(bins), sumSignal(bins), sumNorm(bins), sumVar(bins);
    std::vector<uint64_t> count(bins);
    // The members are filled by position: intensity, sigma, then the sums of signal, normalisation
    // and variance, then the count.
    KV_IntegrationResult out{intensity.data(), sigma.data(), sumSignal.data(), sumNorm.data(), sumVar.data(),
                             count.data()};
    for (const std::string &kernel : tavrix::integrate::integrateKernels.supportedNames()) {
    SCOPED_TRACE(kernel);
    ASSERT_TRUE(tavrix::integrate::integrateKernels.force(kernel.c_str()));
    ASSERT_EQ(KV_Integrate(p.plan, frame.data(), c.pixelType, &out), KV_INTEGRATION_OK);
    size_t empty = 0;
    for (size_t b = 0; b < bins; ++b) {
        SCOPED_TRACE(b);
        ASSERT_EQ(count[b], ref.count[b]);
        // Exact equality is justified: pixel values are whole numbers or -3.5, and sums over 1927
        // of them are far too small to round in a double. The normalisation is compared with a
        // tolerance because it passes through float.
        EXPECT_EQ(sumSignal[b], ref.signal[b]);
        EXPECT_NEAR(sumNorm[b], ref.normalisation[b], 1e-6 * ref.normalisation[b]);
        if (ref.count[b] == 0) {
            ++empty;
            EXPECT_TRUE(std::isnan(intensity[b]));
            EXPECT_TRUE(std::isnan(sigma[b]));
            continue;
        }
        EXPECT_NEAR(intensity[b], ref.intensity[b], 1e-6 * std::abs(ref.intensity[b]));
        if (c.errorModel == KV_ERRORS_NONE) {
            // With no error model the library reports NaN for both, and not zero, which would read
            // as a perfect measurement.
            EXPECT_TRUE(std::isnan(sigma[b]) && std::isnan(sumVar[b]));
        } else {
            EXPECT_NEAR(sumVar[b], ref.variance[b], 1e-6 * ref.variance[b]);
            EXPECT_NEAR(sigma[b], ref.sigma[b], 1e-6 * ref.sigma[b]);
        }
    }
    // At least one bin must hold pixels; otherwise every comparison above would have been skipped.
    EXPECT_LT(empty, bins);
    }
}

// Turns the run-time pixel type into the template argument. Any type not listed is treated as
// float, so a new integer type needs its own case.
TEST_P(IntegrateCases, MatchesAPlainDoublePrecisionIntegration) {
    const Case &c = GetParam();
    switch (c.pixelType) {
    case KV_PIXELS_INT32: checkAgainstReference<int32_t>(c); break;
    case KV_PIXELS_UINT32: checkAgainstReference<uint32_t>(c); break;
    case KV_PIXELS_UINT16: checkAgainstReference<uint16_t>(c); break;
    default: checkAgainstReference<float>(c); break;
    }
}

// The rows mix pixel types, masks, corrections and error models. The last one has 12 * 6000 =
// 72000 bins, more than a 16-bit index can address, and since the frame has only 1927 pixels, most
// of its bins are empty.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegrateCases,
    ::testing::Values(Case{"int32_flags_poisson", KV_PIXELS_INT32, KV_ERRORS_POISSON, false, NAN, false, 0},
                      Case{"int32_masked_corrected_azimuthal", KV_PIXELS_INT32, KV_ERRORS_AZIMUTHAL, true, 0.9, true, 0},
                      Case{"uint32_corrected_none", KV_PIXELS_UINT32, KV_ERRORS_NONE, true, 0.5, false, 0},
                      Case{"uint16_masked_poisson", KV_PIXELS_UINT16, KV_ERRORS_POISSON, true, NAN, true, 0},
                      Case{"float32_nonfinite_poisson", KV_PIXELS_FLOAT32, KV_ERRORS_POISSON, true, 0.99, false, 0},
                      Case{"float32_azimuthal", KV_PIXELS_FLOAT32, KV_ERRORS_AZIMUTHAL, false, NAN, true, 0},
                      Case{"int32_cake_poisson", KV_PIXELS_INT32, KV_ERRORS_POISSON, true, 0.9, true, 36},
                      Case{"float32_cake_azimuthal", KV_PIXELS_FLOAT32, KV_ERRORS_AZIMUTHAL, true, NAN, false, 8},
                      Case{"uint16_wide_cake", KV_PIXELS_UINT16, KV_ERRORS_NONE, false, NAN, false, 6000}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Values near the top of each integer type in one bin: the packed Poisson
// accumulators (signal and zero count in one 64-bit word) must move to the
// wide sums before the signal field overflows, flags and zeros among them.
TEST(Integrate, PoissonSumsStayExactPastThePackedFieldWidth) {
    const KV_IntegrationGeometry g = flatGeometry(160, 131); // 20960 pixels of ~2^31: a sum past 2^44
    const size_t n = size_t(g.rows) * g.columns;
    // A single bin sends every pixel into the same accumulators, which makes the sums grow as fast
    // as they can.
    KV_IntegrationSetup s = curveSetup(1, KV_RADIAL_R_MM);
    std::vector<int32_t> signedFrame(n);
    std::vector<uint32_t> unsignedFrame(n);
    std::mt19937 rng(3);
    double signedSum = 0, unsignedSum = 0;
    uint64_t signedZeros = 0, unsignedZeros = 0, flags = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t r = rng();
        // Zero is tested first, so a draw divisible by both 11 and 13 counts as a zero and not as
        // a flag. The remaining values lie within 1000 of the type's maximum.
        signedFrame[k] = r % 11 == 0 ? 0 : r % 13 == 0 ? -1 : int32_t(0x7FFFFFFF - (r % 1000));
        unsignedFrame[k] = r % 7 == 0 ? 0 : 0xFFFFFFFFu - (r % 1000);
        if (signedFrame[k] < 0) ++flags;
        if (signedFrame[k] == 0) ++signedZeros;
        if (unsignedFrame[k] == 0) ++unsignedZeros;
        // Flagged pixels add nothing. The larger, unsigned sum is around 7.7e13, well below 2^53,
        // so these double sums are exact and can be compared for equality.
        signedSum += signedFrame[k] > 0 ? signedFrame[k] : 0;
        unsignedSum += unsignedFrame[k];
    }
    PlanHolder p(g, s);
    ASSERT_EQ(p.status, KV_INTEGRATION_OK);
    for (const std::string &kernel : tavrix::integrate::integrateKernels.supportedNames()) {
        SCOPED_TRACE(kernel);
        ASSERT_TRUE(tavrix::integrate::integrateKernels.force(kernel.c_str()));
        double intensity, sumSignal, sumVariance;
        uint64_t count;
        // Null members mark results that are not wanted; here sigma and the normalisation sum are
        // left out.
        KV_IntegrationResult out{&intensity, nullptr, &sumSignal, nullptr, &sumVariance, &count};
        ASSERT_EQ(KV_Integrate(p.plan, signedFrame.data(), KV_PIXELS_INT32, &out), KV_INTEGRATION_OK);
        EXPECT_EQ(count, n - flags);
        EXPECT_EQ(sumSignal, signedSum);
        // Every value of at least 1 is its own variance and each zero adds 1. Pixels 0, 5, 0 would
        // give signal 5 and variance 7.
        EXPECT_EQ(sumVariance, signedSum + double(signedZeros));
        ASSERT_EQ(KV_Integrate(p.plan, unsignedFrame.data(), KV_PIXELS_UINT32, &out), KV_INTEGRATION_OK);
        EXPECT_EQ(count, n);
        EXPECT_EQ(sumSignal, unsignedSum);
        EXPECT_EQ(sumVariance, unsignedSum + double(unsignedZeros));
    }
    // This test has no fixture, so it hands the kernel choice back itself.
    tavrix::integrate::integrateKernels.force(nullptr);
}

TEST(Integrate, RangeFromThePixelsKeepsTheOuterPixelInTheLastBin) {
    const KV_IntegrationGeometry g = flatGeometry();
    const size_t n = size_t(g.rows) * g.columns;
    std::vector<uint8_t> mask(n, 0);
    mask[0] = 1; // the corner farthest from the point of normal incidence
    KV_IntegrationSetup s = curveSetup(20, KV_RADIAL_R_MM);
    s.mask = mask.data();
    PlanHolder p(g, s);
    ASSERT_EQ(p.status, KV_INTEGRATION_OK);
    // Finds the range independently, leaving out the one masked pixel. No limits are set in the
    // setup, so the plan has to arrive at the same lo and hi from the unmasked pixels.
    double lo = INFINITY, hi = -INFINITY;
    for (uint32_t i = 0; i < g.rows; ++i)
        for (uint32_t j = 0; j < g.columns; ++j) {
            if (i == 0 && j == 0) continue;
            const double r = closedForm(g, i, j).r * 1e3;
            lo = std::min(lo, r);
            hi = std::max(hi, r);
        }
    std::vector<double> centres(20);
    ASSERT_EQ(KV_IntegrationBinCentres(p.plan, centres.data(), nullptr), KV_INTEGRATION_OK);
    const double width = (hi - lo) / 20;
    // First and last centres sit half a bin inside the range, which pins down both limits and the
    // bin width.
    EXPECT_NEAR(centres[0], lo + width / 2, 1e-12);
    EXPECT_NEAR(centres[19], hi - width / 2, 1e-12);
    std::vector<uint32_t> frame(n, 1);
    std::vector<double> intensity(20);
    std::vector<uint64_t> count(20);
    KV_IntegrationResult out{intensity.data(), nullptr, nullptr, nullptr, nullptr, count.data()};
    ASSERT_EQ(KV_Integrate(p.plan, frame.data(), KV_PIXELS_UINT32, &out), KV_INTEGRATION_OK);
    uint64_t total = 0;
    for (uint64_t c : count) total += c;
    EXPECT_EQ(total, n - 1); // every kept pixel, the ones at both ends included
    // A frame of ones without corrections gives count / count, exactly 1. An empty bin would be
    // NaN and fail, so this also shows that every bin was reached.
    for (double v : intensity) EXPECT_EQ(v, 1.0);
}

TEST(Integrate, CakeBinCentresCoverTheAzimuthalRange) {
    KV_IntegrationSetup s = curveSetup(4);
    s.azimuthalBins = 6;
    s.azimuthMin = -90;
    s.azimuthMax = 30;
    PlanHolder p(flatGeometry(), s);
    ASSERT_EQ(p.status, KV_INTEGRATION_OK);
    std::vector<double> radial(4), azimuthal(6);
    ASSERT_EQ(KV_IntegrationBinCentres(p.plan, radial.data(), azimuthal.data()), KV_INTEGRATION_OK);
    // The range of 120 degrees in 6 bins makes each 20 wide, so the centres run from -80 to 20.
    for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(azimuthal[k], -90 + (k + 0.5) * 20);
}

TEST(Integrate, PlanMemoryIsSixBytesPerPixelForNarrowBinIndices) {
    const KV_IntegrationGeometry g = flatGeometry(256, 256);
    PlanHolder narrow(g, curveSetup(1000));
    KV_IntegrationSetup wide = curveSetup(1000);
    wide.azimuthalBins = 360;
    PlanHolder cake(g, wide);
    ASSERT_EQ(narrow.status, KV_INTEGRATION_OK);
    ASSERT_EQ(cake.status, KV_INTEGRATION_OK);
    const double pixels = 256.0 * 256.0;
    // Takes off 16 bytes for each of bins + 1 entries; what remains per pixel is 6 bytes while bin
    // indices fit 16 bits. The cake's 360000 bins do not fit, and its pixels take 8. The tolerance
    // of 0.01 leaves about 655 bytes for fixed overhead.
    EXPECT_NEAR(double(KV_IntegrationPlanBytes(narrow.plan) - 1001 * 16) / pixels, 6.0, 0.01);
    EXPECT_NEAR(double(KV_IntegrationPlanBytes(cake.plan) - 360001 * 16) / pixels, 8.0, 0.01);
    EXPECT_EQ(KV_IntegrationPlanBytes(nullptr), 0u);
}

// ---- hostile setups and arguments ----

struct BadSetup {
    const char *name;
    // Damages one thing in an otherwise valid setup, so the expected status can be traced to that
    // change. Being a plain function pointer, it accepts only lambdas without captures.
    void (*spoil)(KV_IntegrationGeometry &, KV_IntegrationSetup &);
    int32_t status;
};

TEST(Integrate, RefusesHostileSetups) {
    // Static, so that a lambda without captures can use it. Its size must match the default shape
    // of flatGeometry.
    static std::vector<uint8_t> allMasked(47 * 41, 1);
    // Two rows aim at products: 2^20 * 2^5 is 2^25 bins although each factor alone looks moderate,
    // and 2^16 * 2^16 pixels is 2^32, which wraps to 0 in 32-bit arithmetic.
    const BadSetup cases[] = {
        {"zero bins", [](KV_IntegrationGeometry &, KV_IntegrationSetup &s) { s.radialBins = 0; }, KV_INTEGRATION_BAD_BINS},
        {"too many bins", [](KV_IntegrationGeometry &, KV_IntegrationSetup &s) { s.radialBins = 1u << 20; s.azimuthalBins = 1u << 5; }, KV_INTEGRATION_BAD_BINS},
        {"empty shape", [](KV_IntegrationGeometry &g, KV_IntegrationSetup &) { g.rows = 0; }, KV_INTEGRATION_BAD_SHAPE},
        {"huge shape", [](KV_IntegrationGeometry &g, KV_IntegrationSetup &) { g.rows = g.columns = 1u << 16; }, KV_INTEGRATION_BAD_SHAPE},
        {"distance 0", [](KV_IntegrationGeometry &g, KV_IntegrationSetup &) { g.distance = 0; }, KV_INTEGRATION_BAD_GEOMETRY},
        {"NaN rotation", [](KV_IntegrationGeometry &g, KV_IntegrationSetup &) { g.rot2 = NAN; }, KV_INTEGRATION_BAD_GEOMETRY},
        {"infinite poni", [](KV_IntegrationGeometry &g, KV_IntegrationSetup &) { g.poni1 = INFINITY; }, KV_INTEGRATION_BAD_GEOMETRY},
        {"negative pixel", [](KV_IntegrationGeometry &g, KV_IntegrationSetup &) { g.pixelSize2 = -1e-4; }, KV_INTEGRATION_BAD_GEOMETRY},
        {"wavelength 0", [](KV_IntegrationGeometry &g, KV_IntegrationSetup &) { g.wavelength = 0; }, KV_INTEGRATION_BAD_GEOMETRY},
        {"unit", [](KV_IntegrationGeometry &, KV_IntegrationSetup &s) { s.unit = 4; }, KV_INTEGRATION_BAD_UNIT},
        {"NaN range", [](KV_IntegrationGeometry &, KV_IntegrationSetup &s) { s.radialMax = NAN; }, KV_INTEGRATION_BAD_RANGE},
        {"polarization 2", [](KV_IntegrationGeometry &, KV_IntegrationSetup &s) { s.polarization = 2; }, KV_INTEGRATION_BAD_CORRECTION},
        {"error model", [](KV_IntegrationGeometry &, KV_IntegrationSetup &s) { s.errorModel = -1; }, KV_INTEGRATION_BAD_ERROR_MODEL},
        {"all masked", [](KV_IntegrationGeometry &, KV_IntegrationSetup &s) { s.mask = allMasked.data(); }, KV_INTEGRATION_NO_PIXELS},
    };
    for (const BadSetup &c : cases) {
        KV_IntegrationGeometry g = flatGeometry();
        KV_IntegrationSetup s = curveSetup(10);
        c.spoil(g, s);
        // Starts at a value that none of the rows expects, so a status left unwritten fails the
        // check.
        int32_t status = 1;
        EXPECT_EQ(KV_CreateIntegrationPlan(&g, &s, &status), nullptr) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_STRNE(KV_IntegrationStatusText(status), "") << c.name;
    }
    const KV_IntegrationGeometry g = flatGeometry();
    const KV_IntegrationSetup s = curveSetup(10);
    int32_t status = 1;
    EXPECT_EQ(KV_CreateIntegrationPlan(nullptr, &s, &status), nullptr);
    EXPECT_EQ(status, KV_INTEGRATION_NULL_ARGUMENT);
    // The status pointer is optional; a refusal must not write through null.
    EXPECT_EQ(KV_CreateIntegrationPlan(&g, nullptr, nullptr), nullptr);
}

TEST(Integrate, RefusesBadArgumentsWithoutWriting) {
    PlanHolder p(flatGeometry(), curveSetup(10));
    ASSERT_EQ(p.status, KV_INTEGRATION_OK);
    std::vector<int32_t> frame(47 * 41, 3);
    // The marker -7 cannot come from a frame of threes, so any write by a refused call would be
    // seen below.
    std::vector<double> intensity(10, -7.0);
    KV_IntegrationResult out{intensity.data(), nullptr, nullptr, nullptr, nullptr, nullptr};
    // Intensity is the one result that must be supplied; the valid struct above leaves all the
    // others null and is not refused for that.
    KV_IntegrationResult noIntensity{};
    EXPECT_EQ(KV_Integrate(p.plan, frame.data(), 4, &out), KV_INTEGRATION_BAD_PIXEL_TYPE);
    EXPECT_EQ(KV_Integrate(p.plan, frame.data(), -1, &out), KV_INTEGRATION_BAD_PIXEL_TYPE);
    EXPECT_EQ(KV_Integrate(nullptr, frame.data(), KV_PIXELS_INT32, &out), KV_INTEGRATION_NULL_ARGUMENT);
    EXPECT_EQ(KV_Integrate(p.plan, nullptr, KV_PIXELS_INT32, &out), KV_INTEGRATION_NULL_ARGUMENT);
    EXPECT_EQ(KV_Integrate(p.plan, frame.data(), KV_PIXELS_INT32, &noIntensity), KV_INTEGRATION_NULL_ARGUMENT);
    for (double v : intensity) EXPECT_EQ(v, -7.0);
    EXPECT_EQ(KV_IntegrationBinCentres(p.plan, nullptr, nullptr), KV_INTEGRATION_NULL_ARGUMENT);
    EXPECT_EQ(KV_IntegrationPixelPositions(nullptr, nullptr, nullptr), KV_INTEGRATION_NULL_ARGUMENT);
    EXPECT_EQ(KV_IntegrationPixelNormalisation(p.plan, nullptr), KV_INTEGRATION_NULL_ARGUMENT);
    KV_FreeIntegrationPlan(nullptr);
    // An unknown status gives an empty string, not a null pointer, so callers can print it
    // unchecked.
    EXPECT_STREQ(KV_IntegrationStatusText(12345), "");
}

// ---- one plan, many threads ----

TEST(IntegrateThreads, OnePlanOnManyThreadsGivesTheSerialResultsBitForBit) {
    const KV_IntegrationGeometry g = flatGeometry(96, 80);
    for (int32_t model : {KV_ERRORS_POISSON, KV_ERRORS_AZIMUTHAL}) {
        KV_IntegrationSetup s = curveSetup(50);
        s.solidAngle = 1;
        s.polarization = 0.9;
        s.errorModel = model;
        s.azimuthalBins = model == KV_ERRORS_AZIMUTHAL ? 12 : 0;
        PlanHolder p(g, s);
        ASSERT_EQ(p.status, KV_INTEGRATION_OK);
        const size_t bins = 50 * std::max<uint32_t>(1, s.azimuthalBins);
        constexpr int kThreads = 8;
        std::vector<std::vector<float>> frames;
        // Each thread gets its own seed, so values leaking from one thread into another cannot go
        // unnoticed as equal data.
        for (int t = 0; t < kThreads; ++t) frames.push_back(ringFrame<float>(g, 100 + t));
        auto run = [&](int t, std::vector<double> &values) {
            // One buffer holds three results of bins values each: intensity, sigma and the signal
            // sum. It has to be sized before the pointers into it are taken.
            values.assign(3 * bins, 0);
            KV_IntegrationResult out{values.data(), values.data() + bins, values.data() + 2 * bins, nullptr, nullptr,
                                     nullptr};
            return KV_Integrate(p.plan, frames[t].data(), KV_PIXELS_FLOAT32, &out);
        };
        // Both outer vectors have their full length before any thread starts, so each thread
        // touches only its own element and nothing is moved underneath it.
        std::vector<std::vector<double>> serial(kThreads), parallel(kThreads);
        for (int t = 0; t < kThreads; ++t) ASSERT_EQ(run(t, serial[t]), KV_INTEGRATION_OK);
        std::vector<int32_t> statuses(kThreads, 1);
        std::vector<std::thread> threads;
        // The index is captured by value, because the loop variable changes while the threads run.
        // Each status is stored and checked only after the join.
        for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { statuses[t] = run(t, parallel[t]); });
        for (std::thread &th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(statuses[t], KV_INTEGRATION_OK);
            // Compares bytes and not values: bins without pixels hold NaN, which never equals
            // itself under ==, and a difference in the last bit should count as well.
            EXPECT_EQ(std::memcmp(serial[t].data(), parallel[t].data(), serial[t].size() * sizeof(double)), 0)
                << "thread " << t;
        }
    }
}

} // namespace
