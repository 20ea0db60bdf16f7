// Text curves: the line splitter, number tokens, and the two text formats
// (columns with a free header and footer, and PDH with its fixed header).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CurveReading.h"

namespace tavrix::curve {

bool LineSplitter::next(Line &line) {
    if (at_ >= end_) return false;
    const char *start = at_;
    // memchr finds the common LF fast, and the next LF is remembered so that
    // a file of lone CRs (old Mac files) is not searched to its end per line.
    if (nextLf_ == nullptr || nextLf_ < start) {
        const void *lf = std::memchr(start, '\n', static_cast<size_t>(end_ - start));
        nextLf_ = lf != nullptr ? static_cast<const char *>(lf) : end_;
    }
    const char *stop = nextLf_;
    const char *cr = static_cast<const char *>(std::memchr(start, '\r', static_cast<size_t>(stop - start)));
    if (cr != nullptr && cr + 1 < stop) {
        // a lone CR: the line ends there
        line = {start, static_cast<size_t>(cr - start), ++number_};
        at_ = cr + 1;
        return true;
    }
    const char *contentEnd = cr != nullptr ? cr : stop;
    line = {start, static_cast<size_t>(contentEnd - start), ++number_};
    at_ = stop < end_ ? stop + 1 : end_;
    return true;
}

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\v' || c == '\f';
}

