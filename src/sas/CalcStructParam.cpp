// Structural parameters: the integrals of I, q I and q^2 I from 0 to
// infinity (Guinier law below the first point, trapezoid rule over the data,
// Porod term beyond the last point) and the ratios derived from them.
//
// Single-precision rounding is part of the results: each formula is evaluated
// in double precision from the single-precision fields and stored as single
// precision, except where a product or sum is marked as single precision.
#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_erf.h>

#include <cmath>
#include <cstdio>

#include "libTavrix.h"
#include "sas/gslMain.h"
#include "frame/Diagnostics.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kTwoPiSquared = 2.0 * kPi * kPi;
constexpr double kFourByPi = 4.0 / kPi;
constexpr double kThreeByFourPi = 3.0 / (4.0 * kPi);
// sqrt(3) and sqrt(3 pi) as literals: the library runs no start-up code.
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kSqrt3Pi = 3.0699801238394655;

// sqrt|sum| of an error's sum of squares: the sum is formed in double and
// rounded to single precision before the single-precision root.
float rootOfSum(double sumOfSquares) { return sqrtf(fabsf(static_cast<float>(sumOfSquares))); }

double square(double x) { return x * x; }

// Integrals from 0 to qMin with g(q) = 1 - Rg^2 q^2/3 + Rg^4 q^4/18, the
// first terms of the Guinier law's series, background subtracted.
void guinierParts(_extrapolPar &r) {
    const double q0 = std::fabs(static_cast<double>(r.qMin));
    const double qMin = r.qMin;
    const double i0 = r.I0, rg2 = r.RG2, bg = r.Bg;
    const double q0Cubed = std::pow(q0, 3.0);
    const float rg2ErrTimesI0 = r.RG2Err * r.I0;

    const double s = q0Cubed / 3.0 - rg2 * std::pow(q0, 5.0) / 15.0 + std::pow(rg2, 2.0) * std::pow(q0, 7.0) / 126.0;
    const double d = -std::pow(q0, 5.0) / 15.0 + rg2 * std::pow(q0, 7.0) / 63.0;
    r.InvGuinier = static_cast<float>(i0 * s - bg * q0Cubed / 3.0);
    r.InvGuinierErr = rootOfSum(square(r.I0Err * s) + square(rg2ErrTimesI0 * d) + square(r.BgErr * q0Cubed / 3.0));

    const float qMinSquared = r.qMin * r.qMin;
    const float bgTerm = r.qMin * r.qMin * r.Bg;
    const float bgErrTerm = r.qMin * r.qMin * r.BgErr;
    const double q4 = std::pow(qMin, 4.0), q6 = std::pow(qMin, 6.0);
    const double series = std::pow(qMin, 2.0) / 2.0 - rg2 * q4 / 12.0 + std::pow(rg2, 2.0) * q6 / 108.0;
    r.iIGuinier = static_cast<float>(i0 * series - 0.5 * bgTerm);
    const double s1 = qMinSquared / 2.0 - rg2 * q4 / 12.0 + std::pow(rg2, 2.0) * q6 / 108.0;
    const double d1 = -q4 / 12.0 + rg2 * q6 / 54.0;
    r.iIGuinierErr = rootOfSum(square(r.I0Err * s1) + square(rg2ErrTimesI0 * d1) + square(0.5 * bgErrTerm));
}

// The error function without GSL's process-wide error handler: gsl_sf_erf is
// gsl_sf_erf_e plus a report through that handler when the status is not
// success, and installing a handler around the call would race with every
// other thread (and could lose the host's handler for good when two calls
// overlap). The value is the same bits; gsl_sf_erf_e reports nothing for
// any argument, and a failing status would be printed as the library's
// reporter prints GSL errors, never aborting.
double errorFunction(double x) {
    gsl_sf_result result;
    const int status = gsl_sf_erf_e(x, &result);
    if (status != GSL_SUCCESS) tavrix::sas::reportGslError("gsl_sf_erf_e(x, &result)", __FILE__, __LINE__, status);
    return result.val;
}

// The integral of I0 exp(-Rg^2 q^2/3) from 0 to qMin; no background is
// subtracted in this piece.
float guinierIntensityIntegral(const _extrapolPar &r) {
    const float rgTimesQ = r.RG * r.qMin;
    const float i0ByRg = r.I0 / r.RG;
    return static_cast<float>(errorFunction(rgTimesQ / kSqrt3) * i0ByRg * kSqrt3Pi / 2.0);
}

