// The automatic curve analysis: the windows it chooses on curves of known
// answer for several particle shapes, the flags it raises on curves that
// cannot be trusted, and that its numbers are the stages' numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "ScatteringCurves.h"
#include "ShapeCurves.h"
#include "libTavrix.h"

namespace {

using tavrix::samples::ScatteringCurve;
using Results = std::array<float, 48>;

struct Analysis {
    int status = 0;
    Results result{};
    KV_AnalysisReport report{};
};

Analysis analyseCurve(const ScatteringCurve &curve, const KV_AnalysisOptions *options = nullptr) {
    Analysis run;
    testing::internal::CaptureStdout();
    run.status = KV_AnalyseCurve(curve.q.data(), curve.intensity.data(), curve.error.data(),
                                 static_cast<int>(curve.size()), options, run.result.data(), &run.report);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return run;
}

} // namespace

TEST(CurveAnalysisAbi, NamesAreExported) {
    EXPECT_EQ(tavrix::test::missingExports({"KV_AnalyseCurve", "KV_AnalysisFlagText"}), std::vector<std::string>{});
}

TEST(CurveAnalysis, BuiltInCurveIsAnalysed) {
    const ScatteringCurve curve = tavrix::samples::addNoise(tavrix::samples::builtInCurve(), 3);
    Analysis run = analyseCurve(curve);
    EXPECT_EQ(run.status, 0);
    EXPECT_GT(run.report.guinierCount, 10);
    EXPECT_GT(run.report.porodCount, 10);
    EXPECT_NEAR(run.result[3], tavrix::samples::builtInSpheres().radiusOfGyration(),
                0.015 * tavrix::samples::builtInSpheres().radiusOfGyration());
}

namespace {

using namespace tavrix::samples;

constexpr uint32_t kPorodFlags = KV_ANALYSIS_PORODLAW_NOT_REACHED | KV_ANALYSIS_TAIL_SLOWER |
                                 KV_ANALYSIS_BACKGROUND_SUSPECT | KV_ANALYSIS_POROD_CHI2_FAR | KV_ANALYSIS_FIT_FAILED;

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

Results fixedWindowAnalysis(ScatteringCurve curve, int porod, int guinier) {
    Results result;
    testing::internal::CaptureStdout();
    KV_ProcessPorodGuinier(0, porod, 0, guinier, curve.q.data(), curve.intensity.data(), curve.error.data(),
                           static_cast<int>(curve.size()), result.data());
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return result;
}

// The measured layout of the shape tests: q from 0.003 to 0.5 in 1000
// points, 0.3 % errors at I0 growing to about 4 % in the tail, and a flat
// background of 2e-5 I0, about half the tail at the last point.
MeasuredLayout measured() {
    MeasuredLayout layout;
    layout.background = 2e-5;
    return layout;
}

struct ShapeCase {
    const char *name;
    std::function<std::unique_ptr<ParticleShape>()> make;
    double rgTolerance;
    int shape;  // expected hint
};

class KnownShape : public testing::TestWithParam<ShapeCase> {};

} // namespace

