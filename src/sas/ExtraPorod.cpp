// Porod extrapolation: I(q) = Bg + a1 q + c4 q^(alpha - 4) fitted to the
// high-q end of the curve with Bg and c4 adjusted and a1, alpha held; first
// by a straight line through (q^(4-alpha), I q^(4-alpha)), then by the
// Levenberg-Marquardt engine with the measured errors.
#include <cmath>
#include <cstring>
#include <new>

#include "libTavrix.h"
#include "sas/ExtrapolationFit.h"
#include "sas/PorodAtPoints.h"

namespace {

using tavrix::sas::EngineFit;
using tavrix::sas::FitOutcome;
using tavrix::sas::OwnedIndexList;
using tavrix::sas::OwnedMatrix;
using tavrix::sas::OwnedVector;

constexpr int kParamCount = 4;  // Bg, linear term, c4, alpha

// I q^(4-alpha) = c4 + Bg q^(4-alpha) is a straight line in q^(4-alpha): its
// intercept estimates c4 and its slope Bg (exact when the linear term is 0).
void firstEstimate(_extrapolPar &record, const OwnedVector &q, const OwnedVector &intensity,
                   const OwnedVector &error, int count, bool &fitError) {
    OwnedVector x(count), y(count), weight(count);
    const bool valid = x.valid() && y.valid() && weight.valid();
    const double exponent = 4.0 - static_cast<double>(record.Param[3]);
    for (int i = 0; valid && i < count; ++i) {
        x[i] = static_cast<float>(std::pow(static_cast<double>(q[i]), exponent));
        y[i] = x[i] * intensity[i];
        weight[i] = fabsf(error[i] * x[i]);  // passed as sigma; the unweighted fit does not read it
    }
    for (float &e : record.ParamErr) e = 0.0f;
    float chiSquare = 0.0f, goodness = 0.0f;
    fit(nullptr, x.data(), y.data(), valid ? count : 0, weight.data(), 0, &record.Param[2], &record.Param[0],
        &record.ParamErr[2], &record.ParamErr[0], &chiSquare, &goodness, &fitError);
}

void storeResults(_extrapolPar &record, float **covariance, float chiSquare, int count) {
    for (int i = 0; i < kParamCount; ++i)
        record.ParamErr[i] = covariance[i][i] > 0.0f ? sqrtf(covariance[i][i]) : 0.0f;
    record.PorodChi2 = 2 < count ? chiSquare / static_cast<float>(count - 2) : -1.0f;
    const double scale = std::sqrt(std::fabs(static_cast<double>(record.PorodChi2)));
    record.Bg = record.Param[0];
    record.c4 = record.Param[2];
    record.Alpha = record.Param[3];
    record.BgErr = static_cast<float>(record.ParamErr[0] * scale);
    record.c4Err = static_cast<float>(record.ParamErr[2] * scale);
}

int statusOf(FitOutcome outcome) {
    switch (outcome) {
    case FitOutcome::Converged: return 0;
    case FitOutcome::InitialisingFailed: return -1;
    case FitOutcome::TooManySteps: return -2;
    case FitOutcome::StepFailed: return -3;
    case FitOutcome::FinishingFailed: return -4;
    case FitOutcome::DampingReachedZero: return -2;  // not reached: the Porod fit finishes instead
    }
    return -1;
}

} // namespace

namespace tavrix::sas {

PorodAtPoints::PorodAtPoints(const float *q, int count, float alpha, bool exponentFitted)
    : alpha_(alpha), count_(count), exponentFitted_(exponentFitted) {
    cells_.reset(new (std::nothrow) double[2 * static_cast<size_t>(count > 0 ? count : 0)]);
    if (!cells_) return;
    const double exponent = static_cast<double>(alpha) - 4.0;
    for (int i = 0; i < count; ++i) {
        cells_[2 * i] = std::pow(static_cast<double>(q[i]), exponent);
        if (exponentFitted_) cells_[2 * i + 1] = std::log(static_cast<double>(q[i]));
    }
}

void PorodAtPoints::evaluate(int i, float x, float *a, float *y, float *derivatives, int paramCount, bool *error,
                             char *message) const {
    if (paramCount != kParamCount || !(x > 0.0f) || i < 0 || i >= count_ ||
        std::memcmp(&a[3], &alpha_, sizeof alpha_) != 0 || std::isnan(a[0]) || std::isnan(a[1]) ||
        std::isnan(a[2]) || std::isnan(cells_[2 * i])) {
        Porod(x, a, y, derivatives, paramCount, error, message);
        return;
    }
    const float linear = a[1] * x + a[0];
    const double power = cells_[2 * i];
    *y = static_cast<float>(linear + a[2] * power);
    derivatives[0] = 1.0f;
    derivatives[1] = x;
    derivatives[2] = static_cast<float>(power);
    if (exponentFitted_) derivatives[3] = static_cast<float>(a[2] * power * cells_[2 * i + 1]);
}

} // namespace tavrix::sas

TAVRIX_API int ExtraPorod(_extrapolPar &record, float *q, float *intensity, float *error, int n) {
    record.ParamErr[0] = 0.0f;
    const int flags[4] = {1, 0, 1, 0};
    for (int i = 0; i < 4; ++i) record.ParamFit[i] = flags[i];

    const int window = n <= record.PorodCount ? n : record.PorodCount;
    OwnedVector pointQ(window), pointI(window), pointE(window);
    if (!pointQ.valid() || !pointI.valid() || !pointE.valid()) return -1;

    // The last `window` points, highest q first; points of intensity exactly
    // 0 are dropped without widening the window.
    int kept = 0;
    for (int i = n - 1; i >= n - window; --i) {
        if (intensity[i] != 0.0f) {
            pointQ[kept] = q[i];
            pointI[kept] = intensity[i];
            pointE[kept] = error[i];
            ++kept;
        }
    }
    record.PorodCount = kept;

    bool fitError = false;
    firstEstimate(record, pointQ, pointI, pointE, kept, fitError);

    OwnedMatrix covariance(kParamCount, kParamCount), curvature(kParamCount, kParamCount);
    OwnedIndexList lista(kParamCount);
    if (!covariance.valid() || !curvature.valid() || !lista.valid()) return -1;
    const int fitCount = tavrix::sas::fillIndexList(record.ParamFit, kParamCount, lista.data());

    const tavrix::sas::PorodAtPoints model(pointQ.data(), kept, record.Param[3], record.ParamFit[3] == 1);
    if (!model.valid()) return -1;
    const EngineFit problem{pointQ.data(), pointI.data(), pointE.data(), kept, record.Param, kParamCount,
                            lista.data(), fitCount, covariance.data(), curvature.data(), &Porod, &model};
    float chiSquare = 0.0f;
    const FitOutcome outcome = runEngineFit(problem, tavrix::sas::OnZeroDamping::Finish, chiSquare);
    if (outcome != FitOutcome::Converged) return statusOf(outcome);
    storeResults(record, covariance.data(), chiSquare, kept);
    return 0;
}
