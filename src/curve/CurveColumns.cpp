// From columns to a curve: the rules every format shares (rows skipped and
// counted, q strictly increasing, q in 1/A, sigma estimated where the input
// has none), and the curve reader's entry points.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CurveReading.h"

namespace tavrix::curve {

namespace {

constexpr int kScatterPoints = 9;           // the local fit's neighbourhood
constexpr double kRelativeSigmaFloor = 1e-3; // 0.1 % of |I|
// Keeps sigma above zero where both the intensity and the scatter are 0. It lies well inside the
// range of a normal float, so it survives the narrowing in finishCurve.
constexpr double kAbsoluteSigmaFloor = 1e-30;

// The rms residual of the least-squares parabola through points [a, b),
// in q relative to the neighbourhood's centre for a well-conditioned solve.
double localScatter(const std::vector<double> &q, const std::vector<double> &y, size_t a, size_t b) {
    const size_t m = b - a;
    // A parabola passes exactly through three points and leaves no residual, and the divisor m - 3
    // below would be 0. A result of 0.0 means no usable estimate; estimateSigma's floors then take
    // over.
    if (m < 4) return 0.0;
    const double centre = 0.5 * (q[a] + q[b - 1]);
    // Maps the window's q onto -1..1. Repeated q is allowed, so a window can have zero width; the
    // scale of 1 then avoids a division by zero, every x becomes 0, and the determinant test below
    // ends the fit.
    const double scale = q[b - 1] > q[a] ? 0.5 * (q[b - 1] - q[a]) : 1.0;
    // I relative to its largest magnitude here: squares of intensities near
    // the float limit would overflow the sums.
    double yScale = 0.0;
    for (size_t k = a; k < b; ++k) yScale = std::max(yScale, std::fabs(y[k]));
    if (!(yScale > 0.0)) return 0.0;
    // s[j] sums x^j and t[j] sums x^j * y. The powers run up to 4 because entry (r, c) of the
    // normal matrix is the sum of x^(r + c).
    double s[5] = {0, 0, 0, 0, 0}, t[3] = {0, 0, 0};
    for (size_t k = a; k < b; ++k) {
        const double x = (q[k] - centre) / scale;
        double p = 1.0;
        for (int j = 0; j < 5; ++j) {
            s[j] += p;
            if (j < 3) t[j] += p * (y[k] / yScale);
            p *= x;
        }
    }
    // The 3x3 normal equations, solved by Cramer's rule.
    const double m00 = s[0], m01 = s[1], m02 = s[2], m11 = s[2], m12 = s[3], m22 = s[4];
    const double det = m00 * (m11 * m22 - m12 * m12) - m01 * (m01 * m22 - m12 * m02) + m02 * (m01 * m12 - m11 * m02);
    if (!(std::fabs(det) > 1e-300)) return 0.0;
    const double c0 = (t[0] * (m11 * m22 - m12 * m12) - m01 * (t[1] * m22 - m12 * t[2]) + m02 * (t[1] * m12 - m11 * t[2])) / det;
    const double c1 = (m00 * (t[1] * m22 - m12 * t[2]) - t[0] * (m01 * m22 - m12 * m02) + m02 * (m01 * t[2] - t[1] * m02)) / det;
    const double c2 = (m00 * (m11 * t[2] - t[1] * m12) - m01 * (m01 * t[2] - t[1] * m02) + t[0] * (m01 * m12 - m11 * m02)) / det;
    double rss = 0.0;
    for (size_t k = a; k < b; ++k) {
        const double x = (q[k] - centre) / scale;
        const double r = y[k] / yScale - (c0 + x * (c1 + x * c2));
        rss += r * r;
    }
    // Three fitted coefficients leave m - 3 degrees of freedom, so a full window of 9 points
    // divides by 6. Multiplying by yScale returns the result to the units of the intensity.
    const double scatter = std::sqrt(rss / static_cast<double>(m - 3)) * yScale;
    return std::isfinite(scatter) ? scatter : 0.0;
}

// Wipes whatever the caller's report held, so that the skip counters and the flags, which are only
// incremented or OR-ed later, start from zero.
void clearReportFor(KV_CurveReadReport &report) {
    std::memset(&report, 0, sizeof report);
    report.dataSetCount = 1;
}

} // namespace

// Expects q in non-decreasing order, since localScatter takes the window's ends as its extremes,
// and as many intensities as q values. The previous contents of sigma are replaced.
void estimateSigma(const std::vector<double> &q, const std::vector<double> &intensity, std::vector<double> &sigma) {
    const size_t n = q.size();
    sigma.assign(n, 0.0);
    const size_t width = std::min<size_t>(kScatterPoints, n);
    for (size_t i = 0; i < n; ++i) {
        // The window of `width` points nearest to i, shifted inwards at the ends.
        size_t a = i >= width / 2 ? i - width / 2 : 0;
        // With n = 20 and i = 18, a starts at 14 and 14 + 9 passes the end, so a becomes 11 and
        // the window covers 11 to 19. width never exceeds n, so the unsigned subtraction cannot
        // wrap.
        if (a + width > n) a = n - width;
        const double scatter = localScatter(q, intensity, a, a + width);
        // The largest of the three wins: an intensity of 200 with a scatter of 0.05 gets 0.2, from
        // the relative floor.
        sigma[i] = std::max({scatter, kRelativeSigmaFloor * std::fabs(intensity[i]), kAbsoluteSigmaFloor});
    }
}

// Turns the raw columns into the final curve: settle the unit, filter the rows, check order and
// size, fill in sigma, then copy to float arrays. `curve` is written only at the very end, so a
// failing return leaves it as it was. Flags are OR-ed in, which keeps those already set by a
// reader.
int32_t finishCurve(const Columns &columns, const KV_CurveReadOptions &options, KV_CurveReadReport &report,
                    KV_Curve &curve) {
    // A unit stated with the data outranks the one in the options; when neither names a unit, 1/A
    // is assumed.
    int32_t unit = columns.fileUnit;
    if (unit != KV_Q_UNIT_DEFAULT) {
        report.flags |= KV_CURVE_Q_UNIT_FROM_FILE;
    } else {
        unit = options.qUnit == KV_Q_UNIT_PER_NANOMETRE ? KV_Q_UNIT_PER_NANOMETRE : KV_Q_UNIT_PER_ANGSTROM;
    }
    report.qUnit = unit;
    // 1/nm is a tenth of 1/A, so q = 2.5 per nanometre becomes 0.25 per angstrom.
    const double toAngstrom = unit == KV_Q_UNIT_PER_NANOMETRE ? 0.1 : 1.0;
    if (unit == KV_Q_UNIT_PER_NANOMETRE) report.flags |= KV_CURVE_Q_CONVERTED;
    const size_t rows = columns.q.size();
    // A sigma column with no value above 0 is a model curve's placeholder.
    bool hasSigma = false;
    // Tested after narrowing to float, as the rows are below, so a column whose values all round
    // to 0 also counts as a placeholder. One positive value is enough to make the column real, and
    // its rows with sigma at or below 0 are then skipped.
    for (size_t k = 0; columns.hasSigma && k < rows && !hasSigma; ++k)
        hasSigma = static_cast<float>(columns.sigma[k]) > 0.0f;
    std::vector<double> q, intensity, sigma;
    std::vector<int64_t> line;
    q.reserve(rows);
    intensity.reserve(rows);
    if (hasSigma) sigma.reserve(rows);
    line.reserve(rows);
    for (size_t k = 0; k < rows; ++k) {
        // Rounded to single precision first: the analysis works on floats,
        // and a value that does not survive the rounding is not finite there.
        const float qf = static_cast<float>(columns.q[k] * toAngstrom);
        const float iF = static_cast<float>(columns.intensity[k]);
        // Without a usable column, 1.0 lets the row pass both sigma tests; it is never stored.
        const float sf = hasSigma ? static_cast<float>(columns.sigma[k]) : 1.0f;
        // The tests run in a fixed order and each ends the row, so a skipped row is counted once:
        // one with a NaN intensity and a negative q counts as non-finite only.
        if (!std::isfinite(qf) || !std::isfinite(iF) || !std::isfinite(sf)) {
            ++report.skippedNonFinite;
            continue;
        }
        if (!(qf > 0.0f)) {
            ++report.skippedQ;
            continue;
        }
        if (!(sf > 0.0f)) {
            ++report.skippedSigma;
            continue;
        }
        // Equal q is kept: merged measurements repeat a q.
        if (!q.empty() && qf < static_cast<float>(q.back())) {
            // The comparison is with the last row kept, not the last row read: for q of 0.10, -1,
            // 0.09 the middle row is skipped and the third fails against 0.10. Rows are not sorted
            // here; the read stops at the offending line.
            report.line = columns.line[k];
            return KV_CURVE_Q_NOT_INCREASING;
        }
        q.push_back(qf);
        intensity.push_back(iF);
        if (hasSigma) sigma.push_back(sf);
        // Grows only with kept rows, so line[k] is the source line of point k in the checks and
        // the report below.
        line.push_back(columns.line[k]);
    }
    if (q.empty()) {
        // When every row was skipped, the last one is reported; with no rows at all, the line set
        // earlier stays.
        report.line = rows > 0 ? columns.line.back() : report.line;
        return KV_CURVE_NO_DATA;
    }
    // The limit applies to kept points, not rows read. Index kMaxPoints is the first point too
    // many.
    if (static_cast<int64_t>(q.size()) > kMaxPoints) {
        report.line = line[static_cast<size_t>(kMaxPoints)];
        return KV_CURVE_TOO_MANY_POINTS;
    }
    if (!hasSigma) {
        // Runs after filtering, so skipped rows do not disturb their neighbours' fits.
        estimateSigma(q, intensity, sigma);
        report.flags |= KV_CURVE_SIGMA_ESTIMATED;
    }
    report.firstLine = line.front();
    report.lastLine = line.back();
    const size_t n = q.size();
    // malloc, because KV_FreeCurve releases these arrays with free. n is at least 1 here, so a
    // null result does mean failure.
    float *out[3] = {static_cast<float *>(std::malloc(n * sizeof(float))),
                     static_cast<float *>(std::malloc(n * sizeof(float))),
                     static_cast<float *>(std::malloc(n * sizeof(float)))};
    if (out[0] == nullptr || out[1] == nullptr || out[2] == nullptr) {
        // Freeing a null pointer does nothing, so this also covers the case where only some of the
        // three were allocated.
        for (float *p : out) std::free(p);
        return KV_CURVE_OUT_OF_MEMORY;
    }
    for (size_t k = 0; k < n; ++k) {
        out[0][k] = static_cast<float>(q[k]);
        out[1][k] = static_cast<float>(intensity[k]);
        // an estimate beyond the float range stays finite, one below the
        // smallest float still gives a positive weight
        out[2][k] = std::max(static_cast<float>(std::min(sigma[k], static_cast<double>(FLT_MAX))), 1e-30f);
    }
    // Ownership passes to the caller, who releases the arrays through KV_FreeCurve.
    curve.q = out[0];
    curve.intensity = out[1];
    curve.sigma = out[2];
    curve.points = static_cast<int32_t>(n);
    return KV_CURVE_OK;
}

namespace {

// These are range checks on the first and last constants, so a format or unit added beyond the
// current last one is rejected until the bound here moves too.
bool validOptions(const KV_CurveReadOptions &o) {
    return o.format >= KV_CURVE_FORMAT_AUTO && o.format <= KV_CURVE_FORMAT_CANSAS_XML &&
           o.qUnit >= KV_Q_UNIT_DEFAULT && o.qUnit <= KV_Q_UNIT_PER_NANOMETRE && o.dataSetIndex >= 0;
}

int32_t readAny(const char *text, size_t length, const KV_CurveReadOptions &options, KV_CurveReadReport &report,
                KV_Curve &curve) {
    int32_t format = options.format;
    // XML is tried before PDH, and plain text takes whatever neither recognises, so automatic
    // detection always settles on a format.
    if (format == KV_CURVE_FORMAT_AUTO)
        format = looksLikeXml(text, length)   ? KV_CURVE_FORMAT_CANSAS_XML
                 : looksLikePdh(text, length) ? KV_CURVE_FORMAT_PDH
                                              : KV_CURVE_FORMAT_TEXT;
    // Recorded before reading, so a failed read still tells which format was tried.
    report.format = format;
    Columns columns;
    int32_t status;
    if (format == KV_CURVE_FORMAT_CANSAS_XML) {
        status = readXmlColumns(text, length, options, columns, report);
    } else {
        // The text formats hold one data set: index 0, and no name to match.
        if (options.dataSetIndex != 0 || options.dataSetName != nullptr) {
            report.line = 1;
            return KV_CURVE_NO_DATASET;
        }
        status = format == KV_CURVE_FORMAT_PDH ? readPdhColumns(text, length, columns, report)
                                               : readTextColumns(text, length, columns, report);
    }
    if (status != KV_CURVE_OK) return status;
    return finishCurve(columns, options, report, curve);
}

} // namespace

} // namespace tavrix::curve