// Over five noise draws of each shape: Rg near the exact value; the
// invariant near the exact one whenever no flag doubts the Porod stage, and
// such a flag whenever it is more than 5 % off; the shape hint.
TEST_P(KnownShape, RadiusAndInvariantOrAFlag) {
    const ShapeCase &c = GetParam();
    const std::unique_ptr<ParticleShape> shape = c.make();
    const ScatteringCurve clean = makeShapeCurve(*shape, measured());
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Analysis run = analyseCurve(addNoise(clean, seed));
        ASSERT_EQ(run.status, 0);
        const KV_AnalysisReport &report = run.report;
        const double rgOff = run.result[3] / shape->radiusOfGyration() - 1.0;
        const double invariantOff = run.result[28] / shape->invariant() - 1.0;
        EXPECT_LT(std::fabs(rgOff), c.rgTolerance) << "flags " << report.flags;
        if (!(report.flags & kPorodFlags)) {
            EXPECT_LT(std::fabs(invariantOff), 0.02) << "flags " << report.flags;
        }
        if (std::fabs(invariantOff) > 0.05) {
            EXPECT_NE(report.flags & kPorodFlags, 0u) << invariantOff;
        }
        EXPECT_EQ(report.shapeHint, c.shape);
        EXPECT_EQ((report.flags & KV_ANALYSIS_GUINIER_CURVED) != 0, c.shape == KV_SHAPE_ELONGATED);
        EXPECT_EQ(report.flags & (KV_ANALYSIS_AGGREGATION | KV_ANALYSIS_DATA_START_LATE | KV_ANALYSIS_FIT_FAILED |
                                  KV_ANALYSIS_TOO_FEW_POINTS | KV_ANALYSIS_GUINIER_CHI2_FAR),
                  0u);
        EXPECT_LE(report.qMaxRg, 1.3f);
        EXPECT_GE(report.qMaxRg, 0.5f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KnownShape,
    testing::Values(
        ShapeCase{"MonodisperseSphere", [] { return std::make_unique<SphereShape>(SphereEnsemble(40, 0, 1000)); },
                  0.015, KV_SHAPE_GLOBULAR},
        ShapeCase{"PolydisperseSphere", [] { return std::make_unique<SphereShape>(SphereEnsemble(40, 0.1, 1000)); },
                  0.015, KV_SHAPE_GLOBULAR},
        ShapeCase{"ProlateEllipsoid", [] { return std::make_unique<Ellipsoid>(25, 2.5, 1000); }, 0.015,
                  KV_SHAPE_ELONGATED},
        ShapeCase{"OblateEllipsoid", [] { return std::make_unique<Ellipsoid>(40, 0.5, 1000); }, 0.015,
                  KV_SHAPE_GLOBULAR},
        ShapeCase{"CoreShellSphere", [] { return std::make_unique<CoreShellSphere>(25, 35, 1.0, 0.4, 1000); }, 0.015,
                  KV_SHAPE_GLOBULAR},
        ShapeCase{"CylinderTenRadiiLong", [] { return std::make_unique<Cylinder>(12, 120, 1000); }, 0.03,
                  KV_SHAPE_ELONGATED}),
    [](const testing::TestParamInfo<ShapeCase> &info) { return info.param.name; });

// The shapes' exact answers are what their curves hold: Rg from the slope
// of ln I at q Rg < 0.05, and the invariant by integrating q^2 I to
// q = 100 / R (trapezoids on a fine grid) plus the q^-4 tail beyond.
TEST(ShapeCurves, ExactRadiusAndInvariantMatchTheCurves) {
    struct Shape {
        const char *name;
        std::unique_ptr<ParticleShape> shape;
        double size;  // the smallest length of the particle
        double reach; // integrated to q = reach / size
    };
    std::vector<Shape> shapes;
    // The cylinder's orientation average is costly at large q L: a shorter
    // reach, where the q^-4 tail still holds under 3 % of the invariant.
    shapes.push_back({"ellipsoid", std::make_unique<Ellipsoid>(25, 2.5, 1000), 25, 100});
    shapes.push_back({"cylinder", std::make_unique<Cylinder>(12, 120, 1000), 12, 30});
    shapes.push_back({"core-shell", std::make_unique<CoreShellSphere>(25, 35, 1.0, 0.4, 1000), 25, 100});
    shapes.push_back({"hollow core", std::make_unique<CoreShellSphere>(20, 30, 0.2, 1.0, 1000), 20, 100});
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.name);
        const ParticleShape &p = *s.shape;
        const double rg = p.radiusOfGyration(), q1 = 0.02 / rg, q2 = 0.05 / rg;
        const double slope = (std::log(p.intensity(q2)) - std::log(p.intensity(q1))) / (q2 * q2 - q1 * q1);
        EXPECT_NEAR(std::sqrt(-3.0 * slope), rg, 1e-3 * rg);
        EXPECT_NEAR(p.intensity(0.0), p.forwardIntensity(), 1e-9 * p.forwardIntensity());
        const double qEnd = s.reach / s.size;
        const int steps = 8000;
        double integral = 0.0, previous = 0.0, tail = 0.0;
        for (int i = 1; i <= steps; ++i) {
            const double q = qEnd * i / steps, value = q * q * p.intensity(q);
            integral += 0.5 * (previous + value) * (qEnd / steps);
            previous = value;
            if (i > steps * 3 / 4) tail += value * q * q;  // I q^4, averaged over the last quarter
        }
        integral += tail / (steps / 4) / qEnd;
        EXPECT_NEAR(integral, p.invariant(), 3e-3 * p.invariant());
    }
}

