// tavrix-sas, the command-line analysis of a curve file: what it accepts,
// what it refuses (with the line and a non-zero status), what it prints, and
// that its numbers are the library's.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ScatteringCurves.h"
#include "ShapeCurves.h"
#include "libTavrix.h"

namespace {

using tavrix::samples::ScatteringCurve;

// The two texts come from two separate runs of the same command: `status` and `output` from the
// first, `standardOutput` from the second.
struct ToolRun {
    int status;
    std::string output;  // standard output and standard error together
    std::string standardOutput;
};

// Between single quotes the shell interprets nothing, so spaces, `%` and `$` in a path pass
// through unchanged. A quote inside the text has to end the quoted part, appear escaped, and start
// a new part: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Reads until fread returns 0, at the end of the stream. Appending by length keeps zero bytes in
// the text. The pipe is drained before pclose so that a tool with much to print is not left
// blocked on a full pipe or cut off in the middle.
std::string readAll(FILE *pipe) {
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    return out;
}

// The tool with `arguments`, its standard input from the shell command
// `input` when one is given; a run that does not end within 60 s is killed
// (timeout's status 124 then fails the test's status check).
ToolRun runTool(const std::string &arguments, const std::string &input = "") {
    // The time limit covers the tool, not the `input` command in front of it. In a pipeline the
    // shell returns the status of the last command, so what pclose reports is the tool's status as
    // passed on by timeout. An endless writer such as `cat /dev/zero` ends by itself once the tool
    // closes its end of the pipe.
    const std::string tool =
        (input.empty() ? "" : input + " | ") + "timeout 60 " + shellQuote(std::string(TAVRIX_TOOLS_DIR) + "/tavrix-sas");
    ToolRun run;
    // The redirection stands after the caller's arguments, so it applies to the tool and merges
    // its error messages into the text read here.
    FILE *pipe = popen((tool + " " + arguments + " 2>&1").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    run.output = readAll(pipe);
    const int raw = pclose(pipe);
    // Exit statuses lie in 0 .. 255, so -1 cannot be mistaken for one; it marks a shell that did
    // not exit normally.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // The second run repeats the whole command, `input` included, with standard error discarded.
    // What the tool does to files therefore happens twice: a plot is written and then written
    // again. A test whose command cannot be repeated has to start the tool itself, as the FIFO
    // plot test does. The status of this run is not looked at.
    pipe = popen((tool + " " + arguments + " 2>/dev/null").c_str(), "r");
    run.standardOutput = readAll(pipe);
    pclose(pipe);
    return run;
}

// A file under the test's temporary directory, removed at the end of the test.
class TempFile {
public:
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // files of one process apart. The suffix matters to the tests too: expected messages such as
    // ".dat:4:" match the end of this path and the line number after it.
    explicit TempFile(const std::string &contents, const char *suffix = ".dat") {
        static int counter = 0;
        path_ = testing::TempDir() + "tavrix_sas_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + suffix;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool can be started on it. The string is written by its length, so
        // contents with zero bytes arrive whole.
        std::ofstream(path_) << contents;
    }
    // Removal goes by name, so it also takes away a plot that the tool wrote over the empty file
    // created here.
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    // The reference returned by path() points here, so it must not outlive the object; the tests
    // keep the TempFile in a local variable for as long as the tool needs the file.
    std::string path_;
};

// Nine significant digits bring every float back exactly.
std::string curveText(const ScatteringCurve &curve) {
    std::string text = "# q I error\n";
    char line[128];
    for (size_t i = 0; i < curve.size(); ++i) {
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", curve.q[i], curve.intensity[i], curve.error[i]);
        text += line;
    }
    return text;
}

// Built on the first call and then shared by the tests of the process, so the text given to the
// tool and the arrays given to the library hold the same numbers. It is const: a test that wants
// to change it works on a copy.
const ScatteringCurve &noisyCurve() {
    static const ScatteringCurve curve = [] {
        tavrix::samples::CurveLayout layout;
        layout.background = 5e-3;
        return tavrix::samples::addNoise(tavrix::samples::makeSphereCurve(tavrix::samples::builtInSpheres(), layout), 11);
    }();
    return curve;
}

// Runs the library directly on given window lengths, as the reference for what the tool prints.
// The curve is taken by value, so the arrays handed over belong to this call. In the result, the
// tests read I0 at 1 and RG at 3, with the error of each in the element after it.
std::array<float, 48> analyse(ScatteringCurve curve, int porod, int guinier) {
    std::array<float, 48> result;
    // What the library prints during the call is captured and dropped, to keep it out of the
    // test's own output.
    testing::internal::CaptureStdout();
    KV_ProcessPorodGuinier(0, porod, 0, guinier, curve.q.data(), curve.intensity.data(), curve.error.data(),
                           static_cast<int>(curve.size()), result.data());
    // C output may still sit in the buffer of stdout; without this flush it could appear after the
    // capture has ended.
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return result;
}

// A value as the tool prints Rg and I0: seven significant digits.
std::string formatted(double value) {
    // Rounding to seven significant digits changes a value by at most 5e-7 of itself, which is why
    // the comparisons with table values allow a relative 1e-6.
    char text[64];
    std::snprintf(text, sizeof text, "%.7g", value);
    return text;
}

// The value printed in the table row of `name`, or NaN.
double tableValue(const std::string &output, const std::string &name, int column = 1) {
    // A row is found by its first word, which must match exactly and in case: "RG" finds the table
    // row and not the headline that begins with "Rg". Column 1 is the value and column 2 its
    // error. NaN means that no row matched; a cell holding "-" reads as 0, because a failed
    // extraction stores zero.
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first != name) continue;
        double value = NAN;
        // Each pass overwrites `value`, so after `column` passes the last field read remains.
        for (int c = 0; c < column; ++c) fields >> value;
        return value;
    }
    return NAN;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// `message` is searched for as a part of the merged output, so it can leave out the temporary
// path, which differs from run to run, and start at its ".dat" ending.
struct BadInputCase {
    const char *name;
    std::string contents;
    std::string arguments;  // after the file name
    int status;
    std::string message;
};

class ToolRefuses : public testing::TestWithParam<BadInputCase> {};

// Keeps the first `count` points of a copy. `count` must not exceed the size of the noisy curve,
// since resize would otherwise fill up with zeros.
std::string linesOfGoodCurve(size_t count) {
    ScatteringCurve curve = noisyCurve();
    curve.q.resize(count);
    curve.intensity.resize(count);
    curve.error.resize(count);
    return curveText(curve);
}

// Ten usable rows, then rows the reader skips for their sigma <= 0.
std::string fewRowsAfterSkipping() {
    // Sixteen rows with q from 0.01 to 0.16. Rows 1 to 10 carry sigma 1 and rows 11 to 16 sigma
    // -1, so 10 usable points remain. That is fewer than the 8 + 8 that two windows need, and the
    // 6 skipped rows are the count expected in the message.
    std::string text = "# q I error\n";
    for (int i = 1; i <= 16; ++i)
        text += std::to_string(0.01 * i) + " " + std::to_string(100.0 / i) + (i <= 10 ? " 1\n" : " -1\n");
    return text;
}

} // namespace

TEST_P(ToolRefuses, BadInputWithAClearMessageAndStatus) {
    const BadInputCase &c = GetParam();
    TempFile file(c.contents);
    ToolRun run = runTool(shellQuote(file.path()) + " " + c.arguments);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(contains(run.output, c.message)) << run.output;
    // A refusal may speak on standard error only, so a script reading the results gets nothing it
    // could take for one.
    EXPECT_EQ(run.standardOutput, "");
}

