// tavrix-sas: the Guinier/Porod analysis of one scattering curve from a
// three-column text file (q, I, error), printed as a table of named results
// with their errors, or as JSON, with an optional SVG of the Guinier and
// Porod plots.
//
//   tavrix-sas CURVE [--guinier N|auto] [--porod N] [--json] [--plot FILE.svg]
//
// Exit status: 0 analysed, 1 bad curve or no usable Guinier window,
// 2 bad command line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libTavrix.h"

namespace {

constexpr int kResultCount = 48;
constexpr double kGuinierLimit = 1.3;  // qmax Rg beyond which the Guinier law is biased
constexpr int kMinimumWindow = 3;      // a fit of two parameters needs a third point for its chi-square
constexpr int kDefaultPorodWindow = 100;

// Names of the 48 results; an entry followed by its error lists the error
// under the value's name.
const char *const kResultNames[kResultCount] = {
    "GuinierChi2", "I0", "I0Err", "RG", "RGErr", "PorodChi2", "Bg", "BgErr", "c4", "c4Err",
    "qMin", "qMax", "InvGuinier", "InvGuinierErr", "iIGuinier", "iIGuinierErr", "intIGuinier", "intIGuinierErr",
    "intIData", "intIDataErr", "intIPorod", "intIPorodErr", "intI", "intIErr", "InvData", "InvDataErr",
    "InvPorod", "InvPorodErr", "Invariant", "InvariantErr", "iIData", "iIDataErr", "iI", "iIErr",
    "iIPorod", "iIPorodErr", "c4ByInv", "c4ByInvErr", "iIByInv", "iIByInvErr", "intIByInv", "intIByInvErr",
    "InvByc4", "InvByc4Err", "VP", "VPErr", "RSphere", "RSphereErr"};

bool hasError(int index) {
    return index + 1 < kResultCount && std::string(kResultNames[index + 1]) == std::string(kResultNames[index]) + "Err";
}

struct Curve {
    std::vector<float> q, intensity, error;
    size_t size() const { return q.size(); }
};

struct Options {
    std::string curvePath;
    bool guinierAuto = true;
    int guinierWindow = 0;
    int porodWindow = kDefaultPorodWindow;
    bool porodGiven = false;
    bool json = false;
    std::string plotPath;
};

[[noreturn]] void usage(const std::string &problem) {
    std::fprintf(stderr, "tavrix-sas: %s\n", problem.c_str());
    std::fprintf(stderr, "usage: tavrix-sas CURVE [--guinier N|auto] [--porod N] [--json] [--plot FILE.svg]\n");
    std::exit(2);
}

[[noreturn]] void failInput(const std::string &problem) {
    std::fprintf(stderr, "tavrix-sas: %s\n", problem.c_str());
    std::exit(1);
}

int parseWindow(const std::string &option, const char *text) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < kMinimumWindow || value > 1000000000L)
        usage(option + " takes a number of points of at least " + std::to_string(kMinimumWindow) + ", not '" +
              text + "'");
    return static_cast<int>(value);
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
            std::string v = value();
            options.guinierAuto = v == "auto";
            if (!options.guinierAuto) options.guinierWindow = parseWindow(arg, v.c_str());
        } else if (arg == "--porod") {
            options.porodWindow = parseWindow(arg, value());
            options.porodGiven = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--plot") {
            options.plotPath = value();
        } else if (arg == "-h" || arg == "--help") {
            std::printf("usage: tavrix-sas CURVE [--guinier N|auto] [--porod N] [--json] [--plot FILE.svg]\n");
            std::exit(0);
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            usage("unknown option " + arg);
        } else if (options.curvePath.empty()) {
            options.curvePath = arg;
        } else {
            usage("more than one curve given");
        }
    }
    if (options.curvePath.empty()) usage("no curve given");
    return options;
}

// ---- reading the curve ----

bool parseNumber(const std::string &field, double &value) {
    const char *text = field.c_str();
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && errno != ERANGE;
}

std::vector<std::string> splitFields(const std::string &line) {
    std::istringstream stream(line);
    std::vector<std::string> fields;
    std::string field;
    while (stream >> field) fields.push_back(field);
    return fields;
}

