// tavrix-sas: the automatic Guinier/Porod analysis of scattering curves from
// files of every common format (text columns, PDH, CanSAS XML, NXcanSAS
// HDF5; read by the library's reader, HDF5 through libhdf5 here), printed
// per curve as a table of
// named results with their errors, or as one JSON object per line, with an
// optional SVG of the Guinier and Porod plots. The windows and the quality
// flags are the library's (KV_AnalyseCurve); the tool reads, prints and
// plots.
//
//   tavrix-sas CURVE... [--guinier N|auto] [--qmin Q] [--qmax Q] [--porod N|auto] [--uncorrected] [--json]
//              [--plot FILE.svg]
//              [--q-unit A|nm] [--dataset NAME|INDEX]
//
// (tavrix-sas --help says what each option does.) With several curves the
// plot name holds %d, which becomes each curve's number.
//
// --q-unit is the unit the user works in: the unit of q in files that state
// none, and the unit of every length printed (a file that states its unit
// is converted). The analysis runs on q in that unit, so that every result
// comes out in it.
// CURVE is a file, a named pipe, or - for standard input. Exit status: 0
// every curve analysed, 1 a curve could not be read or had too few points
// for a window (the other curves are still analysed), 2 bad command line.
#include <sys/stat.h>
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
constexpr double kRadiusSignificance = 0.25;  // RGErr above RG/4: Rg^2 lies within two errors of 0
// The free Porod exponent is searched over [1, 8]; a minimum within this
// of an end is the search's limit, not a measured power.
constexpr double kExponentLow = 1.0, kExponentHigh = 8.0, kExponentAtLimit = 0.01;
constexpr const char *kUsage =
    "usage: tavrix-sas CURVE... [--guinier N|auto] [--qmin Q] [--qmax Q] [--porod N|auto] [--uncorrected] [--json]\n"
    "                  [--plot FILE.svg]\n"
    "                  [--q-unit A|nm] [--dataset NAME|INDEX]\n";
constexpr const char *kHelp =
    "\n"
    "Guinier/Porod analysis of small-angle scattering curves: Rg and I0 from the\n"
    "Guinier law at low q, the background and c4 from the Porod law at high q, and\n"
    "the integrals, invariant, Porod volume and ratios built on them.\n"
    "\n"
    "CURVE            a curve file, or - for standard input: text columns q, I,\n"
    "                 sigma and more (ignored) separated by blanks, commas or\n"
    "                 semicolons, header and footer lines of any kind skipped;\n"
    "                 two columns (sigma then estimated from the local scatter of\n"
    "                 I, and said so); PDH; CanSAS 1D XML; NXcanSAS HDF5. Rows\n"
    "                 with q <= 0, a value not finite or sigma <= 0 are skipped\n"
    "                 and counted\n"
    "--guinier N|auto points of the Guinier window from the first point of\n"
    "                 non-zero intensity (at least 3); auto (the default) takes\n"
    "                 the largest with qmax*Rg <= 1.3 (8 points at least, else no\n"
    "                 Rg), its start past low-q points shadowed by the beamstop,\n"
    "                 smeared or lifted by aggregates (with --uncorrected shrunk\n"
    "                 where the plot curves)\n"
    "--qmin Q, --qmax Q the Guinier window's first and last q (in the --q-unit);\n"
    "                 either alone leaves the other end to the search\n"
    "--porod N|auto   points of the Porod window at the high-q end (at least 3);\n"
    "                 auto (the default) takes the range where I q^4 levels off\n"
    "--uncorrected    Rg and I0 of the Guinier line as fitted, not corrected for\n"
    "                 the Guinier law's own bias over the window\n"
    "--json           one JSON object per curve and line instead of the table;\n"
    "                 a missing number (no Rg, a chi-square without degrees of\n"
    "                 freedom) is null\n"
    "--plot FILE.svg  an SVG of the Guinier plot (ln I against q^2) and the Porod\n"
    "                 plot (I q^4 against q) with the windows and fitted lines;\n"
    "                 with several curves FILE must hold %d, replaced by the\n"
    "                 curve's number (1, 2, ...): curve%d.svg, or curve%05d.svg\n"
    "                 for curve00001.svg; a FILE that is a device or a pipe is\n"
    "                 written into, not replaced\n"
    "--q-unit A|nm    the unit you work in: q of files that state no unit is in\n"
    "                 1/A (the default) or 1/nm, and every length printed is in A\n"
    "                 or nm; a file that states its q unit (XML, NXcanSAS, PDH)\n"
    "                 is converted\n"
    "--dataset NAME|INDEX the data set of a file that holds several (CanSAS XML,\n"
    "                 NXcanSAS): its name, or its index from 0; the first by default\n"
    "-h, --help       this text\n"
    "\n"
    "Rg and I0 are the Guinier line's corrected for the Guinier law's own bias\n"
    "over the window (estimated from the plot's curvature, weighed against what\n"
    "compact and elongated particles give): the particle's best estimate. The\n"
    "window line names the line's own Rg and the correction.\n"
    "Errors. The headline Rg and I0 errors are the combined ones: the error of\n"
    "the correction (with --uncorrected, the law's bias itself) plus the fit's\n"
    "propagated error and the spread of Rg (I0) over neighbouring windows in\n"
    "quadrature. The table's and the JSON results'\n"
    "RG and I0 errors are the propagated ones alone; the headline names both.\n"
    "Where the Guinier fit failed or gave Rg^2 <= 0 there is no Rg: the table\n"
    "says why and the JSON has null. What the library reports while fitting goes\n"
    "to standard error, tied to the curve.\n"
    "\n"
    "Units: q in the --q-unit (a unit the file states is converted to it), Rg\n"
    "and every other length in its inverse, printed beside each.\n"
    "Exit status: 0 every curve analysed, 1 a curve could not be read or had too\n"
    "few points (the other curves are still analysed), 2 a bad command line.\n"
    "\n"
    "Example:\n"
    "  tavrix-sas sample.dat buffer-subtracted.dat --json > results.jsonl\n"
    "  tavrix-sas run*.dat --plot plots/run%d.svg\n";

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
    float guinierQMin = 0.0f, guinierQMax = 0.0f;  // the expert's Guinier window by q; 0: searched
    int porodWindow = 0;
    bool uncorrected = false;  // Rg and I0 of the straight line, without the correction for the law's bias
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

