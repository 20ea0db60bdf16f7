// The automatic analysis of a scattering curve: the Guinier and Porod
// windows chosen from the data, the three stages run on them, and a report
// of what the result can be trusted for.
//
// The windows are searched with closed-form weighted least squares in double
// precision (straight lines and a quadratic in q^2 for ln I, the linear
// model Bg + c4 q^-4 for the tail) over prefix sums, so that every candidate
// window costs a few operations; the library's stages then run once on the
// chosen windows and give every reported number.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libTavrix.h"
#include "sas/SasStruct.h"

// The option and report records keep the size and the field offsets they
// had before the window's start, bounds and bias took reserved fields: hosts
// built against the older header pass and read them unchanged.
static_assert(sizeof(KV_AnalysisOptions) == 32, "options record: eight 4-byte fields");
static_assert(offsetof(KV_AnalysisOptions, guinierFirst) == 8 && offsetof(KV_AnalysisOptions, rawGuinierSlope) == 24 &&
                  offsetof(KV_AnalysisOptions, reserved) == 28,
              "new option fields in the old reserved space");
static_assert(sizeof(KV_AnalysisReport) == 72, "report record: eighteen 4-byte fields");
static_assert(offsetof(KV_AnalysisReport, stageStatus) == 44 && offsetof(KV_AnalysisReport, guinierFirst) == 56 &&
                  offsetof(KV_AnalysisReport, guinierWhy) == 68,
              "new report fields in the old reserved space");

namespace {

constexpr double kGuinierLimit = 1.3;     // qmax Rg of the Guinier law for compact particles
constexpr double kGuinierFloor = 0.5;     // the shrunk window ends no lower than this qmax Rg
constexpr double kLateStart = 0.65;       // qmin Rg above which Rg is not reliable
constexpr double kPorodStart = 4.0;       // q Rg beyond which the Porod law may hold
constexpr int kMinGuinierPoints = KV_GUINIER_MIN_POINTS;  // least points of an automatic window
constexpr int kLeastGuinierPoints = 3;    // a caller's minimum: a straight line with a degree of freedom
constexpr int kMinPorodPoints = 8;
constexpr int kPorodStageLimit = 256;     // points of the Porod window handed to the stage
constexpr double kCurvatureSignificance = 2.0;  // standard deviations of the quadratic term
constexpr double kAggregationExcess = 4.0;       // standard deviations of the first points above the line
constexpr double kHeadDeviation = 4.0;    // standard deviations of the first points off the line: a bad start
constexpr double kHeadFollow = 2.5;      // the same, on the side of spoilt first points already skipped
constexpr double kSkippedExcess = 2.302585092994046;  // ln 10: skipped points at most ten times the window's line
constexpr double kConcaveLimit = 3.0 / 126.0;  // c / Rg^4: three times a homogeneous sphere's concave term
constexpr double kBiasBound = 0.06;      // relative Rg bias per (qmax Rg)^2: twice a long rod's Guinier bias
constexpr double kRadiusSignificance = 0.25;     // RGErr / RG beyond which Rg^2 is not 2 errors from 0
constexpr double kExponentLow = 1.0, kExponentHigh = 8.0;  // range of the free Porod exponent
constexpr double kPorodSpan = 1.25;       // a power law is told from others over this ratio of q at least


bool usable(float q, float intensity, float error) {
    return std::isfinite(q) && std::isfinite(intensity) && std::isfinite(error) && error > 0.0f && q > 0.0f;
}

// ---- the Guinier plot: ln I against u = q^2, weights (I / error)^2 ----

struct LineFit {
    bool valid = false;
    double slope = NAN, intercept = NAN;
    double slopeVar = NAN, interceptVar = NAN;
    double chi2 = NAN;
    int points = 0;
    double rg() const { return slope < 0.0 ? std::sqrt(-3.0 * slope) : NAN; }
    double reducedChi2() const { return points > 2 ? chi2 / (points - 2) : NAN; }
    // Errors scaled by the scatter about the line when it exceeds the errors.
    double scale() const {
        const double r = reducedChi2();
        return std::isfinite(r) && r > 1.0 ? std::sqrt(r) : 1.0;
    }
    double rgRelativeError() const { return 0.5 * std::sqrt(slopeVar) * scale() / std::fabs(slope); }
};

class GuinierPlot {
public:
    // Candidates are the points of non-zero intensity, in order, as the
    // Guinier stage takes them. Only the first half of them are prepared (and
    // as many as `reach` + 2): no automatic Guinier window reaches further,
    // and a fixed one ends at `reach` at most.
    GuinierPlot(const float *q, const float *intensity, const float *error, int n, int reach)
        : q0_(q), intensity_(intensity), error_(error) {
        index_.reserve(n);
        for (int i = 0; i < n; ++i)
            if (intensity[i] != 0.0f) index_.push_back(i);
        total_ = static_cast<int>(index_.size());
        const int prepared =
            std::min(total_, std::max({total_ / 2, std::min(reach, total_) + 2, kMinGuinierPoints + 2}));
        index_.resize(prepared);
        q_.resize(prepared);
        for (int j = 0; j < prepared; ++j) q_[j] = q[index_[j]];
        // The sums and the points' coordinates grow with the windows asked
        // for; room for all prepared candidates is made once.
        sums_.reserve(prepared + 1);
        points_.reserve(prepared);
        sums_.push_back(Sums());
    }
    // All candidates, prepared or not.
    int total() const { return total_; }
    int size() const { return static_cast<int>(index_.size()); }
    double q(int j) const { return q_[j]; }
    // Index in the caller's arrays of candidate j.
    int index(int j) const { return index_[j]; }

    // Weighted straight line through the candidates first .. end-1.
    LineFit line(int first, int end) const {
        LineFit fit;
        if (first < 0 || end > size() || end - first < 1) return fit;
        const Sums s = sumsUpTo(end).minus(sumsUpTo(first));
        fit.points = s.count;
        if (s.count < 2 || !(s.w > 0.0)) return fit;
        const double vuu = s.wuu - s.wu * s.wu / s.w;
        const double vuy = s.wuy - s.wu * s.wy / s.w;
        if (!(vuu > 0.0)) return fit;
        fit.slope = vuy / vuu;
        fit.intercept = (s.wy - fit.slope * s.wu) / s.w;
        fit.slopeVar = 1.0 / vuu;
        const double meanU = s.wu / s.w;
        fit.interceptVar = 1.0 / s.w + meanU * meanU / vuu;
        fit.chi2 = std::max(0.0, s.wyy - s.wy * s.wy / s.w - fit.slope * vuy);
        fit.valid = std::isfinite(fit.slope) && std::isfinite(fit.intercept);
        return fit;
    }

    // What the curvature c u^2 of a plot a + b u + c u^2 adds to the slope
    // and the intercept of the straight line through the candidates
    // first .. end-1: the Guinier law's own bias over that window.
    struct Shift {
        double slope = NAN, intercept = NAN;
    };
    Shift shiftOfQuadratic(int first, int end, double c) const {
        const Sums s = sumsUpTo(end).minus(sumsUpTo(first));
        Shift shift;
        if (!(s.w > 0.0)) return shift;
        const double vuu = s.wuu - s.wu * s.wu / s.w;
        const double vuu2 = s.wuuu - s.wu * s.wuu / s.w;
        if (!(vuu > 0.0)) return shift;
        const double ratio = vuu2 / vuu;
        shift.slope = c * ratio;
        shift.intercept = c * (s.wuu - ratio * s.wu) / s.w;
        return shift;
    }

    // How far the `head` candidates from `first` on lie off the straight
    // line through the rest of first .. end-1, in standard deviations of
    // their mean residual (the line's extrapolation error included).
    double headExcess(int first, int head, int end) const {
        if (head < 1 || end - first - head < 3 || end > size()) return NAN;
        const LineFit rest = line(first + head, end);
        const Sums h = sumsUpTo(first + head).minus(sumsUpTo(first));
        const Sums r = sumsUpTo(end).minus(sumsUpTo(first + head));
        if (!rest.valid || !(h.w > 0.0) || !(r.w > 0.0)) return NAN;
        const double meanResidual = (h.wy - rest.intercept * h.w - rest.slope * h.wu) / h.w;
        const double headU = h.wu / h.w, restU = r.wu / r.w;
        const double scale = rest.scale() * rest.scale();
        const double variance = 1.0 / h.w + scale * (1.0 / r.w + (headU - restU) * (headU - restU) * rest.slopeVar);
        return meanResidual / std::sqrt(variance);
    }