INSTANTIATE_TEST_SUITE_P(
    Curves, ToolRefuses,
    testing::Values(
        BadInputCase{"DamagedRowInsideTheData",
                     "0.1 1 0.1\n0.2 1 0.1\n0.3 1 0.1\n0.35 abc 0.1\n0.4 1 0.1\n0.5 1 0.1\n0.6 1 0.1\n", "", 1,
                     ".dat:4: a line that is not a data row interrupts the data"},
        BadInputCase{"TrailingGarbage", "0.1 1x 0.1\n", "", 1, ".dat:1: no data points"},
        BadInputCase{"OnlyRowsToSkip", "0.1 nan 0.1\n0 1 0.1\n0.2 1 -0.1\n", "", 1, ".dat:3: no data points"},
        BadInputCase{"Unsorted", "0.1 1 0.1\n0.3 1 0.1\n0.2 1 0.1\n", "", 1, ".dat:3: the rows are not sorted by q"},
        BadInputCase{"Empty", "# nothing but a comment\n\n", "", 1, ": no data points"},
        BadInputCase{"UnknownQUnit", linesOfGoodCurve(50), "--q-unit m", 2, "--q-unit takes A or nm, not 'm'"},
        BadInputCase{"MissingDataSet", linesOfGoodCurve(50), "--dataset 1", 1,
                     ".dat:1: no data set of that name or index"},
        BadInputCase{"ShorterThanPorodWindow", linesOfGoodCurve(50), "--porod 100", 1,
                     "50 points, but the Porod window needs 100"},
        BadInputCase{"ShorterThanGuinierWindow", linesOfGoodCurve(50), "--porod 20 --guinier 60", 1,
                     "50 points of non-zero intensity, but the Guinier window needs 60"},
        BadInputCase{"GuinierWindowTooSmall", linesOfGoodCurve(50), "--guinier 2", 2,
                     "--guinier takes a number of points of at least 3, not '2'"},
        BadInputCase{"PorodWindowNotANumber", linesOfGoodCurve(50), "--porod many", 2,
                     "--porod takes a number of points"},
        BadInputCase{"UnknownOption", linesOfGoodCurve(50), "--fast", 2, "unknown option --fast"},
        BadInputCase{"OptionWithoutValue", linesOfGoodCurve(50), "--porod", 2, "--porod needs a value"},
        BadInputCase{"TooFewSaysWhatTheReaderSkipped", fewRowsAfterSkipping(), "", 1,
                     "too few points for a window: a Guinier window needs 8 points of non-zero intensity (unless "
                     "set otherwise) and a Porod window 8 points more; the reader skipped 6 rows (6 with sigma <= 0)"},
        BadInputCase{"QWindowBeyondTheData", linesOfGoodCurve(50), "--qmin 5 --qmax 6", 1,
                     "--qmin 5 --qmax 6 (1/\u00c5) holds 0 points of positive intensity, and a Guinier fit needs "
                     "at least 3; the curve has q from "},
        BadInputCase{"QMinBeyondTheData", linesOfGoodCurve(50), "--qmin 5", 1, "--qmin 5 (1/\u00c5) holds 0 points"}),
    [](const testing::TestParamInfo<BadInputCase> &info) { return info.param.name; });

// A file that cannot be opened counts as bad data (1), a command line without a curve as bad usage
// (2).
TEST(Tool, MissingFileAndMissingArgumentAreRefused) {
    ToolRun missing = runTool("/nonexistent/curve.dat");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.output, "cannot open /nonexistent/curve.dat")) << missing.output;
    ToolRun none = runTool("");
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(contains(none.output, "usage: tavrix-sas CURVE")) << none.output;
}

// With --uncorrected, the stages' own results on the windows; by default Rg
// and I0 corrected for the Guinier law's bias, the line's own Rg named.
TEST(Tool, TablePrintsTheLibrarysResultsByName) {
    TempFile file(curveText(noisyCurve()));
    // Both windows are given explicitly so that analyse() below can be called with the same
    // lengths, 100 and 30.
    ToolRun run = runTool(shellQuote(file.path()) + " --guinier 30 --porod 100 --uncorrected");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "Guinier window: 30 points, points 0 .. 29, q ")) << run.output;
    EXPECT_TRUE(contains(run.output, "why: starts where asked; ends where asked")) << run.output;
    EXPECT_TRUE(contains(run.output, "Porod window: 100 points")) << run.output;
    const std::array<float, 48> r = analyse(noisyCurve(), 100, 30);
    struct Row {
        // `value` is the index of the result in the library's array; its error is expected at the
        // next index.
        const char *name;
        int value;
    };
    for (Row row : {Row{"I0", 1}, Row{"RG", 3}, Row{"Bg", 6}, Row{"c4", 8}, Row{"Invariant", 28}, Row{"VP", 44},
                    Row{"RSphere", 46}, Row{"GuinierChi2", 0}}) {
        EXPECT_NEAR(tableValue(run.output, row.name), r[row.value], 1e-6 * std::fabs(r[row.value])) << row.name;
        // GuinierChi2 at index 0 has no error of its own: index 1 already holds I0. Its second
        // column is therefore not compared.
        if (row.value != 0) {
            EXPECT_NEAR(tableValue(run.output, row.name, 2), r[row.value + 1], 1e-6 * std::fabs(r[row.value + 1]))
                << row.name;
        }
    }
    // This curve on these windows is the unremarkable case: no flags, and with --uncorrected no
    // separate line for the uncorrected Rg.
    EXPECT_FALSE(contains(run.output, "to look at twice")) << run.output;
    EXPECT_FALSE(contains(run.output, "the line's own Rg")) << run.output;
    const ToolRun corrected = runTool(shellQuote(file.path()) + " --guinier 30 --porod 100");
    ASSERT_EQ(corrected.status, 0) << corrected.output;
    EXPECT_TRUE(contains(corrected.output, "the line's own Rg " + formatted(r[3]))) << corrected.output;
    // Bg comes from the Porod fit, which the Guinier correction must leave alone, so the two
    // printed values have to be equal and not merely close.
    EXPECT_EQ(tableValue(corrected.output, "Bg"), tableValue(run.output, "Bg"));
    EXPECT_LT(tableValue(corrected.output, "RG"), r[3]);  // spheres: the line's Rg is too large
    const ToolRun json = runTool(shellQuote(file.path()) + " --guinier 30 --porod 100 --json");
    EXPECT_TRUE(contains(json.standardOutput, "\"corrected\": true, \"rgSlope\": ")) << json.standardOutput;
}

// The expert's Guinier window by q: the points between the bounds, said so;
// bounds that are no q are refused.
TEST(Tool, QBoundsChooseTheGuinierWindow) {
    const ScatteringCurve &curve = noisyCurve();
    TempFile file(curveText(curve));
    // Bounds halfway between points, so that no rounding of the text moves them past one.
    char bounds[128];
    // The lower bound falls between points 9 and 10 and the upper between 40 and 41. The window is
    // then points 10 to 40 with both ends included, 40 - 10 + 1 = 31 points. Nine digits are
    // enough to keep a midpoint between its neighbours.
    std::snprintf(bounds, sizeof bounds, " --qmin %.9g --qmax %.9g", 0.5 * (curve.q[9] + curve.q[10]),
                  0.5 * (curve.q[40] + curve.q[41]));
    ToolRun run = runTool(shellQuote(file.path()) + bounds);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "Guinier window: 31 points, points 10 .. 40, q ")) << run.output;
    EXPECT_TRUE(contains(run.output, "why: starts where asked; ends where asked")) << run.output;
    const ToolRun json = runTool(shellQuote(file.path()) + bounds + " --json");
    EXPECT_TRUE(contains(json.standardOutput, "\"auto\": false")) << json.standardOutput;  // the user's window
    // Zero, a negative number, a word, and a lower bound above the upper one. These are faults of
    // the command line, hence status 2, unlike bounds in good order that happen to hold no points,
    // which give 1.
    for (const char *bad : {" --qmin 0", " --qmax -1", " --qmin x", " --qmin 0.05 --qmax 0.01"}) {
        EXPECT_EQ(runTool(shellQuote(file.path()) + bad).status, 2) << bad;
    }
}