float parseQ(const std::string &option, const char *text) {
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(value > 0.0) || !std::isfinite(static_cast<float>(value)))
        usage(option + " takes a q above 0 (the curve's q unit), not '" + text + "'");
    return static_cast<float>(value);
}

// The length of a number mark at pattern[i] ('%'): %d, or printf's widths
// %5d and %05d; 0 when none starts there.
size_t numberMark(const std::string &pattern, size_t i) {
    size_t j = i + 1;
    while (j < pattern.size() && j - i <= 3 && pattern[j] >= '0' && pattern[j] <= '9') ++j;
    return j < pattern.size() && pattern[j] == 'd' ? j + 1 - i : 0;
}

// How many number marks the plot name holds; npos for a % that is neither
// a number mark nor %%.
size_t plotMarks(const std::string &name) {
    size_t marks = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') continue;
        const size_t mark = numberMark(name, i);
        if (mark > 0) {
            ++marks;
            i += mark - 1;
        } else if (i + 1 < name.size() && name[i + 1] == '%') {
            ++i;
        } else {
            return std::string::npos;
        }
    }
    return marks;
}

// The plot name of curve `number` (from 1): each number mark replaced (with
// its width and zero fill), %% made %.
std::string plotName(const std::string &pattern, size_t number) {
    std::string name;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const size_t mark = pattern[i] == '%' ? numberMark(pattern, i) : 0;
        if (mark > 0) {
            const std::string format = pattern.substr(i, mark - 1) + "zu";
            char digits[64];
            std::snprintf(digits, sizeof digits, format.c_str(), number);
            name += digits;
            i += mark - 1;
        } else if (pattern[i] == '%' && i + 1 < pattern.size()) {
            name += '%';
            ++i;
        } else {
            name += pattern[i];
        }
    }
    return name;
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
        } else if (arg == "--qmin") {
            options.guinierQMin = parseQ(arg, value());
        } else if (arg == "--qmax") {
            options.guinierQMax = parseQ(arg, value());
        } else if (arg == "--porod") {
            options.porodWindow = parseWindow(arg, value());
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--uncorrected") {
            options.uncorrected = true;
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
            std::fputs(kHelp, stdout);
            std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
        } else if (arg == "--") {
            for (++i; i < argc; ++i) options.curvePaths.push_back(argv[i]);
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            usage("unknown option " + arg);
        } else {
            options.curvePaths.push_back(arg);
        }
    }
    if (options.curvePaths.empty()) usage("no curve given");
    if (options.guinierQMin > 0.0f && options.guinierQMax > 0.0f && !(options.guinierQMin < options.guinierQMax))
        usage("--qmin must be below --qmax");
    const size_t marks = plotMarks(options.plotPath);
    if (marks == std::string::npos)
        usage("--plot " + options.plotPath + ": % is written %% in a name; the one %d stands for the curve's number");
    if (!options.plotPath.empty() && options.curvePaths.size() > 1 && marks != 1)
        usage("--plot with " + std::to_string(options.curvePaths.size()) +
              " curves needs a name that holds %d, which becomes each curve's number (e.g. curve%d.svg)");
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
    bool fixedRange;  // --qmin or --qmax given
    float qMaxGuinier;  // q of the Guinier window's last point
    int guinierWindow, porodWindow;
    std::string noRg;                   // why there is no Rg; empty when there is one
    std::vector<std::string> messages;  // what the library said, as sentences
};

// ---- the library's diagnostics ----

// The kinds of diagnostic the library reported during the current curve's
// analysis, in order. The tool analyses one curve at a time on one thread.
std::vector<uint32_t> diagnosticKinds;

int collectDiagnostic(CNiraSys *, uint32_t code, uint32_t kind, void *) {
    if (code == KV_MESSAGE_DIAGNOSTIC) diagnosticKinds.push_back(kind);
    return 0;
}

// What the library said, each sentence once (with how often), the failed
// stages' own sentences last. Diagnostics of analyses whose stages all
// succeeded came from trial fits of the window search.
std::vector<std::string> diagnosticSentences(const std::vector<uint32_t> &kinds, const KV_AnalysisReport &report) {
    std::vector<uint32_t> all = kinds;
    const uint32_t stageKinds[3] = {KV_DIAGNOSTIC_POROD_FAILED, KV_DIAGNOSTIC_GUINIER_FAILED,
                                    KV_DIAGNOSTIC_STRUCTURE_FAILED};
    bool stageFailed = false;
    for (int i = 0; i < 3; ++i) {
        if (report.stageStatus[i] == 0) continue;
        all.push_back(stageKinds[i]);
        stageFailed = true;
    }
    std::vector<std::pair<uint32_t, int>> counted;
    for (uint32_t kind : all) {
        auto found = std::find_if(counted.begin(), counted.end(), [&](const auto &c) { return c.first == kind; });
        if (found == counted.end()) counted.emplace_back(kind, 1);
        else ++found->second;
    }
    std::vector<std::string> sentences;
    for (const auto &[kind, count] : counted) {
        std::string text = KV_DiagnosticText(kind);
        if (text.empty()) text = "the library reported a problem of kind " + std::to_string(kind);
        if (count > 1) text += " (" + std::to_string(count) + " times)";
        if (!stageFailed) text = "while trying windows, " + text + "; the chosen windows' fits succeeded";
        sentences.push_back(text);
    }
    return sentences;
}

