// libFuzzer harness for the automatic curve analysis (KV_AnalyseCurve):
// any curve (floats of any value, in any order) with any options record
// (fixed windows, bounds, least window: negative, huge or not-a-number) must
// end with a status, write exactly its 48 results and its report, and
// report windows that lie inside the curve.
//
// Input: one byte of choices, the options record as raw bytes, then 12
// bytes per point (q, I, error as little-endian floats).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libTavrix.h"

namespace {

constexpr int kResults = 48;
constexpr uint32_t kCanary = 0x5EEDF00Du;

bool intact(const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != uint8_t(kCanary >> (8 * (i % 4)))) return false;
    return true;
}

void paint(uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(kCanary >> (8 * (i % 4)));
}

// A window reported by the analysis lies inside the curve of n points.
void checkReport(const KV_AnalysisReport &report, int n, int status) {
    if (status != 0) return;
    if (report.guinierCount < 0 || report.guinierCount > n) std::abort();
    if (report.porodCount < 0 || report.porodCount > n) std::abort();
    if (report.guinierFirst != -1 || report.guinierLast != -1) {
        if (report.guinierFirst < 0 || report.guinierLast >= n || report.guinierFirst > report.guinierLast)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The stages print what the fitting engine reports; keep the fuzzer's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 + sizeof(KV_AnalysisOptions)) return 0;
    const uint8_t choices = data[0];
    KV_AnalysisOptions options;
    std::memcpy(&options, data + 1, sizeof options);
    // Small window counts often, so that fixed windows inside the curve are
    // reached; the raw values (negative, huge) otherwise.
    if (choices & 1) {
        options.guinierPoints = int32_t(uint32_t(options.guinierPoints) % 64);
        options.porodPoints = int32_t(uint32_t(options.porodPoints) % 64);
        options.guinierFirst = int32_t(uint32_t(options.guinierFirst) % 16);
        options.guinierMinPoints = int32_t(uint32_t(options.guinierMinPoints) % 12);
    }
    const uint8_t *points = data + 1 + sizeof options;
    const size_t n = (size - 1 - sizeof options) / 12;
    std::vector<float> q(n), intensity(n), error(n);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(&q[i], points + 12 * i, 4);
        std::memcpy(&intensity[i], points + 12 * i + 4, 4);
        std::memcpy(&error[i], points + 12 * i + 8, 4);
    }
    // Results and report with painted room behind them: nothing may be
    // written past either.
    std::vector<uint8_t> results((kResults + 4) * sizeof(float));
    std::vector<uint8_t> report(sizeof(KV_AnalysisReport) + 16);
    paint(results.data(), results.size());
    paint(report.data(), report.size());
    auto *resultFloats = reinterpret_cast<float *>(results.data());
    auto *reportRecord = reinterpret_cast<KV_AnalysisReport *>(report.data());
    const KV_AnalysisOptions *given = choices & 2 ? nullptr : &options;
    const int status =
        KV_AnalyseCurve(q.data(), intensity.data(), error.data(), int(n), given, resultFloats, reportRecord);
    if (status != 0 && status != -1) std::abort();
    if (status == 0 && n < 1) std::abort();
    if (!intact(results.data() + kResults * sizeof(float), 4 * sizeof(float))) std::abort();
    if (!intact(report.data() + sizeof(KV_AnalysisReport), 16)) std::abort();
    KV_AnalysisReport copy;
    std::memcpy(&copy, reportRecord, sizeof copy);
    checkReport(copy, int(n), status);
    // The texts of every flag and window reason the report names.
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((copy.flags & bit) && KV_AnalysisFlagText(bit) == nullptr) std::abort();
        if ((copy.guinierWhy & bit) && KV_AnalysisWindowText(bit) == nullptr) std::abort();
    }
    // Null report and results are refused with -1, never dereferenced.
    if (choices & 4) {
        if (KV_AnalyseCurve(q.data(), intensity.data(), error.data(), int(n), given, nullptr, reportRecord) != -1)
            std::abort();
    }
    return 0;
}
