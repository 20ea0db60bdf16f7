// The Guinier/Porod analysis: its stages' edge cases, the driver's texts and
// result array, and curves with known answers checked against independent
// double-precision computations.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "ScatteringCurves.h"
#include "libTavrix.h"
#include "sas/ExtrapolationFit.h"
#include "sas/LevenbergMarquardt.h"
#include "sas/PorodAtPoints.h"
#include "sas/SasStruct.h"
#include "sas/gslMain.h"

#include <gsl/gsl_errno.h>

namespace {

using tavrix::samples::CurveLayout;
using tavrix::samples::ScatteringCurve;
using tavrix::samples::SphereEnsemble;

constexpr double kPi = 3.141592653589793;
using Results = std::array<float, 48>;


uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool isMissing(float value) { return bitsOf(value) == 0x7FC00000u; }

struct Analysis {
    Results result;
    std::string printed;
};

Analysis analyse(ScatteringCurve curve, int porodCount, int guinierCount) {
    Analysis run;
    run.result.fill(12345.0f);
    testing::internal::CaptureStdout();
    int status = KV_ProcessPorodGuinier(7, porodCount, -3, guinierCount, curve.q.data(), curve.intensity.data(),
                                        curve.error.data(), static_cast<int>(curve.size()), run.result.data());
    std::fflush(stdout);
    run.printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    return run;
}

// A record as the driver starts it.
_extrapolPar clearedRecord(int porodCount = 0, int guinierCount = 0) {
    _extrapolPar record;
    tavrix::sas::clearRecord(record, porodCount, guinierCount);
    return record;
}

template <typename Stage>
std::string printedBy(Stage stage) {
    testing::internal::CaptureStdout();
    stage();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

ScatteringCurve curveOf(std::vector<float> q, std::vector<float> intensity, float relativeError = 0.01f) {
    ScatteringCurve curve;
    curve.q = std::move(q);
    curve.intensity = std::move(intensity);
    for (float i : curve.intensity) curve.error.push_back(std::fabs(i) * relativeError + 1e-6f);
    return curve;
}

const SphereEnsemble &polydisperse() {
    static const SphereEnsemble spheres = tavrix::samples::builtInSpheres();
    return spheres;
}

const ScatteringCurve &polydisperseCurve() {
    static const ScatteringCurve curve = tavrix::samples::builtInCurve();
    return curve;
}

// Spheres of 10 % spread plus a flat background about equal to the Porod
// term at the last point, so that the tail is half background there.
constexpr double kBackground = 5e-3;
const ScatteringCurve &polydisperseCurveWithBackground() {
    static const ScatteringCurve curve = [] {
        CurveLayout layout;
        layout.background = kBackground;
        return tavrix::samples::makeSphereCurve(polydisperse(), layout);
    }();
    return curve;
}

// ---- independent double-precision references ----

struct LinearFit2 {
    double a = 0, b = 0;           // the two parameters
    double varA = 0, varB = 0;     // covariance diagonal, scaled by chi2/(n-2)
    double chi2 = 0;
};

// Weighted least squares of y = a f(x) + b g(x), solved by the normal
// equations in double precision.
template <typename F, typename G>
LinearFit2 weightedFit2(const std::vector<double> &x, const std::vector<double> &y, const std::vector<double> &sigma,
                        F f, G g) {
    double saa = 0, sab = 0, sbb = 0, sya = 0, syb = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 1.0 / (sigma[i] * sigma[i]);
        const double fa = f(x[i]), gb = g(x[i]);
        saa += w * fa * fa;
        sab += w * fa * gb;
        sbb += w * gb * gb;
        sya += w * y[i] * fa;
        syb += w * y[i] * gb;
    }
    const double det = saa * sbb - sab * sab;
    LinearFit2 fit;
    fit.a = (sya * sbb - syb * sab) / det;
    fit.b = (syb * saa - sya * sab) / det;
    for (size_t i = 0; i < x.size(); ++i) {
        const double d = (y[i] - fit.a * f(x[i]) - fit.b * g(x[i])) / sigma[i];
        fit.chi2 += d * d;
    }
    const double scale = x.size() > 2 ? fit.chi2 / (x.size() - 2) : 1.0;
    fit.varA = sbb / det * scale;
    fit.varB = saa / det * scale;
    return fit;
}

struct GuinierReference {
    double i0, rg2, i0Err, rg2Err, reducedChi2;
};

// The Guinier law fitted in double precision: a weighted straight line
// ln I = ln I0 - q^2 Rg^2/3 (weights (I/e)^2) as the start, then Gauss-Newton
// on the intensities themselves, which is the estimator the library uses.
GuinierReference guinierReference(const ScatteringCurve &curve, int count) {
    std::vector<double> x, y, s;
    for (int i = 0; i < count; ++i) {
        x.push_back(curve.q[i]);
        y.push_back(std::log(curve.intensity[i]));
        s.push_back(curve.error[i] / curve.intensity[i]);
    }
    LinearFit2 line = weightedFit2(x, y, s, [](double) { return 1.0; }, [](double q) { return -q * q / 3.0; });
    double i0 = std::exp(line.a), rg2 = line.b;
    double h00 = 0, h01 = 0, h11 = 0, chi2 = 0;
    for (int iteration = 0; iteration < 30; ++iteration) {
        double g0 = 0, g1 = 0;
        h00 = h01 = h11 = chi2 = 0;
        for (int i = 0; i < count; ++i) {
            const double q = curve.q[i], e = curve.error[i];
            const double w = 1.0 / (e * e);
            const double ex = std::exp(-rg2 * q * q / 3.0);
            const double d0 = ex, d1 = -i0 * ex * q * q / 3.0;
            const double r = curve.intensity[i] - i0 * ex;
            g0 += w * r * d0;
            g1 += w * r * d1;
            h00 += w * d0 * d0;
            h01 += w * d0 * d1;
            h11 += w * d1 * d1;
            chi2 += w * r * r;
        }
        const double det = h00 * h11 - h01 * h01;
        i0 += (g0 * h11 - g1 * h01) / det;
        rg2 += (g1 * h00 - g0 * h01) / det;
    }
    const double det = h00 * h11 - h01 * h01;
    const double reduced = chi2 / (count - 2);
    return {i0, rg2, std::sqrt(h11 / det * reduced), std::sqrt(h00 / det * reduced), reduced};
}

struct PorodReference {
    double bg, c4, bgErr, c4Err;
};

// I = Bg + c4 q^-4 over the last `count` points, weighted, in double.
PorodReference porodReference(const ScatteringCurve &curve, int count) {
    std::vector<double> x, y, s;
    for (size_t i = curve.size() - count; i < curve.size(); ++i) {
        x.push_back(curve.q[i]);
        y.push_back(curve.intensity[i]);
        s.push_back(curve.error[i]);
    }
    LinearFit2 fit = weightedFit2(x, y, s, [](double) { return 1.0; }, [](double q) { return std::pow(q, -4.0); });
    return {fit.a, fit.b, std::sqrt(fit.varA), std::sqrt(fit.varB)};
}

double relativeDifference(double value, double reference) { return std::fabs(value / reference - 1.0); }

} // namespace