size_t splitFields(const char *line, size_t length, const char **fields, size_t *lengths, size_t capacity,
                   size_t &total) {
    size_t at = 0, count = 0;
    total = 0;
    while (at < length) {
        while (at < length && isSeparator(line[at])) ++at;
        if (at == length) break;
        const size_t start = at;
        while (at < length && !isSeparator(line[at])) ++at;
        if (count < capacity) {
            fields[count] = line + start;
            lengths[count] = at - start;
            ++count;
        }
        ++total;
    }
    return count;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(const char *text, size_t length, const char *word) {
    const size_t n = std::strlen(word);
    if (length != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(text[i]) != word[i]) return false;
    return true;
}

// The kind of a number token: 0 none, 1 a decimal from_chars takes as it
// stands, 2 a non-finite spelling, 3 a decimal with a leading '+' or a
// Fortran D exponent, which from_chars does not take.
int tokenKind(const char *text, size_t length) {
    size_t i = 0;
    if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
    if (i < length && !isDigit(text[i]) && text[i] != '.') {
        const char *word = text + i;
        const size_t rest = length - i;
        return equalsIgnoringCase(word, rest, "nan") || equalsIgnoringCase(word, rest, "inf") ||
                       equalsIgnoringCase(word, rest, "infinity")
                   ? 2
                   : 0;
    }
    size_t digits = 0;
    while (i < length && isDigit(text[i])) ++i, ++digits;
    if (i < length && text[i] == '.') {
        ++i;
        while (i < length && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;
    if (i == length) return text[0] == '+' ? 3 : 1;
    if (text[i] == '#') {
        // The Windows C library's 1.#IND, 1.#INF, 1.#QNAN, 1.#SNAN (and
        // trailing digits, as in 1.#INF00).
        size_t j = i + 1, letters = 0;
        while (j < length && lower(text[j]) >= 'a' && lower(text[j]) <= 'z') ++j, ++letters;
        const char *word = text + i + 1;
        if (!(equalsIgnoringCase(word, letters, "ind") || equalsIgnoringCase(word, letters, "inf") ||
              equalsIgnoringCase(word, letters, "qnan") || equalsIgnoringCase(word, letters, "snan")))
            return 0;
        while (j < length && isDigit(text[j])) ++j;
        return j == length ? 2 : 0;
    }
    const char e = lower(text[i]);
    if (e != 'e' && e != 'd') return 0;
    ++i;
    if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < length && isDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0 || i != length) return 0;
    return e == 'd' || text[0] == '+' ? 3 : 1;
}

} // namespace

bool isNumberToken(const char *text, size_t length) { return tokenKind(text, length) != 0; }

namespace {

// Clinger's fast path: a mantissa below 2^53 and a power of ten up to
// 10^22 are both exact doubles, so one multiplication or division rounds
// the decimal correctly, as from_chars would. false where it does not apply
// (more digits, larger exponents): the caller then takes the general path.
bool fastDecimal(const char *text, size_t length, double &value) {
    static const double kPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+') ++i;
    uint64_t mantissa = 0;
    int digits = 0, exponent = 0;
    for (; i < length && isDigit(text[i]); ++i) {
        if (mantissa == 0 && text[i] == '0') continue;  // leading zeros carry no digit
        mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
        if (++digits > 15) return false;
    }
    if (i < length && text[i] == '.') {
        for (++i; i < length && isDigit(text[i]); ++i) {
            --exponent;
            if (mantissa == 0 && text[i] == '0') continue;
            mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
            if (++digits > 15) return false;
        }
    }
    if (i < length) {
        ++i;  // the exponent letter (tokenKind has checked the grammar)
        bool negativeExponent = false;
        if (i < length && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        int e = 0;
        for (; i < length; ++i) {
            e = e * 10 + (text[i] - '0');
            if (e > 400) return false;
        }
        exponent += negativeExponent ? -e : e;
    }
    if (exponent < -22 || exponent > 22) return false;
    const double m = static_cast<double>(mantissa);
    value = exponent < 0 ? m / kPowers[-exponent] : m * kPowers[exponent];
    if (negative) value = -value;
    return true;
}

// The value of a token of kind 1 or 3 (see tokenKind).
double decimalValue(const char *text, size_t length, int kind) {
    double value = 0.0;
    if (fastDecimal(text, length, value)) return value;
    if (kind == 1) {
        const std::from_chars_result fast = std::from_chars(text, text + length, value);
        if (fast.ec == std::errc() && fast.ptr == text + length) return value;
    }
    // A copy with the Fortran exponent letter as 'e' and no leading '+'.
    char small[64];
    std::string large;
    char *copy = small;
    if (length + 1 > sizeof small) {
        large.assign(length + 1, '\0');
        copy = &large[0];
    }
    size_t n = 0;
    for (size_t i = (text[0] == '+' ? 1 : 0); i < length; ++i) {
        const char c = text[i];
        copy[n++] = (c == 'd' || c == 'D') ? 'e' : c;
    }
    copy[n] = '\0';
    const std::from_chars_result fast = std::from_chars(copy, copy + n, value);
    if (fast.ec == std::errc() && fast.ptr == copy + n) return value;
    // Out of range: strtod gives the overflow as infinity (a skipped row)
    // and the underflow as 0 or a denormal.
    errno = 0;
    return std::strtod(copy, nullptr);
}

} // namespace

bool parseNumberToken(const char *text, size_t length, double &value) {
    const int kind = tokenKind(text, length);
    if (kind == 0) return false;
    value = kind == 2 ? NAN : decimalValue(text, length, kind);
    return true;
}

int32_t parseQUnit(const char *text, size_t length) {
    std::string unit;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '_' || c == '^' || c == '{' || c == '}' || c == '(' || c == ')' ||
            c == '[' || c == ']' || c == '\n' || c == '\r')
            continue;
        // the angstrom sign, U+00C5 and U+212B, and the letter a-ring
        if (c == 0xC3 && i + 1 < length && (static_cast<unsigned char>(text[i + 1]) == 0x85 ||
                                            static_cast<unsigned char>(text[i + 1]) == 0xA5)) {
            unit += 'a';
            ++i;
            continue;
        }
        if (c == 0xE2 && i + 2 < length && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
            static_cast<unsigned char>(text[i + 2]) == 0xAB) {
            unit += 'a';
            i += 2;
            continue;
        }
        // superscript minus and one, as in nm⁻¹
        if (c == 0xE2 && i + 2 < length && static_cast<unsigned char>(text[i + 1]) == 0x81 &&
            static_cast<unsigned char>(text[i + 2]) == 0xBB) {
            unit += '-';
            i += 2;
            continue;
        }
        if (c == 0xC2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) == 0xB9) {
            unit += '1';
            ++i;
            continue;
        }
        unit += lower(static_cast<char>(c));
    }
    if (unit.empty() || unit == "none") return KV_Q_UNIT_DEFAULT;
    static const char *const kPerAngstrom[] = {"1/a", "a-1", "1/ang", "ang-1", "1/angstrom", "angstrom-1",
                                               "1/angstroms", "angstroms-1", "inverseangstrom", "invang"};
    static const char *const kPerNanometre[] = {"1/nm", "nm-1", "1/nanometer", "1/nanometre", "nanometer-1",
                                                "nanometre-1", "inversenanometer", "inversenanometre"};
    for (const char *u : kPerAngstrom)
        if (unit == u) return KV_Q_UNIT_PER_ANGSTROM;
    for (const char *u : kPerNanometre)
        if (unit == u) return KV_Q_UNIT_PER_NANOMETRE;
    return -1;
}