// On a curve whose Guinier plot is straight within its errors (spheres, 1 %
// errors) the automatic window ends within qmax Rg 1.3 by the corrected Rg
// the tool prints: at the largest such window, whose Rg the law's bias no
// longer spoils; the line's own Rg is the stage's own fit of the window it
// names.
TEST(Tool, AutomaticGuinierWindowEndsWithinTheGuinierRange) {
    TempFile file(curveText(noisyCurve()));
    ToolRun run = runTool(shellQuote(file.path()));
    ASSERT_EQ(run.status, 0) << run.output;
    int window = 0, first = -1, last = -1;
    double qFirst = 0, qLast = 0, qMinRg = 0, qMaxRg = 0;
    // sscanf matches from the start of its text, so the label has to be located first.
    const size_t at = run.output.find("Guinier window: ");
    ASSERT_NE(at, std::string::npos) << run.output;
    // The count of 7 is reached only if the fixed text between the numbers matches as well,
    // "(auto)" included, so this also checks that the tool chose the window itself.
    ASSERT_EQ(std::sscanf(run.output.c_str() + at,
                          "Guinier window: %d points (auto), points %d .. %d, q %lf .. %lf 1/\u00c5, q*Rg %lf .. %lf", &window,
                          &first, &last, &qFirst, &qLast, &qMinRg, &qMaxRg),
              7)
        << run.output;
    // Point numbers start at 0 and `last` is included, so a window of n points that starts at the
    // first one ends at n - 1.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, window - 1);
    EXPECT_TRUE(contains(run.output, "why: ends at the last point within qmax*Rg 1.3")) << run.output;
    EXPECT_GE(window, KV_GUINIER_MIN_POINTS);
    const ScatteringCurve &curve = noisyCurve();
    // The table's RG is the corrected value, the one by which the tool has to judge the end of its
    // window.
    const double rg = tableValue(run.output, "RG");
    EXPECT_LE(curve.q[window - 1] * rg, 1.3);
    // The next point lies beyond 1.3 by the line's Rg.
    EXPECT_GT(curve.q[window] * analyse(curve, 100, window + 1)[3], 1.3);
    // The printed range must be q times the corrected Rg. The lower end gets a relative tolerance
    // on the next line, because q*Rg at the first point can be so small that an absolute 1e-3
    // would check little.
    EXPECT_NEAR(qMaxRg, curve.q[window - 1] * rg, 1e-3);
    EXPECT_NEAR(qMinRg, curve.q[0] * rg, 1e-3 * qMinRg);
    // Fitting the same window directly gives the uncorrected Rg, which must agree in the seven
    // digits printed.
    EXPECT_TRUE(contains(run.output, "the line's own Rg " + formatted(analyse(curve, 100, window)[3])))
        << run.output;
}

TEST(Tool, JsonCarriesEveryResultAndNothingElseOnStandardOutput) {
    TempFile file(curveText(noisyCurve()));
    // --porod is left out here, so a window set by the user and an automatic one occur in the same
    // object.
    ToolRun run = runTool(shellQuote(file.path()) + " --guinier 30 --json");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string &json = run.standardOutput;
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.front(), '{');
    // The output ends with the closing brace and one newline, so nothing follows the object.
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
    EXPECT_TRUE(contains(json, "\"guinier\": {\"points\": 30, \"auto\": false")) << json;
    for (const char *name : {"\"GuinierChi2\": {\"value\": ", "\"RG\": {\"value\": ", "\"RSphere\": {\"value\": ",
                             "\"flags\": ["})
        EXPECT_TRUE(contains(json, name)) << name;
    // An error is a member of its result's own object and not an entry under a name of its own.
    EXPECT_FALSE(contains(json, "RGErr"));
    // Counts braces without regard to strings, so the check holds only while no brace occurs
    // inside a text such as the file name.
    int depth = 0;
    for (char c : json) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    EXPECT_EQ(depth, 0);
}

namespace {

// The curve is held as a function, so it is computed when its test runs and not while the list of
// cases is being set up.
struct FlagCase {
    const char *name;
    std::function<ScatteringCurve()> curve;
    std::string arguments;
    std::string flag;
};

class ToolFlags : public testing::TestWithParam<FlagCase> {};

// Not passed through addNoise: the intensities follow the model far more closely than their errors
// say, which pushes chi-square away from 1.
ScatteringCurve monodisperseSphere() {
    return tavrix::samples::makeSphereCurve(tavrix::samples::SphereEnsemble(50.0, 0.0, 1000.0), {});
}

// Intensity rising at low q (Rg^2 < 0) and a tail falling only as q^-2.
ScatteringCurve risingSlowTail() {
    ScatteringCurve curve;
    for (int i = 1; i <= 200; ++i) {
        const double q = 0.002 * i;
        const double value = 100.0 * std::exp(q * q * 300.0 / 3.0) * (i <= 20 ? 1.0 : 0.0) +
                             (i > 20 ? 1.0 / (q * q) : 0.0);
        curve.q.push_back(static_cast<float>(q));
        curve.intensity.push_back(static_cast<float>(value));
        // Errors of 1 % of the value, set before the noise is added.
        curve.error.push_back(static_cast<float>(0.01 * value));
    }
    return tavrix::samples::addNoise(curve, 5);
}

ScatteringCurve cylinder() {
    tavrix::samples::MeasuredLayout layout;
    layout.background = 2e-5;
    return tavrix::samples::addNoise(tavrix::samples::makeShapeCurve(tavrix::samples::Cylinder(12, 120, 1000), layout), 1);
}

} // namespace

// A flag is a warning and not a refusal: the status must stay 0 and the results are still printed.
TEST_P(ToolFlags, WhatAnExpertWouldLookAtTwiceIsFlagged) {
    const FlagCase &c = GetParam();
    TempFile file(curveText(c.curve()));
    ToolRun run = runTool(shellQuote(file.path()) + " " + c.arguments);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "to look at twice:")) << run.output;
    EXPECT_TRUE(contains(run.output, c.flag)) << run.output;
}

// The first four cases force windows that bring out their flag; for instance, 60 points reach past
// qmax*Rg 1.3, where the automatic window would have stopped. The last two leave the windows to
// the tool, so their flags come from the shape of the curve itself. The same rising curve serves
// two cases because one run has to report both its Guinier and its Porod trouble.
INSTANTIATE_TEST_SUITE_P(
    Curves, ToolFlags,
    testing::Values(FlagCase{"BeyondGuinierRange", noisyCurve, "--guinier 60", "is above 1.3"},
                    FlagCase{"NoiselessPorodChiSquare", monodisperseSphere, "--guinier 20",
                             "is far from 1: the errors or the Porod law"},
                    FlagCase{"NegativeRg2", risingSlowTail, "--guinier 20 --porod 50", "the fitted Rg^2 is negative"},
                    FlagCase{"DivergentTail", risingSlowTail, "--guinier 20 --porod 50", "not faster than q^-3"},
                    FlagCase{"ElongatedParticle", cylinder, "", "the Guinier plot curves within qmax*Rg 1.3"},
                    FlagCase{"OscillatingTail", monodisperseSphere, "", "the Porod law is not reached"}),
    [](const testing::TestParamInfo<FlagCase> &info) { return info.param.name; });