TEST(AnalysisAbi, EveryAnalysisNameIsExported) {
    EXPECT_EQ(tavrix::test::missingExports({"KV_ProcessPorodGuinier", "PorodGuinier", "ExtraPorod", "ExtraGuinier",
                                            "CalcStructParam", "KV_AnalysisResultName"}),
              std::vector<std::string>{});
}

// The names of the results are the record's field names, each once, a
// value's error right behind it; a record filled with distinct numbers comes
// out at the positions its field names give.
TEST(AnalysisAbi, ResultNamesAreTheRecordsFieldsInResultOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < KV_RESULT_COUNT; ++i) {
        ASSERT_NE(KV_AnalysisResultName(i), nullptr) << i;
        names.emplace_back(KV_AnalysisResultName(i));
    }
    EXPECT_EQ(KV_AnalysisResultName(-1), nullptr);
    EXPECT_EQ(KV_AnalysisResultName(KV_RESULT_COUNT), nullptr);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        if (name.size() > 3 && name.compare(name.size() - 3, 3, "Err") == 0) {
            EXPECT_EQ(names[i - 1] + "Err", name);
        }
    }
    _extrapolPar record;
    float *cells = reinterpret_cast<float *>(&record);
    for (size_t c = 0; c < sizeof record / sizeof(float); ++c) cells[c] = float(c);
    float result[KV_RESULT_COUNT];
    tavrix::sas::copyResults(record, result);
    EXPECT_EQ(names[KV_RESULT_RG], "RG");
    EXPECT_EQ(result[KV_RESULT_RG], record.RG);
    EXPECT_EQ(result[KV_RESULT_I0Err], record.I0Err);
    EXPECT_EQ(result[KV_RESULT_c4], record.c4);
    EXPECT_EQ(result[KV_RESULT_InvByc4Err], record.InvByc4Err);
    EXPECT_EQ(result[KV_RESULT_RSphereErr], record.RSphereErr);
}

// ---- driving the engine ----

namespace {

// y = a0 with its derivative overstated a thousandfold: every step moves a0
// a thousandth of the way to the data, so every step is accepted and the
// damping factor falls tenfold per call until it underflows to 0.
void creepingConstant(float, float *a, float *y, float *derivatives, int, bool *, char *) {
    *y = a[0];
    derivatives[0] = 1000.0f;
}

struct CreepingFit {
    std::vector<float> x{1, 2, 3, 4, 5}, y{1, 1, 1, 1, 1}, sigma{1, 1, 1, 1, 1};
    float a[1] = {0.0f};
    int lista[1] = {0};
    tavrix::sas::OwnedMatrix covariance{1, 1}, curvature{1, 1};
    tavrix::sas::EngineFit problem() {
        return {x.data(), y.data(), sigma.data(), 5, a, 1, lista, 1, covariance.data(), curvature.data(),
                &creepingConstant};
    }
};

} // namespace

// A damping factor of 0 would turn the next step call into a finishing call
// and the one after into work on released storage.
TEST(EngineFit, DampingFactorReachingZeroEndsTheFitCleanly) {
    CreepingFit fail;
    float chiSquare = 0.0f;
    EXPECT_EQ(runEngineFit(fail.problem(), tavrix::sas::OnZeroDamping::Fail, chiSquare),
              tavrix::sas::FitOutcome::DampingReachedZero);
    EXPECT_GT(fail.a[0], 0.0f);
    EXPECT_LT(fail.a[0], 0.1f);

    CreepingFit finish;
    EXPECT_EQ(runEngineFit(finish.problem(), tavrix::sas::OnZeroDamping::Finish, chiSquare),
              tavrix::sas::FitOutcome::Converged);
    EXPECT_EQ(finish.a[0], fail.a[0]);
    EXPECT_FLOAT_EQ(chiSquare, 5.0f * (1.0f - finish.a[0]) * (1.0f - finish.a[0]));
    EXPECT_GT(finish.covariance[0][0], 0.0f);
}

// ---- the Porod model with its powers kept for a fit ----

namespace {

struct PorodValue {
    float y = 0.0f;
    float derivatives[4] = {};
    bool error = false;
    std::string message;
};

template <typename Evaluate>
PorodValue porodValue(Evaluate evaluate) {
    PorodValue v;
    char message[140] = "";
    for (float &d : v.derivatives) d = std::nanf("");
    evaluate(&v.y, v.derivatives, &v.error, message);
    v.message = message;
    return v;
}

void expectSameBits(const PorodValue &kept, const PorodValue &porod, bool exponentFitted) {
    EXPECT_EQ(kept.error, porod.error);
    EXPECT_EQ(kept.message, porod.message);
    if (porod.error) return;
    EXPECT_EQ(bitsOf(kept.y), bitsOf(porod.y));
    for (int k = 0; k < (exponentFitted ? 4 : 3); ++k)
        EXPECT_EQ(bitsOf(kept.derivatives[k]), bitsOf(porod.derivatives[k])) << "derivative " << k;
}

} // namespace

// Every value the kept powers give is Porod's own, for points Porod refuses
// or that are not numbers, for parameters that are not numbers, and for an
// exponent changed after the powers were taken (which must not be served the
// powers of the old one).
TEST(PorodAtPoints, GivesPorodsValuesBitForBit) {
    const float nan = std::nanf(""), inf = INFINITY;
    std::vector<float> q{0.05f, 0.3f, 1e-30f, 7.0f, 0.0f, -0.2f, nan, inf, 0.125f};
    const std::vector<std::array<float, 3>> fitted{
        {0.01f, 0.0f, 2e-4f}, {-3.0f, 0.5f, 1.0f}, {nan, 0.0f, 2e-4f}, {0.01f, nan, 2e-4f}, {0.01f, 0.0f, nan},
        {inf, 0.0f, -inf}};
    for (float alpha : {0.0f, 0.25f, -1.5f, nan}) {
        for (bool exponentFitted : {false, true}) {
            const tavrix::sas::PorodAtPoints kept(q.data(), static_cast<int>(q.size()), alpha, exponentFitted);
            ASSERT_TRUE(kept.valid());
            for (const auto &p : fitted) {
                for (float exponent : {alpha, 0.5f}) {
                    float a[4] = {p[0], p[1], p[2], exponent};
                    for (int i = 0; i < static_cast<int>(q.size()); ++i) {
                        SCOPED_TRACE(testing::Message() << "alpha " << alpha << " a3 " << exponent << " q " << q[i]
                                                        << " a " << p[0] << " " << p[1] << " " << p[2]);
                        const PorodValue fromKept = porodValue([&](float *y, float *d, bool *error, char *m) {
                            kept.evaluate(i, q[i], a, y, d, 4, error, m);
                        });
                        const PorodValue fromPorod = porodValue(
                            [&](float *y, float *d, bool *error, char *m) { Porod(q[i], a, y, d, 4, error, m); });
                        expectSameBits(fromKept, fromPorod, exponentFitted);
                    }
                }
            }
        }
    }
}