    // u = q^2, y = ln I and the weight of candidate j < k, as the sums over
    // the first k candidates take them; all three 0 for a point that takes
    // no part.
    struct Point {
        double u = 0.0, y = 0.0, w = 0.0;
    };
    const Point *points(int k) const {
        sumsUpTo(k);
        return points_.data();
    }

    // Number of candidates with q <= limit.
    int countUpTo(double limit) const {
        return static_cast<int>(std::upper_bound(q_.begin(), q_.end(), limit) - q_.begin());
    }
    // Number of candidates with q < limit.
    int countBelow(double limit) const {
        return static_cast<int>(std::lower_bound(q_.begin(), q_.end(), limit) - q_.begin());
    }

private:
    struct Sums {
        double w = 0, wu = 0, wuu = 0, wuuu = 0, wy = 0, wuy = 0, wyy = 0;
        int count = 0;
        Sums minus(const Sums &o) const {
            Sums d;
            d.w = w - o.w, d.wu = wu - o.wu, d.wuu = wuu - o.wuu, d.wuuu = wuuu - o.wuuu;
            d.wy = wy - o.wy, d.wuy = wuy - o.wuy, d.wyy = wyy - o.wyy, d.count = count - o.count;
            return d;
        }
    };
    // The sums over the first k candidates, taken as far as a window asks:
    // the logarithms of points no window reaches are never computed.
    const Sums &sumsUpTo(int k) const {
        while (static_cast<int>(sums_.size()) <= k) {
            Sums running = sums_.back();
            const int i = index_[sums_.size() - 1];
            const float q = q0_[i], intensity = intensity_[i], error = error_[i];
            Point &point = points_.emplace_back();
            if (usable(q, intensity, error) && intensity > 0.0f) {
                const double u = static_cast<double>(q) * q, y = std::log(static_cast<double>(intensity));
                const double snr = static_cast<double>(intensity) / error, w = snr * snr;
                point.u = u, point.y = y, point.w = w;
                running.w += w;
                running.wu += w * u;
                running.wuu += w * u * u;
                running.wuuu += w * u * u * u;
                running.wy += w * y;
                running.wuy += w * u * y;
                running.wyy += w * y * y;
                running.count += 1;
            }
            sums_.push_back(running);
        }
        return sums_[k];
    }

    const float *q0_, *intensity_, *error_;
    int total_ = 0;
    std::vector<int> index_;
    std::vector<double> q_;
    mutable std::vector<Sums> sums_;
    mutable std::vector<Point> points_;
};

struct QuadraticFit {
    bool valid = false;
    double b = NAN, c = NAN, cError = NAN;  // ln I = a + b u + c u^2
    double reducedChi2 = NAN;
};

// Weighted quadratic in u over the candidates first .. end-1, solved in a
// centred and scaled variable so that the normal equations stay well
// conditioned. The candidates' u, ln I and weights are the plot's own.
QuadraticFit quadratic(const GuinierPlot &plot, int first, int end) {
    QuadraticFit fit;
    if (first < 0 || end > plot.size() || end - first < 4) return fit;
    const GuinierPlot::Point *points = plot.points(end);
    double sw = 0, su = 0;
    int used = 0;
    for (int i = first; i < end; ++i) {
        sw += points[i].w;
        su += points[i].w * points[i].u;
        used += points[i].w > 0.0;
    }
    if (used < 4 || !(sw > 0.0)) return fit;
    const double centre = su / sw;
    double spread = 0;
    for (int i = first; i < end; ++i)
        spread = std::max(spread, std::fabs(points[i].u - centre) * (points[i].w > 0.0));
    if (!(spread > 0.0)) return fit;
    double m[3][4] = {};
    for (int i = first; i < end; ++i) {
        const double t = (points[i].u - centre) / spread;
        const double basis[3] = {1.0, t, t * t};
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) m[r][col] += points[i].w * basis[r] * basis[col];
            m[r][3] += points[i].w * basis[r] * points[i].y;
        }
    }
    // Inverse of the 3x3 normal matrix by cofactors: its (2,2) element is the
    // variance of the quadratic coefficient.
    const double a00 = m[0][0], a01 = m[0][1], a02 = m[0][2], a11 = m[1][1], a12 = m[1][2], a22 = m[2][2];
    const double c00 = a11 * a22 - a12 * a12, c01 = a02 * a12 - a01 * a22, c02 = a01 * a12 - a02 * a11;
    const double c11 = a00 * a22 - a02 * a02, c12 = a01 * a02 - a00 * a12, c22 = a00 * a11 - a01 * a01;
    const double det = a00 * c00 + a01 * c01 + a02 * c02;
    if (!(std::fabs(det) > 0.0)) return fit;
    const double r0 = m[0][3], r1 = m[1][3], r2 = m[2][3];
    const double p0 = (c00 * r0 + c01 * r1 + c02 * r2) / det;
    const double p1 = (c01 * r0 + c11 * r1 + c12 * r2) / det;
    const double p2 = (c02 * r0 + c12 * r1 + c22 * r2) / det;
    double chi2 = 0;
    for (int i = first; i < end; ++i) {
        const double t = (points[i].u - centre) / spread;
        const double d = points[i].y - (p0 + p1 * t + p2 * t * t);
        chi2 += points[i].w * d * d;
    }
    const double reduced = chi2 / (used - 3);
    const double scale = reduced > 1.0 ? reduced : 1.0;
    fit.reducedChi2 = reduced;
    // Back to u: p0 + p1 t + p2 t^2 with t = (u - centre) / spread.
    fit.c = p2 / (spread * spread);
    fit.b = p1 / spread - 2.0 * p2 * centre / (spread * spread);
    fit.cError = std::sqrt(c22 / det * scale) / (spread * spread);
    fit.valid = std::isfinite(fit.b) && std::isfinite(fit.c) && std::isfinite(fit.cError);
    return fit;
}

// The caller's Guinier window, in candidates: a fixed start and/or end, or
// -1 for the search; and the least points of an automatic window.
struct GuinierRules {
    int fixedFirst = -1;
    int fixedEnd = -1;
    int minPoints = kMinGuinierPoints;
    bool correct = true;  // Rg and I0 corrected for the Guinier law's own bias over the window
};

// One Guinier window: candidates first .. end-1.
struct GuinierWindow {
    bool valid = false;        // a positive Rg^2 with the rules met
    int first = 0, end = 0;
    uint32_t why = 0;          // KV_WINDOW_* of its end
    bool significant = false;  // the quadratic term is more than two of its errors from 0
    QuadraticFit quad;         // over the window that ends at qmax Rg 1.3 (or the fixed one)
    double excess = NAN;       // the first points' deviation from the line through the rest
    int points() const { return end - first; }
};

struct GuinierChoice {
    GuinierWindow window;
    uint32_t why = 0;          // KV_WINDOW_* bits
    bool none = false;         // no window meets the rules
    bool noRadius = false;     // no window gives a positive Rg^2
    bool curved = false;       // significant convex curvature
    bool aggregation = false;
    int shape = KV_SHAPE_UNKNOWN;
    bool tooFew = false;
};

// The largest window from `first` whose own Rg keeps q_end Rg <= limit,
// with minPoints at least; 0 where there is none. The windows are scanned
// from the smallest up, since the Rg of a few noisy points can be anything:
// the scan ends only where a well-determined Rg (10 % or better) puts the
// window's end beyond twice the limit.
int endWithin(const GuinierPlot &plot, int first, double limit, int minPoints) {
    int best = 0;
    for (int k = first + minPoints; k <= plot.size(); ++k) {
        const LineFit fit = plot.line(first, k);
        const double rg = fit.rg();
        if (!std::isfinite(rg)) continue;
        const double end = plot.q(k - 1) * rg;
        if (end <= limit) best = k;
        if (end > 2.0 * limit && fit.rgRelativeError() < 0.1) break;
    }
    return best;
}