namespace {

const ScatteringCurve &polydisperseSpheres() {
    static const ScatteringCurve curve = makeShapeCurve(SphereShape(SphereEnsemble(40, 0.1, 1000)), measured());
    return curve;
}

ScatteringCurve firstPoints(ScatteringCurve curve, size_t count) {
    curve.q.resize(count);
    curve.intensity.resize(count);
    curve.error.resize(count);
    return curve;
}

ScatteringCurve withoutFirstPoints(ScatteringCurve curve, size_t count) {
    curve.q.erase(curve.q.begin(), curve.q.begin() + count);
    curve.intensity.erase(curve.intensity.begin(), curve.intensity.begin() + count);
    curve.error.erase(curve.error.begin(), curve.error.begin() + count);
    return curve;
}

// The spheres plus `extra(q)`, with the errors of the sum (the same
// relative error as the spheres' point), then noise.
ScatteringCurve withExtra(const std::function<double(double)> &extra, uint64_t seed) {
    ScatteringCurve curve = polydisperseSpheres();
    for (size_t i = 0; i < curve.size(); ++i) {
        const double added = extra(curve.q[i]);
        curve.error[i] = static_cast<float>(curve.error[i] * (curve.intensity[i] + added) / curve.intensity[i]);
        curve.intensity[i] = static_cast<float>(curve.intensity[i] + added);
    }
    return addNoise(curve, seed);
}

struct FlagCase {
    const char *name;
    std::function<ScatteringCurve()> curve;
    uint32_t required;   // flags that must be raised
    uint32_t forbidden;  // flags that must not
};

class CurveFlags : public testing::TestWithParam<FlagCase> {};

} // namespace