namespace {

bool isBlankLine(const Line &line) {
    for (size_t i = 0; i < line.length; ++i)
        if (!isSeparator(line.begin[i]) || line.begin[i] == ',' || line.begin[i] == ';') return false;
    return true;
}

bool isCommentLine(const Line &line) {
    size_t i = 0;
    while (i < line.length && (line.begin[i] == ' ' || line.begin[i] == '\t')) ++i;
    return i < line.length && line.begin[i] == '#';
}

// The number of fields of a line that holds only numbers (0 otherwise),
// with the values of the first three in `value` (NaN where absent).
size_t scanRow(const Line &line, double value[3]) {
    size_t at = 0, count = 0;
    const char *s = line.begin;
    const size_t length = line.length;
    value[0] = value[1] = value[2] = NAN;
    while (at < length) {
        while (at < length && isSeparator(s[at])) ++at;
        if (at == length) break;
        const size_t start = at;
        while (at < length && !isSeparator(s[at])) ++at;
        const int kind = tokenKind(s + start, at - start);
        if (kind == 0) return 0;
        if (count < 3 && kind != 2) value[count] = decimalValue(s + start, at - start, kind);
        ++count;
    }
    return count;
}

size_t numericFields(const Line &line) {
    double value[3];
    return scanRow(line, value);
}

void appendRow(Columns &columns, const double value[3], int64_t line) {
    columns.q.push_back(value[0]);
    columns.intensity.push_back(value[1]);
    columns.sigma.push_back(value[2]);
    columns.line.push_back(line);
}

// The longest run of numeric lines with the same field count (two or more).
struct Run {
    const char *begin = nullptr;  // its first line
    const char *end = nullptr;    // just past its last data line
    int64_t firstLine = 0, lastLine = 0, rows = 0;
    int64_t nonBlankBefore = 0, nonBlankThrough = 0;
    size_t fields = 0;
    int64_t breakLine = 0;  // the line that ended it (0: the end of the input)
    int64_t comments = 0;   // '#' lines between its first and last row
    Line heading{nullptr, 0, 0};  // the non-blank line above it, if any
};

// Runs this long on both sides of a line make that line a break in the data.
constexpr int64_t kMinRunRows = 3;

bool isAsciiAlnum(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'z'); }

// A name character of a column heading: a letter, a digit, or a byte of a
// UTF-8 sequence (2θ, χ).
bool isNameByte(char c) { return isAsciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80; }

// The end of a bracketed unit opening at `at` ('(' or '['), past its close.
size_t bracketEnd(const char *s, size_t at, size_t n) {
    const char close = s[at] == '(' ? ')' : ']';
    int depth = 0;
    for (size_t i = at; i < n; ++i) {
        if (s[i] == s[at]) ++depth;
        if (s[i] == close && --depth == 0) return i + 1;
    }
    return n;
}

// The end of a heading field starting at `at`: the next separator outside
// brackets, so that "I(Qx,Qy)" is one field.
size_t fieldEnd(const char *s, size_t at, size_t n) {
    size_t i = at;
    while (i < n && !isSeparator(s[i])) i = (s[i] == '(' || s[i] == '[') ? bracketEnd(s, i, n) : i + 1;
    return i;
}

// What a column heading says of the first column.
struct Heading {
    enum Kind { kSilent, kQ, kOtherAbscissa, kPlane } kind = kSilent;
    int32_t unit = KV_Q_UNIT_DEFAULT;  // for kQ; -1 for a bracketed unit that is neither 1/A nor 1/nm
};

Heading::Kind abscissaOfName(const std::string &name) {
    if (name == "q") return Heading::kQ;
    if (name == "qx" || name == "qy") return Heading::kPlane;
    static const char *const kOthers[] = {"2th", "2theta", "tth", "twotheta", "theta", "2\xce\xb8", "\xce\xb8",
                                          "chi", "\xcf\x87", "r", "radius"};
    for (const char *other : kOthers)
        if (name == other) return Heading::kOtherAbscissa;
    return Heading::kSilent;
}

