// Throughput of the pixel conversions in bytes of output per second, beside
// memcpy of the same output bytes measured in the same run:
//  - a 4096 x 4096 frame of 12-bit pixels (32 MiB out), contiguous and into
//    strided destinations (a padded, 16-byte multiple stride, and an odd
//    one that keeps every row misaligned);
//  - 4-bit unpacking to 64 MiB and the 32-bit byte-plane split of 64 MiB;
//  - the same on an in-cache 256 KiB output, where the vector kernels are
//    compared with the scalar reference and with plain scalar loops;
//  - the store choice: the best kernels with streaming and with plain
//    stores at several sizes.
// Every case runs on each implementation this CPU supports ("/avx2",
// "/avx", "/scalar").
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "BenchUtil.h"
#include "libTavrix.h"
#include "pixel/BitManip.h"

namespace {

// A 64-byte aligned, page-touched buffer of random bytes.
struct Buffer {
    explicit Buffer(size_t bytes) : size(bytes) {
        void *p = nullptr;
        if (posix_memalign(&p, 64, bytes + 64) != 0) std::abort();
        data = static_cast<uint8_t *>(p);
        std::mt19937 rng{uint32_t(bytes)};
        for (size_t i = 0; i < bytes + 64; ++i) data[i] = uint8_t(rng());
    }
    ~Buffer() { std::free(data); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    uint8_t *data;
    size_t size;
};

// Runs `convert` with the named implementation forced, counting `outBytes`
// per call.
template <typename Convert>
void runForced(benchmark::State &state, const std::string &implementation, size_t outBytes, Convert convert) {
    if (!tavrix::pixel::kernels.force(implementation.c_str())) {
        state.SkipWithError("implementation not supported");
        return;
    }
    for (auto _ : state) {
        if (convert() != 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    tavrix::pixel::kernels.force(nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(outBytes));
}

void unpack12(benchmark::State &state, std::string implementation, size_t pixels) {
    Buffer src(pixels / 2 * 3), dst(pixels * 2);
    runForced(state, implementation, pixels * 2,
              [&] { return Convert12b16b(src.data, dst.data, int32_t(pixels)); });
}

// `pad` bytes between output rows.
void unpack12Rows(benchmark::State &state, std::string implementation, int32_t width, int32_t rows, int32_t pad) {
    const int32_t stride = 2 * width + pad;
    Buffer src(size_t(width) * size_t(rows) / 2 * 3), dst(size_t(stride) * size_t(rows));
    runForced(state, implementation, size_t(width) * size_t(rows) * 2,
              [&] { return Convert12b16bOfs(src.data, dst.data, width, rows, stride); });
}

void unpack12AlignedRows(benchmark::State &state, std::string implementation, int32_t width, int32_t rows,
                         int32_t pad) {
    const int32_t stride = 2 * width + pad;
    Buffer src(size_t(width) * size_t(rows) / 2 * 3), dst(size_t(stride) * size_t(rows));
    runForced(state, implementation, size_t(width) * size_t(rows) * 2,
              [&] { return Convert12b16bOfs2(src.data, dst.data, width, rows, stride); });
}

void unpack4(benchmark::State &state, std::string implementation, size_t pixels) {
    Buffer src(pixels / 2), dst(pixels);
    runForced(state, implementation, pixels, [&] { return Convert4b8b(src.data, dst.data, int32_t(pixels)); });
}

void split32(benchmark::State &state, std::string implementation, size_t bytes) {
    Buffer src(bytes), dst(bytes);
    runForced(state, implementation, bytes, [&] { return Shuffle32Bit(src.data, dst.data, int32_t(bytes)); });
}

// The best kernels called directly with the store form forced, to show
// what the non-temporal stores of large outputs bring.
void storeChoice(benchmark::State &state, int kernel, size_t out, bool stream) {
    const tavrix::pixel::Kernels &kernels = tavrix::pixel::kernels.active();
    const size_t in = kernel == 0 || kernel == 3 ? out / 4 * 3 : kernel == 1 ? out / 2 : out;
    // Kernel 3: rows of 4096 pixels two bytes apart, so that every row
    // starts at another misalignment.
    const size_t width = 4096, rows = out / (2 * width), stride = 2 * width + 2;
    Buffer src(in), dst(kernel == 3 ? stride * rows : out);
    for (auto _ : state) {
        if (kernel == 0) kernels.unpack12(src.data, dst.data, out / 2, stream);
        if (kernel == 1) kernels.unpack4(src.data, dst.data, out, stream);
        if (kernel == 2) kernels.split32(src.data, dst.data, out / 64, stream);
        if (kernel == 3)
            for (size_t r = 0; r < rows; ++r)
                kernels.unpack12(src.data + r * width / 2 * 3, dst.data + r * stride, width, stream);
        if (stream) _mm_sfence();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out));
}

// Plain scalar loops over the layouts, kept from being vectorized by the
// compiler: what "a plain scalar loop" achieves, beside the library's scalar
// reference (which GCC vectorizes for the 4-bit and byte-plane loops).
__attribute__((optimize("no-tree-vectorize"))) void plainUnpack12(const uint8_t *src, uint8_t *dst, size_t pixels) {
    for (size_t k = 0; k < pixels / 2; ++k) {
        const uint32_t w = src[3 * k] | src[3 * k + 1] << 8 | src[3 * k + 2] << 16;
        const uint16_t even = uint16_t(w & 0xFFF), odd = uint16_t(w >> 12);
        std::memcpy(dst + 4 * k, &even, 2);
        std::memcpy(dst + 4 * k + 2, &odd, 2);
    }
}

__attribute__((optimize("no-tree-vectorize"))) void plainUnpack4(const uint8_t *src, uint8_t *dst, size_t pixels) {
    for (size_t k = 0; k < pixels / 2; ++k) {
        dst[2 * k] = src[k] & 0x0F;
        dst[2 * k + 1] = src[k] >> 4;
    }
}

__attribute__((optimize("no-tree-vectorize"))) void plainSplit32(const uint8_t *src, uint8_t *dst, size_t words) {
    for (size_t w = 0; w < words; ++w)
        for (size_t j = 0; j < 4; ++j) dst[j * words + w] = src[4 * w + j];
}

void plainScalarLoop(benchmark::State &state, int kernel) {
    const size_t out = size_t(256) << 10;
    Buffer src(out), dst(out);
    for (auto _ : state) {
        if (kernel == 0) plainUnpack12(src.data, dst.data, out / 2);
        if (kernel == 1) plainUnpack4(src.data, dst.data, out);
        if (kernel == 2) plainSplit32(src.data, dst.data, out / 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out));
}

constexpr size_t kFramePixels = size_t(4096) * 4096;
constexpr size_t kBig = size_t(64) << 20;
constexpr size_t kInCache = size_t(256) << 10;

// Registered at start-up, once per implementation this CPU can run.
const bool kRegistered = [] {
    for (const std::string &name : tavrix::pixel::kernels.supportedNames()) {
        const std::string tag = "/" + name;
        benchmark::RegisterBenchmark(("unpack12_frame_4096x4096" + tag).c_str(), unpack12, name, kFramePixels);
        benchmark::RegisterBenchmark(("unpack12_rows_4096x4096_pad128" + tag).c_str(), unpack12Rows, name, 4096,
                                     4096, 128);
        benchmark::RegisterBenchmark(("unpack12_rows_4096x4096_pad32" + tag).c_str(), unpack12Rows, name, 4096,
                                     4096, 32);
        benchmark::RegisterBenchmark(("unpack12_rows_4096x4096_pad2" + tag).c_str(), unpack12Rows, name, 4096,
                                     4096, 2);
        benchmark::RegisterBenchmark(("unpack12_aligned_rows_4080x4096_pad128" + tag).c_str(), unpack12AlignedRows,
                                     name, 4080, 4096, 128);
        benchmark::RegisterBenchmark(("unpack4_64MiB" + tag).c_str(), unpack4, name, kBig);
        benchmark::RegisterBenchmark(("split32_64MiB" + tag).c_str(), split32, name, kBig);
        benchmark::RegisterBenchmark(("unpack12_256KiB" + tag).c_str(), unpack12, name, kInCache / 2);
        benchmark::RegisterBenchmark(("unpack12_rows_256KiB" + tag).c_str(), unpack12Rows, name, 1024, 128, 32);
        benchmark::RegisterBenchmark(("unpack4_256KiB" + tag).c_str(), unpack4, name, kInCache);
        benchmark::RegisterBenchmark(("split32_256KiB" + tag).c_str(), split32, name, kInCache);
    }
    return true;
}();

} // namespace

BENCHMARK_CAPTURE(plainScalarLoop, unpack12_256KiB, 0);
BENCHMARK_CAPTURE(plainScalarLoop, unpack4_256KiB, 1);
BENCHMARK_CAPTURE(plainScalarLoop, split32_256KiB, 2);

BENCHMARK_CAPTURE(storeChoice, unpack12_32MiB_streaming_stores, 0, size_t(32) << 20, true);
BENCHMARK_CAPTURE(storeChoice, unpack12_32MiB_plain_stores, 0, size_t(32) << 20, false);
BENCHMARK_CAPTURE(storeChoice, unpack12_16MiB_streaming_stores, 0, size_t(16) << 20, true);
BENCHMARK_CAPTURE(storeChoice, unpack12_16MiB_plain_stores, 0, size_t(16) << 20, false);
BENCHMARK_CAPTURE(storeChoice, unpack12_8MiB_streaming_stores, 0, size_t(8) << 20, true);
BENCHMARK_CAPTURE(storeChoice, unpack12_8MiB_plain_stores, 0, size_t(8) << 20, false);
BENCHMARK_CAPTURE(storeChoice, unpack12_4MiB_streaming_stores, 0, size_t(4) << 20, true);
BENCHMARK_CAPTURE(storeChoice, unpack12_4MiB_plain_stores, 0, size_t(4) << 20, false);
BENCHMARK_CAPTURE(storeChoice, unpack12_rows_pad2_32MiB_streaming_stores, 3, size_t(32) << 20, true);
BENCHMARK_CAPTURE(storeChoice, unpack12_rows_pad2_32MiB_plain_stores, 3, size_t(32) << 20, false);
BENCHMARK_CAPTURE(storeChoice, unpack4_64MiB_streaming_stores, 1, size_t(64) << 20, true);
BENCHMARK_CAPTURE(storeChoice, unpack4_64MiB_plain_stores, 1, size_t(64) << 20, false);
BENCHMARK_CAPTURE(storeChoice, unpack4_16MiB_streaming_stores, 1, size_t(16) << 20, true);
BENCHMARK_CAPTURE(storeChoice, unpack4_16MiB_plain_stores, 1, size_t(16) << 20, false);
BENCHMARK_CAPTURE(storeChoice, split32_64MiB_streaming_stores, 2, size_t(64) << 20, true);
BENCHMARK_CAPTURE(storeChoice, split32_64MiB_plain_stores, 2, size_t(64) << 20, false);
BENCHMARK_CAPTURE(storeChoice, split32_16MiB_streaming_stores, 2, size_t(16) << 20, true);
BENCHMARK_CAPTURE(storeChoice, split32_16MiB_plain_stores, 2, size_t(16) << 20, false);
BENCHMARK_CAPTURE(storeChoice, split32_256MiB_streaming_stores, 2, size_t(256) << 20, true);
BENCHMARK_CAPTURE(storeChoice, split32_256MiB_plain_stores, 2, size_t(256) << 20, false);

using tavrix::bench::memcpyBaseline;

BENCHMARK_CAPTURE(memcpyBaseline, frame_32MiB, size_t(32) << 20);
BENCHMARK_CAPTURE(memcpyBaseline, block_64MiB, size_t(64) << 20);
BENCHMARK_CAPTURE(memcpyBaseline, in_cache_256KiB, size_t(256) << 10);