TEST_P(CurveFlags, EachCurveRaisesItsFlag) {
    const FlagCase &c = GetParam();
    const Analysis run = analyseCurve(c.curve());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report.flags & c.required, c.required) << "flags " << std::hex << run.report.flags;
    EXPECT_EQ(run.report.flags & c.forbidden, 0u) << "flags " << std::hex << run.report.flags;
    for (int i = 0; i < 3; ++i) {
        if (run.report.stageStatus[i] != 0) {
            EXPECT_TRUE(run.report.flags & KV_ANALYSIS_FIT_FAILED) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Curves, CurveFlags,
    testing::Values(
        // No flag on a good curve.
        FlagCase{"GoodCurve", [] { return addNoise(polydisperseSpheres(), 2); }, 0, ~0u},
        FlagCase{"TooFewPoints", [] { return firstPoints(polydisperseSpheres(), 4); }, KV_ANALYSIS_TOO_FEW_POINTS, 0},
        // A tenth of I0 from aggregates of Rg 300 Angstrom.
        FlagCase{"AggregationUpturn",
                 [] { return withExtra([](double q) { return 100.0 * std::exp(-q * q * 300.0 * 300.0 / 3.0); }, 3); },
                 KV_ANALYSIS_AGGREGATION, KV_ANALYSIS_FIT_FAILED},
        FlagCase{"PureNoise",
                 [] {
                     ScatteringCurve noise = polydisperseSpheres();
                     for (size_t i = 0; i < noise.size(); ++i) noise.intensity[i] = 0.0f, noise.error[i] = 1.0f;
                     return addNoise(noise, 4);
                 },
                 KV_ANALYSIS_PORODLAW_NOT_REACHED, 0},
        // A buffer over-subtracted by three times the true background.
        FlagCase{"NegativeIntensities", [] { return withExtra([](double) { return -0.06; }, 5); },
                 KV_ANALYSIS_BACKGROUND_SUSPECT, 0},
        FlagCase{"DataStartLate", [] { return addNoise(withoutFirstPoints(polydisperseSpheres(), 40), 6); },
                 KV_ANALYSIS_DATA_START_LATE, 0},
        FlagCase{"NoiselessCurve", [] { return polydisperseSpheres(); },
                 KV_ANALYSIS_GUINIER_CHI2_FAR | KV_ANALYSIS_POROD_CHI2_FAR, 0},
        FlagCase{"ErrorsThreeTimesTooSmall",
                 [] {
                     ScatteringCurve curve = addNoise(polydisperseSpheres(), 7);
                     for (float &e : curve.error) e /= 3.0f;
                     return curve;
                 },
                 KV_ANALYSIS_GUINIER_CHI2_FAR | KV_ANALYSIS_POROD_CHI2_FAR, 0},
        // A q^-2 component (chains, or a badly subtracted slope) dominating the tail.
        FlagCase{"TailSlowerThanPorod", [] { return withExtra([](double q) { return 0.1 / (q * q + 0.0025); }, 8); },
                 KV_ANALYSIS_TAIL_SLOWER | KV_ANALYSIS_PORODLAW_NOT_REACHED, 0},
        // Intensity rising with q over the low-q half of the curve (where
        // every Guinier window lies): no window gives a positive Rg^2.
        FlagCase{"RisingAtLowQ",
                 [] {
                     ScatteringCurve curve = polydisperseSpheres();
                     for (size_t i = 0; i < curve.size() / 2; ++i) {
                         curve.intensity[i] = static_cast<float>(1000.0 * (1.0 + 20.0 * curve.q[i]));
                         curve.error[i] = 0.003f * curve.intensity[i];
                     }
                     return addNoise(curve, 9);
                 },
                 KV_ANALYSIS_FIT_FAILED, 0},
        FlagCase{"Cylinder", [] { return addNoise(makeShapeCurve(Cylinder(12, 120, 1000), measured()), 10); },
                 KV_ANALYSIS_GUINIER_CURVED, KV_ANALYSIS_AGGREGATION},
        FlagCase{"MonodisperseSphereOscillates",
                 [] { return addNoise(makeShapeCurve(SphereShape(SphereEnsemble(40, 0, 1000)), measured()), 11); },
                 KV_ANALYSIS_PORODLAW_NOT_REACHED, KV_ANALYSIS_GUINIER_CURVED}),
    [](const testing::TestParamInfo<FlagCase> &info) { return info.param.name; });

TEST(CurveAnalysis, EveryFlagHasItsOwnText) {
    std::vector<std::string> texts;
    for (uint32_t bit = 1; bit <= KV_ANALYSIS_NO_GUINIER_WINDOW; bit <<= 1) {
        const std::string text = KV_AnalysisFlagText(bit);
        EXPECT_GT(text.size(), 20u) << bit;
        for (const std::string &other : texts) EXPECT_NE(text, other);
        texts.push_back(text);
    }
    EXPECT_STREQ(KV_AnalysisFlagText(0), "");
    EXPECT_STREQ(KV_AnalysisFlagText(KV_ANALYSIS_NO_GUINIER_WINDOW << 1), "");
    EXPECT_STREQ(KV_AnalysisFlagText(KV_ANALYSIS_GUINIER_CURVED | KV_ANALYSIS_TAIL_SLOWER), "");
}

TEST(CurveAnalysis, RefusesNoPointsAndMissingArraysWithMissingResults) {
    const ScatteringCurve &c = polydisperseSpheres();
    Results result;
    KV_AnalysisReport report;
    const float *q = c.q.data(), *i = c.intensity.data(), *e = c.error.data();
    struct Call {
        const float *q, *i, *e;
        int n;
        uint32_t flag;
    };
    for (Call call : {Call{q, i, e, 0, KV_ANALYSIS_TOO_FEW_POINTS}, Call{q, i, e, -5, KV_ANALYSIS_TOO_FEW_POINTS},
                      Call{nullptr, i, e, 10, KV_ANALYSIS_FIT_FAILED}, Call{q, nullptr, e, 10, KV_ANALYSIS_FIT_FAILED},
                      Call{q, i, nullptr, 10, KV_ANALYSIS_FIT_FAILED}}) {
        result.fill(1.0f);
        std::memset(&report, 0x5a, sizeof report);
        EXPECT_EQ(KV_AnalyseCurve(call.q, call.i, call.e, call.n, nullptr, result.data(), &report), -1);
        for (float r : result) EXPECT_EQ(bitsOf(r), 0x7FC00000u);
        EXPECT_EQ(report.flags, call.flag);
        EXPECT_EQ(report.guinierCount, 0);
        EXPECT_EQ(report.porodCount, 0);
    }
    EXPECT_EQ(KV_AnalyseCurve(q, i, e, 100, nullptr, nullptr, &report), -1);
    EXPECT_EQ(KV_AnalyseCurve(q, i, e, 100, nullptr, result.data(), nullptr), -1);
    for (float r : result) EXPECT_EQ(bitsOf(r), 0x7FC00000u);
}

// Without the correction for the law's bias the results are the stages'
// own on the windows the report names, bit for bit, whether the windows were
// chosen or fixed; the report's errors add the spread over neighbouring
// windows to the propagated ones.
TEST(CurveAnalysis, ResultsAreTheFixedWindowAnalysisOfTheReportedWindows) {
    const ScatteringCurve curve = addNoise(polydisperseSpheres(), 12);
    KV_AnalysisOptions automatic{};
    automatic.rawGuinierSlope = 1;
    KV_AnalysisOptions fixed = automatic;
    fixed.guinierPoints = 30;
    fixed.porodPoints = 100;
    for (const KV_AnalysisOptions *options : {&automatic, &fixed}) {
        const Analysis run = analyseCurve(curve, options);
        EXPECT_FALSE(run.report.guinierWhy & KV_WINDOW_CORRECTED);
        if (options == &fixed) {
            EXPECT_EQ(run.report.guinierCount, 30);
            EXPECT_EQ(run.report.porodCount, 100);
        }
        const Results reference = fixedWindowAnalysis(curve, run.report.porodCount, run.report.guinierCount);
        for (int k = 0; k < 48; ++k) EXPECT_EQ(bitsOf(run.result[k]), bitsOf(reference[k])) << k;
        for (int s : run.report.stageStatus) EXPECT_EQ(s, 0);
        EXPECT_NEAR(run.report.qMinRg, curve.q[0] * run.result[3], 1e-6);
        EXPECT_NEAR(run.report.qMaxRg, curve.q[run.report.guinierCount - 1] * run.result[3], 1e-5);
        const KV_AnalysisReport &r = run.report;
        EXPECT_GT(r.rgSpread, 0.0f);
        // The headline errors: the bias estimate plus the propagated error
        // and the spread in quadrature.
        EXPECT_FLOAT_EQ(r.rgErr, std::fabs(r.rgBias) + std::sqrt(run.result[4] * run.result[4] + r.rgSpread * r.rgSpread));
        EXPECT_GE(r.i0Err, std::sqrt(run.result[2] * run.result[2] + r.i0Spread * r.i0Spread));
        // The spread of the stage's own Rg over the windows k-2 .. k+2, which
        // the report estimates from straight-line fits of ln I.
        double sum = 0, sumSquares = 0;
        for (int d = -2; d <= 2; ++d) {
            const double rg = fixedWindowAnalysis(curve, r.porodCount, r.guinierCount + d)[3];
            sum += rg;
            sumSquares += rg * rg;
        }
        const double spread = std::sqrt((sumSquares - sum * sum / 5) / 4);
        EXPECT_NEAR(r.rgSpread, spread, 0.2 * spread);
    }
}

// The reported Rg and I0 are the stage's straight line corrected for the
// Guinier law's own bias over the window: the line's Rg is RG + rgBias, the
// Porod stage's results are untouched, qmax*Rg holds for the corrected Rg,
// and on the noise-free curve the corrected Rg is the exact one where the
// line's is off by its bias (1.5 % for these spheres at qmax Rg 1.3); a
// caller's short window gets the small correction its range needs.
TEST(GuinierCorrection, ReportedRadiusIsTheLineCorrectedForTheLawsBias) {
    const double exact = SphereEnsemble(40, 0.1, 1000).radiusOfGyration();
    KV_AnalysisOptions shortWindow{};
    shortWindow.guinierPoints = 40;  // qmax Rg about 0.75
    for (const KV_AnalysisOptions *options : {static_cast<const KV_AnalysisOptions *>(nullptr),
                                              static_cast<const KV_AnalysisOptions *>(&shortWindow)}) {
        for (const ScatteringCurve &curve : {polydisperseSpheres(), addNoise(polydisperseSpheres(), 3)}) {
            const Analysis run = analyseCurve(curve, options);
            const KV_AnalysisReport &r = run.report;
            ASSERT_TRUE(r.guinierWhy & KV_WINDOW_CORRECTED) << std::hex << r.guinierWhy;
            const Results line = fixedWindowAnalysis(curve, r.porodCount, r.guinierCount);
            EXPECT_NEAR(run.result[3] + r.rgBias, line[3], 1e-6 * line[3]);
            EXPECT_NE(bitsOf(run.result[1]), bitsOf(line[1]));
            for (int k : {5, 6, 7, 8, 9}) EXPECT_EQ(bitsOf(run.result[k]), bitsOf(line[k])) << k;
            EXPECT_NEAR(r.qMaxRg, curve.q[r.guinierLast] * run.result[3], 1e-5);
            EXPECT_LE(r.qMaxRg, 1.3f);
            // The correction's error is part of the headline error, which is
            // less than the correction itself on these well-measured curves.
            EXPECT_GT(r.rgErr, std::sqrt(run.result[4] * run.result[4] + r.rgSpread * r.rgSpread));
            EXPECT_LT(r.rgErr, std::fabs(r.rgBias) + run.result[4] + r.rgSpread);
        }
        const Analysis clean = analyseCurve(polydisperseSpheres(), options);
        EXPECT_NEAR(clean.result[3], exact, 0.002 * exact);
        const double lineOff = (clean.result[3] + clean.report.rgBias) / exact - 1.0;
        EXPECT_GT(lineOff, options == nullptr ? 0.01 : 0.002);
        // I0 too: the forward intensity with the background, where the line's is 0.2 % high.
        const double i0 = 1000.0 * (1.0 + measured().background);
        EXPECT_NEAR(clean.result[1], i0, 5e-4 * i0);
        if (options == nullptr) {
            EXPECT_GT(fixedWindowAnalysis(polydisperseSpheres(), clean.report.porodCount, clean.report.guinierCount)[1],
                      1.001 * i0);
        }
    }
    // The correction turned off: the line's own Rg, as today's fixed-window
    // entry point gives it.
    KV_AnalysisOptions raw{};
    raw.rawGuinierSlope = 1;
    const ScatteringCurve curve = addNoise(polydisperseSpheres(), 3);
    const Analysis run = analyseCurve(curve, &raw);
    EXPECT_FALSE(run.report.guinierWhy & KV_WINDOW_CORRECTED);
    EXPECT_EQ(bitsOf(run.result[3]), bitsOf(fixedWindowAnalysis(curve, run.report.porodCount, run.report.guinierCount)[3]));
}

// Points that cannot be weighed (error 0, not-a-number, infinite) take no
// part in choosing the windows and do not crash the analysis; the stages
// still see them and the report says so.
TEST(CurveAnalysis, UnweighablePointsNeitherCrashNorHang) {
    ScatteringCurve curve = addNoise(polydisperseSpheres(), 13);
    curve.error[5] = 0.0f;
    curve.intensity[7] = NAN;
    curve.intensity[500] = INFINITY;
    curve.q[900] = NAN;
    const Analysis run = analyseCurve(curve);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.report.flags & KV_ANALYSIS_FIT_FAILED) << std::hex << run.report.flags;
    // Descending q: meaningless, but an answer.
    ScatteringCurve reversed = addNoise(polydisperseSpheres(), 14);
    std::reverse(reversed.q.begin(), reversed.q.end());
    EXPECT_EQ(analyseCurve(reversed).status, 0);
    // One to twelve points: fewer than a Guinier window of 5 and a Porod
    // window of 8.
    for (size_t n = 1; n < 13; ++n) {
        const Analysis few = analyseCurve(firstPoints(polydisperseSpheres(), n));
        EXPECT_EQ(few.status, 0);
        EXPECT_TRUE(few.report.flags & KV_ANALYSIS_TOO_FEW_POINTS) << n;
    }
}

