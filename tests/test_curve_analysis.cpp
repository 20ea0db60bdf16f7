// The automatic curve analysis: the windows it chooses on curves of known
// answer for several particle shapes, the flags it raises on curves that
// cannot be trusted, and that its numbers are the stages' numbers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "ScatteringCurves.h"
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