// The window end that balances the bias the curvature puts into Rg (from the
// quadratic) against Rg's statistical error: the least sum of their squares,
// no lower than qmax Rg = 0.5.
int balancedEnd(const GuinierPlot &plot, const QuadraticFit &quad, int first, int end13, int minPoints) {
    int chosen = end13;
    const double rgTrue = std::sqrt(-3.0 * quad.b);
    const int low = std::max(first + minPoints, plot.countUpTo(kGuinierFloor / rgTrue));
    double best = INFINITY;
    for (int k = std::min(low, end13); k <= end13; ++k) {
        const LineFit fit = plot.line(first, k);
        if (!fit.valid || !(fit.slope < 0.0)) continue;
        const double slope = quad.b + plot.shiftOfQuadratic(first, k, quad.c).slope;
        const double bias = slope < 0.0 ? std::sqrt(slope / quad.b) - 1.0 : 1.0;
        const double noise = fit.rgRelativeError();
        const double total = bias * bias + noise * noise;
        if (total < best) {
            best = total;
            chosen = k;
        }
    }
    return chosen;
}

// The largest deviation of the window's first points from the straight line
// through the rest: the first point alone, the first three and the first
// tenth (three at least), so that one shadowed point and a long upturn are
// both seen.
double headDeviation(const GuinierPlot &plot, int first, int end) {
    const int tenth = std::max(3, (end - first) / 10);
    double worst = NAN;
    for (int head : {1, 3, tenth}) {
        const double z = plot.headExcess(first, head, end);
        if (std::isfinite(z) && !(std::fabs(z) <= std::fabs(worst))) worst = z;
    }
    return worst;
}

// The window from `first`: its end at qmax Rg 1.3 (or the fixed end),
// shrunk where the Guinier plot curves significantly.
GuinierWindow windowFrom(const GuinierPlot &plot, int first, const GuinierRules &rules) {
    GuinierWindow w;
    w.first = first;
    const bool fixedEnd = rules.fixedEnd >= 0;
    w.end = fixedEnd ? std::min(rules.fixedEnd, plot.size()) : endWithin(plot, first, kGuinierLimit, rules.minPoints);
    w.why = fixedEnd ? KV_WINDOW_FIXED_END : KV_WINDOW_END_LIMIT;
    const int least = fixedEnd ? kLeastGuinierPoints : rules.minPoints;
    if (w.end - first < least || !std::isfinite(plot.line(first, w.end).rg())) return w;
    w.valid = true;
    w.quad = quadratic(plot, first, w.end);
    w.significant = w.quad.valid && std::fabs(w.quad.c) > kCurvatureSignificance * w.quad.cError && w.quad.b < 0.0;
    // The end balances bias and noise with the quadratic's best estimate of
    // the curvature, significant or not: a term within its noise still
    // shortens a window whose statistical error it would not change much.
    // Concave curvature far beyond a homogeneous sphere's own (c = -Rg^4/126)
    // is not the particle's Guinier bias (interparticle repulsion lowers the
    // first points): a shorter window would not remove it, and the window
    // keeps the 1.3 end.
    const double rg = plot.line(first, w.end).rg();
    const bool beyondParticle = w.quad.c < 0.0 && -w.quad.c > kConcaveLimit * rg * rg * rg * rg;
    // Where the curvature is not significant, the end still balances bias
    // and noise, with the curvature of a homogeneous sphere of the window's
    // Rg (c = -Rg^4/126, what a compact particle's Guinier plot has): a
    // term lost in the noise is no evidence of a straight plot, nor a
    // measure of its curvature.
    int balanced = w.end;
    if (!w.significant && !fixedEnd && !beyondParticle && w.quad.valid && std::isfinite(rg)) {
        QuadraticFit compact = w.quad;
        const double sphere = rg * rg * rg * rg / 126.0;
        compact.c = -sphere;
        compact.b = -rg * rg / 3.0;
        balanced = balancedEnd(plot, compact, first, w.end, rules.minPoints);
    }
    if (w.significant && !fixedEnd && !beyondParticle) balanced = balancedEnd(plot, w.quad, first, w.end, rules.minPoints);
    // The first points are judged against the line of the balanced window,
    // which is straight within its noise: over the 1.3 window a curved plot's
    // own first points lie off its line. Where Rg and I0 are corrected for
    // the law's bias, the bias no longer weighs against the noise, and the
    // window keeps the 1.3 end, whose longer line is the least noisy.
    w.excess = headDeviation(plot, first, balanced);
    if (!rules.correct && balanced != w.end) {
        w.why = KV_WINDOW_END_CURVATURE;
        w.end = balanced;
    }
    return w;
}

// The largest ratio of a skipped point's intensity to the window's line
// extrapolated to it, as a natural logarithm.
double skippedExcess(const GuinierPlot &plot, int firstStart, const GuinierWindow &w) {
    const LineFit line = plot.line(w.first, w.end);
    const GuinierPlot::Point *points = plot.points(w.first);
    double worst = -INFINITY;
    for (int j = firstStart; j < w.first; ++j)
        if (points[j].w > 0.0) worst = std::max(worst, points[j].y - (line.intercept + line.slope * points[j].u));
    return worst;
}

// The start is searched from the first candidate up: the first start whose
// window's first points lie on the line through the rest is taken. Points
// below it (a beamstop's shadow, smearing) or above it (an aggregation
// upturn) are skipped; a start from which no window meets the rules is
// passed over. Where every start's head deviates, the least deviating
// window is taken and the deviation is flagged.
GuinierChoice chooseGuinierWindow(const GuinierPlot &plot, const GuinierRules &rules) {
    GuinierChoice choice;
    const int available = plot.size();
    if (plot.total() < rules.minPoints) choice.tooFew = true;
    if (rules.fixedFirst >= 0) choice.why |= KV_WINDOW_FIXED_START;
    const int lastStart = rules.fixedFirst >= 0 ? std::min(rules.fixedFirst, available) : available - rules.minPoints;
    const int firstStart = rules.fixedFirst >= 0 ? lastStart : 0;
    if (rules.fixedFirst >= 0 && rules.fixedEnd >= 0) {
        // The caller's window is taken as it is; the stage's Rg^2 then
        // decides whether there is an Rg.
        GuinierWindow &w = choice.window;
        w.first = std::min(rules.fixedFirst, available);
        w.end = std::max(w.first, std::min(rules.fixedEnd, available));
        w.valid = true;
        // The curvature is measured out to qmax*Rg 1.3 where the caller's
        // window ends lower: the same curvature, better determined.
        const int end13 = endWithin(plot, w.first, kGuinierLimit, rules.minPoints);
        w.quad = quadratic(plot, w.first, std::max(w.end, end13));
        w.excess = headDeviation(plot, w.first, w.end);
        choice.why |= KV_WINDOW_FIXED_END;
        const bool radius = std::isfinite(plot.line(w.first, w.end).rg());
        choice.shape = radius ? KV_SHAPE_GLOBULAR : KV_SHAPE_UNKNOWN;
        choice.noRadius = !radius;
        w.significant = w.quad.valid && std::fabs(w.quad.c) > kCurvatureSignificance * w.quad.cError && w.quad.b < 0.0;
        if (w.significant && w.quad.c > 0.0) {
            choice.curved = true;
            choice.shape = KV_SHAPE_ELONGATED;
        }
        if (w.excess > kAggregationExcess) {
            choice.aggregation = true;
            choice.shape = KV_SHAPE_UNKNOWN;
        }
        return choice;
    }
    GuinierWindow fallback;
    bool anyRadius = false;
    double firstExcess = NAN;
    for (int s = firstStart; s <= lastStart; ++s) {
        const GuinierWindow w = windowFrom(plot, s, rules);
        if (!w.valid) continue;
        anyRadius = true;
        if (!std::isfinite(firstExcess)) firstExcess = std::isfinite(w.excess) ? w.excess : 0.0;
        // Once the first points are known to be spoilt, the start moves on
        // while the head still lies off the line on the same side by a
        // smaller margin: the spoilt stretch fades out, it does not end.
        const bool spoilt = std::fabs(w.excess) > kHeadDeviation ||
                            (s > firstStart && std::isfinite(firstExcess) && w.excess * firstExcess > 0.0 &&
                             std::fabs(w.excess) > kHeadFollow);
        if (rules.fixedFirst >= 0 || !spoilt) {
            choice.window = w;
            break;
        }
        if (!fallback.valid || std::fabs(w.excess) < std::fabs(fallback.excess)) fallback = w;
        // Beyond qmin Rg 1 no later start can help.
        if (plot.q(s) * std::sqrt(-3.0 * plot.line(s, w.end).slope) > 1.0) break;
    }
    if (!choice.window.valid && fallback.valid) choice.window = fallback;
    // Skipped points far above the window's line are no upturn of a few
    // aggregates on the particles' curve: the window then lies in another
    // part of the curve (the fringes of particles too large for the data),
    // and no window describes the particles at the lowest q.
    if (choice.window.valid && choice.window.first > firstStart &&
        skippedExcess(plot, firstStart, choice.window) > kSkippedExcess)
        choice.window = GuinierWindow();
    if (!choice.window.valid) {
        choice.none = true;
        choice.noRadius = !anyRadius;
        choice.why |= KV_WINDOW_NONE;
        return choice;
    }
    GuinierWindow &w = choice.window;
    choice.why |= w.why;
    if (w.first > firstStart) choice.why |= firstExcess > 0.0 ? KV_WINDOW_SKIPPED_HIGH : KV_WINDOW_SKIPPED_LOW;
    choice.shape = KV_SHAPE_GLOBULAR;
    if (w.significant && w.quad.c > 0.0) {
        choice.curved = true;
        choice.shape = KV_SHAPE_ELONGATED;
    }
    // First points far above the straight line through the rest of the
    // window (or skipped for lying above it): the upturn of a few large
    // aggregates, which no particle shape gives once the window is straight.
    if ((choice.why & KV_WINDOW_SKIPPED_HIGH) || w.excess > kAggregationExcess) choice.aggregation = true;
    // Curvature from aggregates says nothing of the particles' shape.
    if (choice.aggregation) choice.shape = KV_SHAPE_UNKNOWN;
    return choice;
}

