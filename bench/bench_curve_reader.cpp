// The curve reader's throughput (KV_ReadCurve) on a large text curve of
// 500,000 points (about 20 MB), beside memcpy of the same bytes and beside
// a plain fread of the same bytes from a file, all in one run; also two
// columns (sigma estimated) and the same curve as CanSAS XML.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "libTavrix.h"

namespace {

// readCurve compares the reader's point count with this number, so both text builders must write
// exactly kPoints data lines. With the step of 1e-6, q runs from 0.001 to 0.500999.
constexpr int kPoints = 500000;

const std::string &textCurve(int columns) {
    // One static string for each layout, filled on the first call and unchanged afterwards. The
    // returned reference, and the pointers taken from it, therefore stay valid for the whole run.
    // A column count other than 3 selects the two-column text.
    static std::string three, two;
    std::string &text = columns == 3 ? three : two;
    if (text.empty()) {
        text = "# a made-up curve: q I sigma\n";
        char line[128];
        for (int k = 0; k < kPoints; ++k) {
            // The first point is q = 0.001 with an intensity of about 9997.5. At the far end the
            // exponential has vanished and only the 0.5 is left, which keeps intensity and sigma
            // above zero.
            const double q = 0.001 + 1e-6 * k, i = 1e4 * std::exp(-q * q * 300.0) + 0.5;
            if (columns == 3)
                std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", q, i, 0.01 * i);
            else
                std::snprintf(line, sizeof line, "%.9g, %.9g\n", q, i);
            text += line;
        }
    }
    return text;
}

const std::string &xmlCurve() {
    static std::string text;
    if (text.empty()) {
        text = "<?xml version=\"1.0\"?>\n<SASroot><SASentry><SASdata>\n";
        // The tags take 54 characters and a %.9g number at most 16, so a line needs no more than
        // about 102 characters and is not cut.
        char line[192];
        for (int k = 0; k < kPoints; ++k) {
            const double q = 0.001 + 1e-6 * k, i = 1e4 * std::exp(-q * q * 300.0) + 0.5;
            std::snprintf(line, sizeof line, "<Idata><Q unit=\"1/A\">%.9g</Q><I>%.9g</I><Idev>%.9g</Idev></Idata>\n", q, i,
                          0.01 * i);
            text += line;
        }
        text += "</SASdata></SASentry></SASroot>\n";
    }
    return text;
}

// The text is built by make before the timed loop, so only reading and freeing are measured.
void readCurve(benchmark::State &state, const std::string *(*make)()) {
    const std::string &text = *make();
    for (auto _ : state) {
        KV_Curve curve;
        // Comparing the count as well as the status keeps a reader that drops lines from passing
        // as a fast one.
        if (KV_ReadCurve(text.data(), text.size(), nullptr, &curve, nullptr) != KV_CURVE_OK || curve.points != kPoints) {
            state.SkipWithError("the curve was not read");
            break;
        }
        benchmark::DoNotOptimize(curve.q);
        // Freed in each pass, otherwise the arrays of 500,000 points would pile up over the
        // iterations. The cost of freeing is part of the result.
        KV_FreeCurve(&curve);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// fread of the same bytes from a file (in the page cache after the first pass).
void freadBaseline(benchmark::State &state) {
    const std::string &text = textCurve(3);
    // mkstemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/tavrix_bench_curve_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("no scratch file");
        return;
    }
    close(fd);
    std::vector<char> buffer(text.size());
    for (auto _ : state) {
        FILE *file = std::fopen(path, "rb");
        // A failed open gives a count of 0, which the length check below reports as a short read.
        const size_t got = file != nullptr ? std::fread(buffer.data(), 1, buffer.size(), file) : 0;
        if (file != nullptr) std::fclose(file);
        benchmark::DoNotOptimize(buffer.data());
        if (got != buffer.size()) {
            state.SkipWithError("short read");
            break;
        }
    }
    std::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// readCurve takes a function without arguments, so these wrappers fix the column count.
const std::string *threeColumns() { return &textCurve(3); }
const std::string *twoColumns() { return &textCurve(2); }
const std::string *xml() { return &xmlCurve(); }

} // namespace

using tavrix::bench::memcpyBaseline;

BENCHMARK_CAPTURE(memcpyBaseline, text_curve_500k_points, textCurve(3).size())->Unit(benchmark::kMillisecond);
BENCHMARK(freadBaseline)->Name("fread/text_curve_500k_points")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readCurve, text_3_columns, threeColumns)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readCurve, text_2_columns_sigma_estimated, twoColumns)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readCurve, cansas_xml, xml)->Unit(benchmark::kMillisecond);
