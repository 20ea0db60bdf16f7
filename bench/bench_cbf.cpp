// CBF byte-offset encode and decode of the 2048x2048 demo frame, 32- and
// 16-bit, in bytes of raw pixels per second, beside memcpy of the same bytes
// and for each kernel implementation (the scalar one is the reference).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BenchUtil.h"
#include "SyntheticFrame.h"
#include "codec/CbfKernels.h"
#include "libTavrix.h"

namespace {

namespace cbf = tavrix::codec::cbf;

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
        for (size_t i = 0; i < p.size(); i += 50) p[i] = uint16_t(p[i] + 1000);
        return p;
    }();
    return pixels;
}

template <typename T>
std::vector<uint8_t> packedFrame(const std::vector<T> &pixels) {
    std::vector<uint8_t> packed(pixels.size() * (sizeof(T) == 4 ? cbf::kLongest32 : cbf::kLongest16));
    uint32_t size = 0;
    if constexpr (sizeof(T) == 4)
        size = encodeCBFuin32(pixels.data(), uint32_t(pixels.size()), packed.data(), uint32_t(packed.size()));
    else
        size = encodeCBFuin16(pixels.data(), uint32_t(pixels.size()), packed.data(), uint32_t(packed.size()));
    packed.resize(size);
    return packed;
}

// Runs the worker with the named kernel implementation forced; the scalar
// one is the reference the vector kernels are measured against.
class ForcedImplementation {
public:
    ForcedImplementation(benchmark::State &state, const char *name) : ok_(cbf::useImplementation(name)) {
        if (!ok_) state.SkipWithError("implementation not supported on this CPU");
    }
    ~ForcedImplementation() { cbf::useImplementation(nullptr); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

void encodeFrame32(benchmark::State &state, const char *implementation, bool busy = false) {
    ForcedImplementation forced(state, implementation);
    if (!forced.ok()) return;
    const auto &pixels = busy ? busyPixels32() : frame32().pixels;
    std::vector<uint8_t> packed(pixels.size() * cbf::kLongest32);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            encodeCBFuin32(pixels.data(), uint32_t(pixels.size()), packed.data(), uint32_t(packed.size())));
        benchmark::ClobberMemory();
    }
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
    const std::vector<uint8_t> packed = packedFrame(pixels);
    std::vector<uint32_t> out(pixels.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeCBFuin32(packed.data(), int32_t(packed.size()), out.data(), uint32_t(out.size())));
        benchmark::ClobberMemory();
    }
    if (out != pixels) state.SkipWithError("decoded frame differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size() * 4));
}

void decodeFrame16(benchmark::State &state, const char *implementation, bool busy = false) {
    ForcedImplementation forced(state, implementation);
    if (!forced.ok()) return;
    const auto &pixels = busy ? busyPixels16() : frame16().pixels;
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
