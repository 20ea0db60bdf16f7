// Guinier extrapolation: I(q) = I0 exp(-Rg^2 q^2 / 3) fitted to the low-q end
// of the curve, first by a straight line through (-q^2/3, ln I), then by the
// Levenberg-Marquardt engine with the measured errors.
#include <cmath>

#include "libTavrix.h"
#include "sas/ExtrapolationFit.h"

namespace {

using tavrix::sas::EngineFit;
using tavrix::sas::FitOutcome;
using tavrix::sas::OwnedIndexList;
using tavrix::sas::OwnedMatrix;
using tavrix::sas::OwnedVector;

constexpr int kParamCount = 2;  // I0, Rg^2
constexpr int kNotDetermined = -1;

// Straight line through (-q^2/3, ln I) of the positive intensities (a
// not-a-number intensity passes too): intercept ln I0, slope Rg^2. Negative
// intensities have no logarithm; they still take part in the nonlinear fit.
void firstEstimate(_extrapolPar &record, const OwnedVector &q, const OwnedVector &intensity, int count,
                   bool &error) {
    OwnedVector x(count), y(count), weight(count);
    int used = 0;
    if (x.valid() && y.valid() && weight.valid()) {
        for (int i = 0; i < count; ++i) {
            if (!(intensity[i] <= 0.0f)) {
                x[used] = (-q[i] * q[i]) / 3.0f;
                y[used] = logf(intensity[i]);
                weight[used] = 1.0f;
                ++used;
            }
        }
    }
    for (float &e : record.ParamErr) e = 0.0f;
    float chiSquare = 0.0f, goodness = 0.0f;
    fit(nullptr, x.data(), y.data(), used, weight.data(), 0, &record.Param[0], &record.Param[1],
        &record.ParamErr[0], &record.ParamErr[1], &chiSquare, &goodness, &error);
    record.Param[0] = static_cast<float>(std::exp(static_cast<double>(record.Param[0])));
}

void storeResults(_extrapolPar &record, float **covariance, float chiSquare, int count) {
    for (int i = 0; i < kParamCount; ++i)
        record.ParamErr[i] = covariance[i][i] > 0.0f ? sqrtf(covariance[i][i]) : 0.0f;
    record.GuinierChi2 = 2 < count ? chiSquare / static_cast<float>(count - 2) : -1.0f;
    // Errors are scaled by the scatter about the fit; without degrees of
    // freedom the marker -1 leaves them unscaled.
    const double scale = std::sqrt(std::fabs(static_cast<double>(record.GuinierChi2)));
    record.I0 = record.Param[0];
    const float fitError = static_cast<float>(record.ParamErr[0] * scale);
    record.I0Err = sqrtf(fitError * fitError + record.BgErr * record.BgErr);
    record.RG2Err = static_cast<float>(record.ParamErr[1] * scale);
    record.RG2 = record.Param[1];
    record.RG = sqrtf(fabsf(record.Param[1]));
    // d(sqrt(Rg^2)) = d(Rg^2) / (2 sqrt(Rg^2)); a negative Rg^2 has no real
    // root and its error reads not-a-number.
    record.RGErr = record.RG2 != 0.0f ? static_cast<float>(std::fabs(static_cast<double>(record.RG2Err) /
                                                                     (2.0 * std::sqrt(static_cast<double>(record.RG2)))))
                                      : 0.0f;
}

int statusOf(FitOutcome outcome) {
    switch (outcome) {
    case FitOutcome::Converged: return 0;
    case FitOutcome::InitialisingFailed: return -1;
    case FitOutcome::TooManySteps: return -2;
    case FitOutcome::StepFailed: return -3;
    case FitOutcome::DampingReachedZero: return -4;
    case FitOutcome::FinishingFailed: return -5;
    }
    return -1;
}

} // namespace

TAVRIX_API int ExtraGuinier(_extrapolPar &record, float *q, float *intensity, float *error, int n) {
    record.RG = kNotDetermined;
    record.I0 = kNotDetermined;
    record.ParamErr[0] = 0.0f;
    const int flags[4] = {1, 1, 0, 0};
    for (int i = 0; i < 4; ++i) record.ParamFit[i] = flags[i];

    OwnedMatrix covariance(kParamCount, kParamCount), curvature(kParamCount, kParamCount);
    OwnedIndexList lista(kParamCount);
    // No more than n points can qualify; a window larger than the curve
    // must not size the work vectors.
    const int wanted = record.GuinierCount < n ? record.GuinierCount : n;
    OwnedVector pointQ(wanted), pointI(wanted), pointE(wanted);
    if (!covariance.valid() || !curvature.valid() || !lista.valid() || !pointQ.valid() || !pointI.valid() ||
        !pointE.valid())
        return -1;
    const int fitCount = tavrix::sas::fillIndexList(record.ParamFit, kParamCount, lista.data());

    // Points of intensity exactly 0 carry no information and are skipped;
    // not-a-number compares unequal and is kept.
    int kept = 0;
    for (int i = 0; i < n && kept < wanted; ++i) {
        if (intensity[i] != 0.0f) {
            pointQ[kept] = q[i];
            pointI[kept] = intensity[i];
            pointE[kept] = error[i];
            ++kept;
        }
    }
    record.GuinierCount = kept;

    bool fitError = false;
    firstEstimate(record, pointQ, pointI, kept, fitError);

    const EngineFit problem{pointQ.data(), pointI.data(), pointE.data(), kept, record.Param, kParamCount,
                            lista.data(), fitCount, covariance.data(), curvature.data(), &Guinier};
    float chiSquare = 0.0f;
    const FitOutcome outcome = runEngineFit(problem, tavrix::sas::OnZeroDamping::Fail, chiSquare);
    if (outcome != FitOutcome::Converged) return statusOf(outcome);
    storeResults(record, covariance.data(), chiSquare, kept);
    return 0;
}
