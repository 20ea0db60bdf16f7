// libFuzzer harness of the library's curve reader (KV_ReadCurve) on any
// bytes: an accepted curve keeps every rule (q finite, above 0 and never
// decreasing; intensities finite; sigma finite and above 0; the report's
// counts add up), a refusal has a known status and a line inside the input;
// the same bytes read twice give the same curve. An input whose first byte
// is below 0x08 takes its options from its first two bytes (format, q unit,
// data set by index or by the name "beta"); any other input is read with
// the defaults, so that plain curve files serve as seeds as they are.
// KV_CurveFromColumns gets the bytes as doubles.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libTavrix.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkCurve(int32_t status, const KV_Curve &curve, const KV_CurveReadReport &report, size_t lines) {
    check(report.status == status);
    if (status != KV_CURVE_OK) {
        check(status <= KV_CURVE_BAD_ARGUMENT && status >= KV_CURVE_NOT_Q);
        check(std::strcmp(KV_CurveReadStatusText(status), "unknown status") != 0);
        check(report.line >= 0 && static_cast<uint64_t>(report.line) <= lines + 1);
        check(curve.q == nullptr && curve.points == 0);
        return;
    }
    check(curve.points > 0 && report.line == 0);
    check(report.skippedQ + report.skippedNonFinite + report.skippedSigma + curve.points == report.rowsRead);
    for (int32_t i = 0; i < curve.points; ++i) {
        check(std::isfinite(curve.q[i]) && curve.q[i] > 0.0f);
        check(i == 0 || curve.q[i] >= curve.q[i - 1]);
        check(std::isfinite(curve.intensity[i]));
        check(std::isfinite(curve.sigma[i]) && curve.sigma[i] > 0.0f);
    }
}

size_t countLines(const char *text, size_t size) {
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i)
        if (text[i] == '\n' || text[i] == '\r') ++lines;
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    KV_CurveReadOptions options{};
    const char *text = reinterpret_cast<const char *>(data);
    size_t length = size;
    if (size >= 2 && data[0] < 0x08) {
        options.format = data[0] % 4;
        options.qUnit = data[1] % 3;
        options.dataSetIndex = (data[1] >> 2) % 3;
        if (data[1] & 0x80) options.dataSetName = "beta";
        text += 2;
        length -= 2;
    }
    const size_t lines = countLines(text, length);
    KV_Curve first, second;
    KV_CurveReadReport report, again;
    const int32_t status = KV_ReadCurve(text, length, &options, &first, &report);
    checkCurve(status, first, report, lines);
    check(KV_ReadCurve(text, length, &options, &second, &again) == status);
    check(first.points == second.points && std::memcmp(&report, &again, sizeof report) == 0);
    if (status == KV_CURVE_OK) {
        const size_t bytes = static_cast<size_t>(first.points) * sizeof(float);
        check(std::memcmp(first.q, second.q, bytes) == 0 && std::memcmp(first.intensity, second.intensity, bytes) == 0 &&
              std::memcmp(first.sigma, second.sigma, bytes) == 0);
    }
    KV_FreeCurve(&first);
    KV_FreeCurve(&second);

    // The same bytes as columns of doubles: q, I and sigma interleaved.
    const size_t rows = size / (3 * sizeof(double));
    std::vector<double> q(rows), intensity(rows), sigma(rows);
    for (size_t k = 0; k < rows; ++k) {
        std::memcpy(&q[k], data + 24 * k, 8);
        std::memcpy(&intensity[k], data + 24 * k + 8, 8);
        std::memcpy(&sigma[k], data + 24 * k + 16, 8);
    }
    const int32_t unit = size > 0 ? data[size - 1] % 3 : 0;
    const bool withSigma = size > 0 && (data[size - 1] & 4);
    KV_Curve columns;
    KV_CurveReadReport columnsReport;
    const int32_t columnsStatus = KV_CurveFromColumns(q.data(), intensity.data(), withSigma ? sigma.data() : nullptr,
                                                      static_cast<int64_t>(rows), unit, nullptr, &columns, &columnsReport);
    checkCurve(columnsStatus, columns, columnsReport, rows);
    KV_FreeCurve(&columns);
    return 0;
}
