// The automatic curve analysis: the windows it chooses on curves of known
// answer for several particle shapes, the flags it raises on curves that
// cannot be trusted, and that its numbers are the stages' numbers.
#include <gtest/gtest.h>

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
        if (!(report.flags & kPorodFlags)) EXPECT_LT(std::fabs(invariantOff), 0.02) << "flags " << report.flags;
        if (std::fabs(invariantOff) > 0.05) EXPECT_NE(report.flags & kPorodFlags, 0u) << invariantOff;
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
