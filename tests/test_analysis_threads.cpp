// Analyses from many threads at once: each analysis drives a fitting-engine
// context of its own, so concurrent analyses give exactly their serial
// results, print exactly their serial texts, and leave alone both a fit that
// the host drives through SASFIT2mrqmin and the host's GSL error handler.
// The suite AnalysisThreads also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_erf.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ScatteringCurves.h"
#include "libTavrix.h"
#include "sas/LevenbergMarquardt.h"

namespace {

using tavrix::samples::CurveLayout;
using tavrix::samples::ScatteringCurve;
using tavrix::samples::SphereEnsemble;

using Results = std::array<float, 48>;

constexpr int kThreads = 16;
constexpr int kRounds = 6;

struct Job {
    ScatteringCurve curve;
    int porodCount;
    int guinierCount;
};

// Sixteen different curves: spheres of radii 20 to 95 Angstrom, every other
// one with a 10 % spread and a flat background, each with its own noise, and
// windows that differ from curve to curve.
const std::vector<Job> &jobs() {
    static const std::vector<Job> all = [] {
        std::vector<Job> made;
        for (int i = 0; i < kThreads; ++i) {
            const double radius = 20.0 + 5.0 * i;
            const bool spread = i % 2 == 1;
            CurveLayout layout;
            layout.points = 400 + 40 * i;
            layout.qLast = 0.3 + 0.02 * i;
            layout.background = spread ? 2e-3 : 0.0;
            const SphereEnsemble spheres(radius, spread ? 0.1 : 0.0, 500.0 + 50.0 * i);
            made.push_back(Job{tavrix::samples::addNoise(tavrix::samples::makeSphereCurve(spheres, layout), 11 + i),
                               60 + 10 * (i % 5), 15 + 3 * (i % 4)});
        }
        return made;
    }();
    return all;
}

Results analyse(const Job &job, bool throughEntryPoint) {
    ScatteringCurve curve = job.curve;  // the arrays are only read; a copy per call proves nothing is shared
    Results result;
    result.fill(-12345.0f);
    const int n = static_cast<int>(curve.size());
    if (throughEntryPoint)
        KV_ProcessPorodGuinier(0, job.porodCount, 0, job.guinierCount, curve.q.data(), curve.intensity.data(),
                               curve.error.data(), n, result.data());
    else
        PorodGuinier(0, job.porodCount, 0, job.guinierCount, curve.q.data(), curve.intensity.data(),
                     curve.error.data(), n, result.data());
    return result;
}

bool sameBits(const Results &a, const Results &b) { return std::memcmp(a.data(), b.data(), sizeof a) == 0; }

// Starts `count` threads running body(index) together, so that their work
// overlaps as much as it can, and joins them.
template <typename Body>
void runTogether(int count, Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < count) std::this_thread::yield();
            body(t);
        });
    }
    for (std::thread &thread : threads) thread.join();
}

// ---- a host's own fit through SASFIT2mrqmin ----

// What the host sees after each call of its fit: the parameters,
// chi-square, lambda, the error flag, and in the end the covariance.
struct HostTrace {
    std::vector<uint32_t> words;
    void add(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        words.push_back(bits);
    }
};

// A Guinier fit of 30 points driven call by call as a host drives it;
// `between` runs after the initialising call and after every step.
template <typename Between>
HostTrace hostGuinierFit(Between between) {
    const ScatteringCurve &curve = jobs()[3].curve;
    std::vector<float> q(curve.q.begin(), curve.q.begin() + 30), intensity(curve.intensity.begin(),
                                                                          curve.intensity.begin() + 30),
        sigma(curve.error.begin(), curve.error.begin() + 30);
    float a[2] = {500.0f, 300.0f};
    float **covariance = matrix(2, 2), **curvature = matrix(2, 2);
    int *lista = ivector(2);
    lista[0] = 0;
    lista[1] = 1;
    float chiSquare = 0.0f, lambda = -1.0f;
    bool error = false;
    HostTrace trace;
    auto call = [&] {
        SASFIT2mrqmin(nullptr, q.data(), intensity.data(), sigma.data(), 30, a, 2, lista, 2, covariance, curvature,
                      &chiSquare, Guinier, &lambda, &error);
        trace.add(a[0]);
        trace.add(a[1]);
        trace.add(chiSquare);
        trace.add(lambda);
        trace.add(error ? 1.0f : 0.0f);
    };
    call();
    for (int step = 0; step < 12 && !error; ++step) {
        between();
        trace.add(tavrix::sas::engineHoldsWorkVectors() ? 1.0f : 0.0f);
        call();
    }
    lambda = 0.0f;
    call();
    for (int i = 0; i < 4; ++i) trace.add(covariance[0][i]);
    free_ivector(lista, 2);
    free_matrix(curvature, 2, 2);
    free_matrix(covariance, 2, 2);
    return trace;
}

// ---- GSL's process-wide error handler ----