// Its error, propagated from I0Err and RG2Err through the same series as the
// other Guinier parts: the integral is I0 (qMin - Rg^2 qMin^3/9 +
// Rg^4 qMin^5/90). (The square root of the integral itself, which has the
// wrong units, is no error estimate.)
float guinierIntensityIntegralError(const _extrapolPar &r) {
    const double qMin = r.qMin, rg2 = r.RG2;
    const float rg2ErrTimesI0 = r.RG2Err * r.I0;
    const double q3 = std::pow(qMin, 3.0), q5 = std::pow(qMin, 5.0);
    const double s0 = qMin - rg2 * q3 / 9.0 + std::pow(rg2, 2.0) * q5 / 90.0;
    const double d0 = -q3 / 9.0 + rg2 * q5 / 45.0;
    return rootOfSum(square(r.I0Err * s0) + square(rg2ErrTimesI0 * d0));
}

struct MeasuredSums {
    float t0, e0, t1, e1, t2, e2;
};

// Adds one trapezoid term: formed in single precision, halved (and squared
// for an error) and added in double precision to a single-precision
// accumulator.
void addTerm(float &sum, float term) {
    const double half = 0.5 * static_cast<double>(term);
    sum = static_cast<float>(static_cast<double>(sum) + half);
}

void addSquaredTerm(float &sum, float term) {
    const double half = 0.5 * static_cast<double>(term);
    sum = static_cast<float>(static_cast<double>(sum) + half * half);
}

// The six trapezoid sums of I, q I and q^2 I and of their errors. Each sum
// runs over the points in increasing index order, which fixes its
// single-precision rounding; the six are carried side by side in one pass
// so that their rounding chains overlap in time.
MeasuredSums measuredSums(const float *q, const float *intensity, const float *error, int n) {
    MeasuredSums s{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i + 1 < n; ++i) {
        const float qa = q[i], qb = q[i + 1], step = qb - qa;
        const float ia = intensity[i], ib = intensity[i + 1], ea = error[i], eb = error[i + 1];
        addTerm(s.t0, step * (ia + ib));
        addSquaredTerm(s.e0, step * (ea + eb));
        addTerm(s.t2, step * (qa * qa * ia + qb * qb * ib));
        addSquaredTerm(s.e2, step * (qa * qa * ea + qb * qb * eb));
        addTerm(s.t1, step * (qa * ia + qb * ib));
        addSquaredTerm(s.e1, step * (qa * ea + qb * eb));
    }
    return s;
}

// The Porod term c4 q^(Alpha-4) integrated with q^k from qMax to infinity:
// c4 qMax^(k+1-P) / (P-k-1), P = 4 - Alpha.
float porodTail(float amplitude, double q1, double p, int k) {
    return static_cast<float>(amplitude * std::pow(q1, k + 1 - p) / (p - k - 1));
}

// |error / value| in single precision.
float relative(float error, float value) { return fabsf(error / value); }

float ratioError(float r1, float r2, float ratio) {
    return static_cast<float>(std::sqrt(square(r1) + square(r2)) * std::fabs(static_cast<double>(ratio)));
}

int fail(const char *text, int status) {
    tavrix::frame::diagnosef(KV_DIAGNOSTIC_ZERO_DIVISOR, "%s\n", text);
    return status;
}

} // namespace

