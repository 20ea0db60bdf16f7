// tavrix-sas: the automatic Guinier/Porod analysis of scattering curves from
// files of every common format (text columns, PDH, CanSAS XML, NXcanSAS
// HDF5; read by the library's reader, HDF5 through libhdf5 here), printed
// per curve as a table of
// named results with their errors, or as one JSON object per line, with an
// optional SVG of the Guinier and Porod plots. The windows and the quality
// flags are the library's (KV_AnalyseCurve); the tool reads, prints and
// plots.
//
//   tavrix-sas CURVE... [--guinier N|auto] [--porod N|auto] [--json] [--plot FILE.svg]
//              [--q-unit A|nm] [--dataset NAME|INDEX]
//
// --q-unit is the unit the user works in: the unit of q in files that state
// none, and the unit of every length printed (a file that states its unit
// is converted). The analysis runs on q in that unit, so that every result
// comes out in it.
// CURVE is a file, a named pipe, or - for standard input. Exit status: 0
// every curve analysed, 1 a curve could not be read or had too few points
// for a window (the other curves are still analysed), 2 bad command line.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CurveFile.h"
#include "libTavrix.h"
#ifdef TAVRIX_SAS_WITH_HDF5
#include "NxcansasFile.h"
#endif

namespace {

using tavrix::tools::Curve;

constexpr int kResultCount = KV_RESULT_COUNT;
constexpr double kGuinierLimit = 1.3;  // qmax Rg of the Guinier law, for the note on a fixed window
constexpr int kMinimumWindow = 3;      // a fit of two parameters needs a third point for its chi-square
constexpr const char *kUsage =
    "usage: tavrix-sas CURVE... [--guinier N|auto] [--porod N|auto] [--json] [--plot FILE.svg]\n"
    "                  [--q-unit A|nm] [--dataset NAME|INDEX]\n";

// Names of the 48 results, from the library; an entry followed by its
// error lists the error under the value's name.
const std::array<const char *, kResultCount> kResultNames = [] {
    std::array<const char *, kResultCount> names{};
    for (int i = 0; i < kResultCount; ++i) names[size_t(i)] = KV_AnalysisResultName(i);
    return names;
}();

bool hasError(int index) {
    return index + 1 < kResultCount && std::string(kResultNames[index + 1]) == std::string(kResultNames[index]) + "Err";
}

// Results that rest on the Porod fit: its own, and every integral and ratio,
// since each subtracts the background (qMin and qMax excepted).
bool fromPorodStage(int index) { return index >= 5 && index != 10 && index != 11; }

struct Options {
    std::vector<std::string> curvePaths;
    int guinierWindow = 0;  // 0: automatic
    int porodWindow = 0;
    bool json = false;
    std::string plotPath;
    bool nanometres = false;   // --q-unit nm
    std::string dataSetName;   // --dataset NAME
    int dataSetIndex = 0;      // --dataset INDEX
};

[[noreturn]] void usage(const std::string &problem) {
    std::fprintf(stderr, "tavrix-sas: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

int parseWindow(const std::string &option, const char *text) {
    if (std::string(text) == "auto") return 0;
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < kMinimumWindow || value > 1000000000L)
        usage(option + " takes a number of points of at least " + std::to_string(kMinimumWindow) + ", not '" +
              text + "'");
    return static_cast<int>(value);
}

// An index from 0 when the text is all digits, else a name.
void parseDataSet(const char *text, Options &options) {
    const std::string t = text;
    if (!t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos) {
        options.dataSetIndex = std::atoi(text);
        options.dataSetName.clear();
    } else if (!t.empty()) {
        options.dataSetName = t;
    } else {
        usage("--dataset takes a name or an index from 0");
    }
}

Options parseArguments(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--guinier") {
            options.guinierWindow = parseWindow(arg, value());
        } else if (arg == "--porod") {
            options.porodWindow = parseWindow(arg, value());
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--plot") {
            options.plotPath = value();
        } else if (arg == "--q-unit") {
            const std::string unit = value();
            if (unit != "A" && unit != "nm") usage("--q-unit takes A or nm, not '" + unit + "'");
            options.nanometres = unit == "nm";
        } else if (arg == "--dataset") {
            parseDataSet(value(), options);
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--") {
            for (++i; i < argc; ++i) options.curvePaths.push_back(argv[i]);
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            usage("unknown option " + arg);
        } else {
            options.curvePaths.push_back(arg);
        }
    }
    if (options.curvePaths.empty()) usage("no curve given");
    if (!options.plotPath.empty() && options.curvePaths.size() > 1) usage("--plot takes one curve");
    return options;
}