// ---- the tail: I = Bg + K q^-m ----

struct PowerLawFit {
    bool valid = false;
    double background = NAN, amplitude = NAN, amplitudeError = NAN, chi2 = NAN;
    int points = 0;
    double reducedChi2() const { return points > 2 ? chi2 / (points - 2) : NAN; }
};

// Weighted linear least squares of y = B + K x.
struct LinearSums {
    double w = 0, x = 0, xx = 0, y = 0, xy = 0, yy = 0;
    int count = 0;
    void add(double weight, double xv, double yv) {
        w += weight;
        x += weight * xv;
        xx += weight * xv * xv;
        y += weight * yv;
        xy += weight * xv * yv;
        yy += weight * yv * yv;
        count += 1;
    }
    PowerLawFit solve() const {
        PowerLawFit fit;
        fit.points = count;
        const double det = w * xx - x * x;
        if (count < 3 || !(det > 0.0)) return fit;
        fit.background = (y * xx - xy * x) / det;
        fit.amplitude = (xy * w - y * x) / det;
        fit.amplitudeError = std::sqrt(w / det);
        fit.chi2 = std::max(0.0, yy - fit.background * y - fit.amplitude * xy);
        fit.valid = std::isfinite(fit.background) && std::isfinite(fit.amplitude);
        return fit;
    }
};

// The tail points with their logarithms of q taken once, for the free
// exponent's one-dimensional search.
class Tail {
public:
    Tail(const float *q, const float *intensity, const float *error, int first, int n) {
        const size_t most = n > first ? static_cast<size_t>(n - first) : 0;
        logQ_.reserve(most);
        y_.reserve(most);
        w_.reserve(most);
        for (int i = first; i < n; ++i) {
            if (intensity[i] == 0.0f || !usable(q[i], intensity[i], error[i])) continue;
            logQ_.push_back(std::log(static_cast<double>(q[i])));
            y_.push_back(intensity[i]);
            w_.push_back(1.0 / (static_cast<double>(error[i]) * error[i]));
        }
    }
    int size() const { return static_cast<int>(y_.size()); }

    PowerLawFit fit(double exponent) const {
        LinearSums sums;
        for (size_t i = 0; i < y_.size(); ++i) sums.add(w_[i], std::exp(-exponent * logQ_[i]), y_[i]);
        return sums.solve();
    }

    // Chi-square of the best B and K for one exponent; infinite where the
    // amplitude would not be positive.
    double chi2(double exponent) const {
        const PowerLawFit f = fit(exponent);
        return f.valid && f.amplitude > 0.0 ? f.chi2 : INFINITY;
    }

private:
    std::vector<double> logQ_, y_, w_;
};

struct Exponent {
    double value = NAN, error = NAN;
    double chi2 = NAN, porodChi2 = NAN;  // at the best exponent and at 4
    int points = 0;
};

// Brent's minimisation (golden sections with parabolic steps) of the
// chi-square over the exponent in [1, 8]: a few tens of evaluations.
Exponent freeExponent(const Tail &tail) {
    Exponent result;
    result.points = tail.size();
    if (tail.size() < 4) return result;
    const double golden = 0.3819660112501051;
    double a = kExponentLow, b = kExponentHigh;
    double x = 4.0, w = x, v = x;
    double fx = tail.chi2(x), fw = fx, fv = fx;
    const double chi2AtFour = fx;
    double d = 0.0, e = 0.0;
    for (int iteration = 0; iteration < 60; ++iteration) {
        const double middle = 0.5 * (a + b);
        // The exponent matters to a few thousandths; every evaluation is a
        // pass over the tail.
        const double tolerance = 1e-3;
        if (std::fabs(x - middle) <= 2.0 * tolerance - 0.5 * (b - a)) break;
        bool golden_step = true;
        if (std::fabs(e) > tolerance && std::isfinite(fx) && std::isfinite(fw) && std::isfinite(fv)) {
            double r = (x - w) * (fx - fv), p = (x - v) * (fx - fw);
            double qq = 2.0 * (p - r);
            p = (x - v) * p - (x - w) * r;
            if (qq > 0.0) p = -p;
            qq = std::fabs(qq);
            if (std::fabs(p) < std::fabs(0.5 * qq * e) && p > qq * (a - x) && p < qq * (b - x)) {
                e = d;
                d = p / qq;
                const double u = x + d;
                if (u - a < 2.0 * tolerance || b - u < 2.0 * tolerance) d = x < middle ? tolerance : -tolerance;
                golden_step = false;
            }
        }
        if (golden_step) {
            e = (x < middle ? b : a) - x;
            d = golden * e;
        }
        const double u = std::fabs(d) >= tolerance ? x + d : x + (d > 0 ? tolerance : -tolerance);
        const double fu = tail.chi2(u);
        if (fu <= fx) {
            (u < x ? b : a) = x;
            v = w, fv = fw;
            w = x, fw = fx;
            x = u, fx = fu;
        } else {
            (u < x ? a : b) = u;
            if (fu <= fw || w == x) {
                v = w, fv = fw;
                w = u, fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u, fv = fu;
            }
        }
    }
    if (!std::isfinite(fx)) return result;
    result.value = x;
    result.chi2 = fx;
    result.porodChi2 = chi2AtFour;
    // One standard deviation where the chi-square has risen by 1 (by the
    // reduced chi-square when the errors are too small for the scatter).
    const double h = 0.05;
    const double curvature = (tail.chi2(x + h) - 2.0 * fx + tail.chi2(x - h)) / (h * h);
    const double reduced = tail.size() > 3 ? fx / (tail.size() - 3) : 1.0;
    result.error = curvature > 0.0 ? std::sqrt(2.0 / curvature * std::max(1.0, reduced)) : INFINITY;
    return result;
}

struct PorodChoice {
    int window = 0;
    bool lawReached = false;
    bool tooFew = false;
    Exponent exponent;
};

// The free exponent agrees with 4 within three of its standard deviations
// (and 0.5 at least: the error comes from the curvature of a chi-square that the background makes flat). A minimum at the
// end of the searched range is no measurement. `measured` asks in addition
// that the exponent be known to 0.5, as it must be where the analysis
// claims to have found the Porod law; a window the caller fixed is only
// tested for contradicting it.
bool exponentNearFour(const Exponent &e, bool measured) {
    if (!std::isfinite(e.value) || e.value <= kExponentLow + 0.01 || e.value >= kExponentHigh - 0.01) return false;
    if (measured && !(e.error <= 0.5)) return false;
    return !(std::fabs(e.value - 4.0) > std::max(0.5, 3.0 * e.error));
}

// I = Bg + c4 q^-4 describes the points within their errors: reduced
// chi-square within three of its standard deviations of 1 (0.5 at least),
// and c4 significantly positive.
bool porodFitHolds(const PowerLawFit &fit) {
    if (!fit.valid || fit.points < kMinPorodPoints) return false;
    const double reduced = fit.reducedChi2();
    const double allowed = 1.0 + std::max(0.5, 3.0 * std::sqrt(2.0 / (fit.points - 2)));
    return reduced <= allowed && fit.amplitude > 3.0 * fit.amplitudeError * std::sqrt(std::max(1.0, reduced));
}