namespace {

// The low-q end of a curve spoilt as measurements spoil it: the first
// `count` points scaled by factor(i) (intensities and errors alike).
ScatteringCurve spoiltStart(ScatteringCurve curve, int count, const std::function<double(int)> &factor) {
    for (int i = 0; i < count; ++i) {
        curve.intensity[i] = static_cast<float>(curve.intensity[i] * factor(i));
        curve.error[i] = static_cast<float>(curve.error[i] * factor(i));
    }
    return curve;
}

struct StartCase {
    const char *name;
    std::function<ScatteringCurve(uint64_t)> curve;
    int skipped, most;   // the window starts at an index in skipped .. most
    uint32_t why;        // KV_WINDOW_* bits of the start
    uint32_t flags;      // flags that must be raised
    double rgTolerance;  // relative
};

class GuinierStart : public testing::TestWithParam<StartCase> {};

} // namespace

// The start is searched: points shadowed by the beamstop, smeared or lifted
// by aggregates are skipped, and the radius of the rest is the spheres' own.
TEST_P(GuinierStart, SpoiltLowQPointsAreSkipped) {
    const StartCase &c = GetParam();
    const double exact = SphereEnsemble(40, 0.1, 1000).radiusOfGyration();
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Analysis run = analyseCurve(c.curve(seed));
        const KV_AnalysisReport &r = run.report;
        EXPECT_GE(r.guinierFirst, c.skipped);
        EXPECT_LE(r.guinierFirst, c.most);
        EXPECT_EQ(r.guinierWhy & (KV_WINDOW_SKIPPED_LOW | KV_WINDOW_SKIPPED_HIGH), c.why) << std::hex << r.guinierWhy;
        EXPECT_EQ(r.flags & c.flags, c.flags) << std::hex << r.flags;
        EXPECT_NEAR(run.result[3], exact, c.rgTolerance * exact);
        EXPECT_LE(r.qMaxRg, 1.3f);
        EXPECT_GE(r.guinierCount, KV_GUINIER_MIN_POINTS);
        EXPECT_EQ(r.guinierLast - r.guinierFirst + 1, r.guinierCount);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Curves, GuinierStart,
    testing::Values(
        StartCase{"Clean", [](uint64_t seed) { return addNoise(polydisperseSpheres(), seed); }, 0, 0, 0, 0, 0.015},
        // The beamstop's shadow: the first 15 points rising from 5 % of the
        // intensity to all of it.
        StartCase{"BeamstopShadow",
                  [](uint64_t seed) {
                      return addNoise(spoiltStart(polydisperseSpheres(), 15, [](int i) { return 0.05 + 0.95 * i / 15.0; }),
                                      seed);
                  },
                  15, 17, KV_WINDOW_SKIPPED_LOW, 0, 0.015},
        // A sharp beamstop edge: 30 points at 30 %.
        StartCase{"BeamstopGap",
                  [](uint64_t seed) {
                      return addNoise(spoiltStart(polydisperseSpheres(), 30, [](int) { return 0.3; }), seed);
                  },
                  30, 32, KV_WINDOW_SKIPPED_LOW, 0, 0.04},
        // Smearing flattens the first 10 points by up to 20 %.
        StartCase{"Smeared",
                  [](uint64_t seed) {
                      return addNoise(spoiltStart(polydisperseSpheres(), 10, [](int i) { return 1.0 - 0.02 * (10 - i); }),
                                      seed);
                  },
                  10, 12, KV_WINDOW_SKIPPED_LOW, 0, 0.015},
        // A tenth of I0 from aggregates of Rg 300 Angstrom.
        StartCase{"AggregationUpturn",
                  [](uint64_t seed) {
                      return withExtra([](double q) { return 100.0 * std::exp(-q * q * 300.0 * 300.0 / 3.0); }, seed);
                  },
                  8, 16, KV_WINDOW_SKIPPED_HIGH, KV_ANALYSIS_AGGREGATION, 0.03}),
    [](const testing::TestParamInfo<StartCase> &info) { return info.param.name; });

