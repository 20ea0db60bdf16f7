// CBF byte-offset encode and decode of the 2048x2048 demo frame and of flat
// frames at several flux levels, 32- and 16-bit, in bytes of raw pixels per
// second, beside memcpy of the same bytes and for each kernel implementation
// (the scalar one is the reference).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "SyntheticFrame.h"
#include "codec/CbfKernels.h"
#include "libTavrix.h"

namespace {

namespace cbf = tavrix::codec::cbf;

// Built once and kept until the program ends, so the workers can hold references to its pixels and
// compare decoded output with them.
const tavrix::samples::Frame32 &frame32() {
    static const tavrix::samples::Frame32 frame = tavrix::samples::makeDetectorFrame32();
    return frame;
}

const tavrix::samples::Frame16 &frame16() {
    static const tavrix::samples::Frame16 frame = tavrix::samples::makeDetectorFrame16();
    return frame;
}

// The demo frame with every 50th pixel raised by 1000 counts: 4% of the
// codes are long, which shows what the one-byte-run fast paths cost when
// they often have to fall back.
const std::vector<uint32_t> &busyPixels32() {
    // Every raised pixel costs two long codes, one for the step up and one for the step back:
    // neighbours 5, 1005, 6 give differences of +1000 and -999, both outside the one-byte range.
    // Two in 50 is the 4 % named above.
    static const std::vector<uint32_t> pixels = [] {
        std::vector<uint32_t> p = frame32().pixels;
        for (size_t i = 0; i < p.size(); i += 50) p[i] += 1000;
        return p;
    }();
    return pixels;
}

const std::vector<uint16_t> &busyPixels16() {
    static const std::vector<uint16_t> pixels = [] {
        std::vector<uint16_t> p = frame16().pixels;
        // The sum is computed as int and narrowed again; a count above 64535 would wrap round,
        // which still leaves a valid 16-bit pixel for the round trip.
        for (size_t i = 0; i < p.size(); i += 50) p[i] = uint16_t(p[i] + 1000);
        return p;
    }();
    return pixels;
}

template <typename T>
std::vector<uint8_t> packedFrame(const std::vector<T> &pixels) {
    // The final size is not known before encoding, so the buffer gets the kLongest bytes per pixel
    // that the encode benchmarks also allow.
    std::vector<uint8_t> packed(pixels.size() * (sizeof(T) == 4 ? cbf::kLongest32 : cbf::kLongest16));
    uint32_t size = 0;
    if constexpr (sizeof(T) == 4)
        size = encodeCBFuin32(pixels.data(), uint32_t(pixels.size()), packed.data(), uint32_t(packed.size()));
    else
        size = encodeCBFuin16(pixels.data(), uint32_t(pixels.size()), packed.data(), uint32_t(packed.size()));
    // The decoders are told packed.size() as the stream length, so the unused tail has to go.
    packed.resize(size);
    return packed;
}

// Runs the worker with the named kernel implementation forced; the scalar
// one is the reference the vector kernels are measured against.
class ForcedImplementation {
public:
    // Holds the named kernels in force for the lifetime of the object, so it must be a named local
    // that outlives the timed loop; a temporary would release them at once. The destructor also
    // runs on the early return that callers make when ok() is false.
    ForcedImplementation(benchmark::State &state, const char *name) : ok_(cbf::kernels.force(name)) {
        if (!ok_) state.SkipWithError("implementation not supported on this CPU");
    }
    ~ForcedImplementation() { cbf::kernels.force(nullptr); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// BENCHMARK_CAPTURE expands to an ordinary call, so the default for `busy` applies when a
// registration leaves it out.
void encodeFrame32(benchmark::State &state, const char *implementation, bool busy = false) {
    ForcedImplementation forced(state, implementation);
    if (!forced.ok()) return;
    const auto &pixels = busy ? busyPixels32() : frame32().pixels;
    std::vector<uint8_t> packed(pixels.size() * cbf::kLongest32);
    for (auto _ : state) {
        // Passing the returned size to DoNotOptimize keeps the result in use, and ClobberMemory
        // makes the compiler treat the written stream as observed.
        benchmark::DoNotOptimize(
            encodeCBFuin32(pixels.data(), uint32_t(pixels.size()), packed.data(), uint32_t(packed.size())));
        benchmark::ClobberMemory();
    }
    // Raw pixel bytes, not stream bytes: a busy frame's longer stream does not raise the figure,
    // and encode, decode and memcpy stay comparable.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * 4));
}

void encodeFrame16(benchmark::State &state, const char *implementation, bool busy = false) {
    ForcedImplementation forced(state, implementation);
    if (!forced.ok()) return;
    const auto &pixels = busy ? busyPixels16() : frame16().pixels;
    std::vector<uint8_t> packed(pixels.size() * cbf::kLongest16);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            encodeCBFuin16(pixels.data(), uint32_t(pixels.size()), packed.data(), uint32_t(packed.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * 2));
}

void decodeFrame32(benchmark::State &state, const char *implementation, bool busy = false) {
    ForcedImplementation forced(state, implementation);
    if (!forced.ok()) return;
    const auto &pixels = busy ? busyPixels32() : frame32().pixels;
    // Encoded after the kernels are forced, so each implementation decodes a stream that it wrote
    // itself. This happens before the timing starts.
    const std::vector<uint8_t> packed = packedFrame(pixels);
    std::vector<uint32_t> out(pixels.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeCBFuin32(packed.data(), int32_t(packed.size()), out.data(), uint32_t(out.size())));
        benchmark::ClobberMemory();
    }
    // Compared once after the loop, outside the timing. A mismatch turns the result into an error,
    // so a kernel that decodes wrongly cannot show up as a fast one.
    if (out != pixels) state.SkipWithError("decoded frame differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * 4));
}

void decodeFrame16(benchmark::State &state, const char *implementation, bool busy = false) {
    ForcedImplementation forced(state, implementation);
    if (!forced.ok()) return;
    const auto &pixels = busy ? busyPixels16() : frame16().pixels;
    // The pixel type selects the 16-bit encoder and its smaller worst-case buffer.
    const std::vector<uint8_t> packed = packedFrame(pixels);
    std::vector<uint16_t> out(pixels.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeCBFuin16(packed.data(), int32_t(packed.size()), out.data(), uint32_t(out.size())));
        benchmark::ClobberMemory();
    }
    if (out != pixels) state.SkipWithError("decoded frame differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * 2));
}

} // namespace

// The benchmark macros build names from the function's, so it is used unqualified.
using tavrix::bench::memcpyBaseline;

// The size is written out by hand and must follow the demo frame: 2048 * 2048 * 4 bytes is 16 <<
// 20. The 16-bit baseline further down uses 8 << 20 for 2 bytes per pixel.
BENCHMARK_CAPTURE(memcpyBaseline, frame32_16MiB, size_t(16) << 20);
BENCHMARK_CAPTURE(encodeFrame32, avx2, "avx2");
BENCHMARK_CAPTURE(encodeFrame32, sse41, "sse41");
BENCHMARK_CAPTURE(encodeFrame32, scalar, "scalar");
BENCHMARK_CAPTURE(decodeFrame32, avx2, "avx2");
BENCHMARK_CAPTURE(decodeFrame32, sse41, "sse41");
BENCHMARK_CAPTURE(decodeFrame32, scalar, "scalar");

BENCHMARK_CAPTURE(encodeFrame32, busy_avx2, "avx2", true);
BENCHMARK_CAPTURE(encodeFrame32, busy_sse41, "sse41", true);
BENCHMARK_CAPTURE(encodeFrame32, busy_scalar, "scalar", true);
BENCHMARK_CAPTURE(decodeFrame32, busy_avx2, "avx2", true);
BENCHMARK_CAPTURE(decodeFrame32, busy_sse41, "sse41", true);
BENCHMARK_CAPTURE(decodeFrame32, busy_scalar, "scalar", true);

BENCHMARK_CAPTURE(memcpyBaseline, frame16_8MiB, size_t(8) << 20);
BENCHMARK_CAPTURE(encodeFrame16, avx2, "avx2");
BENCHMARK_CAPTURE(encodeFrame16, sse41, "sse41");
BENCHMARK_CAPTURE(encodeFrame16, scalar, "scalar");
BENCHMARK_CAPTURE(decodeFrame16, avx2, "avx2");
BENCHMARK_CAPTURE(decodeFrame16, sse41, "sse41");
BENCHMARK_CAPTURE(decodeFrame16, scalar, "scalar");
BENCHMARK_CAPTURE(encodeFrame16, busy_avx2, "avx2", true);
BENCHMARK_CAPTURE(encodeFrame16, busy_scalar, "scalar", true);
BENCHMARK_CAPTURE(decodeFrame16, busy_avx2, "avx2", true);
BENCHMARK_CAPTURE(decodeFrame16, busy_scalar, "scalar", true);

// ---- flux levels ----
// Flat frames at a mean count per pixel with the Poisson spread: the share
// of three-byte codes grows from almost none at 1000 counts to about half
// at 20,000 and nearly all at 1,000,000. Each level is measured beside its
// own memcpy of the frame's bytes, so that its ratios come from one stretch
// of the run.
namespace {

template <typename T>
const std::vector<T> &fluxPixels(double mean) {
    // Each pixel type has a map of its own, as a static in a template belongs to one
    // instantiation; mean 1000 is therefore held once for 32 and once for 16 bits. std::map does
    // not move its elements on insertion, so references returned earlier stay valid.
    static std::map<double, std::vector<T>> frames;
    auto found = frames.find(mean);
    // A level's frame is made when a benchmark first asks for it, not at registration, so a
    // filtered run builds only the frames it uses.
    if (found == frames.end()) {
        // The branch must be settled at compile time: a vector of 32-bit pixels cannot be put into
        // the map of 16-bit ones, so an ordinary if would not compile.
        if constexpr (sizeof(T) == 4)
            found = frames.emplace(mean, tavrix::samples::makeFluxFrame32(mean).pixels).first;
        else
            found = frames.emplace(mean, tavrix::samples::makeFluxFrame16(mean).pixels).first;
    }
    return found->second;
}

template <typename T>
void encodeFlux(benchmark::State &state, const std::string &implementation, double mean) {
    // The kernel table takes a C string. The std::string behind it is the copy that
    // RegisterBenchmark stored with the benchmark.
    ForcedImplementation forced(state, implementation.c_str());
    if (!forced.ok()) return;
    const std::vector<T> &pixels = fluxPixels<T>(mean);
    std::vector<uint8_t> packed(pixels.size() * (sizeof(T) == 4 ? cbf::kLongest32 : cbf::kLongest16));
    uint32_t size = 0;
    for (auto _ : state) {
        if constexpr (sizeof(T) == 4)
            size = encodeCBFuin32(pixels.data(), uint32_t(pixels.size()), packed.data(), uint32_t(packed.size()));
        else
            size = encodeCBFuin16(pixels.data(), uint32_t(pixels.size()), packed.data(), uint32_t(packed.size()));
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
    // Shows the mix of codes at this level: all one-byte codes give 1.0, and half one-byte with
    // half three-byte codes give (1 + 3) / 2 = 2.0.
    state.counters["stream_bytes_per_pixel"] = double(size) / double(pixels.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * sizeof(T)));
}

template <typename T>
void decodeFlux(benchmark::State &state, const std::string &implementation, double mean) {
    ForcedImplementation forced(state, implementation.c_str());
    if (!forced.ok()) return;
    const std::vector<T> &pixels = fluxPixels<T>(mean);
    // The input stream comes from the forced implementation too, and is built before the loop.
    const std::vector<uint8_t> packed = packedFrame(pixels);
    std::vector<T> out(pixels.size());
    for (auto _ : state) {
        if constexpr (sizeof(T) == 4)
            benchmark::DoNotOptimize(
                decodeCBFuin32(packed.data(), int32_t(packed.size()), out.data(), uint32_t(out.size())));
        else
            benchmark::DoNotOptimize(
                decodeCBFuin16(packed.data(), int32_t(packed.size()), out.data(), uint32_t(out.size())));
        benchmark::ClobberMemory();
    }
    if (out != pixels) state.SkipWithError("decoded frame differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * sizeof(T)));
}

template <typename T>
void registerFluxLevels(const char *width, std::initializer_list<double> means) {
    const size_t bytes = size_t(tavrix::samples::kDemoWidth) * tavrix::samples::kDemoHeight * sizeof(T);
    for (double mean : means) {
        // The cast keeps the decimals of std::to_string out of the name: 20000.0 gives
        // "flux32_mean_20000". Means that differ only after the decimal point would get the same
        // name, so keep them whole.
        const std::string level = std::string("flux") + width + "_mean_" + std::to_string(int64_t(mean));
        // Registered just before the codecs of its level, because benchmarks run in the order of
        // registration and the ratios should come from neighbouring measurements.
        benchmark::RegisterBenchmark((level + "/memcpy").c_str(), tavrix::bench::memcpyBaseline, bytes);
        // Asks the table which implementations it supports, where the registrations above name
        // them and let unsupported ones report an error. RegisterBenchmark copies its arguments,
        // so `name` need not outlive this loop.
        for (const std::string &name : cbf::kernels.supportedNames()) {
            benchmark::RegisterBenchmark((level + "/encode/" + name).c_str(), encodeFlux<T>, name, mean);
            benchmark::RegisterBenchmark((level + "/decode/" + name).c_str(), decodeFlux<T>, name, mean);
        }
    }
}

// The variable exists for its initialiser, which registers the levels before main starts running
// benchmarks. The 16-bit list stops early: a mean of 1,000,000 is far beyond the 65535 that such a
// pixel can hold.
const bool kFluxRegistered = [] {
    registerFluxLevels<uint32_t>("32", {5, 100, 1000, 20000, 1000000});
    registerFluxLevels<uint16_t>("16", {5, 100, 1000});
    return true;
}();

} // namespace