// The heading above a block of `columns` columns; silent for a line that is
// no heading (numbers in it, more names than columns, a sentence such as
// "Radius=500A").
Heading readHeading(const Line &line, size_t columns) {
    Heading heading;
    if (line.begin == nullptr) return heading;
    const char *s = line.begin;
    const size_t n = line.length;
    size_t i = 0;
    while (i < n && (isSeparator(s[i]) || s[i] == '#')) ++i;
    // the first name, and the unit attached to it or in the next field
    const size_t nameStart = i;
    while (i < n && isNameByte(s[i])) ++i;
    if (i == nameStart) return heading;
    std::string name;
    for (size_t k = nameStart; k < i; ++k) name += lower(s[k]);
    size_t unitStart = i, unitEnd = i;
    bool bracketed = false;
    if (i < n && (s[i] == '(' || s[i] == '[')) {
        bracketed = true;
        unitEnd = bracketEnd(s, i, n);
    } else if (i < n && (s[i] == '_' || s[i] == '/')) {
        unitStart = i + 1;
        unitEnd = fieldEnd(s, i, n);
    } else if (i < n && !isSeparator(s[i])) {
        return heading;  // "Radius=500A", "q:": not a column name
    } else {
        size_t next = i;
        while (next < n && isSeparator(s[next])) ++next;
        if (next < n && (s[next] == '(' || s[next] == '[')) {
            bracketed = true;
            unitStart = next;
            unitEnd = bracketEnd(s, next, n);
        }
    }
    // The whole line: names only, no more of them than the block has columns.
    size_t names = 0;
    for (size_t at = 0; at < n;) {
        while (at < n && (isSeparator(s[at]) || s[at] == '#')) ++at;
        if (at == n) break;
        const size_t end = fieldEnd(s, at, n);
        if (isNumberToken(s + at, end - at)) return heading;
        if (s[at] != '(' && s[at] != '[') ++names;  // a unit of its own belongs to the name before
        at = end;
    }
    if (names > columns) return heading;
    heading.kind = abscissaOfName(name);
    if (heading.kind == Heading::kOtherAbscissa && names < 2 && unitEnd == unitStart) heading.kind = Heading::kSilent;
    if (heading.kind == Heading::kQ) {
        const int32_t unit = parseQUnit(s + unitStart, unitEnd - unitStart);
        heading.unit = unit >= 0 || bracketed ? unit : KV_Q_UNIT_DEFAULT;
    }
    return heading;
}

// Whether a text holds the words Qx and Qy (any case) on one line; the line
// number (from `firstNumber`) goes to `where`.
bool namesQxAndQy(const char *text, size_t length, int64_t firstNumber, int64_t &where) {
    LineSplitter lines(text, length);
    Line line{text, 0, 0};
    while (lines.next(line)) {
        bool seen[2] = {false, false};
        const char *s = line.begin;
        for (size_t i = 0; i + 1 < line.length; ++i) {
            if (lower(s[i]) != 'q' || (i > 0 && isAsciiAlnum(s[i - 1]))) continue;
            const char axis = lower(s[i + 1]);
            if ((axis != 'x' && axis != 'y') || (i + 2 < line.length && isAsciiAlnum(s[i + 2]))) continue;
            seen[axis - 'x'] = true;
        }
        if (seen[0] && seen[1]) {
            where = firstNumber + line.number - 1;
            return true;
        }
    }
    return false;
}

// The first two columns of a block of 3 or more as coordinates of a
// detector plane about its beam centre (qx, qy, I, ...): each below 0 on a
// tenth of the rows or more. A 1-D curve has no q below 0, and a column of
// intensities behind it is not below 0 that often as well.
bool looksLikePlaneCoordinates(const Columns &rows, size_t columns) {
    if (columns < 3 || rows.q.empty()) return false;
    size_t below[2] = {0, 0};
    for (size_t k = 0; k < rows.q.size(); ++k) {
        below[0] += rows.q[k] < 0.0;
        below[1] += rows.intensity[k] < 0.0;
    }
    return below[0] * 10 >= rows.q.size() && below[1] * 10 >= rows.q.size();
}

} // namespace