// The Porod stage's fit through the kept powers ends where the same fit
// through Porod ends, bit for bit, for a held exponent of 0 and of 0.3.
TEST(PorodAtPoints, FitEndsWhereTheFitThroughPorodEnds) {
    const ScatteringCurve &c = polydisperseCurveWithBackground();
    const int n = 100;
    std::vector<float> q(c.q.end() - n, c.q.end()), y(c.intensity.end() - n, c.intensity.end()),
        sigma(c.error.end() - n, c.error.end());
    for (float alpha : {0.0f, 0.3f}) {
        struct Run {
            float a[4];
            int lista[4] = {0, 2, 1, 3};
            tavrix::sas::OwnedMatrix covariance{4, 4}, curvature{4, 4};
            float chiSquare = 0.0f;
            tavrix::sas::FitOutcome outcome{};
        } plain, kept;
        const tavrix::sas::PorodAtPoints model(q.data(), n, alpha, false);
        for (Run *run : {&plain, &kept}) {
            const float start[4] = {0.004f, 0.0f, 3e-5f, alpha};
            std::memcpy(run->a, start, sizeof start);
            tavrix::sas::EngineFit fit{q.data(), y.data(), sigma.data(), n, run->a, 4, run->lista, 2,
                                       run->covariance.data(), run->curvature.data(), &Porod};
            if (run == &kept) fit.pointModel = &model;
            run->outcome = runEngineFit(fit, tavrix::sas::OnZeroDamping::Finish, run->chiSquare);
        }
        ASSERT_EQ(plain.outcome, tavrix::sas::FitOutcome::Converged);
        EXPECT_EQ(kept.outcome, plain.outcome);
        EXPECT_EQ(bitsOf(kept.chiSquare), bitsOf(plain.chiSquare));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(bitsOf(kept.a[i]), bitsOf(plain.a[i])) << i;
            for (int j = 0; j < 4; ++j)
                EXPECT_EQ(bitsOf(kept.covariance[i][j]), bitsOf(plain.covariance[i][j])) << i << "," << j;
        }
    }
}

// The engine's own fits keep their chi-square sums in local variables. After
// its first call (the initial sums and one step) the curvature and
// chi-square it holds are those of the exported chi-square function, which
// keeps its sums in the caller's arrays, at the parameters it holds.
TEST(EngineFit, LocalSumsAreTheExportedFunctionsSums) {
    const ScatteringCurve &c = polydisperseCurve();
    const int n = 40;
    std::vector<float> q(c.q.begin(), c.q.begin() + n), y(c.intensity.begin(), c.intensity.begin() + n),
        sigma(c.error.begin(), c.error.begin() + n);
    std::vector<bool> accepted;
    for (float rg2 : {150.0f, 1e5f}) {
        float a[2] = {1000.0f, rg2}, gradient[2], exported = 0.0f, local = 0.0f, lambda = -1.0f;
        int lista[2] = {0, 1};
        tavrix::sas::OwnedMatrix expected(2, 2), curvature(2, 2), covariance(2, 2);
        bool error = false;
        tavrix::sas::EngineContext engine;
        tavrix::sas::levenbergMarquardtCall(engine, q.data(), y.data(), sigma.data(), n, a, 2, lista, 2,
                                            covariance.data(), curvature.data(), &local, &Guinier, &lambda, &error);
        ASSERT_FALSE(error);
        tavrix::sas::releaseWorkVectors(engine);
        accepted.push_back(lambda < 0.001f);
        SASFIT2mrqcof(nullptr, q.data(), y.data(), sigma.data(), n, a, 2, lista, 2, expected.data(), gradient,
                      &exported, &Guinier, &error);
        ASSERT_FALSE(error);
        EXPECT_EQ(bitsOf(local), bitsOf(exported)) << rg2;
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                EXPECT_EQ(bitsOf(curvature[j][k]), bitsOf(expected[j][k])) << rg2 << ": " << j << "," << k;
    }
    // A first step that was accepted (the sums of the step's own parameters)
    // and one that was not (the initial sums).
    EXPECT_EQ(accepted, (std::vector<bool>{true, false}));
}

// ---- GSL error reporting ----

namespace {

int hostHandlerCalls = 0;
void hostGslHandler(const char *, const char *, int, int) { ++hostHandlerCalls; }

} // namespace

// A GSL error inside the library prints "<file>:<line> <reason> <errno>"
// (no line end) and returns instead of aborting; the host's own handler is
// back in place afterwards.
TEST(GslReporting, PrintsAndReturnsThenRestoresTheHostsHandler) {
    gsl_error_handler_t *before = gsl_set_error_handler(&hostGslHandler);
    std::string printed = printedBy([] {
        tavrix::sas::GslErrorReporting reporting;
        gsl_error("domain error", "erf.c", 42, GSL_EDOM);
    });
    EXPECT_EQ(printed, "erf.c:42 domain error 1");
    EXPECT_EQ(hostHandlerCalls, 0);
    gsl_error("after", "x.c", 1, GSL_EDOM);
    EXPECT_EQ(hostHandlerCalls, 1);
    gsl_set_error_handler(before);
}

// ---- Guinier stage ----

TEST(GuinierStage, SkipsZeroIntensitiesAndKeepsCountingPointsThatCount) {
    ScatteringCurve withZeros = polydisperseCurve();
    withZeros.intensity[1] = 0.0f;
    withZeros.intensity[4] = 0.0f;
    ScatteringCurve compacted = withZeros;
    for (int i : {4, 1}) {
        compacted.q.erase(compacted.q.begin() + i);
        compacted.intensity.erase(compacted.intensity.begin() + i);
        compacted.error.erase(compacted.error.begin() + i);
    }
    _extrapolPar a = clearedRecord(0, 20), b = clearedRecord(0, 20);
    a.BgErr = b.BgErr = 0.0f;
    ASSERT_EQ(ExtraGuinier(a, withZeros.q.data(), withZeros.intensity.data(), withZeros.error.data(), 1000), 0);
    ASSERT_EQ(ExtraGuinier(b, compacted.q.data(), compacted.intensity.data(), compacted.error.data(), 998), 0);
    EXPECT_EQ(a.GuinierCount, 20);
    EXPECT_EQ(bitsOf(a.RG), bitsOf(b.RG));
    EXPECT_EQ(bitsOf(a.I0), bitsOf(b.I0));
    EXPECT_EQ(bitsOf(a.RGErr), bitsOf(b.RGErr));
}

TEST(GuinierStage, FewerQualifyingPointsThanAskedUsesThoseFound) {
    const ScatteringCurve &curve = polydisperseCurve();
    std::vector<float> q(curve.q.begin(), curve.q.begin() + 12), i(curve.intensity.begin(), curve.intensity.begin() + 12),
        e(curve.error.begin(), curve.error.begin() + 12);
    i[0] = 0.0f;
    _extrapolPar record = clearedRecord(0, 30);
    record.BgErr = 0.0f;
    ASSERT_EQ(ExtraGuinier(record, q.data(), i.data(), e.data(), 12), 0);
    EXPECT_EQ(record.GuinierCount, 11);
    EXPECT_GT(record.GuinierChi2, 0.0f);
}

