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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libTavrix.h"
#include "sas/SasStruct.h"

namespace {

constexpr double kGuinierLimit = 1.3;     // qmax Rg of the Guinier law for compact particles
constexpr double kGuinierFloor = 0.5;     // the shrunk window ends no lower than this qmax Rg
constexpr double kLateStart = 0.65;       // qmin Rg above which Rg is not reliable
constexpr double kPorodStart = 4.0;       // q Rg beyond which the Porod law may hold
constexpr int kMinGuinierPoints = 5;      // a straight line and a quadratic with degrees of freedom
constexpr int kMinPorodPoints = 8;
constexpr int kPorodStageLimit = 256;     // points of the Porod window handed to the stage
constexpr double kCurvatureSignificance = 2.0;  // standard deviations of the quadratic term
constexpr double kAggregationExcess = 4.0;       // standard deviations of the first points above the line
constexpr double kRadiusSignificance = 0.25;     // RGErr / RG beyond which Rg^2 is not 2 errors from 0
constexpr double kExponentLow = 1.0, kExponentHigh = 8.0;  // range of the free Porod exponent
constexpr double kPorodSpan = 1.25;       // a power law is told from others over this ratio of q at least

constexpr int kResultRg = 3, kResultRgErr = 4, kResultI0 = 1, kResultI0Err = 2;
constexpr int kResultGuinierChi2 = 0, kResultPorodChi2 = 5, kResultBg = 6, kResultBgErr = 7;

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
    // Guinier stage takes them. Only the first half of them (and at least
    // `wanted` + 2) are prepared: no Guinier window reaches further.
    GuinierPlot(const float *q, const float *intensity, const float *error, int n, int wanted)
        : q0_(q), intensity_(intensity), error_(error) {
        index_.reserve(n);
        for (int i = 0; i < n; ++i)
            if (intensity[i] != 0.0f) index_.push_back(i);
        total_ = static_cast<int>(index_.size());
        const int prepared = std::min(total_, std::max({total_ / 2, std::min(wanted, total_) + 2, kMinGuinierPoints + 2}));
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

    // Weighted straight line through the first k candidates.
    LineFit line(int k) const { return line(0, k); }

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

    // Slope of the straight line through the first k candidates when the
    // plot is exactly a + b u + c u^2: what curvature makes of the slope.
    double slopeOfQuadratic(int k, double b, double c) const {
        const Sums &s = sumsUpTo(k);
        const double vuu = s.wuu - s.wu * s.wu / s.w;
        const double vuu2 = s.wuuu - s.wu * s.wuu / s.w;
        return b + c * vuu2 / vuu;
    }

    // How far the first `head` candidates lie above the straight line through
    // the rest of the first k, in standard deviations of their mean residual
    // (the line's extrapolation error included).
    double headExcess(int head, int k) const {
        if (head < 1 || k - head < 3 || k > size()) return NAN;
        const LineFit rest = line(head, k);
        const Sums h = sumsUpTo(head);
        const Sums r = sumsUpTo(k).minus(h);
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
};

// Weighted quadratic in u over the first k candidates, solved in a centred
// and scaled variable so that the normal equations stay well conditioned.
// The candidates' u, ln I and weights are the plot's own.
QuadraticFit quadratic(const GuinierPlot &plot, int k) {
    QuadraticFit fit;
    if (k < 0 || k > plot.size()) return fit;
    const GuinierPlot::Point *points = plot.points(k);
    double sw = 0, su = 0;
    int used = 0;
    for (int i = 0; i < k; ++i) {
        sw += points[i].w;
        su += points[i].w * points[i].u;
        used += points[i].w > 0.0;
    }
    if (used < 4 || !(sw > 0.0)) return fit;
    const double centre = su / sw;
    double spread = 0;
    for (int i = 0; i < k; ++i)
        spread = std::max(spread, std::fabs(points[i].u - centre) * (points[i].w > 0.0));
    if (!(spread > 0.0)) return fit;
    double m[3][4] = {};
    for (int i = 0; i < k; ++i) {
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
    for (int i = 0; i < k; ++i) {
        const double t = (points[i].u - centre) / spread;
        const double d = points[i].y - (p0 + p1 * t + p2 * t * t);
        chi2 += points[i].w * d * d;
    }
    const double reduced = chi2 / (used - 3);
    const double scale = reduced > 1.0 ? reduced : 1.0;
    // Back to u: p0 + p1 t + p2 t^2 with t = (u - centre) / spread.
    fit.c = p2 / (spread * spread);
    fit.b = p1 / spread - 2.0 * p2 * centre / (spread * spread);
    fit.cError = std::sqrt(c22 / det * scale) / (spread * spread);
    fit.valid = std::isfinite(fit.b) && std::isfinite(fit.c) && std::isfinite(fit.cError);
    return fit;
}

struct GuinierChoice {
    int window = 0;
    bool noRadius = false;     // no window gives a positive Rg^2
    bool curved = false;       // significant convex curvature
    bool aggregation = false;
    int shape = KV_SHAPE_UNKNOWN;
    bool tooFew = false;
};

// The largest window whose own Rg keeps q_end Rg <= limit. The windows are
// scanned from the smallest up, since the Rg of a few noisy points can be
// anything: the scan ends only where a well-determined Rg (10 % or better)
// puts the window's end beyond twice the limit. Without any window that
// meets the limit, the smallest.
int windowWithin(const GuinierPlot &plot, double limit, int low) {
    int best = 0;
    for (int k = low; k <= plot.size(); ++k) {
        const LineFit fit = plot.line(k);
        const double rg = fit.rg();
        if (!std::isfinite(rg)) continue;
        const double end = plot.q(k - 1) * rg;
        if (end <= limit) best = k;
        if (end > 2.0 * limit && fit.rgRelativeError() < 0.1) break;
    }
    return best > 0 ? best : std::min(low, plot.size());
}

int balancedWindow(const GuinierPlot &plot, const QuadraticFit &quad, int window13);

GuinierChoice chooseGuinierWindow(const GuinierPlot &plot, int fixedWindow) {
    GuinierChoice choice;
    const int available = plot.size();
    if (available < kMinGuinierPoints) {
        choice.tooFew = true;
        choice.window = fixedWindow > 0 ? std::min(fixedWindow, available) : available;
        return choice;
    }
    const int window13 = windowWithin(plot, kGuinierLimit, kMinGuinierPoints);
    const double rg13 = plot.line(window13).rg();
    choice.window = window13;
    if (!std::isfinite(rg13)) {
        // No positive Rg^2 at all: the intensity does not fall at low q.
        choice.noRadius = true;
        if (fixedWindow > 0) choice.window = std::min(fixedWindow, available);
        return choice;
    }
    choice.shape = KV_SHAPE_GLOBULAR;

    // Curvature of the Guinier plot over the 1.3 window.
    const QuadraticFit quad = quadratic(plot, window13);
    const bool significant = quad.valid && std::fabs(quad.c) > kCurvatureSignificance * quad.cError && quad.b < 0.0;

    if (significant && quad.c > 0.0) {
        choice.curved = true;
        choice.shape = KV_SHAPE_ELONGATED;
    }

    if (fixedWindow > 0) {
        choice.window = std::min(fixedWindow, available);
    } else if (significant) {
        choice.window = balancedWindow(plot, quad, window13);
    }
    // The first points (a tenth of the window, three at least) far above the
    // straight line through the rest of the window: the upturn of a few large
    // aggregates, which no particle shape gives once the window is straight.
    const double excess = plot.headExcess(std::max(3, choice.window / 10), choice.window);
    if (excess > kAggregationExcess) choice.aggregation = true;
    // Curvature from aggregates says nothing of the particles' shape.
    if (choice.aggregation) choice.shape = KV_SHAPE_UNKNOWN;
    return choice;
}

// The window end that balances the bias the curvature puts into Rg (from the
// quadratic) against Rg's statistical error: the least sum of their squares,
// no lower than qmax Rg = 0.5.
int balancedWindow(const GuinierPlot &plot, const QuadraticFit &quad, int window13) {
    int chosen = window13;

    const double rgTrue = std::sqrt(-3.0 * quad.b);
    const int low = std::max(kMinGuinierPoints, plot.countUpTo(kGuinierFloor / rgTrue));
    double best = INFINITY;
    for (int k = std::min(low, window13); k <= window13; ++k) {
        const LineFit fit = plot.line(k);
        if (!fit.valid || !(fit.slope < 0.0)) continue;
        const double slope = plot.slopeOfQuadratic(k, quad.b, quad.c);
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
// k-2 .. k+2.
void neighbourSpread(const GuinierPlot &plot, int k, float &rgSpread, float &i0Spread) {
    double rg[5], i0[5];
    int count = 0;
    for (int d = -2; d <= 2; ++d) {
        const LineFit fit = plot.line(k + d);
        if (k + d < 3 || !fit.valid || !std::isfinite(fit.rg())) continue;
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
    report->rgSpread = report->i0Spread = report->rgErr = report->i0Err = missing;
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

void analyse(const float *q, const float *intensity, const float *error, int n, const KV_AnalysisOptions &options,
             float *results, KV_AnalysisReport &report) {
    uint32_t flags = 0;
    const GuinierPlot plot(q, intensity, error, n, options.guinierPoints);
    const GuinierChoice guinier = chooseGuinierWindow(plot, options.guinierPoints);
    if (guinier.tooFew || (options.guinierPoints > 0 && options.guinierPoints > plot.total()) ||
        (options.guinierPoints == 0 && options.porodPoints == 0 && n < kMinGuinierPoints + kMinPorodPoints))
        flags |= KV_ANALYSIS_TOO_FEW_POINTS;
    if (guinier.noRadius) flags |= KV_ANALYSIS_FIT_FAILED;
    if (guinier.curved) flags |= KV_ANALYSIS_GUINIER_CURVED;
    if (guinier.aggregation) flags |= KV_ANALYSIS_AGGREGATION;

    const double rgEstimate = guinier.window > 0 ? plot.line(guinier.window).rg() : NAN;
    // The Porod range starts after the Guinier window's last point.
    int guinierEnd = 0;
    if (guinier.window > 0) {
        const double lastQ = plot.q(guinier.window - 1);
        guinierEnd = static_cast<int>(std::upper_bound(q, q + n, static_cast<float>(lastQ)) - q);
    }
    const PorodChoice porod =
        choosePorodWindow(q, intensity, error, n, rgEstimate, guinierEnd, options.porodPoints);
    if (porod.tooFew) flags |= KV_ANALYSIS_TOO_FEW_POINTS;
    if (!porod.lawReached) flags |= KV_ANALYSIS_PORODLAW_NOT_REACHED;
    if (tailDiverges(porod.exponent)) flags |= KV_ANALYSIS_TAIL_SLOWER;

    // The stages take non-const arrays but only read them.
    float *qs = const_cast<float *>(q), *is = const_cast<float *>(intensity), *es = const_cast<float *>(error);
    _extrapolPar record;
    tavrix::sas::clearRecord(record, porod.window, guinier.window);
    report.stageStatus[0] = ExtraPorod(record, qs, is, es, n);
    report.stageStatus[1] = ExtraGuinier(record, qs, is, es, n);
    report.stageStatus[2] = CalcStructParam(record, qs, is, es, n);
    std::fflush(stdout);
    tavrix::sas::copyResults(record, results);

    const float rg = results[kResultRg];
    report.guinierCount = guinier.window;
    report.porodCount = porod.window;
    report.shapeHint = guinier.shape;
    if (guinier.window > 0 && std::isfinite(rg) && rg > 0.0f) {
        report.qMinRg = static_cast<float>(plot.q(0) * rg);
        report.qMaxRg = static_cast<float>(plot.q(guinier.window - 1) * rg);
    } else {
        report.qMinRg = report.qMaxRg = tavrix::sas::missingValue();
    }
    report.porodExponent = static_cast<float>(porod.exponent.value);
    neighbourSpread(plot, guinier.window, report.rgSpread, report.i0Spread);
    report.rgErr = std::sqrt(results[kResultRgErr] * results[kResultRgErr] + report.rgSpread * report.rgSpread);
    report.i0Err = std::sqrt(results[kResultI0Err] * results[kResultI0Err] + report.i0Spread * report.i0Spread);

    if (report.stageStatus[0] != 0 || report.stageStatus[1] != 0 || report.stageStatus[2] != 0 ||
        !(rg > 0.0f) || !std::isfinite(results[kResultRgErr]) || !std::isfinite(results[kResultI0]) ||
        !(results[kResultRgErr] <= kRadiusSignificance * rg))
        flags |= KV_ANALYSIS_FIT_FAILED;
    if (report.qMinRg > kLateStart) flags |= KV_ANALYSIS_DATA_START_LATE;
    if (chi2Far(results[kResultGuinierChi2])) flags |= KV_ANALYSIS_GUINIER_CHI2_FAR;
    if (chi2Far(results[kResultPorodChi2])) flags |= KV_ANALYSIS_POROD_CHI2_FAR;
    if (report.stageStatus[0] == 0 &&
        backgroundSuspect(q, intensity, error, n, porod.window, results[kResultBg], results[kResultBgErr]))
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
        return "too few points for a window: a Guinier window needs 5 points of non-zero intensity and a Porod "
               "window 8 points more";
    case KV_ANALYSIS_AGGREGATION:
        return "upturn at the lowest q (aggregation or interparticle attraction): the first points fall far "
               "more steeply than the Guinier window";
    default:
        return "";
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
        chosen.guinierPoints = std::max(0, options->guinierPoints);
        chosen.porodPoints = std::max(0, options->porodPoints);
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