// Where no window keeps qmax*Rg <= 1.3 with the least points (a particle so
// large that the first points already reach beyond), there is no Rg and a
// flag says why, instead of a fit of a few points far past the law.
TEST(GuinierWindow, NoWindowWithinTheRulesGivesNoRadius) {
    MeasuredLayout layout = measured();
    const ScatteringCurve curve = addNoise(makeShapeCurve(SphereShape(SphereEnsemble(400, 0.1, 1000)), layout), 1);
    const Analysis run = analyseCurve(curve);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.report.flags & (KV_ANALYSIS_NO_GUINIER_WINDOW | KV_ANALYSIS_FIT_FAILED),
              KV_ANALYSIS_NO_GUINIER_WINDOW | KV_ANALYSIS_FIT_FAILED);
    EXPECT_TRUE(run.report.guinierWhy & KV_WINDOW_NONE);
    EXPECT_EQ(bitsOf(run.result[3]), 0x7FC00000u);
    EXPECT_EQ(bitsOf(run.report.rgErr), 0x7FC00000u);
    EXPECT_EQ(bitsOf(run.report.qMaxRg), 0x7FC00000u);
}

// A fixed window over intensities that rise with q: the stage's Rg^2 is
// negative, a failed fit and no number (not the root of |Rg^2|).
TEST(GuinierWindow, NegativeRadiusSquaredGivesNoRadius) {
    ScatteringCurve curve = polydisperseSpheres();
    for (size_t i = 0; i < 100; ++i) curve.intensity[i] = static_cast<float>(1000.0 * (1.0 + 20.0 * curve.q[i]));
    KV_AnalysisOptions fixed{};
    fixed.guinierPoints = 20;
    const Analysis run = analyseCurve(addNoise(curve, 5), &fixed);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.report.flags & KV_ANALYSIS_FIT_FAILED);
    EXPECT_FALSE(run.report.flags & KV_ANALYSIS_NO_GUINIER_WINDOW);
    EXPECT_EQ(run.report.guinierCount, 20);
    for (float value : {run.result[3], run.result[4], run.report.rgErr, run.report.qMinRg, run.report.qMaxRg})
        EXPECT_EQ(bitsOf(value), 0x7FC00000u);
}