using namespace tavrix::curve;

extern "C" {

// `curve` is cleared without being freed, so one that still owns arrays must go through
// KV_FreeCurve first. `options` and `report` may be null: defaults and a local report stand in.
// Null text is accepted only with length 0.
TAVRIX_API int32_t KV_ReadCurve(const char *text, size_t length, const KV_CurveReadOptions *options,
                                KV_Curve *curve, KV_CurveReadReport *report) {
    KV_CurveReadReport local;
    KV_CurveReadReport &r = report != nullptr ? *report : local;
    clearReportFor(r);
    if (curve != nullptr) std::memset(curve, 0, sizeof *curve);
    const KV_CurveReadOptions defaults{};
    const KV_CurveReadOptions &o = options != nullptr ? *options : defaults;
    int32_t status;
    if (curve == nullptr || (text == nullptr && length > 0) || !validOptions(o)) {
        status = KV_CURVE_BAD_ARGUMENT;
    } else {
        // The vectors used while reading can throw; an exception must not cross the C interface,
        // so it becomes a status.
        try {
            status = readAny(text, length, o, r, *curve);
        } catch (const std::bad_alloc &) {
            status = KV_CURVE_OUT_OF_MEMORY;
        }
    }
    r.status = status;
    // The line describes a failure, so one left by a reader is cleared on success.
    if (status == KV_CURVE_OK) r.line = 0;
    return status;
}

TAVRIX_API int32_t KV_CurveFromColumns(const double *q, const double *intensity, const double *sigma, int64_t n,
                                       int32_t qUnit, const KV_CurveReadOptions *options, KV_Curve *curve,
                                       KV_CurveReadReport *report) {
    KV_CurveReadReport local;
    KV_CurveReadReport &r = report != nullptr ? *report : local;
    clearReportFor(r);
    if (curve != nullptr) std::memset(curve, 0, sizeof *curve);
    const KV_CurveReadOptions defaults{};
    const KV_CurveReadOptions &o = options != nullptr ? *options : defaults;
    int32_t status;
    if (curve == nullptr || n < 0 || (n > 0 && (q == nullptr || intensity == nullptr)) || !validOptions(o) ||
        qUnit < KV_Q_UNIT_DEFAULT || qUnit > KV_Q_UNIT_PER_NANOMETRE) {
        status = KV_CURVE_BAD_ARGUMENT;
    } else if (n > kMaxPoints) {
        // Lines count from 1 here, so this names the first row past the limit.
        r.line = kMaxPoints + 1;
        status = KV_CURVE_TOO_MANY_POINTS;
    } else {
        try {
            Columns columns;
            const size_t count = static_cast<size_t>(n);
            columns.hasSigma = sigma != nullptr;
            // Passed as if a file had stated it: an explicit unit overrides options.qUnit and sets
            // KV_CURVE_Q_UNIT_FROM_FILE, while KV_Q_UNIT_DEFAULT leaves the choice to the options.
            columns.fileUnit = qUnit;
            columns.q.assign(q, q + count);
            columns.intensity.assign(intensity, intensity + count);
            if (sigma != nullptr) columns.sigma.assign(sigma, sigma + count);
            columns.line.resize(count);
            // Row numbers take the place of file lines, so a reported line of 3 means q[2].
            for (size_t k = 0; k < count; ++k) columns.line[k] = static_cast<int64_t>(k) + 1;
            r.rowsRead = n;
            r.columns = sigma != nullptr ? 3 : 2;
            status = n == 0 ? KV_CURVE_NO_DATA : finishCurve(columns, o, r, *curve);
        } catch (const std::bad_alloc &) {
            status = KV_CURVE_OUT_OF_MEMORY;
        }
    }
    r.status = status;
    if (status == KV_CURVE_OK) r.line = 0;
    return status;
}

TAVRIX_API int32_t KV_CurveQUnit(const char *unitText) {
    if (unitText == nullptr) return KV_Q_UNIT_DEFAULT;
    return parseQUnit(unitText, std::strlen(unitText));
}

TAVRIX_API void KV_FreeCurve(KV_Curve *curve) {
    if (curve == nullptr) return;
    std::free(curve->q);
    std::free(curve->intensity);
    std::free(curve->sigma);
    // Nulls the pointers, so freeing the same curve twice is harmless.
    std::memset(curve, 0, sizeof *curve);
}

// Returns string literals, which the caller must not free; an unknown code also gets a text, never
// null.
TAVRIX_API const char *KV_CurveReadStatusText(int32_t status) {
    switch (status) {
    case KV_CURVE_OK: return "curve read";
    case KV_CURVE_BAD_ARGUMENT: return "bad argument (a NULL pointer or an unknown option value)";
    case KV_CURVE_NO_DATA: return "no data points (no block of numeric rows, or every row skipped)";
    case KV_CURVE_LINE_TOO_LONG: return "line longer than 1 MiB";
    case KV_CURVE_Q_NOT_INCREASING: return "the rows are not sorted by q (q falls below that of the row before)";
    case KV_CURVE_TOO_MANY_POINTS: return "more than 10 million points, more than any curve has";
    case KV_CURVE_BAD_PDH: return "damaged PDH file (fewer points than its header states, or a row that is not numbers)";
    case KV_CURVE_BAD_XML: return "damaged XML (unterminated markup, or Q, I or Idev that is not a number)";
    case KV_CURVE_NO_DATASET: return "no data set of that name or index";
    case KV_CURVE_BAD_Q_UNIT: return "the file states a q unit that is neither 1/A nor 1/nm";
    case KV_CURVE_OUT_OF_MEMORY: return "out of memory";
    case KV_CURVE_BLOCK_INTERRUPTED: return "a line that is not a data row interrupts the data";
    case KV_CURVE_TWO_DIMENSIONAL:
        return "the file looks like 2-D data (columns qx, qy, I, ...); this reader takes 1-D curves only";
    case KV_CURVE_NOT_Q:
        return "the first column is not q: the header names another abscissa (an angle, a radius or an azimuth)";
    default: return "unknown status";
    }
}

} // extern "C"
