// Unweighted straight-line fit by linear least squares, with the standard
// errors of both coefficients scaled by the scatter of the points.
#include "libTavrix.h"

#include <cmath>
#include <cstdio>
#include "frame/Diagnostics.h"

namespace {

// The slope, intercept and unscaled errors from the sums; the error terms
// mix single precision (the quotient) and double precision (the rest), as the
// fit's results are defined that way.
void coefficientsFromSums(float sx, float sy, float count, float st2, float sb, float *intercept, float *slope,
                          float *interceptError, float *slopeError) {
    *slope = sb / st2;
    *intercept = (sy - sx * *slope) / count;
    float quotient = sx * sx / (count * st2);
    *interceptError = static_cast<float>(
        std::sqrt((1.0 + static_cast<double>(quotient)) / static_cast<double>(count)));
    *slopeError = static_cast<float>(std::sqrt(1.0 / static_cast<double>(st2)));
}

} // namespace

void fit(void * /*context*/, float *x, float *y, int pointCount, float * /*sigma*/, int mwt, float *intercept,
         float *slope, float *interceptError, float *slopeError, float *chiSquare, float *goodness, bool *error) {
    *slope = 0.0f;
    *error = false;
    const float count = static_cast<float>(pointCount);
    if (mwt != 0) {
        // Only the unweighted fit exists; its formulas run on empty sums.
        tavrix::frame::diagnose(KV_DIAGNOSTIC_LINE_FIT_WEIGHTING, "ERROR fit mwt!!\n");
        tavrix::frame::diagnose(KV_DIAGNOSTIC_LINE_FIT_WEIGHTING, "ERROR fit mwt!!\n");
        coefficientsFromSums(0.0f, 0.0f, count, 0.0f, 0.0f, intercept, slope, interceptError, slopeError);
        *chiSquare = 0.0f;
        tavrix::frame::diagnose(KV_DIAGNOSTIC_LINE_FIT_WEIGHTING, "ERROR fit mwt!!\n");
        return;
    }
    float sx = 0.0f;
    float sy = 0.0f;
    for (int i = 0; i < pointCount; ++i) {
        sx += x[i];
        sy += y[i];
    }
    const float mean = sx / count;
    float st2 = 0.0f;
    float sb = 0.0f;
    for (int i = 0; i < pointCount; ++i) {
        float t = x[i] - mean;
        st2 += t * t;
        sb += t * y[i];
    }
    coefficientsFromSums(sx, sy, count, st2, sb, intercept, slope, interceptError, slopeError);
    float sum = 0.0f;
    for (int i = 0; i < pointCount; ++i) {
        float residual = y[i] - *intercept - *slope * x[i];
        sum += residual * residual;
    }
    *chiSquare = sum;
    *goodness = 1.0f;
    float scatter = std::sqrt(sum / static_cast<float>(pointCount - 2));
    *interceptError *= scatter;
    *slopeError *= scatter;
}

double sasfit_eps_get_comp() { return 0.0; }