TEST(Tool, PlotIsOneSelfContainedSvgWithBothPlots) {
    TempFile file(curveText(noisyCurve()));
    // Creates an empty file to reserve the name and to have it removed at the end. The tool thus
    // writes over a regular file that already exists.
    TempFile plot("", ".svg");
    ToolRun run = runTool(shellQuote(file.path()) + " --plot " + shellQuote(plot.path()));
    ASSERT_EQ(run.status, 0) << run.output;
    std::ifstream in(plot.path());
    std::stringstream svg;
    svg << in.rdbuf();
    const std::string text = svg.str();
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the XML declaration.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(contains(text, "<svg xmlns='http://www.w3.org/2000/svg'"));
    EXPECT_TRUE(contains(text, "Guinier plot"));
    EXPECT_TRUE(contains(text, "Porod plot"));
    EXPECT_TRUE(contains(text, "<polyline"));
    EXPECT_FALSE(contains(text, "href"));  // nothing outside the file
    // A coordinate or label computed from a value that is not a number would be printed as "nan".
    EXPECT_FALSE(contains(text, "nan"));
    // The closing tag and its newline must be the last seven characters, which rules out a file
    // cut short.
    EXPECT_EQ(text.substr(text.size() - 7), "</svg>\n");
}

TEST(Tool, PlotAxesCarryUnitsAndALegendNamesWindowsAndFits) {
    TempFile file(curveText(noisyCurve()));
    TempFile plot("", ".svg");
    ASSERT_EQ(runTool(shellQuote(file.path()) + " --plot " + shellQuote(plot.path())).status, 0);
    std::stringstream svg;
    // The unnamed stream lives until the end of the statement, long enough for its whole buffer to
    // be copied.
    svg << std::ifstream(plot.path()).rdbuf();
    for (const char *part : {"q\u00b2 [\u00c5\u207b\u00b2]", "ln I (I in arbitrary units)", "q [1/\u00c5]",
                             "I q\u2074 [arbitrary units \u00d7 \u00c5\u207b\u2074]", "Guinier window, q Rg ",
                             "Guinier fit ln I0", "\u00c5, I0 ", "points of the Guinier window", "Porod window",
                             "Porod fit c4 + Bg q\u2074", "background Bg q\u2074"})
        EXPECT_TRUE(contains(svg.str(), part)) << part;
    ASSERT_EQ(runTool(shellQuote(file.path()) + " --q-unit nm --plot " + shellQuote(plot.path())).status, 0);
    std::stringstream nm;
    nm << std::ifstream(plot.path()).rdbuf();
    for (const char *part : {"q\u00b2 [nm\u207b\u00b2]", "q [1/nm]", "\u00d7 nm\u207b\u2074]"})
        EXPECT_TRUE(contains(nm.str(), part)) << part;
}

namespace {

// The numbers of the tick labels of one axis (their anchor tells x from y).
std::vector<double> ticks(const std::string &panel, const char *anchor) {
    // The mark ends with the '>' that closes the opening tag, so the label's number starts right
    // behind it and strtod stops at the following '<'. Values come in the order of the file; the
    // caller takes the difference of the first two as the step, so they must ascend.
    std::vector<double> values;
    const std::string mark = std::string("text-anchor='") + anchor + "' font-size='10'>";
    for (size_t at = panel.find(mark); at != std::string::npos; at = panel.find(mark, at + 1))
        values.push_back(std::strtod(panel.c_str() + at + mark.size(), nullptr));
    return values;
}

// Each panel's drawing from its frame to its legend (which begins with the
// mark of the window's points).
std::vector<std::string> panelsWithoutLegends(const std::string &svg) {
    // Walks through the drawing in steps: from a panel's frame to the next legend text "points of
    // the", back from there to the circle that starts the legend, then on to the next frame.
    // Cutting the legend off matters because its samples of the fitted lines use the same colours
    // as the lines themselves.
    std::vector<std::string> panels;
    size_t frame = svg.find("fill='none' stroke='#444'");
    for (size_t legend = svg.find("points of the"); legend != std::string::npos && frame != std::string::npos;
         legend = svg.find("points of the", legend + 1)) {
        panels.push_back(svg.substr(frame, svg.rfind("<circle", legend) - frame));
        frame = svg.find("fill='none' stroke='#444'", legend);
    }
    return panels;
}

} // namespace

// Ticks once fell at fifths of the data range (0.000277), and the fitted
// lines ran past the frame into the legend.
TEST(Tool, PlotTicksAreRoundAndFittedLinesEndAtTheFrame) {
    TempFile file(curveText(noisyCurve()));
    TempFile plot("", ".svg");
    ASSERT_EQ(runTool(shellQuote(file.path()) + " --plot " + shellQuote(plot.path())).status, 0);
    std::stringstream read;
    read << std::ifstream(plot.path()).rdbuf();
    const std::vector<std::string> panels = panelsWithoutLegends(read.str());
    // The loop above simply ends when a frame or a legend is not found, so the count is what
    // proves that both plots were recognised.
    ASSERT_EQ(panels.size(), 2u);
    for (const std::string &panel : panels) {
        // Labels centred under their tick belong to the x axis, labels that end at their tick to
        // the y axis.
        for (const char *anchor : {"middle", "end"}) {
            const std::vector<double> values = ticks(panel, anchor);
            ASSERT_GE(values.size(), 3u) << panel;
            const double step = values[1] - values[0];
            // Divides the step by its power of ten: 0.002 gives floor(-2.7) = -3 and so 0.002 /
            // 0.001 = 2, while 0.000277 would give 2.77 and fail. The added 1e-9 is for steps such
            // as 0.001, whose logarithm may come out a hair below -3; floor would then give -4 and
            // the mantissa 10.
            const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
            EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-6 || std::fabs(mantissa - 2) < 1e-6 ||
                        std::fabs(mantissa - 5) < 1e-6)
                << step;
            // Round steps are not enough: the ticks must also lie on multiples of the step, so
            // 0.001, 0.003, 0.005 would fail.
            for (double t : values) EXPECT_NEAR(t / step, std::round(t / step), 1e-6) << t << ", step " << step;
        }
        // Every fitted line lies in a group clipped to the panel's frame.
        int fitted = 0;
        // The two colours of the fitted lines. With the legend cut off, a stroke in one of them
        // belongs to a line in the drawing.
        for (const char *colour : {"stroke='#c0392b'", "stroke='#27ae60'"}) {
            for (size_t at = panel.find(colour); at != std::string::npos; at = panel.find(colour, at + 1), ++fitted) {
                // Goes back from the colour to the start of its element, then to the nearest
                // clipped group opened before it.
                const size_t element = panel.rfind('<', at);
                const size_t group = panel.rfind("<g clip-path='url(#frame", element);
                ASSERT_NE(group, std::string::npos) << panel.substr(element, 80);
                // Finding a group earlier in the text does not show that the line is inside it. If
                // the group had been closed before the line, its first closing tag would come
                // before the element, and the two searches would give different positions. This
                // relies on there being no group nested within the clipped one.
                EXPECT_EQ(panel.find("</g>", group), panel.find("</g>", element)) << panel.substr(element, 80);
            }
        }
        EXPECT_GE(fitted, 2);
        EXPECT_NE(panel.find("<clipPath id='frame"), std::string::npos);
    }
}