int32_t readTextColumns(const char *text, size_t length, Columns &columns, KV_CurveReadReport &report) {
    // One pass: the numbers of the run being read are kept until a longer
    // run replaces them, so that the file is scanned once.
    LineSplitter lines(text, length);
    Line line{text, 0, 0};
    Run best, current;
    Columns bestRows, currentRows;
    std::vector<Run> longRuns;  // runs of kMinRunRows rows or more, to find an interrupted block
    int64_t nonBlank = 0, pendingComments = 0;
    Line previous{nullptr, 0, 0};  // the last non-blank line
    auto closeRun = [&](int64_t breakLine) {
        current.breakLine = breakLine;
        if (current.rows >= kMinRunRows) longRuns.push_back(current);
        if (current.rows > best.rows) {
            best = current;
            std::swap(bestRows, currentRows);
        }
        currentRows.q.clear();
        currentRows.intensity.clear();
        currentRows.sigma.clear();
        currentRows.line.clear();
    };
    double value[3];
    for (;;) {
        const char *start = lines.position();
        if (!lines.next(line)) break;
        if (line.length > kMaxLineBytes) {
            report.line = line.number;
            return KV_CURVE_LINE_TOO_LONG;
        }
        if (isBlankLine(line)) continue;
        ++nonBlank;
        if (isCommentLine(line)) {  // neither breaks nor extends a run
            ++pendingComments;
            previous = line;
            continue;
        }
        const size_t fields = scanRow(line, value);
        if (fields >= 2 && current.rows > 0 && fields == current.fields) {
            current.end = lines.position();
            current.lastLine = line.number;
            current.nonBlankThrough = nonBlank;
            current.comments += pendingComments;
            ++current.rows;
        } else {
            if (current.rows > 0) closeRun(line.number);
            current = Run();
            if (fields >= 2) {
                current = {start, lines.position(), line.number, line.number, 1, nonBlank - 1, nonBlank, fields, 0, 0};
                current.heading = previous;
            }
        }
        pendingComments = 0;
        previous = line;
        if (fields >= 2) {
            if (currentRows.q.size() >= static_cast<size_t>(kMaxPoints)) {
                report.line = line.number;
                return KV_CURVE_TOO_MANY_POINTS;
            }
            appendRow(currentRows, value, line.number);
        }
    }
    if (current.rows > 0) closeRun(0);
    if (best.rows == 0) {
        report.headerLines = nonBlank;
        report.line = line.number;
        return KV_CURVE_NO_DATA;
    }
    // Another long run of as many columns is the rest of the same data cut
    // by a damaged line: refused there rather than half the curve read.
    for (const Run &other : longRuns) {
        if (other.firstLine == best.firstLine || other.fields != best.fields || best.rows < kMinRunRows) continue;
        report.line = other.firstLine < best.firstLine ? other.breakLine : best.breakLine;
        return KV_CURVE_BLOCK_INTERRUPTED;
    }
    report.columns = static_cast<int32_t>(best.fields);
    report.extraColumns = best.fields > 3 ? static_cast<int32_t>(best.fields - 3) : 0;
    report.headerLines = best.nonBlankBefore;
    report.footerLines = nonBlank - best.nonBlankThrough;
    report.commentLines = best.comments;
    report.rowsRead = best.rows;
    // What the header says of the columns: 2-D data and other abscissae are
    // refused rather than read as a curve over q, a stated unit is used.
    const Heading heading = readHeading(best.heading, best.fields);
    int64_t planeLine = 0;
    if (heading.kind == Heading::kPlane ||
        namesQxAndQy(text, static_cast<size_t>(best.begin - text), 1, planeLine)) {
        report.line = heading.kind == Heading::kPlane ? best.heading.number : planeLine;
        return KV_CURVE_TWO_DIMENSIONAL;
    }
    if (looksLikePlaneCoordinates(bestRows, best.fields)) {
        report.line = best.firstLine;
        return KV_CURVE_TWO_DIMENSIONAL;
    }
    if (heading.kind == Heading::kOtherAbscissa) {
        report.line = best.heading.number;
        return KV_CURVE_NOT_Q;
    }
    if (heading.kind == Heading::kQ && heading.unit < 0) {
        report.line = best.heading.number;
        return KV_CURVE_BAD_Q_UNIT;
    }
    columns = std::move(bestRows);
    if (heading.kind == Heading::kQ) columns.fileUnit = heading.unit;
    columns.hasSigma = best.fields >= 3;
    if (!columns.hasSigma) columns.sigma.clear();
    return KV_CURVE_OK;
}

// ---- PDH ----