TEST(GuinierStage, TwoPointsLeaveNoDegreesOfFreedomAndErrorsUnscaled) {
    const ScatteringCurve &curve = polydisperseCurve();
    _extrapolPar record = clearedRecord(0, 2);
    record.BgErr = 0.25f;
    ScatteringCurve c = curve;
    ASSERT_EQ(ExtraGuinier(record, c.q.data(), c.intensity.data(), c.error.data(), 1000), 0);
    EXPECT_EQ(record.GuinierCount, 2);
    EXPECT_EQ(record.GuinierChi2, -1.0f);
    EXPECT_GT(record.ParamErr[1], 0.0f);
    EXPECT_EQ(record.RG2Err, record.ParamErr[1]);
    EXPECT_EQ(record.I0Err, sqrtf(record.ParamErr[0] * record.ParamErr[0] + 0.25f * 0.25f));
    // Two points fix the law exactly: the radius follows from their ratio.
    const double exact = std::sqrt(3.0 * std::log(static_cast<double>(c.intensity[0]) / c.intensity[1]) /
                                   (static_cast<double>(c.q[1]) * c.q[1] - static_cast<double>(c.q[0]) * c.q[0]));
    EXPECT_NEAR(record.RG, exact, exact * 1e-3);
}

TEST(GuinierStage, WithoutPointsFailsAndMarksRadiusAndIntensityUndetermined) {
    ScatteringCurve c = polydisperseCurve();
    _extrapolPar record = clearedRecord(0, 0);
    record.BgErr = 0.0f;
    int status = 0;
    std::string printed = printedBy(
        [&] { status = ExtraGuinier(record, c.q.data(), c.intensity.data(), c.error.data(), 1000); });
    EXPECT_EQ(status, -1);
    EXPECT_NE(printed.find("GAUSSJ: Singular Matrix-2"), std::string::npos) << printed;
    EXPECT_EQ(record.RG, -1.0f);
    EXPECT_EQ(record.I0, -1.0f);
    EXPECT_TRUE(isMissing(record.RGErr));
    EXPECT_TRUE(isMissing(record.I0Err));
    EXPECT_EQ(record.GuinierCount, 0);
}

TEST(GuinierStage, RisingCurveGivesNegativeRg2PositiveRadiusAndUndefinedError) {
    std::vector<float> q, i;
    for (int k = 1; k <= 10; ++k) {
        q.push_back(0.01f * k);
        i.push_back(static_cast<float>(100.0 * std::exp(400.0 * (0.01 * k) * (0.01 * k) / 3.0) * (1 + 1e-3 * (k % 3))));
    }
    ScatteringCurve c = curveOf(q, i);
    _extrapolPar record = clearedRecord(0, 10);
    record.BgErr = 0.0f;
    record.Param[2] = 7.0f;
    record.Param[3] = 0.0f;
    ASSERT_EQ(ExtraGuinier(record, c.q.data(), c.intensity.data(), c.error.data(), 10), 0);
    EXPECT_LT(record.RG2, 0.0f);
    EXPECT_EQ(record.RG, sqrtf(-record.RG2));
    EXPECT_NEAR(record.RG, 20.0f, 0.5f);
    EXPECT_TRUE(std::isnan(record.RGErr));
    // The Guinier stage works on Param[0] and Param[1] only.
    EXPECT_EQ(record.Param[2], 7.0f);
    EXPECT_EQ(record.Param[3], 0.0f);
}

// ---- Porod stage ----

TEST(PorodStage, ZeroIntensitiesInTheWindowAreDroppedWithoutWideningIt) {
    ScatteringCurve c = polydisperseCurve();
    c.intensity[999] = 0.0f;
    c.intensity[950] = 0.0f;
    c.intensity[899] = 0.0f;  // just outside a window of 100
    _extrapolPar record = clearedRecord(100, 0);
    ASSERT_EQ(ExtraPorod(record, c.q.data(), c.intensity.data(), c.error.data(), 1000), 0);
    EXPECT_EQ(record.PorodCount, 98);
}

TEST(PorodStage, WindowLargerThanTheCurveTakesTheWholeCurve) {
    const ScatteringCurve &full = polydisperseCurve();
    ScatteringCurve tail;
    tail.q.assign(full.q.end() - 50, full.q.end());
    tail.intensity.assign(full.intensity.end() - 50, full.intensity.end());
    tail.error.assign(full.error.end() - 50, full.error.end());
    _extrapolPar wide = clearedRecord(5000, 0), exact = clearedRecord(50, 0);
    ASSERT_EQ(ExtraPorod(wide, tail.q.data(), tail.intensity.data(), tail.error.data(), 50), 0);
    ASSERT_EQ(ExtraPorod(exact, tail.q.data(), tail.intensity.data(), tail.error.data(), 50), 0);
    EXPECT_EQ(wide.PorodCount, 50);
    EXPECT_EQ(bitsOf(wide.c4), bitsOf(exact.c4));
    EXPECT_EQ(bitsOf(wide.Bg), bitsOf(exact.Bg));
}

TEST(PorodStage, TwoPointsLeaveNoDegreesOfFreedomAndErrorsUnscaled) {
    ScatteringCurve c = polydisperseCurve();
    _extrapolPar record = clearedRecord(2, 0);
    ASSERT_EQ(ExtraPorod(record, c.q.data(), c.intensity.data(), c.error.data(), 1000), 0);
    EXPECT_EQ(record.PorodCount, 2);
    EXPECT_EQ(record.PorodChi2, -1.0f);
    EXPECT_GT(record.ParamErr[0], 0.0f);
    EXPECT_EQ(record.BgErr, record.ParamErr[0]);
    EXPECT_EQ(record.c4Err, record.ParamErr[2]);
}

TEST(PorodStage, HeldLinearTermAndExponentComeBackUnchanged) {
    ScatteringCurve c = polydisperseCurve();
    _extrapolPar record = clearedRecord(100, 0);
    record.Param[1] = 0.0f;
    record.Param[3] = 0.25f;
    ASSERT_EQ(ExtraPorod(record, c.q.data(), c.intensity.data(), c.error.data(), 1000), 0);
    EXPECT_EQ(record.Param[1], 0.0f);
    EXPECT_EQ(record.Param[3], 0.25f);
    EXPECT_EQ(record.Alpha, 0.25f);
    EXPECT_EQ(record.ParamErr[1], 0.0f);
    EXPECT_EQ(record.ParamErr[3], 0.0f);
    EXPECT_EQ(record.ParamFit[0] + 2 * record.ParamFit[1] + 4 * record.ParamFit[2] + 8 * record.ParamFit[3], 5);
}

TEST(PorodStage, NonPositiveQIsRefusedByTheModel) {
    ScatteringCurve c = curveOf({0.0f, 0.1f, 0.2f}, {5.0f, 4.0f, 3.0f});
    _extrapolPar record = clearedRecord(3, 0);
    int status = 0;
    std::string printed =
        printedBy([&] { status = ExtraPorod(record, c.q.data(), c.intensity.data(), c.error.data(), 3); });
    EXPECT_EQ(status, -1);
    EXPECT_NE(printed.find("Porod: Q must be > 0; actual Q-value: 0"), std::string::npos) << printed;
    EXPECT_EQ(record.PorodCount, 3);
    EXPECT_TRUE(isMissing(record.Bg));
    EXPECT_TRUE(isMissing(record.PorodChi2));
}

// ---- structural parameters ----

