// The pieces of the curve reader shared by its formats: the columns a format
// reader collects, the number and unit parsers, the line splitter, and the
// step that turns columns into a curve by the rules of KV_ReadCurve.
#ifndef TAVRIX_CURVE_CURVEREADING_H
#define TAVRIX_CURVE_CURVEREADING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libTavrix.h"

namespace tavrix::curve {

constexpr size_t kMaxLineBytes = size_t(1) << 20;
constexpr int64_t kMaxPoints = 10000000;  // more than any measured curve has

// What a format reader collects: one entry per row, with the row's line.
struct Columns {
    std::vector<double> q, intensity, sigma;  // sigma stays empty without a sigma column
    std::vector<int64_t> line;
    bool hasSigma = true;
    int32_t fileUnit = KV_Q_UNIT_DEFAULT;  // the unit the file states, if any
    void reserve(size_t n) {
        q.reserve(n);
        intensity.reserve(n);
        if (hasSigma) sigma.reserve(n);
        line.reserve(n);
    }
};

// One line of text: [begin, begin + length), without its line end.
struct Line {
    const char *begin;
    size_t length;
    int64_t number;  // 1-based
};

// Walks the lines of a buffer; a line ends at LF, CR LF or a lone CR.
class LineSplitter {
public:
    LineSplitter(const char *text, size_t length) : at_(text), end_(text + length) {}
    // false at the end of the input
    bool next(Line &line);
    const char *position() const { return at_; }

private:
    const char *at_;
    const char *end_;
    const char *nextLf_ = nullptr;  // the next LF at or after at_, or end_; nullptr or behind at_ when unknown
    int64_t number_ = 0;
};

// Fields of a line, split at runs of blanks, commas and semicolons.
bool isSeparator(char c);
size_t splitFields(const char *line, size_t length, const char **fields, size_t *lengths, size_t capacity,
                   size_t &total);

// A number token as the text formats write it: a decimal number (Fortran D
// exponents included), or a spelling of a non-finite value (nan, inf,
// 1.#IND and its kin), which gives NaN. false when the text is no number.
bool isNumberToken(const char *text, size_t length);
bool parseNumberToken(const char *text, size_t length, double &value);

// The q unit of a unit text: KV_Q_UNIT_PER_ANGSTROM, _PER_NANOMETRE,
// KV_Q_UNIT_DEFAULT for an empty or "none" text, -1 for anything else.
int32_t parseQUnit(const char *text, size_t length);

// The format readers. Each fills columns and the report's counts and
// returns KV_CURVE_OK or a status with report.line set.
int32_t readTextColumns(const char *text, size_t length, Columns &columns, KV_CurveReadReport &report);
bool looksLikePdh(const char *text, size_t length);
int32_t readPdhColumns(const char *text, size_t length, Columns &columns, KV_CurveReadReport &report);
bool looksLikeXml(const char *text, size_t length);
int32_t readXmlColumns(const char *text, size_t length, const KV_CurveReadOptions &options, Columns &columns,
                       KV_CurveReadReport &report);

// The rules shared by every format: rows skipped and counted, q checked,
// converted to 1/A, sigma estimated where absent, the arrays allocated.
int32_t finishCurve(const Columns &columns, const KV_CurveReadOptions &options, KV_CurveReadReport &report,
                    KV_Curve &curve);

// The local-scatter estimate of sigma (see the header), in place.
void estimateSigma(const std::vector<double> &q, const std::vector<double> &intensity, std::vector<double> &sigma);

} // namespace tavrix::curve

#endif