// Three numbers per line (q, I, error); blank lines and lines starting with #
// are skipped. Any other layout stops the reading with the line's number.
Curve readCurve(const std::string &path) {
    std::ifstream file(path);
    if (!file) failInput("cannot open " + path + ": " + std::strerror(errno));
    Curve curve;
    std::string line;
    int lineNumber = 0;
    const char *columnNames[3] = {"q", "I", "error"};
    while (std::getline(file, line)) {
        ++lineNumber;
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<std::string> fields = splitFields(line);
        if (fields.size() != 3)
            failInput(where + "expected three columns (q, I, error), found " + std::to_string(fields.size()));
        double value[3];
        for (int c = 0; c < 3; ++c) {
            if (!parseNumber(fields[c], value[c]) || !std::isfinite(value[c]))
                failInput(where + columnNames[c] + " '" + fields[c] + "' is not a finite number");
        }
        if (!(value[0] > 0.0)) failInput(where + "q must be greater than 0, found " + fields[0]);
        if (!curve.q.empty() && !(static_cast<float>(value[0]) > curve.q.back()))
            failInput(where + "q must increase from point to point, " + fields[0] + " follows " +
                      std::to_string(curve.q.back()));
        if (!(value[2] > 0.0)) failInput(where + "the error must be greater than 0, found " + fields[2]);
        curve.q.push_back(static_cast<float>(value[0]));
        curve.intensity.push_back(static_cast<float>(value[1]));
        curve.error.push_back(static_cast<float>(value[2]));
    }
    if (curve.size() == 0) failInput(path + ": no data points");
    return curve;
}

// ---- the analysis ----

struct Analysis {
    float result[kResultCount];
};