namespace {

// A record as the two fits would leave it, with round numbers.
_extrapolPar fittedRecord(float alpha) {
    _extrapolPar r = clearedRecord();
    r.I0 = 100.0f;
    r.I0Err = 1.0f;
    r.RG = 2.0f;
    r.RG2 = 4.0f;
    r.RG2Err = 0.2f;
    r.Bg = 0.0f;
    r.BgErr = 0.0f;
    r.c4 = 8.0f;
    r.c4Err = 0.5f;
    r.Alpha = alpha;
    return r;
}

struct PorodPiecesCase {
    const char *name;
    float alpha;
    bool intI, iI, inv, errors;
};

class StructParamPorodPieces : public testing::TestWithParam<PorodPiecesCase> {};

} // namespace

TEST_P(StructParamPorodPieces, ArePresentOnlyWhereTheirIntegralConverges) {
    const PorodPiecesCase &c = GetParam();
    std::vector<float> q = {0.1f, 0.5f, 2.0f}, i = {90.0f, 40.0f, 1.0f}, e = {1.0f, 1.0f, 0.1f};
    _extrapolPar r = fittedRecord(c.alpha);
    ASSERT_EQ(CalcStructParam(r, q.data(), i.data(), e.data(), 3), 0);
    const double p = 4.0 - c.alpha, q1 = 2.0;
    auto tail = [&](double amplitude, int k) { return amplitude * std::pow(q1, k + 1 - p) / (p - k - 1); };
    EXPECT_FLOAT_EQ(r.intIPorod, c.intI ? tail(8, 0) : 0.0);
    EXPECT_FLOAT_EQ(r.iIPorod, c.iI ? tail(8, 1) : 0.0);
    EXPECT_FLOAT_EQ(r.InvPorod, c.inv ? tail(8, 2) : 0.0);
    EXPECT_FLOAT_EQ(r.intIPorodErr, c.errors ? tail(0.5, 0) : 0.0);
    EXPECT_FLOAT_EQ(r.iIPorodErr, c.errors ? tail(0.5, 1) : 0.0);
    EXPECT_FLOAT_EQ(r.InvPorodErr, c.errors ? tail(0.5, 2) : 0.0);
    if (c.alpha == 0.0f) {
        EXPECT_FLOAT_EQ(r.intIPorod, 8.0 / (3 * 8));
        EXPECT_FLOAT_EQ(r.iIPorod, 8.0 / (2 * 4));
        EXPECT_FLOAT_EQ(r.InvPorod, 8.0 / 2);
    }
    if (c.alpha == 2.0f) {
        EXPECT_FLOAT_EQ(r.intIPorod, 8.0 / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Alpha, StructParamPorodPieces,
                         testing::Values(PorodPiecesCase{"Alpha0", 0.0f, true, true, true, true},
                                         PorodPiecesCase{"Alpha1p5", 1.5f, true, true, false, false},
                                         PorodPiecesCase{"Alpha2", 2.0f, true, false, false, false},
                                         PorodPiecesCase{"AlphaNaN", std::nanf(""), false, false, false, false}),
                         [](const testing::TestParamInfo<PorodPiecesCase> &info) { return info.param.name; });

namespace {

struct ZeroCheckCase {
    const char *name;
    std::function<void(_extrapolPar &, std::vector<float> &q, std::vector<float> &i)> setUp;
    int status;
    const char *printed;
};

class StructParamZeroChecks : public testing::TestWithParam<ZeroCheckCase> {};

} // namespace

// The data q = 0, 1, 2 with I = 0, 1, b gives the trapezoid sums
// intI = 1 + b/2, iI = 1 + b, Invariant = 1 + 2b (no Guinier part at qMin = 0,
// no background, and no Porod part for Alpha 3), so each sum can be made 0
// in turn.
TEST_P(StructParamZeroChecks, ReportInOrderAndStopThere) {
    const ZeroCheckCase &c = GetParam();
    std::vector<float> q = {0.0f, 1.0f, 2.0f}, i = {0.0f, 1.0f, 1.0f}, e = {0.1f, 0.1f, 0.1f};
    _extrapolPar r = fittedRecord(3.0f);
    c.setUp(r, q, i);
    int status = 0;
    std::string printed = printedBy([&] { status = CalcStructParam(r, q.data(), i.data(), e.data(), 3); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed, std::string(c.printed) + (c.status != 0 ? "\n" : ""));
    EXPECT_EQ(isMissing(r.RSphere), c.status != 0);
    EXPECT_EQ(isMissing(r.intIGuinier), c.status == -1);
    EXPECT_EQ(isMissing(r.intI), c.status == -1 || c.status == -2);
    EXPECT_EQ(isMissing(r.c4ByInv), c.status != 0 && c.status != -8);
    EXPECT_FALSE(isMissing(r.iIGuinierErr));
}

INSTANTIATE_TEST_SUITE_P(
    Order, StructParamZeroChecks,
    testing::Values(
        ZeroCheckCase{"None", [](_extrapolPar &, auto &, auto &) {}, 0, ""},
        ZeroCheckCase{"RadiusBeforeIntensity", [](_extrapolPar &r, auto &, auto &) { r.RG = 0; r.I0 = 0; }, -1,
                      "StructParDataFit: EP.RG == 0"},
        ZeroCheckCase{"Intensity", [](_extrapolPar &r, auto &, auto &) { r.I0 = 0; }, -2,
                      "StructParDataFit: EP.I0 == 0"},
        ZeroCheckCase{"InvariantBeforeTheOthers",
                      [](_extrapolPar &r, auto &, auto &i) { i[1] = 0; i[2] = 0; r.c4 = 0; }, -3,
                      "StructParDataFit: EP.Invariant == 0"},
        ZeroCheckCase{"Amplitude", [](_extrapolPar &r, auto &, auto &) { r.c4 = 0; }, -4,
                      "StructParDataFit: EP.c4 == 0"},
        ZeroCheckCase{"FirstMomentBeforeIntegral", [](_extrapolPar &, auto &, auto &i) { i[2] = -1; }, -5,
                      "StructParDataFit: EP.iI == 0"},
        ZeroCheckCase{"Integral", [](_extrapolPar &, auto &, auto &i) { i[2] = -2; }, -6,
                      "StructParDataFit: EP.intI == 0"},
        ZeroCheckCase{"VolumeUnderflow",
                      [](_extrapolPar &r, auto &, auto &i) { r.I0 = 1e-30f; i[1] = 1e20f; i[2] = 1e20f; }, -8,
                      "StructParDataFit: EP.VP == 0"}),
    [](const testing::TestParamInfo<ZeroCheckCase> &info) { return info.param.name; });

TEST(StructParam, RadiusAndIntensityOfMinusOnePassTheirChecks) {
    std::vector<float> q = {0.1f, 0.5f, 2.0f}, i = {90.0f, 40.0f, 1.0f}, e = {1.0f, 1.0f, 0.1f};
    _extrapolPar r = fittedRecord(0.0f);
    r.RG = -1.0f;
    r.I0 = -1.0f;
    ASSERT_EQ(CalcStructParam(r, q.data(), i.data(), e.data(), 3), 0);
    EXPECT_LT(r.VP, 0.0f);
    EXPECT_FLOAT_EQ(r.RSphere, std::cbrt(std::fabs(r.VP) * 3.0 / (4.0 * kPi)));
}

TEST(StructParam, OnePointHasNoMeasuredRange) {
    std::vector<float> q = {0.5f}, i = {40.0f}, e = {1.0f};
    _extrapolPar r = fittedRecord(0.0f);
    r.Bg = 3.0f;
    r.BgErr = 0.5f;
    ASSERT_EQ(CalcStructParam(r, q.data(), i.data(), e.data(), 1), 0);
    EXPECT_EQ(r.qMin, r.qMax);
    for (float part : {r.intIData, r.intIDataErr, r.iIData, r.iIDataErr, r.InvData, r.InvDataErr})
        EXPECT_EQ(part, 0.0f);
}

// A curve that is nothing but its background integrates to 0 over the data
// (up to the trapezoid rule's own error), and the background's error enters
// each measured part as BgErr/3 times its q range: BgErr (qMax - qMin)/3,
// BgErr (qMax^2 - qMin^2)/3, BgErr (qMax^3 - qMin^3)/3.
TEST(StructParam, FlatBackgroundIsSubtractedExactlyOverTheData) {
    std::vector<float> q = {1.0f, 2.0f, 3.0f}, i = {2.0f, 2.0f, 2.0f}, e = {0.0f, 0.0f, 0.0f};
    _extrapolPar r = fittedRecord(0.0f);
    r.Bg = 2.0f;
    r.BgErr = 1.0f;
    ASSERT_EQ(CalcStructParam(r, q.data(), i.data(), e.data(), 3), 0);
    EXPECT_FLOAT_EQ(r.intIData, 0.0f);
    EXPECT_EQ(r.iIData, 0.0f);
    // The trapezoid rule overestimates the integral of 2 q^2 (18 against 52/3).
    EXPECT_FLOAT_EQ(r.InvData, 18.0 - 52.0 / 3.0);
    EXPECT_FLOAT_EQ(r.intIDataErr, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(r.iIDataErr, 8.0f / 3.0f);
    EXPECT_FLOAT_EQ(r.InvDataErr, 26.0f / 3.0f);
}

// ---- the driver ----

TEST(Driver, OutOfRangeCountsGiveMissingResultsWithoutReadingTheArrays) {
    for (auto counts : {std::array<int, 3>{0, 10, 10}, {-1, 10, 10}, {5, -1, 10}, {5, 10, -1}}) {
        Results result;
        result.fill(1.0f);
        EXPECT_EQ(KV_ProcessPorodGuinier(0, counts[1], 0, counts[2], nullptr, nullptr, nullptr, counts[0],
                                         result.data()),
                  0);
        for (float value : result) EXPECT_TRUE(isMissing(value));
    }
}

TEST(Driver, SpareArgumentsHaveNoEffect) {
    ScatteringCurve c = polydisperseCurve();
    Results a, b;
    KV_ProcessPorodGuinier(0, 100, 0, 30, c.q.data(), c.intensity.data(), c.error.data(), 1000, a.data());
    KV_ProcessPorodGuinier(-77, 100, 1 << 30, 30, c.q.data(), c.intensity.data(), c.error.data(), 1000, b.data());
    for (int k = 0; k < 48; ++k) EXPECT_EQ(bitsOf(a[k]), bitsOf(b[k])) << k;
    EXPECT_EQ(PorodGuinier(1, 100, 2, 30, c.q.data(), c.intensity.data(), c.error.data(), 1000, b.data()), 0);
    for (int k = 0; k < 48; ++k) EXPECT_EQ(bitsOf(a[k]), bitsOf(b[k])) << k;
}

TEST(Driver, SuccessfulAnalysisPrintsNothingAndFillsEveryResult) {
    Analysis run = analyse(polydisperseCurve(), 100, 30);
    EXPECT_EQ(run.printed, "");
    for (int k = 0; k < 48; ++k) EXPECT_TRUE(std::isfinite(run.result[k])) << k;
}

TEST(Driver, FailedGuinierStageIsReportedAndLaterStagesStillRun) {
    Analysis run = analyse(polydisperseCurve(), 100, 0);
    EXPECT_NE(run.printed.find("error -1 ExtraGuinier"), std::string::npos) << run.printed;
    EXPECT_EQ(run.printed.find("ExtraPorod"), std::string::npos);
    EXPECT_EQ(run.result[KV_RESULT_I0], -1.0f);
    EXPECT_EQ(run.result[KV_RESULT_RG], -1.0f);
    EXPECT_TRUE(isMissing(run.result[KV_RESULT_GuinierChi2]));
    EXPECT_TRUE(isMissing(run.result[KV_RESULT_I0Err]));
    EXPECT_TRUE(isMissing(run.result[KV_RESULT_RGErr]));
    // The measured-range parts do not depend on the Guinier fit; the parts
    // below qMin and everything built on them are unknown without it.
    EXPECT_TRUE(std::isfinite(run.result[KV_RESULT_Bg]));
    EXPECT_TRUE(std::isfinite(run.result[KV_RESULT_InvData]));
    EXPECT_TRUE(std::isfinite(run.result[KV_RESULT_InvPorod]));
    EXPECT_TRUE(std::isnan(run.result[KV_RESULT_InvGuinier]));
    EXPECT_TRUE(std::isnan(run.result[KV_RESULT_Invariant]));
    EXPECT_TRUE(std::isnan(run.result[KV_RESULT_VP]));
}

TEST(Driver, ZeroRadiusStopsTheStructuralStageWithBothTexts) {
    // A flat low-q end of intensity 1: ln I is 0 at every point, so the first
    // estimate is exactly I0 = 1, Rg^2 = 0, which fits exactly and is kept.
    ScatteringCurve c = curveOf({0.01f, 0.02f, 0.03f, 0.04f, 0.1f, 0.2f, 0.3f}, {1, 1, 1, 1, 0.5f, 0.2f, 0.1f});
    Analysis run = analyse(c, 3, 4);
    EXPECT_EQ(run.printed, "StructParDataFit: EP.RG == 0\nerror -1 CalcStructParam");
    EXPECT_EQ(run.result[KV_RESULT_RG], 0.0f);
    EXPECT_EQ(run.result[KV_RESULT_RGErr], 0.0f);
    EXPECT_EQ(run.result[KV_RESULT_I0], 1.0f);
    for (int k = KV_RESULT_qMin; k <= KV_RESULT_iIGuinierErr; ++k) EXPECT_TRUE(std::isfinite(run.result[k])) << k;
    for (int k = KV_RESULT_intIGuinier; k < 48; ++k) EXPECT_TRUE(isMissing(run.result[k])) << k;
}

TEST(Driver, FailedPorodStageLeavesItsResultsMissing) {
    ScatteringCurve c = polydisperseCurve();
    c.q[999] = 0.0f;  // refused by the Porod model
    Analysis run = analyse(c, 100, 30);
    EXPECT_NE(run.printed.find("error -1 ExtraPorod"), std::string::npos) << run.printed;
    for (int k : {KV_RESULT_PorodChi2, KV_RESULT_Bg, KV_RESULT_BgErr, KV_RESULT_c4, KV_RESULT_c4Err}) EXPECT_TRUE(isMissing(run.result[k])) << k;
    EXPECT_TRUE(std::isfinite(run.result[KV_RESULT_RG]));
}

// ---- curves with known answers ----

// A homogeneous sphere: the fitted Rg and I0 are the least-squares optimum of
// the Guinier law on the same points (an independent double-precision fit),
// and that optimum lies above the true radius of gyration by the law's own
// bias, which grows with the window's end qmax Rg.
TEST(KnownAnswer, SphereGuinierFitMatchesDoublePrecisionFitAndTheLawsBias) {
    const SphereEnsemble sphere(50.0, 0.0, 1000.0);
    const ScatteringCurve curve = tavrix::samples::makeSphereCurve(sphere, CurveLayout{});
    const double rgTrue = std::sqrt(0.6) * 50.0;
    EXPECT_NEAR(sphere.radiusOfGyration(), rgTrue, 1e-12);
    EXPECT_NEAR(sphere.porodVolume(), 4.0 / 3.0 * kPi * 125000.0, 1e-6);
    struct Window {
        int points;
        double biasLow, biasHigh;  // relative Rg bias of the Guinier law
    };
    // Windows ending at qmax Rg = 0.78 and 1.29; measured biases +0.72 % and
    // +1.93 % in Rg, +0.04 % and +0.28 % in I0.
    for (Window w : {Window{28, 0.005, 0.009}, Window{50, 0.017, 0.021}}) {
        const double qRgMax = curve.q[w.points - 1] * rgTrue;
        Analysis run = analyse(curve, 100, w.points);
        GuinierReference ref = guinierReference(curve, w.points);
        // Measured agreement with the double-precision optimum: 4e-8 (Rg) and
        // 7e-9 (I0).
        EXPECT_LT(relativeDifference(run.result[KV_RESULT_RG], std::sqrt(ref.rg2)), 1e-6) << qRgMax;
        EXPECT_LT(relativeDifference(run.result[KV_RESULT_I0], ref.i0), 1e-6) << qRgMax;
        const double bias = run.result[KV_RESULT_RG] / rgTrue - 1.0;
        EXPECT_GT(bias, w.biasLow) << qRgMax;
        EXPECT_LT(bias, w.biasHigh) << qRgMax;
        EXPECT_LT(relativeDifference(run.result[KV_RESULT_I0], 1000.0), 4e-3) << qRgMax;
    }
}

// Spheres with a 10 % spread of radii, noiseless: the oscillations of the
// tail are washed out and the Porod law holds.
TEST(KnownAnswer, PolydisperseSphereInvariantVolumeAndPorodConstant) {
    const SphereEnsemble &spheres = polydisperse();
    for (bool withBackground : {false, true}) {
        SCOPED_TRACE(withBackground ? "flat background" : "no background");
        const ScatteringCurve &curve = withBackground ? polydisperseCurveWithBackground() : polydisperseCurve();
        Analysis run = analyse(curve, 100, 30);
        const Results &r = run.result;
        // Measured: invariant 0.005 %, Porod volume 0.05 %, c4 0.18 % (the
        // q^-6 term of the sphere's tail), Bg within 0.08 % of the Porod term
        // at the last point, Rg +0.72 % (the Guinier law's bias).
        EXPECT_LT(relativeDifference(r[KV_RESULT_Invariant], spheres.invariant()), 5e-4);
        EXPECT_LT(relativeDifference(r[KV_RESULT_VP], spheres.porodVolume()), 3e-3);
        EXPECT_LT(relativeDifference(r[KV_RESULT_c4], spheres.porodConstant()), 3e-3);
        const double tailAtEnd = spheres.porodConstant() / std::pow(0.6, 4.0);
        EXPECT_LT(std::fabs(r[KV_RESULT_Bg] - (withBackground ? kBackground : 0.0)), 1e-2 * tailAtEnd);
        EXPECT_LT(relativeDifference(r[KV_RESULT_RG], spheres.radiusOfGyration()), 1e-2);
        // The same points and errors fitted in double precision: measured
        // 4e-8 for c4 and Bg; 8e-4 for their errors, whose scale factor is
        // the chi-square of residuals at the rounding level of the data.
        PorodReference porod = porodReference(curve, 100);
        EXPECT_LT(relativeDifference(r[KV_RESULT_c4], porod.c4), 1e-6);
        EXPECT_LT(std::fabs(r[KV_RESULT_Bg] - porod.bg), 1e-6 * tailAtEnd);
        EXPECT_LT(relativeDifference(r[KV_RESULT_c4Err], porod.c4Err), 3e-3);
        EXPECT_LT(relativeDifference(r[KV_RESULT_BgErr], porod.bgErr), 3e-3);
    }
}

// With 1 % Gaussian noise and a flat background, the errors the analysis
// reports match the scatter of its results over repeated draws.
TEST(KnownAnswer, ReportedErrorsMatchTheScatterOfNoisyDraws) {
    constexpr int kDraws = 200;
    struct Quantity {
        const char *name;
        int index;
        double sum = 0, sumSquares = 0, reportedSum = 0;
    };
    std::vector<Quantity> quantities = {{"I0", KV_RESULT_I0},   {"RG", KV_RESULT_RG},         {"Bg", KV_RESULT_Bg},
                                        {"c4", KV_RESULT_c4},   {"Invariant", KV_RESULT_Invariant}, {"iI", KV_RESULT_iI},
                                        {"intI", KV_RESULT_intI}, {"VP", KV_RESULT_VP},       {"RSphere", KV_RESULT_RSphere}};
    const ScatteringCurve &clean = polydisperseCurveWithBackground();
    for (int draw = 0; draw < kDraws; ++draw) {
        Analysis run = analyse(tavrix::samples::addNoise(clean, 1000 + draw), 100, 30);
        for (Quantity &q : quantities) {
            q.sum += run.result[q.index];
            q.sumSquares += static_cast<double>(run.result[q.index]) * run.result[q.index];
            q.reportedSum += run.result[q.index + 1];
        }
    }
    // Measured ratios of reported error to scatter: 0.87 (intI) to 1.07 (c4);
    // 200 draws estimate a scatter to about 5 %.
    for (const Quantity &q : quantities) {
        const double mean = q.sum / kDraws;
        const double scatter = std::sqrt((q.sumSquares / kDraws - mean * mean) * kDraws / (kDraws - 1));
        const double ratio = q.reportedSum / kDraws / scatter;
        EXPECT_GT(ratio, 0.8) << q.name;
        EXPECT_LT(ratio, 1.2) << q.name;
    }
}

// Entries 10 to 47 recomputed in double precision from the fitted values the
// analysis reports (entries 1 to 9) and the curve.
TEST(KnownAnswer, StructuralResultsMatchDoublePrecisionFormulas) {
    const ScatteringCurve curve = tavrix::samples::addNoise(polydisperseCurveWithBackground(), 7);
    Analysis run = analyse(curve, 100, 30);
    const Results &r = run.result;
    const double i0 = r[KV_RESULT_I0], i0Err = r[KV_RESULT_I0Err], rg = r[KV_RESULT_RG], rg2 = rg * rg, rg2Err = 2.0 * rg * r[KV_RESULT_RGErr];
    const double bg = r[KV_RESULT_Bg], bgErr = r[KV_RESULT_BgErr], c4 = r[KV_RESULT_c4], c4Err = r[KV_RESULT_c4Err];
    const size_t n = curve.size();
    auto at = [&](const std::vector<float> &v, size_t i) { return static_cast<double>(v[i]); };
    const double qa = at(curve.q, 0), qb = at(curve.q, n - 1);

    std::array<double, 48> e{};
    e[KV_RESULT_qMin] = qa;
    e[KV_RESULT_qMax] = qb;
    auto sq = [](double x) { return x * x; };
    e[KV_RESULT_InvGuinier] = i0 * (std::pow(qa, 3) / 3 - rg2 * std::pow(qa, 5) / 15 + rg2 * rg2 * std::pow(qa, 7) / 126) -
                     bg * std::pow(qa, 3) / 3;
    e[KV_RESULT_InvGuinierErr] = std::sqrt(
        sq(i0Err * (std::pow(qa, 3) / 3 - rg2 * std::pow(qa, 5) / 15 + rg2 * rg2 * std::pow(qa, 7) / 126)) +
        sq(rg2Err * i0 * (-std::pow(qa, 5) / 15 + rg2 * std::pow(qa, 7) / 63)) + sq(bgErr * std::pow(qa, 3) / 3));
    e[KV_RESULT_iIGuinier] = i0 * (qa * qa / 2 - rg2 * std::pow(qa, 4) / 12 + rg2 * rg2 * std::pow(qa, 6) / 108) -
                    bg * qa * qa / 2;
    e[KV_RESULT_iIGuinierErr] =
        std::sqrt(sq(i0Err * (qa * qa / 2 - rg2 * std::pow(qa, 4) / 12 + rg2 * rg2 * std::pow(qa, 6) / 108)) +
                  sq(rg2Err * i0 * (-std::pow(qa, 4) / 12 + rg2 * std::pow(qa, 6) / 54)) + sq(bgErr * qa * qa / 2));
    e[KV_RESULT_intIGuinier] = i0 * std::sqrt(3 * kPi) / (2 * rg) * std::erf(rg * qa / std::sqrt(3.0));
    e[KV_RESULT_intIGuinierErr] = std::sqrt(sq(i0Err * (qa - rg2 * std::pow(qa, 3) / 9 + rg2 * rg2 * std::pow(qa, 5) / 90)) +
                                   sq(rg2Err * i0 * (-std::pow(qa, 3) / 9 + rg2 * std::pow(qa, 5) / 45)));
    double t[3] = {0, 0, 0}, v[3] = {0, 0, 0};
    for (size_t i = 0; i + 1 < n; ++i) {
        const double dq = at(curve.q, i + 1) - at(curve.q, i);
        for (int k = 0; k < 3; ++k) {
            const double wa = std::pow(at(curve.q, i), k), wb = std::pow(at(curve.q, i + 1), k);
            t[k] += 0.5 * dq * (wa * at(curve.intensity, i) + wb * at(curve.intensity, i + 1));
            v[k] += sq(0.5 * dq * (wa * at(curve.error, i) + wb * at(curve.error, i + 1)));
        }
    }
    const double range[3] = {qb - qa, (qb * qb - qa * qa) / 2, (std::pow(qb, 3) - std::pow(qa, 3)) / 3};
    e[KV_RESULT_intIData] = t[0] - bg * range[0];
    e[KV_RESULT_iIData] = t[1] - bg * range[1];
    e[KV_RESULT_InvData] = t[2] - bg * range[2];
    e[KV_RESULT_intIDataErr] = std::sqrt(v[0] + sq(bgErr / 3 * (qb - qa)));
    e[KV_RESULT_iIDataErr] = std::sqrt(v[1] + sq(bgErr / 3 * (qb * qb - qa * qa)));
    e[KV_RESULT_InvDataErr] = std::sqrt(v[2] + sq(bgErr * range[2]));
    e[KV_RESULT_intIPorod] = c4 / (3 * std::pow(qb, 3));
    e[KV_RESULT_iIPorod] = c4 / (2 * qb * qb);
    e[KV_RESULT_InvPorod] = c4 / qb;
    e[KV_RESULT_intIPorodErr] = c4Err / (3 * std::pow(qb, 3));
    e[KV_RESULT_iIPorodErr] = c4Err / (2 * qb * qb);
    e[KV_RESULT_InvPorodErr] = c4Err / qb;
    e[KV_RESULT_intI] = e[KV_RESULT_intIData] + e[KV_RESULT_intIGuinier] + e[KV_RESULT_intIPorod];
    e[KV_RESULT_iI] = e[KV_RESULT_iIData] + e[KV_RESULT_iIGuinier] + e[KV_RESULT_iIPorod];
    e[KV_RESULT_Invariant] = e[KV_RESULT_InvData] + e[KV_RESULT_InvGuinier] + e[KV_RESULT_InvPorod];
    e[KV_RESULT_intIErr] = std::sqrt(sq(e[KV_RESULT_intIGuinierErr]) + sq(e[KV_RESULT_intIDataErr]) + sq(e[KV_RESULT_intIPorodErr]));
    e[KV_RESULT_iIErr] = std::sqrt(sq(e[KV_RESULT_iIGuinierErr]) + sq(e[KV_RESULT_iIDataErr]) + sq(e[KV_RESULT_iIPorodErr]));
    e[KV_RESULT_InvariantErr] = std::sqrt(sq(e[KV_RESULT_InvGuinierErr]) + sq(e[KV_RESULT_InvDataErr]) + sq(e[KV_RESULT_InvPorodErr]));
    const double inv = e[KV_RESULT_Invariant], rInv = e[KV_RESULT_InvariantErr] / inv;
    auto combined = [&](double ratio, double relErr) { return std::sqrt(sq(relErr) + sq(rInv)) * std::fabs(ratio); };
    e[KV_RESULT_c4ByInv] = kPi * c4 / inv;
    e[KV_RESULT_c4ByInvErr] = combined(e[KV_RESULT_c4ByInv], c4Err / c4);
    e[KV_RESULT_iIByInv] = kPi * e[KV_RESULT_iI] / inv;
    e[KV_RESULT_iIByInvErr] = combined(e[KV_RESULT_iIByInv], e[KV_RESULT_iIErr] / e[KV_RESULT_iI]);
    e[KV_RESULT_intIByInv] = 2 * kPi * e[KV_RESULT_intI] / inv;
    e[KV_RESULT_intIByInvErr] = combined(e[KV_RESULT_intIByInv], e[KV_RESULT_intIErr] / e[KV_RESULT_intI]);
    e[KV_RESULT_InvByc4] = 4 * inv / (kPi * c4);
    e[KV_RESULT_InvByc4Err] = combined(e[KV_RESULT_InvByc4], c4Err / c4);
    e[KV_RESULT_VP] = 2 * kPi * kPi * i0 / inv;
    e[KV_RESULT_VPErr] = combined(e[KV_RESULT_VP], i0Err / i0);
    e[KV_RESULT_RSphere] = std::cbrt(3 * e[KV_RESULT_VP] / (4 * kPi));
    e[KV_RESULT_RSphereErr] = e[KV_RESULT_RSphere] * e[KV_RESULT_VPErr] / e[KV_RESULT_VP] / 3;

    // Single-precision rounding of the sums over 1000 points and of the
    // fitted inputs: measured below 4e-6 relative for every entry.
    for (int k = KV_RESULT_qMin; k < 48; ++k)
        EXPECT_LT(relativeDifference(r[k], e[k]), 1e-5) << "entry " << k << ": " << r[k] << " vs " << e[k];
}