void addPorodPoint(LinearSums &sums, float q, float intensity, float error) {
    if (intensity == 0.0f || !usable(q, intensity, error)) return;
    const double q2 = static_cast<double>(q) * q;
    sums.add(1.0 / (static_cast<double>(error) * error), 1.0 / (q2 * q2), intensity);
}

int stageWindow(int window, int n) { return std::min(window, std::max(kPorodStageLimit, n / 4)); }

PorodChoice choosePorodWindow(const float *q, const float *intensity, const float *error, int n, double rg,
                              int guinierEnd, int fixedWindow) {
    PorodChoice choice;
    // Where the Porod law may start: q Rg = 4, and not inside the Guinier window.
    int start = n / 2;
    if (std::isfinite(rg) && rg > 0.0) {
        start = static_cast<int>(std::lower_bound(q, q + n, static_cast<float>(kPorodStart / rg)) - q);
        start = std::max(start, 0);
    }
    start = std::max(start, std::min(guinierEnd, n));
    if (fixedWindow > 0) {
        choice.window = std::min(fixedWindow, n);
        choice.tooFew = fixedWindow > n || n < kMinPorodPoints;
        choice.exponent = freeExponent(Tail(q, intensity, error, n - choice.window, n));
        LinearSums sums;
        for (int i = n - choice.window; i < n; ++i) addPorodPoint(sums, q[i], intensity[i], error[i]);
        choice.lawReached = n - choice.window >= start && porodFitHolds(sums.solve()) &&
                            exponentNearFour(choice.exponent, false);
        return choice;
    }
    if (n < kMinPorodPoints) {
        choice.tooFew = true;
        choice.window = n;
        choice.exponent = freeExponent(Tail(q, intensity, error, 0, n));
        return choice;
    }
    // Without kMinPorodPoints beyond q Rg = 4 the law cannot be reached: the
    // fallback is the last points after the Guinier window (at least
    // kMinPorodPoints).
    const int fallback = stageWindow(std::max(kMinPorodPoints, n - std::min(guinierEnd, n)), n);
    if (n - start < kMinPorodPoints) {
        choice.window = fallback;
        choice.exponent = freeExponent(Tail(q, intensity, error, n - choice.window, n));
        return choice;
    }
    // Sums from the end for the window lengths L = 1 .. n - start, kept at
    // every `stride`-th length (every length for curves of a few thousand
    // points, 4096 lengths at most for longer ones, so that memory does not
    // grow with the curve); the fits are tried from the longest down.
    const int range = n - start;
    const int stride = std::max(1, range / 4096);
    std::vector<LinearSums> kept(range / stride + 1);
    {
        LinearSums running;
        for (int length = 1; length <= range; ++length) {
            const int i = n - length;
            addPorodPoint(running, q[i], intensity[i], error[i]);
            if (length % stride == 0) kept[length / stride] = running;
        }
    }
    auto passesWith = [&](const LinearSums &sums, int length) {
        return q[n - 1] >= kPorodSpan * q[n - length] && porodFitHolds(sums.solve());
    };
    // The longest passing length at most `limit`: the longest kept length
    // that passes, then the lengths up to the next kept one.
    auto longestPassing = [&](int limit) {
        int j = limit / stride;
        while (j > 0 && !(j * stride >= kMinPorodPoints && passesWith(kept[j], j * stride))) --j;
        int best = j > 0 ? j * stride : 0;
        LinearSums sums = kept[j];
        for (int length = j * stride + 1; length <= std::min(limit, (j + 1) * stride - 1); ++length) {
            addPorodPoint(sums, q[n - length], intensity[n - length], error[n - length]);
            if (length >= kMinPorodPoints && passesWith(sums, length)) best = length;
        }
        return best;
    };
    // The longest passing range whose free exponent is near 4; a range that
    // fails that test gives way to the longest passing one of at most 60 % of
    // its length.
    int limit = range;
    int lastUsed = -1;  // the window of the last exponent fitted, kept for the fallback
    Exponent last;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int length = longestPassing(limit);
        if (length < kMinPorodPoints) break;
        const int used = stageWindow(length, n);
        const Exponent e = freeExponent(Tail(q, intensity, error, n - used, n));
        lastUsed = used;
        last = e;
        if (exponentNearFour(e, true)) {
            choice.window = used;
            choice.lawReached = true;
            choice.exponent = e;
            return choice;
        }
        limit = static_cast<int>(0.6 * length);
    }
    choice.window = stageWindow(n - start, n);
    choice.exponent = choice.window == lastUsed ? last : freeExponent(Tail(q, intensity, error, n - choice.window, n));
    return choice;
}

// The tail decays slower than q^-3 (the invariant's extrapolation diverges)
// when the best free exponent is at most 3 and q^-4 fits worse by more than
// three standard deviations.
bool tailDiverges(const Exponent &e) {
    if (!std::isfinite(e.value) || e.value > 3.0) return false;
    const double reduced = e.points > 3 ? e.chi2 / (e.points - 3) : 1.0;
    return !(e.porodChi2 - e.chi2 <= 9.0 * std::max(1.0, reduced));
}

// Sample standard deviation of the straight-line Rg and I0 over the windows
// first .. end-1+d, d = -2 .. 2 (those of 3 points or more).
void neighbourSpread(const GuinierPlot &plot, int first, int end, float &rgSpread, float &i0Spread) {
    double rg[5], i0[5];
    int count = 0;
    for (int d = -2; d <= 2; ++d) {
        if (end + d - first < 3 || end + d > plot.size()) continue;
        const LineFit fit = plot.line(first, end + d);
        if (!fit.valid || !std::isfinite(fit.rg())) continue;
        rg[count] = fit.rg();
        i0[count] = std::exp(fit.intercept);
        ++count;
    }
    if (count < 2) {
        rgSpread = i0Spread = 0.0f;
        return;
    }
    auto deviation = [count](const double *v) {
        double mean = 0, sum = 0;
        for (int i = 0; i < count; ++i) mean += v[i];
        mean /= count;
        for (int i = 0; i < count; ++i) sum += (v[i] - mean) * (v[i] - mean);
        return std::sqrt(sum / (count - 1));
    };
    rgSpread = static_cast<float>(deviation(rg));
    i0Spread = static_cast<float>(deviation(i0));
}

bool chi2Far(float reduced) { return reduced >= 0.0f && (reduced > 3.0f || reduced < 1.0f / 3.0f); }

void emptyReport(KV_AnalysisReport *report, uint32_t flags) {
    std::memset(report, 0, sizeof *report);
    report->flags = flags;
    report->shapeHint = KV_SHAPE_UNKNOWN;
    const float missing = tavrix::sas::missingValue();
    report->qMinRg = report->qMaxRg = report->porodExponent = missing;
    report->rgSpread = report->i0Spread = report->rgErr = report->i0Err = report->rgBias = missing;
    report->guinierFirst = report->guinierLast = -1;
}

// The background is suspect when it is significantly negative or lies above
// the mean of the last tenth of the window's intensities.
bool backgroundSuspect(const float *q, const float *intensity, const float *error, int n, int window, float bg,
                       float bgErr) {
    if (!std::isfinite(bg)) return false;
    const double bgError = std::isfinite(bgErr) ? bgErr : 0.0;
    if (bg < 0.0f && -bg > 3.0 * bgError) return true;
    const int last = std::max(5, window / 10);
    double sw = 0, swy = 0;
    for (int i = n - 1; i >= std::max(0, n - last); --i) {
        if (intensity[i] == 0.0f || !usable(q[i], intensity[i], error[i])) continue;
        const double w = 1.0 / (static_cast<double>(error[i]) * error[i]);
        sw += w;
        swy += w * intensity[i];
    }
    if (!(sw > 0.0)) return false;
    const double mean = swy / sw, meanError = std::sqrt(1.0 / sw);
    return bg - mean > 3.0 * std::sqrt(meanError * meanError + bgError * bgError);
}