namespace {

bool isInteger(const char *text, size_t length) {
    size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (i == length) return false;
    for (; i < length; ++i)
        if (!isDigit(text[i])) return false;
    return true;
}

// The five header lines of a PDH file; false when they are not that.
bool pdhHeader(const char *text, size_t length, int64_t &points, const char *&body) {
    LineSplitter lines(text, length);
    Line line[5];
    for (Line &l : line)
        if (!lines.next(l) || l.length > kMaxLineBytes) return false;
    const char *field[8];
    size_t fieldLength[8], total = 0;
    if (splitFields(line[2].begin, line[2].length, field, fieldLength, 8, total) != 8 || total != 8) return false;
    for (int i = 0; i < 8; ++i)
        if (!isInteger(field[i], fieldLength[i])) return false;
    for (int k = 3; k < 5; ++k)
        if (numericFields(line[k]) != 5) return false;
    double n = 0;
    if (!parseNumberToken(field[0], fieldLength[0], n) || !(n >= 1)) return false;
    points = n > static_cast<double>(kMaxPoints) ? kMaxPoints + 1 : static_cast<int64_t>(n);
    body = lines.position();
    return true;
}

// The unit of the X column in the fileinfo footer: <column key="X"> ...
// <value key="unit">n_m^-1</value>; KV_Q_UNIT_DEFAULT when not stated.
int32_t pdhFooterUnit(const char *text, size_t length) {
    const std::string footer(text, length);
    const size_t column = footer.find("key=\"X\"");
    if (column == std::string::npos) return KV_Q_UNIT_DEFAULT;
    const size_t columnEnd = footer.find("</column>", column);
    const size_t unit = footer.find("key=\"unit\"", column);
    if (unit == std::string::npos || (columnEnd != std::string::npos && unit > columnEnd)) return KV_Q_UNIT_DEFAULT;
    const size_t open = footer.find('>', unit);
    const size_t close = open == std::string::npos ? open : footer.find('<', open);
    if (close == std::string::npos) return KV_Q_UNIT_DEFAULT;
    return parseQUnit(footer.data() + open + 1, close - open - 1);
}

} // namespace

bool looksLikePdh(const char *text, size_t length) {
    int64_t points = 0;
    const char *body = nullptr;
    return pdhHeader(text, length, points, body);
}

int32_t readPdhColumns(const char *text, size_t length, Columns &columns, KV_CurveReadReport &report) {
    int64_t points = 0;
    const char *body = nullptr;
    if (!pdhHeader(text, length, points, body)) {
        report.line = 1;
        return KV_CURVE_BAD_PDH;
    }
    report.headerLines = 5;
    report.columns = 3;
    if (points > kMaxPoints) {
        report.line = 3;
        return KV_CURVE_TOO_MANY_POINTS;
    }
    LineSplitter lines(body, length - static_cast<size_t>(body - text));
    Line line{body, 0, 0};
    columns.hasSigma = true;
    columns.reserve(static_cast<size_t>(points));
    for (int64_t k = 0; k < points; ++k) {
        if (!lines.next(line)) {
            report.line = 5 + k + 1;
            return KV_CURVE_BAD_PDH;  // fewer points than the header says
        }
        line.number += 5;
        if (line.length > kMaxLineBytes) {
            report.line = line.number;
            return KV_CURVE_LINE_TOO_LONG;
        }
        double value[3];
        const size_t fields = scanRow(line, value);
        if (fields < 2) {
            report.line = line.number;
            return KV_CURVE_BAD_PDH;
        }
        if (k == 0) columns.hasSigma = fields >= 3;
        if (fields > 3) report.extraColumns = std::max<int32_t>(report.extraColumns, static_cast<int32_t>(fields - 3));
        if (columns.hasSigma && fields < 3) {
            report.line = line.number;
            return KV_CURVE_BAD_PDH;
        }
        appendRow(columns, value, line.number);
        ++report.rowsRead;
    }
    if (!columns.hasSigma) {
        report.columns = 2;
        columns.sigma.clear();
    }
    const char *footer = lines.position();
    const size_t footerLength = length - static_cast<size_t>(footer - text);
    LineSplitter rest(footer, footerLength);
    while (rest.next(line))
        if (!isBlankLine(line)) ++report.footerLines;
    const int32_t unit = pdhFooterUnit(footer, footerLength);
    if (unit < 0) {
        report.line = 5 + points + 1;
        return KV_CURVE_BAD_Q_UNIT;
    }
    columns.fileUnit = unit;
    return KV_CURVE_OK;
}

} // namespace tavrix::curve