// ---- the analysis ----

struct Report {
    std::string path;
    const Curve *curve;
    KV_CurveReadReport read;  // how the file became the curve
    bool nanometres;          // q, and every length, in nm units
    float result[kResultCount];
    KV_AnalysisReport analysis;
    bool guinierAuto, porodAuto;
    float qMaxGuinier;  // q of the Guinier window's last point
    int guinierWindow, porodWindow;
};

// The library prints its diagnostics on standard output; they go to
// standard error here so that the table (or JSON) stays clean.
void analyse(const Curve &curve, const Options &options, Report &report) {
    KV_AnalysisOptions choice{};
    choice.guinierPoints = options.guinierWindow;
    choice.porodPoints = options.porodWindow;
    std::fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    if (savedStdout >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    KV_AnalyseCurve(curve.q.data(), curve.intensity.data(), curve.error.data(), static_cast<int>(curve.size()),
                    &choice, report.result, &report.analysis);
    std::fflush(stdout);
    if (savedStdout >= 0) {
        dup2(savedStdout, STDOUT_FILENO);
        close(savedStdout);
    }
    report.guinierWindow = report.analysis.guinierCount;
    report.porodWindow = report.analysis.porodCount;
    // q of the Guinier window's last point: the window counts the points of
    // non-zero intensity.
    report.qMaxGuinier = NAN;
    int taken = 0;
    for (size_t i = 0; i < curve.size() && taken < report.guinierWindow; ++i) {
        if (curve.intensity[i] == 0.0f) continue;
        if (++taken == report.guinierWindow) report.qMaxGuinier = curve.q[i];
    }
}

std::string formatNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

const char *shapeName(int hint) {
    switch (hint) {
    case KV_SHAPE_GLOBULAR: return "globular";
    case KV_SHAPE_ELONGATED: return "elongated";
    default: return "unknown";
    }
}

// The report's flags in bit order, each with what the results add to it.
std::vector<std::string> flagTexts(const Report &report) {
    std::vector<std::string> texts;
    const float *r = report.result;
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (!(report.analysis.flags & bit)) continue;
        std::string text = KV_AnalysisFlagText(bit);
        if (bit == KV_ANALYSIS_POROD_CHI2_FAR) text += " (PorodChi2 = " + formatNumber(r[5]) + ")";
        if (bit == KV_ANALYSIS_GUINIER_CHI2_FAR) text += " (GuinierChi2 = " + formatNumber(r[0]) + ")";
        if (bit == KV_ANALYSIS_TAIL_SLOWER) text += " (exponent " + formatNumber(report.analysis.porodExponent) + ")";
        if (bit == KV_ANALYSIS_FIT_FAILED && std::isnan(r[3]) && !(report.analysis.flags & KV_ANALYSIS_NO_GUINIER_WINDOW))
            text += "; the fitted Rg^2 is negative: the intensity rises with q at low q, and no Rg is given";
        texts.push_back(text);
    }
    // A window the user fixed beyond the Guinier law's range.
    if (!report.guinierAuto && report.analysis.qMaxRg > kGuinierLimit)
        texts.push_back("qmax*Rg = " + formatNumber(report.analysis.qMaxRg) +
                        " is above 1.3: the Guinier law biases Rg there");
    return texts;
}