// The caller's options turned into candidate indices of the Guinier plot.
GuinierRules rulesOf(const KV_AnalysisOptions &options, const float *q, const float *intensity, int n) {
    GuinierRules rules;
    if (options.guinierMinPoints > 0) rules.minPoints = std::max(kLeastGuinierPoints, options.guinierMinPoints);
    rules.correct = options.rawGuinierSlope == 0;
    // Candidates before array index i: the points of non-zero intensity there.
    auto candidatesBefore = [&](int i) {
        int count = 0;
        for (int j = 0; j < std::min(i, n); ++j) count += intensity[j] != 0.0f;
        return count;
    };
    const bool byQ = options.guinierQMin > 0.0f || options.guinierQMax > 0.0f;
    if (byQ) {
        // q ascending: the first point at or above qmin, the last at or below qmax.
        if (options.guinierQMin > 0.0f)
            rules.fixedFirst = candidatesBefore(static_cast<int>(std::lower_bound(q, q + n, options.guinierQMin) - q));
        if (options.guinierQMax > 0.0f)
            rules.fixedEnd = candidatesBefore(static_cast<int>(std::upper_bound(q, q + n, options.guinierQMax) - q));
    } else {
        if (options.guinierFirst > 0 || options.guinierPoints > 0)
            rules.fixedFirst = candidatesBefore(std::max(0, options.guinierFirst));
        if (options.guinierPoints > 0) rules.fixedEnd = rules.fixedFirst + options.guinierPoints;
    }
    return rules;
}

// The Guinier law's bias over the chosen window: the relative shift of Rg
// and of I0 that the straight line takes from the plot's q^4 term c u^2,
// times 1.25: the higher terms of ln I add to the quadratic one's bias,
// about a quarter more over the windows chosen here on compact and
// elongated model shapes alike. Where the fitted term is significant, its
// shift with the shift of its error in quadrature (a term known to a few
// errors may be larger); where it is not, the larger of a homogeneous
// sphere's shift (c = -Rg^4/126, what a compact particle has) and the
// fitted shift beyond its noise, so that neither a term lost in the noise
// nor its noise itself is taken for the bias.
struct GuinierBias {
    double rg = 0.0, i0 = 0.0;  // relative
};
constexpr double kHigherTerms = 1.25;
GuinierBias guinierBias(const GuinierPlot &plot, const GuinierWindow &w) {
    GuinierBias bias;
    if (!w.quad.valid || !(w.quad.b < 0.0)) return bias;
    const GuinierPlot::Shift shift = plot.shiftOfQuadratic(w.first, w.end, w.quad.c);
    const GuinierPlot::Shift unit = plot.shiftOfQuadratic(w.first, w.end, w.quad.cError);
    if (!std::isfinite(shift.slope) || !std::isfinite(shift.intercept)) return bias;
    // Rg = sqrt(-3 slope): the relative shift of Rg is half the slope's.
    const double rgShift = 0.5 * shift.slope / w.quad.b, rgNoise = 0.5 * unit.slope / w.quad.b;
    if (w.significant) {
        bias.rg = kHigherTerms * std::copysign(std::hypot(rgShift, rgNoise), rgShift);
        bias.i0 = kHigherTerms * std::copysign(std::hypot(shift.intercept, unit.intercept), shift.intercept);
        return bias;
    }
    const double rg = plot.line(w.first, w.end).rg();
    if (!std::isfinite(rg)) return bias;
    const GuinierPlot::Shift sphere = plot.shiftOfQuadratic(w.first, w.end, -rg * rg * rg * rg / 126.0);
    auto larger = [](double prior, double value, double noise) {
        const double beyond = std::sqrt(std::max(0.0, value * value - noise * noise));
        return beyond > std::fabs(prior) ? std::copysign(beyond, value) : prior;
    };
    bias.rg = kHigherTerms * larger(0.5 * sphere.slope / (-rg * rg / 3.0), rgShift, rgNoise);
    bias.i0 = kHigherTerms * larger(sphere.intercept, shift.intercept, unit.intercept);
    return bias;
}

// The correction of the window's straight line for the Guinier law's own
// bias: the shift that the plot's q^4 term c u^2 gives the slope and the
// intercept over the window, with c estimated from a quadratic and a prior
// of what particles give. Over a window to qmax Rg 1.3 the quadratic takes
// in the higher terms as well: its slope is the particle's within 0.3 % on
// compact and elongated model shapes alike, but at 1 % noise it is four
// times noisier than the line's. Its curvature is measured a little
// further, to qmax Rg 1.4 by the line's Rg (about 1.37 by a compact
// particle's own): at 1 % noise that cuts its error by a third, where a
// wider reach would take in what lies beyond the Guinier region of real
// curves (aggregates, shells) and a curvature the window does not have.
// The prior (in units of Rg^4, from the line's Rg) is a mixture of two kinds
// of particle: compact ones (homogeneous, polydisperse and core-shell
// spheres: -0.007 .. -0.009, a thin shell -0.011) and anisometric ones
// (elongated or flat particles, chains: 0 .. +0.028). The posterior mean
// of c is the evidence-weighted mean of the two components' posteriors; its
// standard deviation, and 15 % of the correction for the quadratic's own
// misfit of the higher terms (the curvature to 1.4 is not quite the
// window's), are the correction's error.
struct PriorComponent {
    double weight, centre, width;  // centre and width in units of Rg^4
};
constexpr PriorComponent kCompact{0.5, -0.008, 0.0025};
constexpr PriorComponent kAnisometric{0.5, 0.01, 0.012};
constexpr double kCorrectionMisfit = 0.15;  // relative error of the correction from the terms beyond q^4
constexpr double kCurvatureReach = 1.4;     // qmax Rg, by the straight line's Rg, of the curvature's quadratic
constexpr double kConvexLimit = 2.0 / 41.0;  // c / Rg^4: twice a long rod's convex term

struct GuinierCorrection {
    bool applied = false;
    double rgFactor = 1.0;   // corrected Rg over the line's
    double i0Factor = 1.0;   // corrected I0 over the line's
    double rgError = 0.0;    // relative error of the corrected Rg from the correction
    double i0Error = 0.0;    // relative error of the corrected I0 from the correction
    double reducedChi2 = NAN;  // of the quadratic over the window: the law with its q^4 term
};

struct Posterior {
    double mean = NAN, deviation = NAN;
};
Posterior curvaturePosterior(double c, double cError) {
    Posterior p;
    double logEvidence[2], mean[2], variance[2];
    const PriorComponent components[2] = {kCompact, kAnisometric};
    for (int k = 0; k < 2; ++k) {
        const PriorComponent &prior = components[k];
        const double spread = cError * cError + prior.width * prior.width;
        logEvidence[k] = std::log(prior.weight) - 0.5 * (c - prior.centre) * (c - prior.centre) / spread -
                         0.5 * std::log(spread);
        variance[k] = 1.0 / (1.0 / (cError * cError) + 1.0 / (prior.width * prior.width));
        mean[k] = variance[k] * (c / (cError * cError) + prior.centre / (prior.width * prior.width));
    }
    const double top = std::max(logEvidence[0], logEvidence[1]);
    const double w0 = std::exp(logEvidence[0] - top), w1 = std::exp(logEvidence[1] - top);
    const double share0 = w0 / (w0 + w1), share1 = 1.0 - share0;
    p.mean = share0 * mean[0] + share1 * mean[1];
    const double second = share0 * (variance[0] + mean[0] * mean[0]) + share1 * (variance[1] + mean[1] * mean[1]);
    p.deviation = std::sqrt(std::max(0.0, second - p.mean * p.mean));
    return p;
}

// The quadratic that measures the curvature: from the window's first point
// to qmax Rg 1.4 by the straight line's Rg, or to the window's end where a
// caller's window ends later.
QuadraticFit curvatureOf(const GuinierPlot &plot, const GuinierWindow &w) {
    return quadratic(plot, w.first, std::max(w.end, endWithin(plot, w.first, kCurvatureReach, kLeastGuinierPoints + 1)));
}

