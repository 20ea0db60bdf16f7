// libFuzzer harness for the scattering analysis: arbitrary curves (any
// floats, not-a-number and infinities included, in any order) and window
// sizes must never crash it or make it touch memory outside the caller's
// arrays, through the fixed-window entry point and the automatic analysis
// (windows searched, or fixed by points, start and q bounds). Input: two
// bytes of window sizes, then 12 bytes per point (q, I, error as
// little-endian floats).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libTavrix.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The stages print their failures; keep the fuzzer's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int porodCount = data[0];
    const int guinierCount = data[1];
    const size_t n = (size - 2) / 12;
    std::vector<float> q(n), intensity(n), error(n);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(&q[i], data + 2 + 12 * i, 4);
        std::memcpy(&intensity[i], data + 2 + 12 * i + 4, 4);
        std::memcpy(&error[i], data + 2 + 12 * i + 8, 4);
    }
    float result[48];
    KV_ProcessPorodGuinier(0, porodCount, 0, guinierCount, q.data(), intensity.data(), error.data(),
                           static_cast<int>(n), result);
    // The automatic analysis on the same curve: both windows searched, then
    // the window sizes, a start, the least window and q bounds the bytes
    // give (a bound taken from the curve's own q, any value included).
    KV_AnalysisReport report;
    KV_AnalyseCurve(q.data(), intensity.data(), error.data(), static_cast<int>(n), nullptr, result, &report);
    KV_AnalysisOptions options{};
    options.guinierPoints = guinierCount & 0x7f;
    options.porodPoints = porodCount & 0x7f;
    options.guinierFirst = (porodCount ^ guinierCount) & 0x0f;
    options.guinierMinPoints = porodCount >> 4;
    if (n > 0 && (guinierCount & 0x80)) options.guinierQMin = q[static_cast<size_t>(porodCount) % n];
    if (n > 0 && (porodCount & 0x80)) options.guinierQMax = q[static_cast<size_t>(guinierCount) % n];
    KV_AnalyseCurve(q.data(), intensity.data(), error.data(), static_cast<int>(n), &options, result, &report);
    return 0;
}