// The expert's window by q range or by points: the stage runs on exactly
// those points, and the report names them.
TEST(GuinierWindow, CallerChosenRangeIsTakenAsGiven) {
    const ScatteringCurve curve = addNoise(spoiltStart(polydisperseSpheres(), 15, [](int) { return 0.5; }), 4);
    KV_AnalysisOptions byQ{};
    byQ.guinierQMin = curve.q[20];
    byQ.guinierQMax = curve.q[49];
    KV_AnalysisOptions byPoints{};
    byPoints.guinierFirst = 20;
    byPoints.guinierPoints = 30;
    for (const KV_AnalysisOptions *options : {&byQ, &byPoints}) {
        const Analysis run = analyseCurve(curve, options);
        EXPECT_EQ(run.report.guinierFirst, 20);
        EXPECT_EQ(run.report.guinierLast, 49);
        EXPECT_EQ(run.report.guinierCount, 30);
        EXPECT_TRUE(run.report.guinierWhy & KV_WINDOW_FIXED_START);
        EXPECT_TRUE(run.report.guinierWhy & KV_WINDOW_FIXED_END);
        // The stage's own fit of those 30 points, corrected for the law's bias.
        const ScatteringCurve tail = withoutFirstPoints(curve, 20);
        const Results reference = fixedWindowAnalysis(tail, run.report.porodCount, 30);
        EXPECT_TRUE(run.report.guinierWhy & KV_WINDOW_CORRECTED);
        EXPECT_NEAR(run.result[3] + run.report.rgBias, reference[3], 1e-6 * reference[3]);
    }
    // Only qmin: the end is searched from there.
    KV_AnalysisOptions fromQ{};
    fromQ.guinierQMin = curve.q[20];
    const Analysis run = analyseCurve(curve, &fromQ);
    EXPECT_EQ(run.report.guinierFirst, 20);
    EXPECT_EQ(run.report.guinierWhy & (KV_WINDOW_FIXED_START | KV_WINDOW_FIXED_END), KV_WINDOW_FIXED_START);
    EXPECT_LE(run.report.qMaxRg, 1.3f);
}