// Several curves: one plot each under a numbered name, or a refusal before
// any curve is read.
TEST(Tool, PlotsOfSeveralCurvesTakeANumberedName) {
    TempFile a(curveText(noisyCurve()));
    TempFile b(curveText(monodisperseSphere()));
    const std::string curves = shellQuote(a.path()) + " " + shellQuote(b.path());
    // Two curves and a name without a number: the second plot would replace the first, so this is
    // refused as a usage error.
    ToolRun refused = runTool(curves + " --plot " + shellQuote(testing::TempDir() + "one.svg"));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.standardOutput, "");
    EXPECT_TRUE(contains(refused.output, "holds %d")) << refused.output;
    // Not a TempFile, because the tool makes the real names from this pattern; the test removes
    // them itself below.
    const std::string pattern = testing::TempDir() + "tavrix_sas_" + std::to_string(getpid()) + "_plot%d.svg";
    ASSERT_EQ(runTool(curves + " --plot " + shellQuote(pattern)).status, 0);
    std::string plots[2];
    for (int k = 0; k < 2; ++k) {
        // Cuts off the six characters of "%d.svg" and puts the number in their place. Numbering
        // starts at 1.
        const std::string name = pattern.substr(0, pattern.size() - 6) + std::to_string(k + 1) + ".svg";
        std::stringstream svg;
        svg << std::ifstream(name).rdbuf();
        plots[k] = svg.str();
        std::remove(name.c_str());
        EXPECT_TRUE(contains(plots[k], "Guinier plot")) << name;
    }
    // Guards against the same curve being drawn under both names.
    EXPECT_NE(plots[0], plots[1]);
}