// ---- output ----

std::string jsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            // Names of files may hold any byte; JSON takes only valid UTF-8,
            // so anything outside ASCII is escaped byte by byte.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// ---- the input: how the file became the curve, and the units ----

const char *lengthUnit(const Report &report) { return report.nanometres ? "nm" : "\u00c5"; }
const char *inverseUnit(const Report &report) { return report.nanometres ? "1/nm" : "1/\u00c5"; }

// The unit of a result that is a length, a volume or a q (the others carry
// the file's intensity unit, which the tool does not know).
std::string resultUnit(const Report &report, int index) {
    const std::string name = kResultNames[index];
    if (name == "RG" || name == "RSphere") return lengthUnit(report);
    if (name == "VP") return std::string(lengthUnit(report)) + "^3";
    if (name == "qMin" || name == "qMax") return inverseUnit(report);
    return "";
}

const char *formatName(int32_t format) {
    switch (format) {
    case KV_CURVE_FORMAT_TEXT: return "text";
    case KV_CURVE_FORMAT_PDH: return "PDH";
    case KV_CURVE_FORMAT_CANSAS_XML: return "CanSAS XML";
    case KV_CURVE_FORMAT_NXCANSAS: return "NXcanSAS";
    default: return "unknown";
    }
}

std::string plural(int64_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the reader did, in a few lines: format, data set, q unit, what was
// skipped, and an absent sigma.
std::vector<std::string> readingLines(const Report &report) {
    const KV_CurveReadReport &r = report.read;
    std::vector<std::string> lines;
    std::string read = "read as " + std::string(formatName(r.format));
    if (r.dataSetCount > 1 || r.dataSetName[0] != '\0')
        read += ", data set " + std::to_string(r.dataSetIndex) + " of " + std::to_string(r.dataSetCount) +
                (r.dataSetName[0] != '\0' ? " (" + std::string(r.dataSetName) + ")" : "");
    read += std::string(", q in the file in ") + (r.qUnit == KV_Q_UNIT_PER_NANOMETRE ? "1/nm" : "1/\u00c5") +
            ((r.flags & KV_CURVE_Q_UNIT_FROM_FILE) ? " (stated by the file)" : " (--q-unit)");
    if (r.extraColumns > 0) read += ", " + plural(r.extraColumns, "further column", "further columns") + " ignored";
    lines.push_back(read);
    std::vector<std::string> skipped;
    if (r.headerLines > 0) skipped.push_back(plural(r.headerLines, "header line", "header lines"));
    if (r.footerLines > 0) skipped.push_back(plural(r.footerLines, "footer line", "footer lines"));
    if (r.commentLines > 0) skipped.push_back(plural(r.commentLines, "comment line", "comment lines"));
    if (r.skippedQ > 0) skipped.push_back(plural(r.skippedQ, "row", "rows") + " with q <= 0");
    if (r.skippedNonFinite > 0) skipped.push_back(plural(r.skippedNonFinite, "row", "rows") + " with a value not finite");
    if (r.skippedSigma > 0) skipped.push_back(plural(r.skippedSigma, "row", "rows") + " with sigma <= 0");
    if (!skipped.empty()) {
        std::string line = "skipped:";
        for (size_t i = 0; i < skipped.size(); ++i) line += (i ? ", " : " ") + skipped[i];
        lines.push_back(line);
    }
    if (r.flags & KV_CURVE_SIGMA_ESTIMATED)
        lines.push_back("sigma: absent from the file, estimated from the local scatter of I (not counting errors)");
    return lines;
}

std::string jsonReading(const Report &report) {
    const KV_CurveReadReport &r = report.read;
    const bool nm = r.qUnit == KV_Q_UNIT_PER_NANOMETRE;
    return std::string("{\"format\": ") + jsonString(formatName(r.format)) +
           ", \"dataSet\": {\"index\": " + std::to_string(r.dataSetIndex) + ", \"count\": " +
           std::to_string(r.dataSetCount) + ", \"name\": " + jsonString(r.dataSetName) + "}" +
           ", \"qUnitInFile\": " + jsonString(nm ? "1/nm" : "1/A") +
           ", \"qUnitFromFile\": " + ((r.flags & KV_CURVE_Q_UNIT_FROM_FILE) ? "true" : "false") +
           ", \"sigmaEstimated\": " + ((r.flags & KV_CURVE_SIGMA_ESTIMATED) ? "true" : "false") +
           ", \"headerLines\": " + std::to_string(r.headerLines) + ", \"footerLines\": " +
           std::to_string(r.footerLines) + ", \"commentLines\": " + std::to_string(r.commentLines) +
           ", \"extraColumns\": " + std::to_string(r.extraColumns) + ", \"skippedRows\": {\"q\": " +
           std::to_string(r.skippedQ) + ", \"nonFinite\": " + std::to_string(r.skippedNonFinite) +
           ", \"sigma\": " + std::to_string(r.skippedSigma) + "}}";
}

void printTable(const Report &report, const std::vector<std::string> &flags) {
    const Curve &curve = *report.curve;
    const float *r = report.result;
    const KV_AnalysisReport &a = report.analysis;
    const bool unreliable = a.flags & KV_ANALYSIS_PORODLAW_NOT_REACHED;
    std::printf("curve %s: %zu points, q %g .. %g %s\n", report.path.c_str(), curve.size(), curve.q.front(),
                curve.q.back(), inverseUnit(report));
    for (const std::string &line : readingLines(report)) std::printf("%s\n", line.c_str());
    std::printf("Guinier window: %d points%s, q*Rg %.4g .. %.4g, shape %s\n", report.guinierWindow,
                report.guinierAuto ? " (auto)" : "", a.qMinRg, a.qMaxRg, shapeName(a.shapeHint));
    std::printf("Rg %.7g %s +- %.4g %s, I0 %.7g +- %.4g (errors with the spread over windows of +-2 points: %.4g %s, "
                "%.4g)\n",
                r[3], lengthUnit(report), a.rgErr, lengthUnit(report), r[1], a.i0Err, a.rgSpread, lengthUnit(report),
                a.i0Spread);
    std::printf("Porod window: %d points%s, free exponent %.4g%s\n\n", report.porodWindow,
                report.porodAuto ? " (auto)" : "", a.porodExponent,
                unreliable ? ", Porod law not reached: its results are unreliable" : "");
    std::printf("%-16s %15s %15s\n", "result", "value", "error");
    for (int i = 0; i < kResultCount; ++i) {
        if (i > 0 && hasError(i - 1)) continue;
        const std::string unitMark = resultUnit(report, i).empty() ? "" : "  " + resultUnit(report, i);
        const std::string marks = unitMark + (unreliable && fromPorodStage(i) ? "  unreliable" : "");
        const char *mark = marks.c_str();
        if (hasError(i))
            std::printf("%-16s %15.7g %15.7g%s\n", kResultNames[i], r[i], r[i + 1], mark);
        else if (*mark != '\0')
            std::printf("%-16s %15.7g %15s%s\n", kResultNames[i], r[i], "", mark);
        else
            std::printf("%-16s %15.7g\n", kResultNames[i], r[i]);
    }
    if (!flags.empty()) {
        std::printf("\nto look at twice:\n");
        for (const std::string &flag : flags) std::printf("  ! %s\n", flag.c_str());
    }
}

// One line per curve.
void printJson(const Report &report, const std::vector<std::string> &flags) {
    const float *r = report.result;
    const KV_AnalysisReport &a = report.analysis;
    std::string out = "{";
    out += "\"curve\": " + jsonString(report.path);
    out += ", \"points\": " + std::to_string(report.curve->size());
    out += std::string(", \"lengthUnit\": ") + (report.nanometres ? "\"nm\"" : "\"A\"") +
           ", \"qUnit\": " + (report.nanometres ? "\"1/nm\"" : "\"1/A\"") + ", \"read\": " + jsonReading(report);
    out += ", \"guinier\": {\"points\": " + std::to_string(report.guinierWindow) +
           ", \"auto\": " + (report.guinierAuto ? "true" : "false") + ", \"qminRg\": " + jsonNumber(a.qMinRg) +
           ", \"qmaxRg\": " + jsonNumber(a.qMaxRg) + ", \"shape\": " + jsonString(shapeName(a.shapeHint)) +
           ", \"rgErr\": " + jsonNumber(a.rgErr) + ", \"rgSpread\": " + jsonNumber(a.rgSpread) +
           ", \"i0Err\": " + jsonNumber(a.i0Err) + ", \"i0Spread\": " + jsonNumber(a.i0Spread) + "}";
    out += ", \"porod\": {\"points\": " + std::to_string(report.porodWindow) +
           ", \"auto\": " + (report.porodAuto ? "true" : "false") + ", \"exponent\": " + jsonNumber(a.porodExponent) +
           ", \"unreliable\": " + ((a.flags & KV_ANALYSIS_PORODLAW_NOT_REACHED) ? "true" : "false") + "}";
    out += ", \"results\": {";
    bool first = true;
    for (int i = 0; i < kResultCount; ++i) {
        if (i > 0 && hasError(i - 1)) continue;
        if (!first) out += ", ";
        first = false;
        out += jsonString(kResultNames[i]) + ": {\"value\": " + jsonNumber(r[i]);
        if (hasError(i)) out += ", \"error\": " + jsonNumber(r[i + 1]);
        out += "}";
    }
    out += "}, \"flagBits\": " + std::to_string(a.flags) + ", \"flags\": [";
    for (size_t i = 0; i < flags.size(); ++i) out += (i ? ", " : "") + jsonString(flags[i]);
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

// ---- the SVG plots ----

struct Panel {
    double left, top, width, height;  // in SVG units
    double x0, x1, y0, y1;            // data ranges
    double px(double x) const { return left + (x - x0) / (x1 - x0) * width; }
    double py(double y) const { return top + height - (y - y0) / (y1 - y0) * height; }
};

void widen(double &low, double &high) {
    if (!(high > low)) {
        low -= 1.0;
        high += 1.0;
    }
    const double margin = 0.05 * (high - low);
    low -= margin;
    high += margin;
}

// Tick labels: three significant digits keep them short enough for the
// margin beside the axis.
std::string formatTick(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

std::string svgFrame(const Panel &p, const std::string &title, const std::string &xLabel, const std::string &yLabel) {
    std::ostringstream s;
    s << "<rect x='" << p.left << "' y='" << p.top << "' width='" << p.width << "' height='" << p.height
      << "' fill='none' stroke='#444'/>\n";
    s << "<text x='" << p.left + p.width / 2 << "' y='" << p.top - 10 << "' text-anchor='middle' font-size='14'>"
      << title << "</text>\n";
    s << "<text x='" << p.left + p.width / 2 << "' y='" << p.top + p.height + 38
      << "' text-anchor='middle' font-size='12'>" << xLabel << "</text>\n";
    // The axis label stands clear of the widest tick label (formatTick).
    s << "<text x='" << p.left - 62 << "' y='" << p.top + p.height / 2 << "' text-anchor='middle' font-size='12'"
      << " transform='rotate(-90 " << p.left - 62 << " " << p.top + p.height / 2 << ")'>" << yLabel << "</text>\n";
    for (int t = 0; t <= 4; ++t) {
        const double x = p.x0 + (p.x1 - p.x0) * t / 4, y = p.y0 + (p.y1 - p.y0) * t / 4;
        s << "<text x='" << p.px(x) << "' y='" << p.top + p.height + 16 << "' text-anchor='middle' font-size='10'>"
          << formatTick(x) << "</text>\n";
        s << "<text x='" << p.left - 6 << "' y='" << p.py(y) + 3 << "' text-anchor='end' font-size='10'>"
          << formatTick(y) << "</text>\n";
    }
    return s.str();
}

std::string svgLine(const Panel &p, double xa, double ya, double xb, double yb, const char *style) {
    std::ostringstream s;
    s << "<line x1='" << p.px(xa) << "' y1='" << p.py(ya) << "' x2='" << p.px(xb) << "' y2='" << p.py(yb) << "' "
      << style << "/>\n";
    return s.str();
}

std::string svgPolyline(const Panel &p, const std::vector<double> &x, const std::vector<double> &y, const char *style) {
    std::ostringstream s;
    s << "<polyline fill='none' " << style << " points='";
    for (size_t i = 0; i < x.size(); ++i) s << p.px(x[i]) << "," << p.py(y[i]) << " ";
    s << "'/>\n";
    return s.str();
}

std::string svgPoints(const Panel &p, const std::vector<double> &x, const std::vector<double> &y, const char *fill) {
    std::ostringstream s;
    for (size_t i = 0; i < x.size(); ++i) {
        const double cx = p.px(x[i]), cy = p.py(y[i]);
        if (cx < p.left || cx > p.left + p.width || cy < p.top || cy > p.top + p.height) continue;
        s << "<circle cx='" << cx << "' cy='" << cy << "' r='2' fill='" << fill << "'/>\n";
    }
    return s.str();
}

// Guinier plot: ln I against q^2 up to twice the window's end, the window
// shaded and the fitted line ln I0 - q^2 Rg^2/3 drawn across it.
std::string guinierPanel(const Report &report, double left) {
    const Curve &c = *report.curve;
    const float *r = report.result;
    const double qEnd = report.qMaxGuinier;
    std::vector<double> xIn, yIn, xOut, yOut;
    int taken = 0;
    for (size_t i = 0; i < c.size() && c.q[i] <= 2.0 * qEnd; ++i) {
        if (!(c.intensity[i] > 0.0f)) continue;
        const double x = static_cast<double>(c.q[i]) * c.q[i], y = std::log(static_cast<double>(c.intensity[i]));
        if (taken < report.guinierWindow) {
            xIn.push_back(x);
            yIn.push_back(y);
            ++taken;
        } else {
            xOut.push_back(x);
            yOut.push_back(y);
        }
    }
    Panel p{left, 50, 400, 300, 0, 0, 0, 0};
    std::vector<double> all = xIn, allY = yIn;
    all.insert(all.end(), xOut.begin(), xOut.end());
    allY.insert(allY.end(), yOut.begin(), yOut.end());
    if (all.empty()) return svgFrame(p, "Guinier plot (no positive intensities)", "q^2", "ln I");
    p.x0 = 0;
    p.x1 = *std::max_element(all.begin(), all.end());
    p.y0 = *std::min_element(allY.begin(), allY.end());
    p.y1 = *std::max_element(allY.begin(), allY.end());
    widen(p.x0, p.x1);
    p.x0 = 0;
    widen(p.y0, p.y1);
    std::string s = svgFrame(p, "Guinier plot", "q^2", "ln I");
    if (!xIn.empty()) {
        std::ostringstream shade;
        shade << "<rect x='" << p.px(xIn.front()) << "' y='" << p.top << "' width='" << p.px(xIn.back()) - p.px(xIn.front())
              << "' height='" << p.height << "' fill='#dde8f5'/>\n";
        s = shade.str() + s;
    }
    s += svgPoints(p, xOut, yOut, "#999");
    s += svgPoints(p, xIn, yIn, "#1f4e9c");
    if (r[1] > 0.0f && std::isfinite(r[3]) && r[3] > 0.0f) {
        // The fitted Rg^2 may be negative (RGErr not-a-number); the line
        // follows the signed value.
        const double rg2 = std::isnan(r[4]) ? -static_cast<double>(r[3]) * r[3] : static_cast<double>(r[3]) * r[3];
        auto line = [&](double x) { return std::log(static_cast<double>(r[1])) - x * rg2 / 3.0; };
        const double xEnd = xIn.empty() ? p.x1 : xIn.back();
        s += svgLine(p, 0, line(0), xEnd, line(xEnd), "stroke='#c0392b' stroke-width='1.5'");
        s += svgLine(p, xEnd, line(xEnd), p.x1, line(p.x1), "stroke='#c0392b' stroke-dasharray='4 3'");
    }
    return s;
}

// Porod plot: I q^4 against q over the second half of the curve, the window
// highlighted, the fit c4 + Bg q^4 and the background's share Bg q^4.
std::string porodPanel(const Report &report, double left) {
    const Curve &c = *report.curve;
    const float *r = report.result;
    const size_t n = c.size();
    const size_t windowStart = n - std::min<size_t>(report.porodWindow, n);
    const size_t first = std::min(windowStart, n / 2);
    std::vector<double> xIn, yIn, xOut, yOut;
    for (size_t i = first; i < n; ++i) {
        const double q = c.q[i], y = static_cast<double>(c.intensity[i]) * q * q * q * q;
        (i >= windowStart ? xIn : xOut).push_back(q);
        (i >= windowStart ? yIn : yOut).push_back(y);
    }
    Panel p{left, 50, 400, 300, c.q[first], c.q[n - 1], 0, 0};
    std::vector<double> allY = yIn;
    allY.insert(allY.end(), yOut.begin(), yOut.end());
    p.y0 = std::min(0.0, *std::min_element(allY.begin(), allY.end()));
    p.y1 = *std::max_element(allY.begin(), allY.end());
    widen(p.x0, p.x1);
    widen(p.y0, p.y1);
    std::string s = svgFrame(p, "Porod plot", "q", "I q^4");
    s += svgPoints(p, xOut, yOut, "#999");
    s += svgPoints(p, xIn, yIn, "#1f4e9c");
    if (std::isfinite(r[6]) && std::isfinite(r[8])) {
        std::vector<double> x, fitY, bgY;
        for (int k = 0; k <= 100; ++k) {
            const double q = c.q[first] + (c.q[n - 1] - c.q[first]) * k / 100.0;
            x.push_back(q);
            fitY.push_back(r[8] + r[6] * q * q * q * q);
            bgY.push_back(r[6] * q * q * q * q);
        }
        s += svgPolyline(p, x, fitY, "stroke='#c0392b' stroke-width='1.5'");
        s += svgPolyline(p, x, bgY, "stroke='#27ae60' stroke-dasharray='4 3'");
    }
    return s;
}

bool writePlot(const Report &report, const std::string &path, std::string &problem) {
    std::ofstream out(path);
    if (!out) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    out << "<?xml version='1.0' encoding='UTF-8'?>\n"
        << "<svg xmlns='http://www.w3.org/2000/svg' width='1000' height='420' viewBox='0 0 1000 420' "
        << "font-family='sans-serif'>\n<rect width='1000' height='420' fill='white'/>\n";
    out << guinierPanel(report, 80) << porodPanel(report, 570);
    out << "</svg>\n";
    if (!out) {
        problem = "cannot write " + path;
        return false;
    }
    return true;
}

// A curve that cannot be analysed: the message on standard error, and with
// --json a line that says so, so that the lines still match the curves.
void refuse(const Options &options, const std::string &path, const std::string &problem) {
    std::fflush(stdout);
    std::fprintf(stderr, "tavrix-sas: %s\n", problem.c_str());
    if (options.json) std::printf("{\"curve\": %s, \"error\": %s}\n", jsonString(path).c_str(), jsonString(problem).c_str());
    std::fflush(stdout);
}

// The curve of a file of any format, q in the unit the user works in.
bool readInput(const Options &options, const std::string &path, Curve &curve, KV_CurveReadReport &read,
               std::string &problem) {
    KV_CurveReadOptions choice{};
    choice.qUnit = options.nanometres ? KV_Q_UNIT_PER_NANOMETRE : KV_Q_UNIT_PER_ANGSTROM;
    choice.dataSetIndex = options.dataSetIndex;
    choice.dataSetName = options.dataSetName.empty() ? nullptr : options.dataSetName.c_str();
    std::string bytes;
    if (!tavrix::tools::readFileBytes(path, bytes, problem)) return false;
    const std::string name = tavrix::tools::inputName(path);
    if (tavrix::tools::isHdf5(bytes)) {
#ifdef TAVRIX_SAS_WITH_HDF5
        if (path == "-") {
            problem = name + ": an HDF5 (NXcanSAS) curve is read from a named file, not from standard input";
            return false;
        }
        bytes.clear();
        if (!tavrix::tools::readNxcansasFile(path, choice, curve, read, problem)) return false;
#else
        problem = name + ": an HDF5 (NXcanSAS) file, and this tavrix-sas was built without libhdf5";
        return false;
#endif
    } else {
        KV_Curve got;
        if (KV_ReadCurve(bytes.data(), bytes.size(), &choice, &got, &read) != KV_CURVE_OK) {
            problem = tavrix::tools::refusal(name, read);
            return false;
        }
        tavrix::tools::takeCurve(got, curve);
    }
    // The reader gives 1/A; the analysis runs in the user's unit, so that
    // Rg and every other result come out in it.
    if (options.nanometres)
        for (float &q : curve.q) q *= 10.0f;
    return true;
}

// Reads, analyses and prints one curve; false when it could not be analysed.
bool processCurve(const Options &options, const std::string &path) {
    Curve curve;
    std::string problem;
    KV_CurveReadReport read;
    if (!readInput(options, path, curve, read, problem)) {
        refuse(options, path, problem);
        return false;
    }
    const std::string name = tavrix::tools::inputName(path);
    const int n = static_cast<int>(curve.size());
    int available = 0;
    for (float i : curve.intensity) available += i != 0.0f;
    if (n < options.porodWindow) {
        refuse(options, path, name + ": " + std::to_string(n) + " points, but the Porod window needs " +
                                  std::to_string(options.porodWindow));
        return false;
    }
    if (available < options.guinierWindow) {
        refuse(options, path, name + ": " + std::to_string(available) +
                                  " points of non-zero intensity, but the Guinier window needs " +
                                  std::to_string(options.guinierWindow));
        return false;
    }
    Report report{};
    report.path = name;
    report.curve = &curve;
    report.read = read;
    report.nanometres = options.nanometres;
    report.guinierAuto = options.guinierWindow == 0;
    report.porodAuto = options.porodWindow == 0;
    analyse(curve, options, report);
    if (report.analysis.flags & KV_ANALYSIS_TOO_FEW_POINTS) {
        refuse(options, path, name + ": " + std::to_string(n) + " points, " + std::to_string(available) +
                                  " of non-zero intensity: " + KV_AnalysisFlagText(KV_ANALYSIS_TOO_FEW_POINTS));
        return false;
    }
    const std::vector<std::string> flags = flagTexts(report);
    if (options.json)
        printJson(report, flags);
    else
        printTable(report, flags);
    std::fflush(stdout);
    if (!options.plotPath.empty() && !writePlot(report, options.plotPath, problem)) {
        // The curve's line is out already: one line per curve stays true.
        std::fprintf(stderr, "tavrix-sas: %s\n", problem.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parseArguments(argc, argv);
    int status = 0;
    for (size_t i = 0; i < options.curvePaths.size(); ++i) {
        if (i > 0 && !options.json) std::printf("\n");
        if (!processCurve(options, options.curvePaths[i])) status = 1;
    }
    return status;
}