// Honest errors: over 12 noise draws of each shape at 0.3 % and 1 % noise,
// the headline error covers the exact Rg in at least 68 % of the curves
// (9 of 12), and is not more than three times the rms error seen.
TEST(GuinierErrors, HeadlineErrorCoversTheExactRadius) {
    const std::vector<std::pair<const char *, std::function<std::unique_ptr<ParticleShape>()>>> shapes = {
        {"monodisperse sphere", [] { return std::make_unique<SphereShape>(SphereEnsemble(40, 0, 1000)); }},
        {"polydisperse sphere", [] { return std::make_unique<SphereShape>(SphereEnsemble(40, 0.1, 1000)); }},
        {"cylinder L = 10 R", [] { return std::make_unique<Cylinder>(12, 120, 1000); }},
        {"prolate ellipsoid", [] { return std::make_unique<Ellipsoid>(25, 2.5, 1000); }},
        {"core-shell sphere", [] { return std::make_unique<CoreShellSphere>(25, 35, 1.0, 0.4, 1000); }}};
    for (const auto &[name, make] : shapes) {
        const std::unique_ptr<ParticleShape> shape = make();
        const double exact = shape->radiusOfGyration();
        for (double noise : {0.003, 0.01}) {
            SCOPED_TRACE(std::string(name) + ", noise " + std::to_string(noise));
            MeasuredLayout layout = measured();
            layout.lowQError = noise;
            const ScatteringCurve clean = makeShapeCurve(*shape, layout);
            int covered = 0;
            double squares = 0, errors = 0;
            const int seeds = 12;
            for (uint64_t seed = 1; seed <= seeds; ++seed) {
                const Analysis run = analyseCurve(addNoise(clean, seed));
                ASSERT_TRUE(std::isfinite(run.result[3]));
                const double off = run.result[3] - exact;
                covered += std::fabs(off) <= run.report.rgErr;
                squares += off * off;
                errors += run.report.rgErr;
            }
            EXPECT_GE(covered, 9);
            EXPECT_LE(errors / seeds, 3.0 * std::sqrt(squares / seeds));
        }
    }
}