// The correction of window `w` with the curvature `quad`; the chi-square of
// the quadratic over the window itself is the window's own, computed where
// `chi2` asks.
GuinierCorrection guinierCorrection(const GuinierPlot &plot, const GuinierWindow &w, const QuadraticFit &quad,
                                    bool chi2) {
    GuinierCorrection correction;
    const LineFit line = plot.line(w.first, w.end);
    const double rg = line.rg();
    if (chi2) correction.reducedChi2 = quadratic(plot, w.first, w.end).reducedChi2;
    if (!quad.valid || !std::isfinite(rg) || !(quad.cError > 0.0)) return correction;
    const double rg4 = rg * rg * rg * rg;
    if (!std::isfinite(rg4) || !(quad.cError / rg4 > 0.0) || !std::isfinite(quad.cError / rg4)) return correction;
    // A plot more concave than particles make it (three times a homogeneous
    // sphere's term: interparticle repulsion lowers the first points) says
    // nothing of the particles' own term, which is then taken to be a
    // compact particle's; the whole correction counts as its error.
    const bool beyondParticle = quad.c < -kConcaveLimit * rg4;
    Posterior c;
    if (beyondParticle) {
        c.mean = kCompact.centre;
        c.deviation = kCompact.width;
    } else {
        c = curvaturePosterior(quad.c / rg4, quad.cError / rg4);
    }
    if (!std::isfinite(c.mean) || !std::isfinite(c.deviation)) return correction;
    // No particle's plot curves more than twice a long rod's (c = +Rg^4/41,
    // a Gaussian chain's +Rg^4/36): a stronger convex term is the
    // aggregates' or the noise's, and what lies beyond is not corrected
    // but counted in the error.
    if (c.mean > kConvexLimit) {
        c.deviation = std::hypot(c.deviation, c.mean - kConvexLimit);
        c.mean = kConvexLimit;
    }
    const GuinierPlot::Shift shift = plot.shiftOfQuadratic(w.first, w.end, c.mean * rg4);
    const GuinierPlot::Shift unit = plot.shiftOfQuadratic(w.first, w.end, c.deviation * rg4);
    const double slope = line.slope - shift.slope;
    if (!std::isfinite(shift.slope) || !std::isfinite(shift.intercept) || !(slope < 0.0)) return correction;
    correction.applied = true;
    correction.rgFactor = std::sqrt(slope / line.slope);
    correction.i0Factor = std::exp(-shift.intercept);
    // Rg = sqrt(-3 slope): the relative error of Rg is half the slope's.
    const double misfit = beyondParticle ? 1.0 : kCorrectionMisfit;
    correction.rgError = std::hypot(0.5 * unit.slope / slope, misfit * (1.0 - correction.rgFactor));
    correction.i0Error = std::hypot(unit.intercept, misfit * shift.intercept);
    return correction;
}

// A bias adds to the noise on one side: the headline error is the bias
// plus the propagated error and the spread in quadrature, which covers the
// exact value where a quadrature sum of all three would not.
float headlineError(double bias, double propagated, double spread) {
    return static_cast<float>(std::fabs(bias) + std::sqrt(propagated * propagated + spread * spread));
}

void blankRadius(float *results, KV_AnalysisReport &report) {
    const float missing = tavrix::sas::missingValue();
    results[KV_RESULT_RG] = results[KV_RESULT_RGErr] = missing;
    report.qMinRg = report.qMaxRg = report.rgErr = report.rgBias = missing;
}

void analyse(const float *q, const float *intensity, const float *error, int n, const KV_AnalysisOptions &options,
             float *results, KV_AnalysisReport &report) {
    uint32_t flags = 0;
    const GuinierRules rules = rulesOf(options, q, intensity, n);
    const GuinierPlot plot(q, intensity, error, n, std::max(rules.fixedFirst, rules.fixedEnd));
    const GuinierChoice guinier = chooseGuinierWindow(plot, rules);
    if (guinier.tooFew || (options.guinierPoints > 0 && rules.fixedEnd > plot.total()) ||
        (options.guinierPoints == 0 && options.porodPoints == 0 && n < rules.minPoints + kMinPorodPoints))
        flags |= KV_ANALYSIS_TOO_FEW_POINTS;
    if (guinier.noRadius || guinier.none) flags |= KV_ANALYSIS_FIT_FAILED;
    if (guinier.none) flags |= KV_ANALYSIS_NO_GUINIER_WINDOW;
    if (guinier.curved) flags |= KV_ANALYSIS_GUINIER_CURVED;
    if (guinier.aggregation) flags |= KV_ANALYSIS_AGGREGATION;

    // Without a window that meets the rules the stages still run, on the
    // first points of the plot (the least window), for the results that do
    // not rest on Rg; Rg itself is not reported.
    GuinierWindow window = guinier.window;
    if (guinier.none) {
        window.first = 0;
        window.end = std::min(plot.size(), rules.fixedEnd >= 0 ? std::max(rules.fixedEnd, 1) : rules.minPoints);
    }
    const double rgEstimate = window.points() > 0 ? plot.line(window.first, window.end).rg() : NAN;
    // The Porod range starts after the Guinier window's last point.
    int guinierEnd = 0;
    if (window.points() > 0) guinierEnd = plot.index(window.end - 1) + 1;
    const PorodChoice porod =
        choosePorodWindow(q, intensity, error, n, rgEstimate, guinierEnd, options.porodPoints);
    if (porod.tooFew) flags |= KV_ANALYSIS_TOO_FEW_POINTS;
    if (!porod.lawReached) flags |= KV_ANALYSIS_PORODLAW_NOT_REACHED;
    if (tailDiverges(porod.exponent)) flags |= KV_ANALYSIS_TAIL_SLOWER;

    // The stages take non-const arrays but only read them. The Guinier
    // stage takes its window's points from the start of the arrays it is
    // given: it is handed the curve from the window's first point on.
    float *qs = const_cast<float *>(q), *is = const_cast<float *>(intensity), *es = const_cast<float *>(error);
    const int offset = window.points() > 0 ? plot.index(window.first) : 0;
    _extrapolPar record;
    tavrix::sas::clearRecord(record, porod.window, window.points());
    report.stageStatus[0] = ExtraPorod(record, qs, is, es, n);
    const _extrapolPar afterPorod = record;
    report.stageStatus[1] = ExtraGuinier(record, qs + offset, is + offset, es + offset, n - offset);
    // The Rg reported decides the 1.3 rule: the stage's own, corrected where
    // Rg is corrected. Where its end lies beyond, the window loses its last
    // points (the straight line and the stage weigh the points a little
    // differently, and the correction raises the Rg of elongated particles).
    const QuadraticFit curvature = rules.correct && !guinier.none ? curvatureOf(plot, window) : QuadraticFit();
    auto reportedRg = [&]() {
        return rules.correct ? record.RG * guinierCorrection(plot, window, curvature, false).rgFactor
                             : static_cast<double>(record.RG);
    };
    while (!guinier.none && rules.fixedEnd < 0 && report.stageStatus[1] == 0 && record.RG2 > 0.0f &&
           plot.q(window.end - 1) * reportedRg() > kGuinierLimit && window.points() > rules.minPoints) {
        --window.end;
        record = afterPorod;
        record.GuinierCount = window.points();
        report.stageStatus[1] = ExtraGuinier(record, qs + offset, is + offset, es + offset, n - offset);
    }
    // At the least window the stage's Rg may still reach beyond: then no
    // window meets the rules.
    uint32_t why = guinier.why;
    const bool beyond = !guinier.none && rules.fixedEnd < 0 && report.stageStatus[1] == 0 && record.RG2 > 0.0f &&
                        plot.q(window.end - 1) * reportedRg() > kGuinierLimit;
    if (beyond) {
        // The curvature was the refused window's: no window, no shape.
        flags &= ~KV_ANALYSIS_GUINIER_CURVED;
        flags |= KV_ANALYSIS_NO_GUINIER_WINDOW | KV_ANALYSIS_FIT_FAILED;
        why = (why & (KV_WINDOW_FIXED_START | KV_WINDOW_SKIPPED_LOW | KV_WINDOW_SKIPPED_HIGH)) | KV_WINDOW_NONE;
    }
    // The straight line's Rg and I0 corrected for the law's own bias over
    // the window, before the structural stage, whose Guinier extrapolation
    // and radii then rest on the corrected ones.
    GuinierCorrection correction;
    const float slopeRg = record.RG;
    if (rules.correct && !guinier.none && !beyond && report.stageStatus[1] == 0 && record.RG2 > 0.0f &&
        std::isfinite(record.RG)) {
        correction = guinierCorrection(plot, window, curvature, true);
        if (correction.applied) {
            record.RG = static_cast<float>(record.RG * correction.rgFactor);
            record.RG2 = record.RG * record.RG;
            record.I0 = static_cast<float>(record.I0 * correction.i0Factor);
            why |= KV_WINDOW_CORRECTED;
        }
    }
    report.stageStatus[2] = CalcStructParam(record, qs, is, es, n);
    std::fflush(stdout);
    tavrix::sas::copyResults(record, results);

    const float rg = record.RG;
    report.guinierCount = window.points();
    report.guinierFirst = window.points() > 0 ? plot.index(window.first) : -1;
    report.guinierLast = window.points() > 0 ? plot.index(window.end - 1) : -1;
    report.guinierWhy = why;
    report.porodCount = porod.window;
    report.shapeHint = guinier.shape;
    report.porodExponent = static_cast<float>(porod.exponent.value);

    const bool radius = !guinier.none && !beyond && report.stageStatus[1] == 0 && record.RG2 > 0.0f && std::isfinite(rg);
    if (!radius) {
        // Rg^2 <= 0 or no window: a failed fit, never a number.
        flags |= KV_ANALYSIS_FIT_FAILED;
        report.shapeHint = KV_SHAPE_UNKNOWN;
        blankRadius(results, report);
        report.flags = flags;
        return;
    }
    report.qMinRg = static_cast<float>(plot.q(window.first) * rg);
    report.qMaxRg = static_cast<float>(plot.q(window.end - 1) * rg);
    neighbourSpread(plot, window.first, window.end, report.rgSpread, report.i0Spread);
    if (correction.applied) {
        // The slope's own Rg is RG + rgBias; the error is the correction's,
        // no longer the bias.
        report.rgBias = slopeRg - rg;
        report.rgErr = headlineError(correction.rgError * rg, record.RGErr, report.rgSpread);
        report.i0Err = headlineError(correction.i0Error * record.I0, record.I0Err, report.i0Spread);
    } else {
        GuinierBias bias = guinierBias(plot, window);
        // However noisy the curvature's estimate, the law's own bias is
        // bounded: twice a long rod's at the window's qmax*Rg (-5 % at 1.3).
        const double bound = kBiasBound * report.qMaxRg * report.qMaxRg;
        bias.rg = std::clamp(bias.rg, -bound, bound);
        bias.i0 = std::clamp(bias.i0, -2.0 * bound, 2.0 * bound);
        report.rgBias = static_cast<float>(bias.rg * rg);
        const double i0Bias = bias.i0 * record.I0;
        report.rgErr = headlineError(report.rgBias, record.RGErr, report.rgSpread);
        report.i0Err = headlineError(i0Bias, record.I0Err, report.i0Spread);
    }

    if (report.stageStatus[0] != 0 || report.stageStatus[1] != 0 || report.stageStatus[2] != 0 ||
        !std::isfinite(record.RGErr) || !std::isfinite(record.I0) ||
        !(record.RGErr <= kRadiusSignificance * rg))
        flags |= KV_ANALYSIS_FIT_FAILED;
    if (report.qMinRg > kLateStart) flags |= KV_ANALYSIS_DATA_START_LATE;
    // With the correction the law over the window is the line with its q^4
    // term: the quadratic's chi-square says whether it describes the points.
    if (chi2Far(correction.applied ? static_cast<float>(correction.reducedChi2) : record.GuinierChi2))
        flags |= KV_ANALYSIS_GUINIER_CHI2_FAR;
    if (chi2Far(record.PorodChi2)) flags |= KV_ANALYSIS_POROD_CHI2_FAR;
    if (report.stageStatus[0] == 0 &&
        backgroundSuspect(q, intensity, error, n, porod.window, record.Bg, record.BgErr))
        flags |= KV_ANALYSIS_BACKGROUND_SUSPECT;
    report.flags = flags;
}

} // namespace

