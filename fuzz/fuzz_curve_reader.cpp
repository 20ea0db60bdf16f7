// libFuzzer harness of tavrix-sas's curve reader on arbitrary text and
// bytes: a curve it accepts keeps every rule (q finite, positive and
// increasing; intensities finite; errors finite and positive; three equal
// columns), a refusal names the input; and reading the same bytes in pieces
// (cut where the input says) gives the same curve or the same message.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CurveReader.h"

namespace tools = tavrix::tools;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool sameFloats(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const char *text = reinterpret_cast<const char *>(data);
    tools::Curve whole;
    std::string error;
    const bool accepted = tools::readCurve(text, size, "fuzz", whole, error);
    if (accepted) {
        check(whole.size() > 0);
        check(whole.intensity.size() == whole.size() && whole.error.size() == whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            check(std::isfinite(whole.q[i]) && whole.q[i] > 0);
            check(i == 0 || whole.q[i] > whole.q[i - 1]);
            check(std::isfinite(whole.intensity[i]));
            check(std::isfinite(whole.error[i]) && whole.error[i] > 0);
        }
    } else {
        check(error.compare(0, 5, "fuzz:") == 0);
    }

    // The same bytes in three pieces, cut at places taken from the input.
    const size_t first = size > 0 ? data[0] % (size + 1) : 0;
    const size_t second = size > 1 ? first + (data[1] * 7u) % (size - first + 1) : first;
    tools::CurveParser parser("fuzz");
    bool ok = parser.feed(text, first);
    ok = parser.feed(text + first, second - first) && ok;
    ok = parser.feed(text + second, size - second) && ok;
    ok = ok && parser.finish();
    check(ok == accepted);
    if (accepted) {
        check(sameFloats(parser.curve().q, whole.q) && sameFloats(parser.curve().intensity, whole.intensity) &&
              sameFloats(parser.curve().error, whole.error));
    } else {
        check(parser.error() == error);
    }
    return 0;
}