std::atomic<int> hostHandlerCalls{0};
void countingHandler(const char *, const char *, int, int) { hostHandlerCalls.fetch_add(1); }

} // namespace

TEST(AnalysisThreads, SixteenCurvesGiveTheirSerialResultsBitForBit) {
    std::vector<Results> serialEntry, serialDriver;
    for (const Job &job : jobs()) {
        serialEntry.push_back(analyse(job, true));
        serialDriver.push_back(analyse(job, false));
        // Curves that the analysis handles in full: a stage failure would
        // compare missing values with missing values.
        ASSERT_TRUE(std::isfinite(serialEntry.back()[46]));
        ASSERT_TRUE(sameBits(serialEntry.back(), serialDriver.back()));
    }
    std::vector<int> mismatches(kThreads, 0);
    runTogether(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            // Each thread takes the curves in its own order, so that every
            // curve is analysed on several threads at the same time.
            const int curve = (t + round * 5) % kThreads;
            if (!sameBits(analyse(jobs()[curve], true), serialEntry[curve])) ++mismatches[t];
            if (!sameBits(analyse(jobs()[curve], false), serialDriver[curve])) ++mismatches[t];
        }
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// A failing analysis prints the engine's and the driver's texts; beside
// fifteen threads of successful (silent) analyses its texts come out exactly
// as in a serial run, once per analysis.
// The automatic analysis searches its windows with many stage runs; its
// results and its whole report (windows, spreads, flags) are the serial
// ones on every thread.
struct AutomaticOutcome {
    Results results;
    KV_AnalysisReport report;
    int status;
};

AutomaticOutcome analyseAutomatically(const Job &job, bool fixedWindows) {
    const ScatteringCurve curve = job.curve;
    AutomaticOutcome outcome;
    outcome.results.fill(-12345.0f);
    std::memset(&outcome.report, 0xA5, sizeof outcome.report);
    KV_AnalysisOptions options{};
    if (fixedWindows) {
        options.guinierPoints = job.guinierCount;
        options.porodPoints = job.porodCount;
    }
    outcome.status = KV_AnalyseCurve(curve.q.data(), curve.intensity.data(), curve.error.data(),
                                     static_cast<int>(curve.size()), &options, outcome.results.data(),
                                     &outcome.report);
    return outcome;
}

bool sameOutcome(const AutomaticOutcome &a, const AutomaticOutcome &b) {
    return a.status == b.status && sameBits(a.results, b.results) &&
           std::memcmp(&a.report, &b.report, sizeof a.report) == 0;
}

TEST(AnalysisThreads, AutomaticAnalysesGiveTheirSerialResultsAndReports) {
    std::vector<AutomaticOutcome> serialAuto, serialFixed;
    for (const Job &job : jobs()) {
        serialAuto.push_back(analyseAutomatically(job, false));
        serialFixed.push_back(analyseAutomatically(job, true));
        ASSERT_EQ(serialAuto.back().status, 0);
        ASSERT_GT(serialAuto.back().report.guinierCount, 0);
    }
    std::vector<int> mismatches(kThreads, 0);
    runTogether(kThreads, [&](int t) {
        for (int round = 0; round < 3; ++round) {
            const int curve = (t + round * 7) % kThreads;
            if (!sameOutcome(analyseAutomatically(jobs()[curve], false), serialAuto[curve])) ++mismatches[t];
            if (!sameOutcome(analyseAutomatically(jobs()[curve], true), serialFixed[curve])) ++mismatches[t];
        }
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(AnalysisThreads, FailingAnalysesPrintTheirSerialTextsBesideOthers) {
    Job failing = jobs()[0];
    failing.guinierCount = 0;  // no Guinier points: singular solve, status -1
    testing::internal::CaptureStdout();
    const Results serial = analyse(failing, true);
    std::fflush(stdout);
    const std::string serialText = testing::internal::GetCapturedStdout();
    ASSERT_EQ(serialText, "GAUSSJ: Singular Matrix-2\nerror -1 ExtraGuinier");

    std::vector<int> mismatches(kThreads, 0);
    testing::internal::CaptureStdout();
    runTogether(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            if (t == 0) {
                if (!sameBits(analyse(failing, round % 2 == 0), serial)) ++mismatches[t];
            } else {
                analyse(jobs()[t], round % 2 == 0);
            }
        }
    });
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int round = 0; round < kRounds; ++round) expected += serialText;
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(mismatches[0], 0);
}

// The diagnostics reach the host's callback on the thread of the analysis
// that caused them: a host collecting per thread gets each curve's own
// messages, and nothing reaches standard output.
thread_local std::vector<std::pair<uint32_t, std::string>> receivedHere;

int collectPerThread(CNiraSys *, uint32_t code, uint32_t kind, void *text) {
    if (code == KV_MESSAGE_DIAGNOSTIC) receivedHere.emplace_back(kind, static_cast<const char *>(text));
    return 0;
}

TEST(AnalysisThreads, DiagnosticsReachTheCallbackOnTheThreadOfTheirCurve) {
    Job failing = jobs()[0];
    failing.guinierCount = 0;  // singular solve, status -1
    const std::vector<std::pair<uint32_t, std::string>> perAnalysis = {
        {KV_DIAGNOSTIC_SINGULAR_FIT, "GAUSSJ: Singular Matrix-2\n"}, {KV_DIAGNOSTIC_GUINIER_FAILED, "error -1 ExtraGuinier"}};
    const MessageCallback previous = KV_SetCallback(&collectPerThread);
    std::vector<std::vector<std::pair<uint32_t, std::string>>> received(kThreads);
    testing::internal::CaptureStdout();
    runTogether(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round) analyse(t == 0 ? failing : jobs()[t], true);
        received[t] = receivedHere;
    });
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    KV_SetCallback(previous);
    EXPECT_EQ(printed, "");
    std::vector<std::pair<uint32_t, std::string>> expected;
    for (int round = 0; round < kRounds; ++round) expected.insert(expected.end(), perAnalysis.begin(), perAnalysis.end());
    EXPECT_EQ(received[0], expected);
    for (int t = 1; t < kThreads; ++t) EXPECT_TRUE(received[t].empty()) << "thread " << t;
    EXPECT_NE(std::string(KV_DiagnosticText(KV_DIAGNOSTIC_SINGULAR_FIT)).find("singular"), std::string::npos);
    EXPECT_STREQ(KV_DiagnosticText(KV_DIAGNOSTIC_NUMERIC_FUNCTION + 1), "");
}