extern "C" {

TAVRIX_API const char *KV_AnalysisFlagText(uint32_t flag) {
    switch (flag) {
    case KV_ANALYSIS_GUINIER_CURVED:
        return "the Guinier plot curves within qmax*Rg 1.3 (elongated, flat or unfolded particles): the automatic "
               "window ends lower, where the plot is straight within its errors";
    case KV_ANALYSIS_DATA_START_LATE:
        return "the data start too late for a reliable Rg: qmin*Rg is above 0.65";
    case KV_ANALYSIS_PORODLAW_NOT_REACHED:
        return "the Porod law is not reached: no high-q range follows q^-4 within the errors, so the background, "
               "the invariant and everything derived from the Porod fit are unreliable";
    case KV_ANALYSIS_TAIL_SLOWER:
        return "the tail decays slower than q^-4, not faster than q^-3 (free power law with background): the "
               "invariant's extrapolation diverges";
    case KV_ANALYSIS_BACKGROUND_SUSPECT:
        return "the background is negative or above the lowest intensities of the Porod window: check the "
               "subtraction of the buffer";
    case KV_ANALYSIS_GUINIER_CHI2_FAR:
        return "the Guinier reduced chi-square is far from 1: the errors or the Guinier law do not describe the "
               "low-q points";
    case KV_ANALYSIS_POROD_CHI2_FAR:
        return "the Porod reduced chi-square is far from 1: the errors or the Porod law do not describe the tail";
    case KV_ANALYSIS_FIT_FAILED:
        return "a fit failed or gave no real radius (Rg^2 negative or within two errors of 0): the results built "
               "on it are not determined";
    case KV_ANALYSIS_TOO_FEW_POINTS:
        return "too few points for a window: a Guinier window needs 8 points of non-zero intensity (unless set "
               "otherwise) and a Porod window 8 points more";
    case KV_ANALYSIS_AGGREGATION:
        return "upturn at the lowest q (aggregation or interparticle attraction): the first points fall far "
               "more steeply than the Guinier window";
    case KV_ANALYSIS_NO_GUINIER_WINDOW:
        return "no Guinier window meets the rules (qmax*Rg at most 1.3 with the least number of points, 8 unless "
               "set): no Rg is given";
    default:
        return "";
    }
}

TAVRIX_API const char *KV_AnalysisWindowText(uint32_t bit) {
    switch (bit) {
    case KV_WINDOW_FIXED_START: return "starts where asked";
    case KV_WINDOW_FIXED_END: return "ends where asked";
    case KV_WINDOW_SKIPPED_LOW:
        return "first points skipped: they lie below the Guinier line (beamstop shadow or smearing)";
    case KV_WINDOW_SKIPPED_HIGH:
        return "first points skipped: they lie above the Guinier line (aggregation upturn)";
    case KV_WINDOW_END_LIMIT: return "ends at the last point within qmax*Rg 1.3";
    case KV_WINDOW_END_CURVATURE:
        return "ends below qmax*Rg 1.3, where the curvature's bias in Rg balances its noise";
    case KV_WINDOW_NONE: return "no window meets the rules: no Rg";
    case KV_WINDOW_CORRECTED:
        return "Rg and I0 corrected for the Guinier law's own bias over the window (the slope's Rg is RG + rgBias)";
    default: return "";
    }
}

TAVRIX_API int KV_AnalyseCurve(const float *q, const float *intensity, const float *error, int n,
                               const KV_AnalysisOptions *options, float *results, KV_AnalysisReport *report) {
    const float missing = tavrix::sas::missingValue();
    const bool refused = n < 1 || q == nullptr || intensity == nullptr || error == nullptr || results == nullptr ||
                         report == nullptr;
    if (refused) {
        if (results != nullptr)
            for (int i = 0; i < tavrix::sas::kResultCount; ++i) results[i] = missing;
        if (report != nullptr) emptyReport(report, n < 1 ? KV_ANALYSIS_TOO_FEW_POINTS : KV_ANALYSIS_FIT_FAILED);
        return -1;
    }
    KV_AnalysisOptions chosen{};
    if (options != nullptr) {
        // Counts and a start beyond the curve mean what one past its end
        // means (the whole curve, or no window); kept there, the window
        // arithmetic on them cannot overflow.
        const int pastEnd = n < INT32_MAX ? n + 1 : n;
        chosen.guinierPoints = std::clamp(options->guinierPoints, 0, pastEnd);
        chosen.porodPoints = std::clamp(options->porodPoints, 0, pastEnd);
        chosen.guinierFirst = std::clamp(options->guinierFirst, 0, pastEnd);
        chosen.guinierMinPoints = std::clamp(options->guinierMinPoints, 0, pastEnd);
        // Not-a-number and negative bounds are no bounds.
        chosen.guinierQMin = options->guinierQMin > 0.0f ? options->guinierQMin : 0.0f;
        chosen.guinierQMax = options->guinierQMax > 0.0f ? options->guinierQMax : 0.0f;
        chosen.rawGuinierSlope = options->rawGuinierSlope != 0;
    }
    emptyReport(report, 0);
    try {
        analyse(q, intensity, error, n, chosen, results, *report);
    } catch (const std::bad_alloc &) {
        for (int i = 0; i < tavrix::sas::kResultCount; ++i) results[i] = missing;
        emptyReport(report, KV_ANALYSIS_FIT_FAILED);
        return -1;
    }
    return 0;
}

} // extern "C"