TAVRIX_API int CalcStructParam(_extrapolPar &r, float *q, float *intensity, float *error, int n) {
    r.qMin = q[0];
    r.qMax = q[n - 1];
    guinierParts(r);
    if (r.RG == 0.0f) return fail("StructParDataFit: EP.RG == 0", -1);
    r.intIGuinier = guinierIntensityIntegral(r);
    if (r.I0 == 0.0f) return fail("StructParDataFit: EP.I0 == 0", -2);
    r.intIGuinierErr = guinierIntensityIntegralError(r);

    const MeasuredSums sums = measuredSums(q, intensity, error, n);
    const double q0 = std::fabs(static_cast<double>(r.qMin));
    const double q1 = std::fabs(static_cast<double>(r.qMax));
    const double bg = r.Bg, bgErr = r.BgErr;
    const float qRange = r.qMax - r.qMin;
    const float qSquaredRange = r.qMax * r.qMax - r.qMin * r.qMin;
    const double qCubedRange = std::pow(q1, 3.0) - std::pow(q0, 3.0);
    const double p = 4.0 - static_cast<double>(r.Alpha);
    const bool alphaBelow1 = r.Alpha < 1.0f;

    // A constant background integrates to Bg (qMax - qMin), Bg (qMax^2 -
    // qMin^2)/2 and Bg (qMax^3 - qMin^3)/3 over the data. Its error enters
    // each measured part as BgErr/3 times the same q range.
    r.intIData = static_cast<float>(sums.t0 - bg * qRange);
    r.intIPorod = r.Alpha <= 2.0f ? porodTail(r.c4, q1, p, 0) : 0.0f;
    r.intI = (r.intIData + r.intIGuinier) + r.intIPorod;
    r.intIDataErr = rootOfSum(sums.e0 + square(bgErr / 3.0 * qRange));
    r.intIPorodErr = alphaBelow1 ? porodTail(r.c4Err, q1, p, 0) : 0.0f;
    r.intIErr = sqrtf(r.intIGuinierErr * r.intIGuinierErr + r.intIDataErr * r.intIDataErr +
                      r.intIPorodErr * r.intIPorodErr);

    r.InvData = static_cast<float>(sums.t2 - bg / 3.0 * qCubedRange);
    r.InvPorod = alphaBelow1 ? porodTail(r.c4, q1, p, 2) : 0.0f;
    r.Invariant = (r.InvData + r.InvGuinier) + r.InvPorod;
    r.InvDataErr = rootOfSum(sums.e2 + square(bgErr / 3.0 * qCubedRange));
    r.InvPorodErr = alphaBelow1 ? porodTail(r.c4Err, q1, p, 2) : 0.0f;
    r.InvariantErr = sqrtf(r.InvGuinierErr * r.InvGuinierErr + r.InvDataErr * r.InvDataErr +
                           r.InvPorodErr * r.InvPorodErr);

    r.iIData = static_cast<float>(sums.t1 - 0.5 * bg * qSquaredRange);
    r.iIPorod = r.Alpha < 2.0f ? porodTail(r.c4, q1, p, 1) : 0.0f;
    r.iI = (r.iIData + r.iIGuinier) + r.iIPorod;
    r.iIDataErr = rootOfSum(sums.e1 + square(bgErr / 3.0 * qSquaredRange));
    r.iIPorodErr = alphaBelow1 ? porodTail(r.c4Err, q1, p, 1) : 0.0f;
    r.iIErr = sqrtf(r.iIGuinierErr * r.iIGuinierErr + r.iIDataErr * r.iIDataErr + r.iIPorodErr * r.iIPorodErr);

    if (r.Invariant == 0.0f) return fail("StructParDataFit: EP.Invariant == 0", -3);
    if (r.c4 == 0.0f) return fail("StructParDataFit: EP.c4 == 0", -4);
    if (r.iI == 0.0f) return fail("StructParDataFit: EP.iI == 0", -5);
    if (r.intI == 0.0f) return fail("StructParDataFit: EP.intI == 0", -6);

    const float rInvariant = relative(r.InvariantErr, r.Invariant);
    const float rC4 = relative(r.c4Err, r.c4);
    const double invariant = r.Invariant;
    r.c4ByInv = static_cast<float>((kPi / invariant) * r.c4);
    r.c4ByInvErr = ratioError(rC4, rInvariant, r.c4ByInv);
    r.iIByInv = static_cast<float>(r.iI * kPi / invariant);
    r.iIByInvErr = ratioError(relative(r.iIErr, r.iI), rInvariant, r.iIByInv);
    r.intIByInv = static_cast<float>(r.intI * kTwoPi / invariant);
    r.intIByInvErr = ratioError(relative(r.intIErr, r.intI), rInvariant, r.intIByInv);
    r.InvByc4 = static_cast<float>(invariant * kFourByPi / r.c4);
    r.InvByc4Err = ratioError(rC4, rInvariant, r.InvByc4);
    r.VP = static_cast<float>(r.I0 * kTwoPiSquared / invariant);
    r.VPErr = ratioError(relative(r.I0Err, r.I0), rInvariant, r.VP);
    if (r.VP == 0.0f) return fail("StructParDataFit: EP.VP == 0", -8);

    r.RSphere = static_cast<float>(std::pow(std::fabs(static_cast<double>(r.VP)) * kThreeByFourPi, 1.0 / 3.0));
    // R grows as the cube root of the volume: dR/R = (1/3) dV/V.
    const float rVP = relative(r.VPErr, r.VP);
    r.RSphereErr = static_cast<float>(std::sqrt(square(rVP)) / 3.0 * std::fabs(static_cast<double>(r.RSphere)));
    return 0;
}