// Why the analysis has no Rg, or "" when it has one. A failed Guinier
// stage leaves the marker -1; a negative Rg^2 leaves the root of |Rg^2|
// with a not-a-number error; a missing window leaves not-a-number.
std::string whyNoRg(const float *r, const KV_AnalysisReport &report) {
    if (report.stageStatus[1] != 0 || r[3] == -1.0f) return "the Guinier fit failed";
    if (report.flags & KV_ANALYSIS_NO_GUINIER_WINDOW)
        return "no Guinier window meets qmax*Rg <= 1.3 with enough points";
    // The automatic analysis leaves Rg missing for Rg^2 <= 0.
    if (!std::isfinite(r[3]))
        return "the fitted Rg^2 is negative or 0: the intensity does not fall with q at low q (aggregation, or a "
               "structure factor), so the Guinier law does not hold there";
    if (!(r[3] > 0.0f)) return "the fitted Rg^2 is 0";
    if (std::isnan(r[4]))
        return "the fitted Rg^2 is negative: the intensity rises with q at low q (aggregation, or a structure "
               "factor), so the Guinier law does not hold there";
    return "";
}

void analyse(const Curve &curve, const Options &options, Report &report) {
    KV_AnalysisOptions choice{};
    choice.guinierPoints = options.guinierWindow;
    choice.porodPoints = options.porodWindow;
    choice.guinierQMin = options.guinierQMin;
    choice.guinierQMax = options.guinierQMax;
    choice.rawGuinierSlope = options.uncorrected ? 1 : 0;
    diagnosticKinds.clear();
    KV_AnalyseCurve(curve.q.data(), curve.intensity.data(), curve.error.data(), static_cast<int>(curve.size()),
                    &choice, report.result, &report.analysis);
    report.messages = diagnosticSentences(diagnosticKinds, report.analysis);
    report.noRg = whyNoRg(report.result, report.analysis);
    report.guinierWindow = report.analysis.guinierCount;
    report.porodWindow = report.analysis.porodCount;
    const int last = report.analysis.guinierLast;
    report.qMaxGuinier = last >= 0 && last < static_cast<int>(curve.size()) ? curve.q[last] : NAN;
}

std::string formatNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

std::string formatPrecise(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.7g", value);
    return text;
}

const char *shapeName(int hint) {
    switch (hint) {
    case KV_SHAPE_GLOBULAR: return "globular";
    case KV_SHAPE_ELONGATED: return "elongated";
    default: return "unknown";
    }
}

const char *lengthUnit(const Report &report);

// Rg is there but not significant: its propagated error is above a quarter
// of it, so Rg^2 lies within two errors of 0.
bool rgInsignificant(const Report &report) {
    const float *r = report.result;
    return report.noRg.empty() && !(r[4] <= kRadiusSignificance * r[3]);
}

// Which fit failed, or what it gave that determines nothing. The library
// raises one flag for all of them.
std::string fitFailedText(const Report &report) {
    const float *r = report.result;
    const int *stage = report.analysis.stageStatus;
    std::vector<std::string> parts;
    if (stage[0] != 0) parts.push_back("the Porod fit failed: the background, c4 and the integrals are not determined");
    if (!report.noRg.empty()) parts.push_back("no Rg: " + report.noRg);
    else if (rgInsignificant(report))
        parts.push_back("the Guinier fit's Rg is not significant: its error " + formatNumber(r[4]) + " " +
                        lengthUnit(report) + " is above a quarter of Rg " + formatNumber(r[3]) + " " +
                        lengthUnit(report) + " (Rg^2 within two errors of 0), so Rg and what is built on it "
                        "(VP, RSphere, the ratios) are not determined");
    if (stage[2] != 0) parts.push_back("the structure parameters could not be computed from the fits");
    if (parts.empty()) parts.push_back("a fit failed: the results built on it are not determined");
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
    return text;
}

// -1 below the search's range, +1 above it, 0 a measured exponent.
int exponentLimit(float exponent) {
    if (!std::isfinite(exponent)) return 0;
    if (exponent <= kExponentLow + kExponentAtLimit) return -1;
    if (exponent >= kExponentHigh - kExponentAtLimit) return 1;
    return 0;
}

// The free exponent as a number, or as the bound the search stopped at.
std::string exponentText(float exponent) {
    const int limit = exponentLimit(exponent);
    if (limit < 0) return "<= 1 (at the fit's limit)";
    if (limit > 0) return ">= 8 (at the fit's limit)";
    return std::isfinite(exponent) ? formatNumber(exponent) : std::string("none");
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
        if (bit == KV_ANALYSIS_TAIL_SLOWER) text += exponentLimit(report.analysis.porodExponent) == 0
                        ? " (exponent " + exponentText(report.analysis.porodExponent) + ")"
                        : std::string(" (exponent <= 1, at the fit's limit)");
        if (bit == KV_ANALYSIS_FIT_FAILED) text = fitFailedText(report);
        texts.push_back(text);
    }
    // An exponent at the search's limit is no measured power: said with the
    // flag above where q^-4 fits significantly worse, else here.
    const int limit = exponentLimit(report.analysis.porodExponent);
    if (limit != 0 && !(report.analysis.flags & KV_ANALYSIS_TAIL_SLOWER))
        texts.push_back(std::string("the free Porod exponent ran to the fit's limit of ") + (limit < 0 ? "1" : "8") +
                        (limit < 0 ? " (a tail that hardly falls: background, or no decay in the window)"
                                   : " (a tail that falls steeply: no Porod law in the window)") +
                        ", and q^-4 does not fit significantly worse there: the tail's power is not determined");
    // A window the user fixed beyond the Guinier law's range.
    if (!report.guinierAuto && report.noRg.empty() && report.analysis.qMaxRg > kGuinierLimit)
        texts.push_back("qmax*Rg = " + formatNumber(report.analysis.qMaxRg) +
                        " is above 1.3: the Guinier law biases Rg there");
    return texts;
}