// The library prints its diagnostics on standard output; they go to
// standard error here so that the table (or JSON) stays clean.
Analysis analyse(Curve &curve, int porodWindow, int guinierWindow) {
    Analysis analysis;
    std::fflush(stdout);
    const int savedStdout = dup(STDOUT_FILENO);
    if (savedStdout >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    KV_ProcessPorodGuinier(0, porodWindow, 0, guinierWindow, curve.q.data(), curve.intensity.data(),
                           curve.error.data(), static_cast<int>(curve.size()), analysis.result);
    std::fflush(stdout);
    if (savedStdout >= 0) {
        dup2(savedStdout, STDOUT_FILENO);
        close(savedStdout);
    }
    return analysis;
}

// q of the low-q points that the Guinier stage takes (non-zero intensity).
std::vector<float> guinierCandidates(const Curve &curve) {
    std::vector<float> q;
    for (size_t i = 0; i < curve.size(); ++i)
        if (curve.intensity[i] != 0.0f) q.push_back(curve.q[i]);
    return q;
}

bool validRadius(float rg) { return std::isfinite(rg) && rg > 0.0f; }

struct GuinierChoice {
    int window = 0;
    float rg = NAN;
};

// The largest low-q window whose fitted Rg keeps qmax Rg at or below 1.3:
// the window is refitted until it contains exactly the points with
// q <= 1.3/Rg, then trimmed or grown one point at a time to the largest
// window that meets the limit.
GuinierChoice chooseGuinierWindow(Curve &curve, int porodWindow) {
    const std::vector<float> candidates = guinierCandidates(curve);
    const int available = static_cast<int>(candidates.size());
    auto radius = [&](int window) { return analyse(curve, porodWindow, window).result[3]; };
    auto meets = [&](int window, float rg) {
        return validRadius(rg) && candidates[window - 1] * static_cast<double>(rg) <= kGuinierLimit;
    };
    int window = std::min(available, 10);
    std::set<int> visited;
    for (int round = 0; round < 50 && window >= kMinimumWindow && visited.insert(window).second; ++round) {
        const float rg = radius(window);
        if (!validRadius(rg)) break;
        int inside = 0;
        while (inside < available && candidates[inside] * static_cast<double>(rg) <= kGuinierLimit) ++inside;
        window = std::max(kMinimumWindow, inside);
    }
    window = std::min(std::max(window, kMinimumWindow), available);
    while (window > kMinimumWindow && !meets(window, radius(window))) --window;
    while (window < available && meets(window + 1, radius(window + 1))) ++window;
    GuinierChoice choice;
    choice.window = window;
    choice.rg = radius(window);
    if (!meets(window, choice.rg)) choice.window = 0;
    return choice;
}

// ---- what an expert would look at twice ----

std::string formatNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

// Chi-square of I = B + K q^-m over the last `window` points, weighted by
// the errors, with B and K solved for (K > 0); infinite when K would not be.
double powerLawChi2(const Curve &curve, int window, double m) {
    const size_t first = curve.size() - std::min<size_t>(window, curve.size());
    double s11 = 0, s1k = 0, skk = 0, sy1 = 0, syk = 0, syy = 0;
    for (size_t i = first; i < curve.size(); ++i) {
        const double w = 1.0 / (static_cast<double>(curve.error[i]) * curve.error[i]);
        const double k = std::pow(static_cast<double>(curve.q[i]), -m), y = curve.intensity[i];
        s11 += w;
        s1k += w * k;
        skk += w * k * k;
        sy1 += w * y;
        syk += w * y * k;
        syy += w * y * y;
    }
    const double det = s11 * skk - s1k * s1k;
    if (!(det > 0.0)) return INFINITY;
    const double b = (sy1 * skk - syk * s1k) / det, amplitude = (syk * s11 - sy1 * s1k) / det;
    return amplitude > 0.0 ? syy - b * sy1 - amplitude * syk : INFINITY;
}

struct TailDecay {
    double exponent = NAN;  // best m of the free power law
    bool rejectsPorod = false;  // q^-4 is excluded in its favour
};

// The Porod fit holds the decay at q^-4, so it cannot show a tail that
// decays too slowly for the invariant to converge. A free power law
// I = B + K q^-m (m scanned from 1 to 6) can: the tail is divergent when its
// best m is at most 3 and m = 4 fits worse by more than three standard
// deviations (a chi-square step of 9, scaled by the reduced chi-square when
// the errors are too small). A narrow window with a large background leaves
// m loose; then nothing is flagged.
TailDecay tailDecay(const Curve &curve, int window) {
    TailDecay decay;
    double best = INFINITY;
    for (int step = 0; step <= 500; ++step) {
        const double m = 1.0 + 0.01 * step;
        const double chi2 = powerLawChi2(curve, window, m);
        if (chi2 < best) {
            best = chi2;
            decay.exponent = m;
        }
    }
    const int points = static_cast<int>(std::min<size_t>(window, curve.size()));
    const double reduced = points > 3 ? best / (points - 3) : 1.0;
    const double porod = powerLawChi2(curve, window, 4.0);
    decay.rejectsPorod = decay.exponent <= 3.0 && porod - best > 9.0 * std::max(1.0, reduced);
    return decay;
}

std::vector<std::string> flagsFor(const Curve &curve, const float *r, int guinierWindow, int porodWindow,
                                  float qMaxGuinier) {
    std::vector<std::string> flags;
    const float rg = r[3], rgErr = r[4], porodChi2 = r[5], c4 = r[8];
    if (rg == -1.0f) {
        flags.push_back("the Guinier fit failed: I0, Rg and everything built on them are not determined");
    } else {
        if (validRadius(rg) && qMaxGuinier * rg > kGuinierLimit)
            flags.push_back("qmax*Rg = " + formatNumber(qMaxGuinier * rg) +
                            " is above 1.3: the Guinier law overestimates Rg there");
        if (validRadius(rg) && std::isnan(rgErr))
            flags.push_back("the fitted Rg^2 is negative: the intensity rises at low q (aggregation or "
                            "attraction?); Rg is the root of |Rg^2|");
    }
    if (std::isnan(porodChi2)) {
        flags.push_back("the Porod fit failed: background, c4 and the integrals are not determined");
    } else if (porodChi2 >= 0.0f && (porodChi2 > 3.0f || porodChi2 < 1.0f / 3.0f)) {
        flags.push_back("the Porod reduced chi-square " + formatNumber(porodChi2) +
                        " is far from 1: the errors or the Porod law do not describe the tail");
    }
    if (!std::isnan(c4) && !(c4 > 0.0f))
        flags.push_back("c4 = " + formatNumber(c4) + " is not positive: the tail does not follow the Porod law");
    const TailDecay decay = tailDecay(curve, porodWindow);
    if (decay.rejectsPorod)
        flags.push_back("the tail decays as q^-" + formatNumber(decay.exponent) +
                        " (free power law with background), not faster than q^-3: the invariant's extrapolation "
                        "diverges");
    (void)guinierWindow;
    return flags;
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
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct Report {
    const Options *options;
    const Curve *curve;
    const float *result;
    int guinierWindow;
    int porodWindow;
    float qMinGuinier, qMaxGuinier;
    std::vector<std::string> flags;
};

void printTable(const Report &report) {
    const Curve &curve = *report.curve;
    const float *r = report.result;
    std::printf("curve %s: %zu points, q %g .. %g\n", report.options->curvePath.c_str(), curve.size(), curve.q.front(),
                curve.q.back());
    std::printf("Guinier window: %d points%s, q*Rg %.4g .. %.4g\n", report.guinierWindow,
                report.options->guinierAuto ? " (auto)" : "", report.qMinGuinier * r[3], report.qMaxGuinier * r[3]);
    std::printf("Porod window: %d points\n\n", report.porodWindow);
    std::printf("%-16s %15s %15s\n", "result", "value", "error");
    for (int i = 0; i < kResultCount; ++i) {
        if (i > 0 && hasError(i - 1)) continue;
        if (hasError(i))
            std::printf("%-16s %15.7g %15.7g\n", kResultNames[i], r[i], r[i + 1]);
        else
            std::printf("%-16s %15.7g\n", kResultNames[i], r[i]);
    }
    if (!report.flags.empty()) {
        std::printf("\nto look at twice:\n");
        for (const std::string &flag : report.flags) std::printf("  ! %s\n", flag.c_str());
    }
}

void printJson(const Report &report) {
    const float *r = report.result;
    std::string out = "{\n";
    out += "  \"curve\": " + jsonString(report.options->curvePath) + ",\n";
    out += "  \"points\": " + std::to_string(report.curve->size()) + ",\n";
    out += "  \"guinier\": {\"points\": " + std::to_string(report.guinierWindow) +
           ", \"auto\": " + (report.options->guinierAuto ? "true" : "false") +
           ", \"qminRg\": " + jsonNumber(report.qMinGuinier * r[3]) +
           ", \"qmaxRg\": " + jsonNumber(report.qMaxGuinier * r[3]) + "},\n";
    out += "  \"porod\": {\"points\": " + std::to_string(report.porodWindow) + "},\n";
    out += "  \"results\": {\n";
    bool first = true;
    for (int i = 0; i < kResultCount; ++i) {
        if (i > 0 && hasError(i - 1)) continue;
        if (!first) out += ",\n";
        first = false;
        out += "    " + jsonString(kResultNames[i]) + ": {\"value\": " + jsonNumber(r[i]);
        if (hasError(i)) out += ", \"error\": " + jsonNumber(r[i + 1]);
        out += "}";
    }
    out += "\n  },\n  \"flags\": [";
    for (size_t i = 0; i < report.flags.size(); ++i) out += (i ? ", " : "") + jsonString(report.flags[i]);
    out += "]\n}\n";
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

void writePlot(const Report &report, const std::string &path) {
    std::ofstream out(path);
    if (!out) failInput("cannot write " + path + ": " + std::strerror(errno));
    out << "<?xml version='1.0' encoding='UTF-8'?>\n"
        << "<svg xmlns='http://www.w3.org/2000/svg' width='1000' height='420' viewBox='0 0 1000 420' "
        << "font-family='sans-serif'>\n<rect width='1000' height='420' fill='white'/>\n";
    out << guinierPanel(report, 80) << porodPanel(report, 570);
    out << "</svg>\n";
    if (!out) failInput("cannot write " + path);
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parseArguments(argc, argv);
    Curve curve = readCurve(options.curvePath);
    const int n = static_cast<int>(curve.size());
    const std::vector<float> candidates = guinierCandidates(curve);
    const int available = static_cast<int>(candidates.size());

    if (n < options.porodWindow)
        failInput(options.curvePath + ": " + std::to_string(n) + " points, but the Porod window needs " +
                  std::to_string(options.porodWindow) + (options.porodGiven ? "" : " (choose one with --porod N)"));
    if (!options.guinierAuto && available < options.guinierWindow)
        failInput(options.curvePath + ": " + std::to_string(available) +
                  " points of non-zero intensity, but the Guinier window needs " +
                  std::to_string(options.guinierWindow));
    if (available < kMinimumWindow)
        failInput(options.curvePath + ": fewer than " + std::to_string(kMinimumWindow) +
                  " points of non-zero intensity for the Guinier fit");

    int guinierWindow = options.guinierWindow;
    if (options.guinierAuto) {
        GuinierChoice choice = chooseGuinierWindow(curve, options.porodWindow);
        if (choice.window == 0)
            failInput(options.curvePath + ": no Guinier window with qmax*Rg <= 1.3 (the first " +
                      std::to_string(kMinimumWindow) + " points give Rg = " + formatNumber(choice.rg) + ")");
        guinierWindow = choice.window;
    }

    Analysis analysis = analyse(curve, options.porodWindow, guinierWindow);
    Report report{&options, &curve, analysis.result, guinierWindow, options.porodWindow,
                  candidates.front(), candidates[guinierWindow - 1], {}};
    report.flags = flagsFor(curve, analysis.result, guinierWindow, options.porodWindow, report.qMaxGuinier);
    if (options.json)
        printJson(report);
    else
        printTable(report);
    if (!options.plotPath.empty()) writePlot(report, options.plotPath);
    return 0;
}