// A plot name that exists and is no regular file is written into (a device
// keeps being a device, and its ENOSPC is reported), a folder is refused by
// name, and printf-style widths number the plots.
TEST(Tool, PlotIntoADeviceAFifoOrAFolder) {
    TempFile curve(curveText(noisyCurve()));
    const std::string dir = testing::TempDir() + "tavrix_sas_plots_" + std::to_string(getpid());
    // Fails if the folder already exists, so the test starts from an empty one of its own.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string full = dir + "/full", fifo = dir + "/fifo", copy = dir + "/copy.svg";
    struct stat st;
    // Device 1, 7 is /dev/full on Linux: a write to it fails with ENOSPC. Creating a device node
    // takes privileges, so without them this part is passed over. The node is the test's own, so a
    // tool that replaced it would not harm the system's device.
    if (mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0) {
        const ToolRun run = runTool(shellQuote(curve.path()) + " --plot " + shellQuote(full));
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(contains(run.output, "cannot write " + full + ": No space left on device")) << run.output;
        ASSERT_EQ(stat(full.c_str(), &st), 0);
        // Had the tool written a temporary file and renamed it over the name, or removed the name
        // after the failure, the node would no longer be a device.
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO waits for the other side, so a reader has to exist in another process before
    // the tool can write. The child blocks in its open until the tool opens the FIFO, copies until
    // the tool closes it, and leaves.
    const pid_t reader = fork();  // takes what the tool writes into the FIFO
    if (reader == 0) {
        std::ifstream in(fifo, std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
        // _exit skips the exit handlers and buffered output inherited from the test process, which
        // would otherwise run or appear twice. The copy is already complete on disk, since its
        // unnamed stream was closed by the statement before.
        _exit(0);
    }
    // Run once (runTool runs twice, and a second writer would wait for a reader).
    const int piped = std::system(("timeout 60 " + shellQuote(std::string(TAVRIX_TOOLS_DIR) + "/tavrix-sas") + " " +
                                   shellQuote(curve.path()) + " --plot " + shellQuote(fifo) + " >/dev/null")
                                      .c_str());
    int raw = 0;
    // The tool can finish before the child has written everything; the copy may be read only after
    // the child has ended.
    waitpid(reader, &raw, 0);
    EXPECT_TRUE(WIFEXITED(piped) && WEXITSTATUS(piped) == 0) << piped;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::stringstream svg;
    svg << std::ifstream(copy).rdbuf();
    EXPECT_TRUE(contains(svg.str(), "</svg>")) << svg.str().size();

    // The trailing slash names the folder itself.
    const ToolRun folder = runTool(shellQuote(curve.path()) + " --plot " + shellQuote(dir + "/"));
    EXPECT_EQ(folder.status, 1);
    EXPECT_TRUE(contains(folder.output, "it is a folder")) << folder.output;
    // A number format is accepted for a single curve too: %05d with curve 1 gives a00001.svg.
    const ToolRun widths = runTool(shellQuote(curve.path()) + " --plot " + shellQuote(dir + "/a%05d.svg"));
    EXPECT_EQ(widths.status, 0) << widths.output;
    EXPECT_EQ(stat((dir + "/a00001.svg").c_str(), &st), 0);
    // rmdir takes only an empty folder, so the entries go first. Removing a name that was not
    // created, such as the device without privileges, fails without consequence.
    for (const char *name : {"/full", "/fifo", "/copy.svg", "/a00001.svg"}) std::remove((dir + name).c_str());
    rmdir(dir.c_str());
}

TEST(Tool, HelpSaysWhatEveryOptionDoesWithAnExample) {
    ToolRun run = runTool("--help");
    EXPECT_EQ(run.status, 0);
    // Help that was asked for belongs on standard output with status 0, whereas the usage text
    // shown for an incomplete command line goes with status 2.
    for (const char *part : {"usage: tavrix-sas", "--guinier N|auto", "--porod N|auto", "--json", "--plot FILE.svg",
                             "%d", "-h, --help", "combined", "Exit status", "Example:"})
        EXPECT_TRUE(contains(run.standardOutput, part)) << part;
}

namespace {

// Nearly one q value: the Guinier fit's equations are singular.
ScatteringCurve singularGuinier() {
    // Thirty values of q within 2.9e-6 of each other. Floats near 0.1 lie about 7.5e-9 apart, so
    // the steps of 1e-7 survive, also in the nine digits of the file, and the rows still count as
    // sorted. The reader therefore accepts the curve and the failure arises in the fit, where the
    // spread of q^2 is only about 6e-7.
    ScatteringCurve curve;
    for (int i = 0; i < 30; ++i) {
        curve.q.push_back(0.1f + 1e-7f * i);
        curve.intensity.push_back(1.0f + i / 29.0f);
        curve.error.push_back(1.0f);
    }
    return curve;
}

// `why` is the beginning of the reason, looked for in the table, in the JSON and in the flag.
// `noI0` says whether I0 is lost as well: a negative Rg^2 still leaves a usable intercept, a
// failed fit leaves nothing.
struct NoRgCase {
    const char *name;
    std::function<ScatteringCurve()> curve;
    std::string arguments;
    std::string why;
    bool noI0;
};

class ToolWithoutRg : public testing::TestWithParam<NoRgCase> {};

} // namespace

// A negative Rg^2 once printed as the root of |Rg^2|, and a failed fit's
// marker -1 as a number; the library's raw texts reached standard error.
TEST_P(ToolWithoutRg, ShowsNoRgAndSaysWhy) {
    const NoRgCase &c = GetParam();
    TempFile file(curveText(c.curve()));
    ToolRun table = runTool(shellQuote(file.path()) + " " + c.arguments);
    ASSERT_EQ(table.status, 0) << table.output;
    EXPECT_TRUE(contains(table.standardOutput, "Rg: none (" + c.why)) << table.standardOutput;
    // Matches the row with its column spacing, so a change of the table's layout has to be
    // repeated here.
    EXPECT_TRUE(contains(table.standardOutput, "\nRG                             -               -  no Rg"))
        << table.standardOutput;
    EXPECT_EQ(contains(table.standardOutput, "I0: none"), c.noI0) << table.standardOutput;
    ToolRun json = runTool(shellQuote(file.path()) + " --json " + c.arguments);
    ASSERT_EQ(json.status, 0) << json.output;
    EXPECT_TRUE(contains(json.standardOutput, "\"RG\": {\"value\": null, \"error\": null}")) << json.standardOutput;
    EXPECT_TRUE(contains(json.standardOutput, "\"noRg\": \"" + c.why)) << json.standardOutput;
    EXPECT_TRUE(contains(json.standardOutput, "\"rgErr\": null")) << json.standardOutput;
    // The comma or brace after -1 limits the match to the bare marker; a genuine value such as
    // -1.5 is not caught.
    EXPECT_FALSE(contains(json.standardOutput, ": -1,") || contains(json.standardOutput, ": -1}"))
        << json.standardOutput;
    // The flag says which fit gave nothing, not "a fit failed" of any stage.
    EXPECT_TRUE(contains(json.standardOutput, "no Rg: " + c.why)) << json.standardOutput;
    EXPECT_FALSE(contains(json.standardOutput, KV_AnalysisFlagText(KV_ANALYSIS_FIT_FAILED))) << json.standardOutput;
    // These are the merged texts, so standard error is covered as well.
    for (const std::string &out : {table.output, json.output}) {
        EXPECT_FALSE(contains(out, "GAUSSJ")) << out;
        EXPECT_FALSE(contains(out, "error -1")) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Curves, ToolWithoutRg,
    testing::Values(NoRgCase{"NegativeRg2", risingSlowTail, "--guinier 20 --porod 50", "the fitted Rg^2 is negative",
                             false},
                    NoRgCase{"SingularFit", singularGuinier, "--guinier 10 --porod 10", "the Guinier fit failed", true}),
    [](const testing::TestParamInfo<NoRgCase> &info) { return info.param.name; });

// The library's diagnostics reach standard error as sentences tied to the
// curve, never as the fitting engine's own texts.
TEST(Tool, LibraryDiagnosticsAreSentencesAboutTheirCurve) {
    TempFile good(curveText(noisyCurve()));
    TempFile bad(curveText(singularGuinier()));
    // Options after the last file apply to both curves, yet only the second one gives the fit
    // nothing to work with.
    ToolRun run = runTool(shellQuote(good.path()) + " " + shellQuote(bad.path()) + " --guinier 10 --porod 10");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string prefix = "tavrix-sas: " + bad.path() + ": ";
    EXPECT_TRUE(contains(run.output, prefix + KV_DiagnosticText(KV_DIAGNOSTIC_SINGULAR_FIT))) << run.output;
    EXPECT_TRUE(contains(run.output, prefix + KV_DiagnosticText(KV_DIAGNOSTIC_GUINIER_FAILED))) << run.output;
    // The prefix with the good curve's path must not occur at all: messages may not be attributed
    // to the wrong file.
    EXPECT_FALSE(contains(run.output, "tavrix-sas: " + good.path() + ": ")) << run.output;
    EXPECT_FALSE(contains(run.standardOutput, KV_DiagnosticText(KV_DIAGNOSTIC_SINGULAR_FIT)));
    ToolRun json = runTool(shellQuote(bad.path()) + " --json --guinier 10 --porod 10");
    // In JSON the diagnostic does belong on standard output, as the first entry of the curve's
    // messages, whereas the table run above must keep it off.
    EXPECT_TRUE(contains(json.standardOutput, "\"messages\": [\"" + std::string(KV_DiagnosticText(KV_DIAGNOSTIC_SINGULAR_FIT))))
        << json.standardOutput;
}

// One error in the headline: the combined one; the propagated one (the
// table's) and the spread are named on the line below.
TEST(Tool, HeadlineErrorIsTheCombinedOneAndTheOthersAreNamed) {
    TempFile file(curveText(noisyCurve()));
    ToolRun table = runTool(shellQuote(file.path()));
    ToolRun json = runTool(shellQuote(file.path()) + " --json");
    ASSERT_EQ(table.status, 0);
    KV_AnalysisReport report{};
    std::array<float, 48> r;
    // A copy, since the shared curve is const.
    ScatteringCurve curve = noisyCurve();
    testing::internal::CaptureStdout();
    // Calls the complete analysis and not the single stage used by analyse(), because the combined
    // errors are found in its report. The tool was likewise run without window options.
    KV_AnalyseCurve(curve.q.data(), curve.intensity.data(), curve.error.data(), static_cast<int>(curve.size()), nullptr,
                    r.data(), &report);
    testing::internal::GetCapturedStdout();
    char headline[256], parts[256];
    // Builds the line in the tool's own format, values with seven digits and errors with four, and
    // looks for it as a whole. The errors here come from the report, while those in the table come
    // from the result array.
    std::snprintf(headline, sizeof headline, "Rg %.7g \u00c5 +- %.4g \u00c5, I0 %.7g +- %.4g (combined errors)\n", r[3],
                  report.rgErr, r[1], report.i0Err);
    // Stops after the "; " because the spread follows there, and its text is not checked here.
    std::snprintf(parts, sizeof parts, "  of which: the fits' propagated errors (the table's) Rg %.4g \u00c5, I0 %.4g; ",
                  r[4], r[2]);
    EXPECT_TRUE(contains(table.standardOutput, headline)) << table.standardOutput;
    EXPECT_TRUE(contains(table.standardOutput, parts)) << table.standardOutput;
    EXPECT_NEAR(tableValue(table.standardOutput, "RG", 2), r[4], 1e-6 * r[4]);
    EXPECT_TRUE(contains(json.standardOutput, "\"rgErr\": ")) << json.standardOutput;
    EXPECT_TRUE(contains(json.standardOutput, "\"rgErrPropagated\": ")) << json.standardOutput;
}

TEST(Tool, UnwritablePlotKeepsOneJsonLinePerCurve) {
    TempFile file(curveText(noisyCurve()));
    ToolRun run = runTool(shellQuote(file.path()) + " --json --plot /nonexistent-folder/plot.svg");
    EXPECT_NE(run.status, 0);
    // The analysis itself succeeded, so its line is still printed; the plot's failure shows in the
    // status alone and must add no second line.
    EXPECT_EQ(std::count(run.standardOutput.begin(), run.standardOutput.end(), '\n'), 1) << run.standardOutput;
    EXPECT_FALSE(contains(run.standardOutput, "\"error\": \"")) << run.standardOutput;  // no refusal line
}

// ---- any input: devices, directories, pipes, huge lines and curves ----

namespace {

// There are three ways to give the input. A non-empty `input` is piped in and `contents` is not
// called, so it may be null. Otherwise `contents` returns either the text for a temporary file or
// "path:" followed by an existing path to use as it is.
struct AnyInputCase {
    const char *name;
    std::function<std::string()> contents;  // of the curve file given to the tool
    std::string arguments;                  // after the file name
    std::string input;                      // instead of a file: a shell command piped to "-"
    int status;
    std::string message;
};

class ToolOnAnyInput : public testing::TestWithParam<AnyInputCase> {};

std::string monodisperseMillionPoints() {
    tavrix::samples::CurveLayout layout;
    layout.points = 1000000;
    layout.background = 5e-3;
    return curveText(tavrix::samples::addNoise(
        tavrix::samples::makeSphereCurve(tavrix::samples::SphereEnsemble(50.0, 0.0, 1000.0), layout), 3));
}

} // namespace

TEST_P(ToolOnAnyInput, EndsWithAMessageAndStatusNeverACrashOrAHang) {
    const AnyInputCase &c = GetParam();
    std::string target = "-";
    // Held by pointer because some cases need no file; it is declared out here so that the file is
    // still there when the tool runs.
    std::unique_ptr<TempFile> file;
    if (c.input.empty()) {
        const std::string contents = c.contents();
        if (contents.rfind("path:", 0) == 0) {
            target = contents.substr(5);
        } else {
            file = std::make_unique<TempFile>(contents);
            target = file->path();
        }
    }
    ToolRun run = runTool(shellQuote(target) + " " + c.arguments, c.input);
    // Outputs can run to megabytes, so a failure shows just the first 2000 characters.
    EXPECT_EQ(run.status, c.status) << run.output.substr(0, 2000);
    EXPECT_TRUE(contains(run.output, c.message)) << run.output.substr(0, 2000);
    if (c.status != 0) {
        EXPECT_EQ(run.standardOutput, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ToolOnAnyInput,
    testing::Values(
        AnyInputCase{"DevZero", [] { return std::string("path:/dev/zero"); }, "", "", 1,
                     "/dev/zero: not a regular file or a pipe"},
        AnyInputCase{"ZerosThroughAPipe", nullptr, "", "cat /dev/zero", 1, "standard input:1: line longer than 1 MiB"},
        AnyInputCase{"Directory", [] { return "path:" + testing::TempDir(); }, "", "", 1,
                     "is a directory, not a curve file"},
        AnyInputCase{"TenMegabyteLine", [] { return "0.1 1 0.1\n0.2 1 0.1\n" + std::string(10 << 20, '7'); }, "", "", 1,
                     ".dat:3: line longer than 1 MiB"},
        AnyInputCase{"EmptyFile", [] { return std::string(); }, "", "", 1, ".dat: no data points"},
        AnyInputCase{"BinaryBytes", [] {
                         // An array and not a pointer, so that sizeof gives its length. The first
                         // byte is zero, and a string built from the pointer alone would be empty;
                         // the - 1 drops the terminator.
                         static const char bytes[] = "\x00\x01\x02\xff\xfe 0.1 0.2\n";
                         return std::string(bytes, sizeof bytes - 1);
                     }, "", "", 1,
                     ".dat:1: no data points"},
        AnyInputCase{"NegativeQ", [] { return std::string("-0.1 1 0.1\n"); }, "", "", 1, ".dat:1: no data points"},
        AnyInputCase{"BeyondSinglePrecision", [] { return std::string("0.1 1e39 0.1\n"); }, "", "", 1,
                     ".dat:1: no data points"},
        AnyInputCase{"QFallsOnStandardInput", nullptr, "", "printf '0.1 1 -1\\n0.2 1 0.5\\n0.15 1 1\\n'", 1,
                     "standard input:3: the rows are not sorted by q (q falls below that of the row before)"},
        AnyInputCase{"FewerPointsThanTheWindows", [] { return linesOfGoodCurve(10); }, "", "", 1,
                     "10 points, 10 of non-zero intensity: too few points for a window"},
        // Negative intensities are measurements (an over-subtracted buffer):
        // analysed, and the report says what is wrong.
        AnyInputCase{"NegativeIntensities",
                     [] {
                         ScatteringCurve curve = noisyCurve();
                         // The curve was made with a background of 5e-3, so taking off 0.05 leaves
                         // about -0.045 at the end where the particles hardly scatter.
                         for (float &i : curve.intensity) i -= 0.05f;
                         return curveText(curve);
                     },
                     "", "", 0, "the background is negative"},
        AnyInputCase{"MillionPointsWithAMillionPointPorodWindow", monodisperseMillionPoints, "--porod 1000000", "", 0,
                     "Porod window: 1000000 points"}),
    [](const testing::TestParamInfo<AnyInputCase> &info) { return info.param.name; });

// A folder in one run: one table per curve (or one JSON object per line),
// the curves that cannot be read reported in between, status 1 at the end.
TEST(Tool, ManyCurvesInOneRun) {
    TempFile good(curveText(noisyCurve()));
    TempFile bad("0.1 1 0.1\n0.2 1 0.1\n0.3 1 0.1\n0.25 x 0.1\n0.4 1 0.1\n0.5 1 0.1\n0.6 1 0.1\n");
    // The good curve stands on both sides of the bad one, which shows that a refused file neither
    // ends the run nor affects the results of the next.
    const std::string files = shellQuote(good.path()) + " " + shellQuote(bad.path()) + " " + shellQuote(good.path());
    ToolRun json = runTool(files + " --json");
    EXPECT_EQ(json.status, 1) << json.output;
    std::istringstream lines(json.standardOutput);
    std::vector<std::string> objects;
    for (std::string line; std::getline(lines, line);) objects.push_back(line);
    ASSERT_EQ(objects.size(), 3u) << json.standardOutput;
    // Equal texts mean that nothing is carried over from one curve to the next.
    EXPECT_EQ(objects[0], objects[2]);
    EXPECT_EQ(objects[0].rfind("{\"curve\": " + ("\"" + good.path() + "\""), 0), 0u) << objects[0];
    EXPECT_TRUE(contains(objects[0], "\"guinier\": {\"points\": ")) << objects[0];
    EXPECT_TRUE(contains(objects[0], "\"auto\": true")) << objects[0];
    // In JSON the refused curve still gets its line, so objects and arguments stay in step. The
    // same message must also reach standard error, checked below.
    EXPECT_TRUE(contains(objects[1], "\"error\": \"" + bad.path() + ":4: a line that is not a data row interrupts the data\""))
        << objects[1];
    EXPECT_TRUE(contains(json.output, "tavrix-sas: " + bad.path() + ":4:")) << json.output;

    ToolRun table = runTool(files);
    EXPECT_EQ(table.status, 1);
    size_t count = 0;
    for (size_t at = table.standardOutput.find("Guinier window:"); at != std::string::npos;
         at = table.standardOutput.find("Guinier window:", at + 1))
        ++count;
    // In table form the refused curve has no table, so two headings remain out of three files.
    EXPECT_EQ(count, 2u) << table.standardOutput;
}

// A named pipe the user names is read like a file.
TEST(Tool, NamedPipeIsReadLikeAFile) {
    TempFile curve(curveText(noisyCurve()));
    const std::string fifo = testing::TempDir() + "tavrix_sas_fifo_" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The `input` command starts the writer in the background, and `true` takes the place in front
    // of the pipe to the tool. The writer waits until the tool opens the FIFO. Since runTool
    // issues the whole command twice, each run gets a writer of its own; one started outside would
    // serve only the first.
    ToolRun run = runTool(shellQuote(fifo), "cat " + shellQuote(curve.path()) + " > " + shellQuote(fifo) + " & true");
    std::remove(fifo.c_str());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "curve " + fifo + ": 1000 points")) << run.output;
}

namespace {

// The curve as another format writes it: q scaled by `qScale` (10 for 1/nm).
std::string curveAsPdh(const ScatteringCurve &curve, double qScale, const char *unit) {
    std::string text = "made-up sample\nSAXS BOX\n" + std::to_string(curve.size()) +
                       " 0 0 0 0 0 0 0\n0 0 0 0 0\n0 0 0 0 0\n";
    char line[128];
    for (size_t i = 0; i < curve.size(); ++i) {
        std::snprintf(line, sizeof line, "%.9E %.9E %.9E\n", curve.q[i] * qScale, curve.intensity[i], curve.error[i]);
        text += line;
    }
    if (unit != nullptr)
        text += std::string("<?xml version=\"1.0\"?>\n<fileinfo><column key=\"X\"><value key=\"unit\">") + unit +
                "</value></column></fileinfo>\n";
    return text;
}

// Two columns without sigma, between two header lines and one footer line. A test below expects
// exactly these counts to be reported.
std::string curveAsCommaColumns(const ScatteringCurve &curve, double qScale) {
    std::string text = "made-up instrument KX-9\nq, I\n";
    char line[128];
    for (size_t i = 0; i < curve.size(); ++i) {
        std::snprintf(line, sizeof line, "%.9g, %.9g\n", curve.q[i] * qScale, curve.intensity[i]);
        text += line;
    }
    return text + "end of file\n";
}

// One entry with one named data set and the unit on each Q. The caller joins several of these and
// adds the root element.
std::string sasDataSet(const ScatteringCurve &curve, const char *name) {
    std::string text = std::string("<SASentry><SASdata name=\"") + name + "\">\n";
    char line[256];
    for (size_t i = 0; i < curve.size(); ++i) {
        std::snprintf(line, sizeof line, "<Idata><Q unit=\"1/A\">%.9g</Q><I>%.9g</I><Idev>%.9g</Idev></Idata>\n",
                      curve.q[i], curve.intensity[i], curve.error[i]);
        text += line;
    }
    return text + "</SASdata></SASentry>\n";
}

} // namespace

// q in 1/nm, stated by the file or by --q-unit, gives Rg in the unit asked
// for, and the tool says where the unit came from.
TEST(Tool, QUnitsFromTheFileOrTheOptionAndLengthsInTheUnitAskedFor) {
    TempFile angstrom(curveText(noisyCurve()));
    TempFile nmText(curveAsCommaColumns(noisyCurve(), 10.0));
    TempFile nmPdh(curveAsPdh(noisyCurve(), 10.0, "n_m^-1"));
    const ToolRun reference = runTool(shellQuote(angstrom.path()));
    ASSERT_EQ(reference.status, 0) << reference.output;
    const double rg = tableValue(reference.standardOutput, "RG");
    // Also fails for NaN, the result when the table has no RG row, so the divisions below have a
    // meaningful reference.
    ASSERT_GT(rg, 0.0) << reference.standardOutput;
    EXPECT_TRUE(contains(reference.standardOutput, "Rg " + std::string())) << reference.standardOutput;
    // A plain text file states no unit, so the tool names the option as the source even when it
    // was left at its default.
    EXPECT_TRUE(contains(reference.standardOutput, "1/\u00c5 (--q-unit)")) << reference.standardOutput;
    struct Case {
        const TempFile *file;
        const char *arguments;
        double scale;  // of Rg against the reference
        const char *says;
    } cases[] = {
        {&nmPdh, "", 1.0, "q in the file in 1/nm (stated by the file)"},
        {&nmPdh, "--q-unit nm", 0.1, "q in the file in 1/nm (stated by the file)"},
        {&nmText, "--q-unit nm", 0.1, "q in the file in 1/nm (--q-unit)"},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool(shellQuote(c.file->path()) + " " + c.arguments);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(contains(run.standardOutput, c.says)) << run.standardOutput;
        EXPECT_TRUE(contains(run.standardOutput, c.scale == 1.0 ? " \u00c5 +- " : " nm +- ")) << run.standardOutput;
        // The comma file has no sigma: its Rg comes from estimated errors.
        const double tolerance = c.file == &nmText ? 0.05 : 1e-4;
        // Compares the ratio with 1, so that one tolerance serves both units.
        EXPECT_NEAR(tableValue(run.standardOutput, "RG") / (rg * c.scale), 1.0, tolerance) << c.arguments;
    }
}

// What the reader skipped and an absent sigma are said in the table and in
// the JSON.
TEST(Tool, SaysWhatTheReaderSkippedAndAnAbsentSigma) {
    TempFile twoColumns(curveAsCommaColumns(noisyCurve(), 1.0));
    const ToolRun table = runTool(shellQuote(twoColumns.path()));
    ASSERT_EQ(table.status, 0) << table.output;
    // The counts belong to the two lines before and the one line after the data in
    // curveAsCommaColumns.
    EXPECT_TRUE(contains(table.standardOutput, "skipped: 2 header lines, 1 footer line\n")) << table.standardOutput;
    EXPECT_TRUE(contains(table.standardOutput, "sigma: absent from the file, estimated from the local scatter of I"))
        << table.standardOutput;
    const ToolRun json = runTool(shellQuote(twoColumns.path()) + " --json");
    ASSERT_EQ(json.status, 0) << json.output;
    EXPECT_TRUE(contains(json.standardOutput, "\"sigmaEstimated\": true, \"headerLines\": 2, \"footerLines\": 1"))
        << json.standardOutput;
    EXPECT_TRUE(contains(json.standardOutput, "\"lengthUnit\": \"A\"")) << json.standardOutput;
}

TEST(Tool, DataSetsByNameOrIndex) {
    ScatteringCurve other = noisyCurve();
    // The scattering depends on q times size, so halving q for the same intensities describes a
    // particle twice as large.
    for (float &q : other.q) q *= 0.5f;  // a larger particle
    TempFile xml("<?xml version=\"1.0\"?>\n<SASroot>\n" + sasDataSet(other, "alpha") + sasDataSet(noisyCurve(), "beta") +
                 "</SASroot>\n", ".xml");
    // Without --dataset the first set is taken, here alpha.
    const double first = tableValue(runTool(shellQuote(xml.path())).standardOutput, "RG");
    const ToolRun byName = runTool(shellQuote(xml.path()) + " --dataset beta");
    // Indices start at 0, so beta, the second of the two, is number 1.
    const ToolRun byIndex = runTool(shellQuote(xml.path()) + " --dataset 1");
    ASSERT_EQ(byName.status, 0) << byName.output;
    EXPECT_TRUE(contains(byName.standardOutput, "read as CanSAS XML, data set 1 of 2 (beta)")) << byName.standardOutput;
    EXPECT_EQ(tableValue(byName.standardOutput, "RG"), tableValue(byIndex.standardOutput, "RG"));
    // Alpha's Rg over beta's: half the q gives twice the Rg. This would come out as 1 if the name
    // or the index were ignored.
    EXPECT_NEAR(first / tableValue(byName.standardOutput, "RG"), 2.0, 0.01);
}

// The same measurement as CanSAS XML and as NXcanSAS (sasview's test data)
// gives the same results, as far as the six digits the XML file writes allow.
TEST(Tool, NxcansasFileReadsLikeItsXmlTwin) {
    const std::string folder = "/usr/lib/python3/dist-packages/sas/sasview/test/1d_data/";
    const std::string xml = folder + "33837rear_1D_1.75_16.5_CanSAS1D.xml", h5 = folder + "33837rear_1D_1.75_16.5_NXcanSAS.h5";
    struct stat st;
    // The files belong to another package, so the test is skipped where that is not installed.
    if (stat(xml.c_str(), &st) != 0 || stat(h5.c_str(), &st) != 0) GTEST_SKIP() << "sasview's test data is absent";
    const ToolRun fromXml = runTool(shellQuote(xml) + " --guinier 10 --porod 20");
    const ToolRun fromH5 = runTool(shellQuote(h5) + " --guinier 10 --porod 20");
    // Has to come before the comparison of the statuses: a tool built without the library refuses
    // the file, and that is not a failure of this test.
    if (contains(fromH5.output, "built without libhdf5")) GTEST_SKIP() << "tavrix-sas was built without libhdf5";
    // The two readings are compared with each other, so the status only has to be the same for
    // both.
    ASSERT_EQ(fromH5.status, fromXml.status) << fromH5.output;
    EXPECT_TRUE(contains(fromH5.standardOutput, "read as NXcanSAS, data set 0 of 1 (sasentry01/sasdata)"))
        << fromH5.output;
    for (const char *name : {"RG", "I0", "c4", "Invariant"}) {
        const double expected = tableValue(fromXml.standardOutput, name);
        // A name absent from a table gives NaN, which EXPECT_NEAR rejects, so the comparison
        // cannot pass on an empty output.
        EXPECT_NEAR(tableValue(fromH5.standardOutput, name), expected, 1e-3 * std::fabs(expected)) << name;
    }
}