// Before analyses had engine contexts of their own, an analysis between two
// steps released the host's work vectors and its next step was refused.
TEST(AnalysisBesideHostFit, AnalysesBetweenStepsLeaveTheHostsFitAsItWas) {
    const HostTrace alone = hostGuinierFit([] {});
    Results results;
    const HostTrace interleaved = hostGuinierFit([&] {
        results = analyse(jobs()[5], true);
        results = analyse(jobs()[6], false);
    });
    EXPECT_EQ(interleaved.words, alone.words);
    EXPECT_TRUE(sameBits(results, analyse(jobs()[6], false)));
    EXPECT_FALSE(tavrix::sas::engineHoldsWorkVectors());
}

TEST(AnalysisThreads, HostFitRunsWhileOtherThreadsAnalyse) {
    const HostTrace alone = hostGuinierFit([] {});
    std::vector<Results> serial;
    for (const Job &job : jobs()) serial.push_back(analyse(job, true));
    HostTrace beside;
    std::vector<int> mismatches(kThreads, 0);
    runTogether(kThreads, [&](int t) {
        if (t == 0) {
            beside = hostGuinierFit([] { std::this_thread::yield(); });
            return;
        }
        for (int round = 0; round < kRounds; ++round)
            if (!sameBits(analyse(jobs()[t], true), serial[t])) ++mismatches[t];
    });
    EXPECT_EQ(beside.words, alone.words);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// The analysis no longer swaps GSL's process-wide error handler around its
// error-function call: concurrent swaps could leave the library's reporter
// installed for good. The host's handler stays in place and is never called.
TEST(AnalysisThreads, HostsGslHandlerStaysInstalledAndUnused) {
    hostHandlerCalls = 0;
    gsl_error_handler_t *before = gsl_set_error_handler(&countingHandler);
    runTogether(kThreads, [&](int t) {
        for (int round = 0; round < kRounds; ++round) analyse(jobs()[t], true);
    });
    gsl_error_handler_t *during = gsl_set_error_handler(before);
    EXPECT_EQ(during, &countingHandler);
    EXPECT_EQ(hostHandlerCalls.load(), 0);
}

// What the analysis relies on in GSL: the status form of the error function
// gives the same bits as gsl_sf_erf and never reaches the error handler,
// for ordinary, tiny, huge and special arguments.
TEST(GslErrorFunction, StatusFormGivesTheSameBitsAndNeverReports) {
    hostHandlerCalls = 0;
    gsl_error_handler_t *before = gsl_set_error_handler(&countingHandler);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> arguments = {0.0, -0.0, std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::min(), 1e-300, 0.5, 1.0, 2.0, 5.0, 10.0,
                                     27.0, 1e10, std::numeric_limits<double>::max(), inf,
                                     std::numeric_limits<double>::quiet_NaN()};
    for (int i = 0; i < 2000; ++i) arguments.push_back(std::ldexp(1.0 + i / 2000.0, i % 40 - 30));
    const size_t positive = arguments.size();
    for (size_t i = 0; i < positive; ++i) arguments.push_back(-arguments[i]);
    for (double x : arguments) {
        gsl_sf_result result;
        const int status = gsl_sf_erf_e(x, &result);
        const double plain = gsl_sf_erf(x);
        EXPECT_EQ(status, GSL_SUCCESS) << x;
        EXPECT_EQ(std::memcmp(&result.val, &plain, sizeof plain), 0) << x;
    }
    gsl_set_error_handler(before);
    EXPECT_EQ(hostHandlerCalls.load(), 0);
}