// ---- output ----

// The results are floats: the shortest text that reads back as the same
// float (0.0055, not the 0.00549999997 of its widening to double).
std::string jsonNumber(float value) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    return text;
}

// Length of the valid UTF-8 sequence at text[i] (2 to 4 bytes), or 0.
size_t utf8Length(const std::string &text, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                          : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second >= 0x90))
        return 0;  // overlong forms, surrogates, beyond U+10FFFF
    return length;
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const size_t sequence = static_cast<unsigned char>(c) >= 0x80 ? utf8Length(text, i) : 0;
        if (sequence > 0) {
            // Valid UTF-8 (the sentences' Å) is JSON text as it is.
            out.append(text, i, sequence);
            i += sequence - 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            // Names of files may hold any byte; JSON takes only valid UTF-8,
            // so any other byte is escaped on its own.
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

// "; the reader skipped 39 rows (38 with sigma <= 0, 1 with q <= 0)", or
// nothing: why a curve has fewer points than its file has rows.
std::string skippedRowsNote(const KV_CurveReadReport &r) {
    std::vector<std::string> why;
    if (r.skippedSigma > 0) why.push_back(std::to_string(r.skippedSigma) + " with sigma <= 0");
    if (r.skippedQ > 0) why.push_back(std::to_string(r.skippedQ) + " with q <= 0");
    if (r.skippedNonFinite > 0) why.push_back(std::to_string(r.skippedNonFinite) + " with a value not finite");
    const int64_t total = int64_t(r.skippedSigma) + int64_t(r.skippedQ) + int64_t(r.skippedNonFinite);
    if (total == 0) return "";
    std::string note = "; the reader skipped " + plural(total, "row", "rows") + " (";
    for (size_t i = 0; i < why.size(); ++i) note += (i ? ", " : "") + why[i];
    return note + ")";
}

// The --qmin/--qmax window's problem with this curve, or "": it must hold
// the points of a fit.
std::string windowProblem(const Curve &curve, const Options &options) {
    if (!(options.guinierQMin > 0.0f) && !(options.guinierQMax > 0.0f)) return "";
    const float low = options.guinierQMin > 0.0f ? options.guinierQMin : -INFINITY;
    const float high = options.guinierQMax > 0.0f ? options.guinierQMax : INFINITY;
    int inside = 0;
    for (size_t i = 0; i < curve.size(); ++i)
        inside += curve.q[i] >= low && curve.q[i] <= high && curve.intensity[i] > 0.0f;
    if (inside >= kMinimumWindow) return "";
    const char *unit = options.nanometres ? "1/nm" : "1/\u00c5";
    auto text = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return std::string(b);
    };
    std::string window;
    if (options.guinierQMin > 0.0f) window += "--qmin " + text(options.guinierQMin);
    if (options.guinierQMax > 0.0f) window += (window.empty() ? "" : " ") + std::string("--qmax ") +
                                              text(options.guinierQMax);
    std::string range = curve.size() == 0 ? std::string("no points")
                                          : "q from " + text(curve.q.front()) + " to " + text(curve.q.back());
    return window + " (" + unit + ") holds " + plural(inside, "point", "points") +
           " of positive intensity, and a Guinier fit needs at least " + std::to_string(kMinimumWindow) +
           "; the curve has " + range + " " + unit;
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

std::string jsonStrings(const std::vector<std::string> &texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + jsonString(texts[i]);
    return out + "]";
}

// The reasons of the Guinier window, the library's texts, one per bit.
std::vector<std::string> windowReasons(uint32_t why) {
    std::vector<std::string> reasons;
    for (uint32_t bit = 1; bit != 0 && bit <= why; bit <<= 1)
        if (why & bit) reasons.push_back(KV_AnalysisWindowText(bit));
    return reasons;
}

// Which points the Guinier window takes (indices in the file's data rows,
// from 0), their q and q*Rg range, and why it starts and ends there.
void printGuinierWindow(const Report &report) {
    const Curve &curve = *report.curve;
    const KV_AnalysisReport &a = report.analysis;
    const bool fixed = !report.guinierAuto || report.fixedRange;
    const int first = a.guinierFirst, last = a.guinierLast, n = static_cast<int>(curve.size());
    if (first < 0 || last < first || last >= n) {
        std::printf("Guinier window: none\n");
    } else {
        std::printf("Guinier window: %d points%s, points %d .. %d, q %.4g .. %.4g %s", report.guinierWindow,
                    fixed ? "" : " (auto)", first, last, curve.q[first], curve.q[last], inverseUnit(report));
        if (report.noRg.empty()) std::printf(", q*Rg %.4g .. %.4g", a.qMinRg, a.qMaxRg);
        std::printf(", shape %s\n", shapeName(a.shapeHint));
    }
    std::string why;
    for (const std::string &reason : windowReasons(a.guinierWhy)) why += (why.empty() ? "" : "; ") + reason;
    if (!why.empty()) std::printf("  why: %s\n", why.c_str());
    if (report.noRg.empty() && (a.guinierWhy & KV_WINDOW_CORRECTED))
        std::printf("  the line's own Rg %s %s, corrected by %s %s for the Guinier law's bias over the window\n",
                    formatPrecise(report.result[3] + a.rgBias).c_str(), lengthUnit(report),
                    ((a.rgBias <= 0.0f ? "+" : "") + formatNumber(-a.rgBias)).c_str(), lengthUnit(report));
}

// The markers -1 of the stages (a failed Guinier fit's Rg and I0, a
// chi-square without degrees of freedom) and a missing Rg are no numbers.
bool isMarker(const Report &report, int index) {
    const float *r = report.result;
    if ((index == 3 || index == 4) && !report.noRg.empty()) return true;
    if ((index == 1 || index == 2) && (r[1] == -1.0f || report.analysis.stageStatus[1] != 0)) return true;
    return (index == 0 || index == 5) && r[index] == -1.0f;
}

// Why a row of the table has no number.
const char *markerNote(int index) {
    if (index == 3) return "  no Rg (see above)";
    if (index == 1) return "  no I0: the Guinier fit failed";
    if (index == 0 || index == 5) return "  no degrees of freedom: a window of 2 points or fewer";
    return "";
}

void printTable(const Report &report, const std::vector<std::string> &flags) {
    const Curve &curve = *report.curve;
    const float *r = report.result;
    const KV_AnalysisReport &a = report.analysis;
    const bool unreliable = a.flags & KV_ANALYSIS_PORODLAW_NOT_REACHED;
    std::printf("curve %s: %zu points, q %g .. %g %s\n", report.path.c_str(), curve.size(), curve.q.front(),
                curve.q.back(), inverseUnit(report));
    for (const std::string &line : readingLines(report)) std::printf("%s\n", line.c_str());
    printGuinierWindow(report);
    // One error in the headline, the combined one; what it combines on the
    // line below, under its own names.
    const std::string i0 = isMarker(report, 1) ? "I0: none"
                                               : "I0 " + formatPrecise(r[1]) + " +- " + formatNumber(a.i0Err);
    if (report.noRg.empty())
        std::printf("Rg %s %s +- %s %s, %s (combined errors)%s\n", formatPrecise(r[3]).c_str(), lengthUnit(report),
                    formatNumber(a.rgErr).c_str(), lengthUnit(report), i0.c_str(),
                    rgInsignificant(report) ? "; Rg not significant: Rg^2 within two errors of 0 (see below)" : "");
    else
        std::printf("Rg: none (%s)\n%s%s\n", report.noRg.c_str(), i0.c_str(),
                    isMarker(report, 1) ? "" : " (combined error)");
    if (report.noRg.empty())
        std::printf("  of which: the fits' propagated errors (the table's) Rg %s %s, I0 %s; the spread over windows of "
                    "+-2 points Rg %s %s, I0 %s\n",
                    formatNumber(r[4]).c_str(), lengthUnit(report), formatNumber(r[2]).c_str(),
                    formatNumber(a.rgSpread).c_str(),
                    lengthUnit(report), formatNumber(a.i0Spread).c_str());
    std::printf("Porod window: %d points%s, free exponent %s%s\n\n", report.porodWindow,
                report.porodAuto ? " (auto)" : "", exponentText(a.porodExponent).c_str(),
                unreliable ? ", Porod law not reached: its results are unreliable" : "");
    std::printf("%-16s %15s %15s\n", "result", "value", "error");
    for (int i = 0; i < kResultCount; ++i) {
        if (i > 0 && hasError(i - 1)) continue;
        const std::string unitMark = resultUnit(report, i).empty() ? "" : "  " + resultUnit(report, i);
        const std::string marks = unitMark + (unreliable && fromPorodStage(i) ? "  unreliable" : "");
        const char *mark = marks.c_str();
        if (isMarker(report, i))
            std::printf("%-16s %15s %15s%s\n", kResultNames[i], "-", hasError(i) ? "-" : "", markerNote(i));
        else if (hasError(i))
            std::printf("%-16s %15.7g %15.7g%s\n", kResultNames[i], r[i], r[i + 1], mark);
        else if (*mark != '\0')
            std::printf("%-16s %15.7g %15s%s\n", kResultNames[i], r[i], "", mark);
        else
            std::printf("%-16s %15.7g\n", kResultNames[i], r[i]);
    }
    std::printf("(the table's errors are the fits' propagated errors; the Rg and I0 lines above combine them "
                "with the spread over windows)\n");
    if (!flags.empty()) {
        std::printf("\nto look at twice:\n");
        for (const std::string &flag : flags) std::printf("  ! %s\n", flag.c_str());
    }
}

// One line per curve.
void printJson(const Report &report, const std::vector<std::string> &flags) {
    const float *r = report.result;
    const KV_AnalysisReport &a = report.analysis;
    const bool rg = report.noRg.empty(), i0 = !isMarker(report, 1);
    auto number = [](bool present, float value) { return present ? jsonNumber(value) : std::string("null"); };
    std::string out = "{";
    out += "\"curve\": " + jsonString(report.path);
    out += ", \"points\": " + std::to_string(report.curve->size());
    out += std::string(", \"lengthUnit\": ") + (report.nanometres ? "\"nm\"" : "\"A\"") +
           ", \"qUnit\": " + (report.nanometres ? "\"1/nm\"" : "\"1/A\"") + ", \"read\": " + jsonReading(report);
    // rgErr and i0Err: the combined errors; ...Propagated: the fit's alone (as in "results").
    out += ", \"guinier\": {\"points\": " + std::to_string(report.guinierWindow) +
           ", \"auto\": " + (report.guinierAuto ? "true" : "false") + ", \"qminRg\": " + number(rg, a.qMinRg) +
           ", \"qmaxRg\": " + number(rg, a.qMaxRg) + ", \"shape\": " + jsonString(shapeName(a.shapeHint)) +
           ", \"first\": " + std::to_string(a.guinierFirst) + ", \"last\": " + std::to_string(a.guinierLast) +
           ", \"why\": " + jsonStrings(windowReasons(a.guinierWhy)) + ", \"rgBias\": " + number(rg, a.rgBias) +
           ", \"corrected\": " + ((rg && (a.guinierWhy & KV_WINDOW_CORRECTED)) ? "true" : "false") +
           ", \"rgSlope\": " + number(rg, (a.guinierWhy & KV_WINDOW_CORRECTED) ? r[3] + a.rgBias : r[3]) +
           ", \"rgErr\": " + number(rg, a.rgErr) + ", \"rgErrPropagated\": " + number(rg, r[4]) +
           ", \"rgSpread\": " + number(rg, a.rgSpread) + ", \"i0Err\": " + number(i0, a.i0Err) +
           ", \"i0ErrPropagated\": " + number(i0, r[2]) + ", \"i0Spread\": " + number(i0, a.i0Spread);
    if (!rg) out += ", \"noRg\": " + jsonString(report.noRg);
    out += "}";
    out += ", \"porod\": {\"points\": " + std::to_string(report.porodWindow) +
           ", \"auto\": " + (report.porodAuto ? "true" : "false") + ", \"exponent\": " + number(exponentLimit(a.porodExponent) == 0, a.porodExponent) +
           ", \"exponentAtLimit\": " +
           (exponentLimit(a.porodExponent) == 0 ? std::string("null")
                                                : jsonString(exponentLimit(a.porodExponent) < 0 ? "<= 1" : ">= 8")) +
           ", \"unreliable\": " + ((a.flags & KV_ANALYSIS_PORODLAW_NOT_REACHED) ? "true" : "false") + "}";
    out += ", \"results\": {";
    bool first = true;
    for (int i = 0; i < kResultCount; ++i) {
        if (i > 0 && hasError(i - 1)) continue;
        if (!first) out += ", ";
        first = false;
        const bool present = !isMarker(report, i);
        out += jsonString(kResultNames[i]) + ": {\"value\": " + number(present, r[i]);
        if (hasError(i)) out += ", \"error\": " + number(present, r[i + 1]);
        out += "}";
    }
    out += "}, \"flagBits\": " + std::to_string(a.flags) + ", \"flags\": [";
    for (size_t i = 0; i < flags.size(); ++i) out += (i ? ", " : "") + jsonString(flags[i]);
    out += "], \"messages\": [";
    for (size_t i = 0; i < report.messages.size(); ++i) out += (i ? ", " : "") + jsonString(report.messages[i]);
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

// Ticks at round values: multiples of the largest of 1, 2 or 5 times a
// power of ten that gives four of them at least (at most ten).
std::vector<double> roundTicks(double low, double high) {
    std::vector<double> ticks;
    if (!(high > low) || !std::isfinite(low) || !std::isfinite(high)) return ticks;
    double power = std::pow(10.0, std::ceil(std::log10(high - low)));
    double step = power;
    for (int tries = 0; tries < 12; ++tries) {
        const double m = tries % 3 == 0 ? 0.5 : tries % 3 == 1 ? 0.2 : 0.1;
        step = m * power;
        if (tries % 3 == 2) power /= 10.0;
        if (std::floor(high / step) - std::ceil(low / step) + 1 >= 4) break;
    }
    for (double k = std::ceil(low / step); k * step <= high * (1 + 1e-12) && ticks.size() < 20; k += 1.0)
        ticks.push_back(k * step);
    return ticks;
}

// A tick value as its round self: k times the step, no digits of rounding
// noise, no "-0".
std::string formatTick(double value, double step) {
    if (std::fabs(value) < 1e-9 * step) return "0";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// The panel's own clip path: fitted lines drawn across it end at its frame.
std::string clipId(const Panel &p) { return "frame" + std::to_string(static_cast<int>(p.left)); }
std::string clipped(const Panel &p, const std::string &drawing) {
    return "<g clip-path='url(#" + clipId(p) + ")'>\n" + drawing + "</g>\n";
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
    s << "<clipPath id='" << clipId(p) << "'><rect x='" << p.left << "' y='" << p.top << "' width='" << p.width
      << "' height='" << p.height << "'/></clipPath>\n";
    const std::vector<double> xs = roundTicks(p.x0, p.x1), ys = roundTicks(p.y0, p.y1);
    for (double x : xs)
        s << "<line x1='" << p.px(x) << "' y1='" << p.top + p.height << "' x2='" << p.px(x) << "' y2='"
          << p.top + p.height + 4 << "' stroke='#444'/>\n<text x='" << p.px(x) << "' y='" << p.top + p.height + 16
          << "' text-anchor='middle' font-size='10'>" << formatTick(x, xs.size() > 1 ? xs[1] - xs[0] : 1.0)
          << "</text>\n";
    for (double y : ys)
        s << "<line x1='" << p.left - 4 << "' y1='" << p.py(y) << "' x2='" << p.left << "' y2='" << p.py(y)
          << "' stroke='#444'/>\n<text x='" << p.left - 6 << "' y='" << p.py(y) + 3
          << "' text-anchor='end' font-size='10'>" << formatTick(y, ys.size() > 1 ? ys[1] - ys[0] : 1.0)
          << "</text>\n";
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

// ---- legends and axis units ----

struct LegendEntry {
    enum Mark { Points, Line, Dashed, Shade } mark;
    const char *colour;
    std::string text;
};

// The legend below a panel's axis label, one entry a row: the mark as the
// panel draws it, then what it is.
std::string svgLegend(const Panel &p, const std::vector<LegendEntry> &entries) {
    std::ostringstream s;
    double y = p.top + p.height + 62;
    for (const LegendEntry &e : entries) {
        const double x = p.left;
        switch (e.mark) {
        case LegendEntry::Points:
            s << "<circle cx='" << x + 10 << "' cy='" << y - 4 << "' r='2.5' fill='" << e.colour << "'/>\n";
            break;
        case LegendEntry::Line:
        case LegendEntry::Dashed:
            s << "<line x1='" << x << "' y1='" << y - 4 << "' x2='" << x + 20 << "' y2='" << y - 4 << "' stroke='"
              << e.colour << "' stroke-width='1.5'" << (e.mark == LegendEntry::Dashed ? " stroke-dasharray='4 3'" : "")
              << "/>\n";
            break;
        case LegendEntry::Shade:
            s << "<rect x='" << x << "' y='" << y - 10 << "' width='20' height='12' fill='" << e.colour << "'/>\n";
            break;
        }
        s << "<text x='" << x + 28 << "' y='" << y << "' font-size='11'>" << e.text << "</text>\n";
        y += 16;
    }
    return s.str();
}

// Axis labels with units: q in the unit the analysis runs in; the reader
// does not tell the intensity's unit, so it is arbitrary here.
std::string q2Label(const Report &report) {
    return std::string("q\u00b2 [") + (report.nanometres ? "nm\u207b\u00b2" : "\u00c5\u207b\u00b2") + "]";
}
std::string qLabel(const Report &report) { return std::string("q [") + inverseUnit(report) + "]"; }
const char *const kLnILabel = "ln I (I in arbitrary units)";
std::string iq4Label(const Report &report) {
    return std::string("I q\u2074 [arbitrary units \u00d7 ") +
           (report.nanometres ? "nm\u207b\u2074" : "\u00c5\u207b\u2074") + "]";
}

// Guinier plot: ln I against q^2 up to twice the window's end, the window
// shaded and the fitted line ln I0 - q^2 Rg^2/3 drawn across it.
std::string guinierPanel(const Report &report, double left) {
    const Curve &c = *report.curve;
    const float *r = report.result;
    const double qEnd = report.qMaxGuinier;
    std::vector<double> xIn, yIn, xOut, yOut;
    const int first = report.analysis.guinierFirst, last = report.analysis.guinierLast;
    for (size_t i = 0; i < c.size() && c.q[i] <= 2.0 * qEnd; ++i) {
        if (!(c.intensity[i] > 0.0f)) continue;
        const double x = static_cast<double>(c.q[i]) * c.q[i], y = std::log(static_cast<double>(c.intensity[i]));
        if (static_cast<int>(i) >= first && static_cast<int>(i) <= last) {
            xIn.push_back(x);
            yIn.push_back(y);
        } else {
            xOut.push_back(x);
            yOut.push_back(y);
        }
    }
    Panel p{left, 50, 400, 300, 0, 0, 0, 0};
    std::vector<double> all = xIn, allY = yIn;
    all.insert(all.end(), xOut.begin(), xOut.end());
    allY.insert(allY.end(), yOut.begin(), yOut.end());
    if (all.empty()) return svgFrame(p, "Guinier plot (no positive intensities)", q2Label(report), kLnILabel);
    p.x0 = 0;
    p.x1 = *std::max_element(all.begin(), all.end());
    p.y0 = *std::min_element(allY.begin(), allY.end());
    p.y1 = *std::max_element(allY.begin(), allY.end());
    widen(p.x0, p.x1);
    p.x0 = 0;
    widen(p.y0, p.y1);
    std::string s = svgFrame(p, report.noRg.empty() ? "Guinier plot" : "Guinier plot (no Rg)", q2Label(report), kLnILabel);
    std::vector<LegendEntry> legend = {
        {LegendEntry::Points, "#1f4e9c", "points of the Guinier window (" + std::to_string(xIn.size()) + ")"},
        {LegendEntry::Points, "#999", "other points"}};
    if (!xIn.empty()) {
        legend.push_back({LegendEntry::Shade, "#dde8f5",
                          report.noRg.empty() ? "Guinier window, q Rg " + formatNumber(report.analysis.qMinRg) +
                                                    " .. " + formatNumber(report.analysis.qMaxRg)
                                              : std::string("Guinier window")});
        std::ostringstream shade;
        shade << "<rect x='" << p.px(xIn.front()) << "' y='" << p.top << "' width='" << p.px(xIn.back()) - p.px(xIn.front())
              << "' height='" << p.height << "' fill='#dde8f5'/>\n";
        s = shade.str() + s;
    }
    s += svgPoints(p, xOut, yOut, "#999");
    s += svgPoints(p, xIn, yIn, "#1f4e9c");
    // Without an Rg (a failed fit, Rg^2 <= 0) there is no Guinier line to draw.
    if (r[1] > 0.0f && report.noRg.empty()) {
        const double rg2 = static_cast<double>(r[3]) * r[3];
        auto line = [&](double x) { return std::log(static_cast<double>(r[1])) - x * rg2 / 3.0; };
        const double xEnd = xIn.empty() ? p.x1 : xIn.back();
        s += clipped(p, svgLine(p, 0, line(0), xEnd, line(xEnd), "stroke='#c0392b' stroke-width='1.5'") +
                            svgLine(p, xEnd, line(xEnd), p.x1, line(p.x1), "stroke='#c0392b' stroke-dasharray='4 3'"));
        legend.push_back({LegendEntry::Line, "#c0392b",
                          "Guinier fit ln I0 - q\u00b2 Rg\u00b2/3: Rg " + formatNumber(r[3]) + " \u00b1 " +
                              formatNumber(report.analysis.rgErr) + " " + lengthUnit(report) +
                              (rgInsignificant(report) ? " (not significant)" : "") + ", I0 " +
                              formatNumber(r[1]) +
                              ((report.analysis.guinierWhy & KV_WINDOW_CORRECTED) ? ", corrected for the law's bias" : "")});
        legend.push_back({LegendEntry::Dashed, "#c0392b", "the fit beyond its window"});
    } else if (!report.noRg.empty()) {
        legend.push_back({LegendEntry::Line, "#fff", "no Guinier fit drawn: no Rg"});
    }
    return s + svgLegend(p, legend);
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
    std::string s = svgFrame(p, "Porod plot", qLabel(report), iq4Label(report));
    std::vector<LegendEntry> legend = {
        {LegendEntry::Points, "#1f4e9c", "points of the Porod window (" + std::to_string(xIn.size()) + ")"},
        {LegendEntry::Points, "#999", "other points"}};
    if (!xIn.empty()) {
        std::ostringstream shade;
        shade << "<rect x='" << p.px(xIn.front()) << "' y='" << p.top << "' width='" << p.px(xIn.back()) - p.px(xIn.front())
              << "' height='" << p.height << "' fill='#e8f2e0'/>\n";
        s = shade.str() + s;
        legend.push_back({LegendEntry::Shade, "#e8f2e0", "Porod window"});
    }
    s += svgPoints(p, xOut, yOut, "#999");
    s += svgPoints(p, xIn, yIn, "#1f4e9c");
    if (std::isfinite(r[6]) && std::isfinite(r[8])) {
        legend.push_back({LegendEntry::Line, "#c0392b",
                          "Porod fit c4 + Bg q\u2074: c4 " + formatNumber(r[8]) + ", Bg " + formatNumber(r[6])});
        legend.push_back({LegendEntry::Dashed, "#27ae60", "background Bg q\u2074"});
        std::vector<double> x, fitY, bgY;
        for (int k = 0; k <= 100; ++k) {
            const double q = c.q[first] + (c.q[n - 1] - c.q[first]) * k / 100.0;
            x.push_back(q);
            fitY.push_back(r[8] + r[6] * q * q * q * q);
            bgY.push_back(r[6] * q * q * q * q);
        }
        s += clipped(p, svgPolyline(p, x, fitY, "stroke='#c0392b' stroke-width='1.5'") +
                            svgPolyline(p, x, bgY, "stroke='#27ae60' stroke-dasharray='4 3'"));
    }
    return s + svgLegend(p, legend);
}

// Writes `text` to `path` and closes it; false (problem said) when any of it
// failed to reach the file (ENOSPC from a full disk or device).
bool writeWhole(const std::string &path, const std::string &target, const std::string &text,
                std::string &problem) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        problem = "cannot write " + target + ": " + std::strerror(errno);
        return false;
    }
    errno = 0;
    out << text;
    out.close();  // the last of the plot reaches the file here, or fails to
    if (out.fail()) {
        problem = "cannot write " + target + ": " + std::strerror(errno ? errno : EIO);
        return false;
    }
    return true;
}

// The plot goes to a scratch name beside `path` and takes its name only when
// it is whole: a failed write (a full disk) leaves no SVG cut short behind,
// nor destroys an older plot of that name. A `path` that is a device or a
// FIFO is written into directly: a rename would replace it with a file.
bool writePlot(const Report &report, const std::string &path, std::string &problem) {
    std::string svg = "<?xml version='1.0' encoding='UTF-8'?>\n"
                      "<svg xmlns='http://www.w3.org/2000/svg' width='1000' height='510' viewBox='0 0 1000 510' "
                      "font-family='sans-serif'>\n<rect width='1000' height='510' fill='white'/>\n";
    svg += guinierPanel(report, 80) + porodPanel(report, 570);
    svg += "</svg>\n";
    struct stat existing;
    if (::stat(path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            problem = "cannot write the plot to " + path + ": it is a folder (give a file name, e.g. " +
                      (path.empty() || path.back() == '/' ? path : path + "/") + "plot.svg)";
            return false;
        }
        if (!S_ISREG(existing.st_mode)) return writeWhole(path, path, svg, problem);
    }
    const std::string scratch = path + ".tmp-" + std::to_string(getpid());
    if (!writeWhole(scratch, path, svg, problem)) {
        std::remove(scratch.c_str());
        return false;
    }
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::chmod(scratch.c_str(), existing.st_mode & 07777);  // a rewritten plot keeps its permissions
    if (std::rename(scratch.c_str(), path.c_str()) != 0) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(scratch.c_str());
        return false;
    }
    return true;
}

// Every line written reached standard output: the final flush and close
// succeeded (to a full disk they fail, and the results are lost).
bool outputWritten() {
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int error = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (written && closed) return true;
    std::fprintf(stderr, "tavrix-sas: writing the results failed: %s\n", std::strerror(written ? errno : error));
    return false;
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
bool processCurve(const Options &options, const std::string &path, size_t number) {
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
    const std::string outside = windowProblem(curve, options);
    if (!outside.empty()) {
        refuse(options, path, name + ": " + outside);
        return false;
    }
    Report report{};
    report.path = name;
    report.curve = &curve;
    report.read = read;
    report.nanometres = options.nanometres;
    report.porodAuto = options.porodWindow == 0;
    report.fixedRange = options.guinierQMin > 0.0f || options.guinierQMax > 0.0f;
    report.guinierAuto = options.guinierWindow == 0 && !report.fixedRange;  // a --qmin/--qmax window is the user's
    analyse(curve, options, report);
    if (report.analysis.flags & KV_ANALYSIS_TOO_FEW_POINTS) {
        refuse(options, path, name + ": " + std::to_string(n) + " points, " + std::to_string(available) +
                                  " of non-zero intensity: " + KV_AnalysisFlagText(KV_ANALYSIS_TOO_FEW_POINTS) +
                                  skippedRowsNote(read));
        return false;
    }
    std::fflush(stdout);  // the curve's messages follow what was printed before them
    for (const std::string &message : report.messages)
        std::fprintf(stderr, "tavrix-sas: %s: %s\n", name.c_str(), message.c_str());
    const std::vector<std::string> flags = flagTexts(report);
    if (options.json)
        printJson(report, flags);
    else
        printTable(report, flags);
    std::fflush(stdout);
    if (!options.plotPath.empty() && !writePlot(report, plotName(options.plotPath, number), problem)) {
        // The curve's line is out already: one line per curve stays true.
        std::fprintf(stderr, "tavrix-sas: %s\n", problem.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parseArguments(argc, argv);
    // The library's diagnostics become sentences tied to their curve, on
    // standard error; nothing of them reaches the table or the JSON lines.
    KV_SetCallback(&collectDiagnostic);
    int status = 0;
    for (size_t i = 0; i < options.curvePaths.size(); ++i) {
        if (i > 0 && !options.json) std::printf("\n");
        if (!processCurve(options, options.curvePaths[i], i + 1)) status = 1;
    }
    return outputWritten() ? status : 1;
}
