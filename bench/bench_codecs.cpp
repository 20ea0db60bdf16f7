// Block codecs and the zero-run packer on the 32-bit demo frame (2048 x 2048
// Poisson-like counts, 16 MiB), beside memcpy of the same bytes. Each
// dependency is also called directly, so that the cost of the entry point
// shows as the ratio of the two figures. Bytes processed are always the
// frame's 16 MiB, for compression and decompression alike.
//
// The zero-run packer and unpacker also run with each implementation of
// their kernel table, on the demo frame and on a sparse frame of the same
// size (1 % of the pixels non-zero).
#include <benchmark/benchmark.h>

#include <liblzf/lzf.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "BenchUtil.h"
#include "SyntheticFrame.h"
#include "frame/ZeroRunPacker.h"
#include "libTavrix.h"

namespace {

// The codecs work on bytes, so the pixels are copied out once in the machine's byte order. The
// same buffer is the source for compression and the reference that decompressed output is compared
// with.
const std::vector<uint8_t> &frameBytes() {
    static const std::vector<uint8_t> bytes = [] {
        tavrix::samples::Frame32 frame = tavrix::samples::makeDetectorFrame32();
        std::vector<uint8_t> out(frame.pixels.size() * 4);
        std::memcpy(out.data(), frame.pixels.data(), out.size());
        return out;
    }();
    return bytes;
}

// The 16,777,216 bytes fit the 32-bit lengths of the entry points, signed ones included.
uint32_t frameSize() { return static_cast<uint32_t>(frameBytes().size()); }

void finish(benchmark::State &state, size_t packedSize) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frameSize());
    // Packed size over raw size, so smaller is better: 4 MiB from 16 MiB reads 0.25, and a value
    // above 1 means that the data grew. The bitshuffle benchmarks report the inverse under the
    // same name.
    state.counters["ratio"] = double(packedSize) / frameSize();
}

// ---- compression: entry point, then the dependency directly ----

enum class Codec { lz4, lzf, zlib1, zlib6, zeroRun };

// Gives the destination size used for both the entry point and the direct call, so the two run
// under the same capacity. Both zlib levels share the default branch.
size_t boundFor(Codec codec) {
    switch (codec) {
    case Codec::lz4: return size_t(KV_CmpBufSzLZ4(int32_t(frameSize())));
    case Codec::lzf: return KV_CmpBufSzLZF(frameSize());
    // One and a half times the input plus one byte: 16,777,216 + 8,388,608 + 1 = 25,165,825.
    // zeroRunPack and zeroRunUnpack repeat this formula and should change with it.
    case Codec::zeroRun: return size_t(frameSize()) + frameSize() / 2 + 1;
    default: return size_t(KV_CmpBufSzZLIB(frameSize()));
    }
}

size_t compressWithEntryPoint(Codec codec, const uint8_t *src, uint8_t *dst, size_t capacity) {
    const uint32_t n = frameSize(), c = static_cast<uint32_t>(capacity);
    switch (codec) {
    case Codec::lz4: return size_t(KV_CompressLZ4(src, int32_t(n), dst, int32_t(c)));
    case Codec::lzf: return KV_CompressLZF(src, n, dst, c);
    case Codec::zlib1: return KV_CompressZLIB(src, n, dst, c, 1);
    case Codec::zlib6: return KV_CompressZLIB(src, n, dst, c, 6);
    // The zero-run packer returns the bytes left free in the destination, not the bytes written.
    // With a capacity of 25,165,825 and 20,000,000 left, the packed size is 5,165,825.
    case Codec::zeroRun: return c - KV_CompressZRLE(src, n, dst, c);
    }
    return 0;
}

size_t compressDirectly(Codec codec, const uint8_t *src, uint8_t *dst, size_t capacity) {
    const uint32_t n = frameSize();
    // For zlib this is both input and output: the capacity goes in and compress2 replaces it with
    // the size written. The other codecs do not touch it.
    uLongf length = capacity;
    switch (codec) {
    case Codec::lz4:
        return size_t(LZ4_compress_default(reinterpret_cast<const char *>(src), reinterpret_cast<char *>(dst),
                                           int(n), int(capacity)));
    case Codec::lzf: return lzf_compress(src, n, dst, static_cast<unsigned>(capacity));
    // A zlib status other than Z_OK becomes 0, the value by which LZ4 and LZF also report failure,
    // so compressFrame can test one value for all three libraries.
    case Codec::zlib1: return compress2(dst, &length, src, n, 1) == Z_OK ? length : 0;
    case Codec::zlib6: return compress2(dst, &length, src, n, 6) == Z_OK ? length : 0;
    // The zero-run packer has no outside library to call, so a direct run would end as a failed
    // compression; it is registered through the entry point alone.
    default: return 0;
    }
}

void compressFrame(benchmark::State &state, Codec codec, bool direct) {
    const std::vector<uint8_t> &src = frameBytes();
    std::vector<uint8_t> dst(boundFor(codec));
    size_t packedSize = 0;
    for (auto _ : state) {
        // The choice between the two paths is made inside the timed loop, but a single branch is
        // negligible beside compressing 16 MiB.
        packedSize = direct ? compressDirectly(codec, src.data(), dst.data(), dst.size())
                            : compressWithEntryPoint(codec, src.data(), dst.data(), dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    if (packedSize == 0) state.SkipWithError("compression failed");
    finish(state, packedSize);
}

// ---- decompression ----

void decompressFrame(benchmark::State &state, Codec codec, bool direct) {
    const std::vector<uint8_t> &original = frameBytes();
    std::vector<uint8_t> packed(boundFor(codec));
    // Packed through the entry point even for the direct runs, so both decoders read exactly the
    // same bytes and their times differ only by the cost of the call path. The resize then cuts
    // the buffer to the packed length.
    packed.resize(compressWithEntryPoint(codec, original.data(), packed.data(), packed.size()));
    std::vector<uint8_t> dst(original.size());
    const uint32_t n = frameSize(), p = static_cast<uint32_t>(packed.size());
    size_t restored = 0;
    for (auto _ : state) {
        // uncompress overwrites this with the size it produced, so it is set back to the full
        // capacity on each iteration.
        uLongf length = n;
        switch (codec) {
        case Codec::lz4:
            restored = direct ? size_t(LZ4_decompress_safe(reinterpret_cast<const char *>(packed.data()),
                                                           reinterpret_cast<char *>(dst.data()), int(p), int(n)))
                              : size_t(KV_DecompressLZ4(packed.data(), int32_t(p), dst.data(), int32_t(n)));
            break;
        case Codec::lzf:
            restored = direct ? lzf_decompress(packed.data(), p, dst.data(), n)
                              : KV_DecompressLZF(packed.data(), p, dst.data(), n);
            break;
        // `direct` has no effect here, as there is no library decoder to compare with.
        case Codec::zeroRun: restored = KV_DecompressZRLE(packed.data(), p, dst.data(), n); break;
        default:
            restored = direct ? (uncompress(dst.data(), &length, packed.data(), p) == Z_OK ? length : 0)
                              : KV_DecompressZLIB(packed.data(), p, dst.data(), n);
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // A negative LZ4 result becomes a huge size_t and so fails the size test. The byte comparison
    // runs after the loop and is not timed.
    if (restored != n || dst != original) state.SkipWithError("round trip failed");
    finish(state, packed.size());
}

// Shuffled 32-bit planes compress far better: the zero high bytes of the
// counts end up in long runs.
void shuffleThenLz4(benchmark::State &state) {
    // Both steps are timed, so the figure is the throughput of shuffle and compression together.
    // As bytes, the counts 5 and 7 go from 05 00 00 00 07 00 00 00 to 05 07 followed by six zeros.
    // The shuffle keeps the length, so the usual LZ4 bound still fits.
    const std::vector<uint8_t> &src = frameBytes();
    std::vector<uint8_t> shuffled(src.size()), dst(boundFor(Codec::lz4));
    int32_t packedSize = 0;
    for (auto _ : state) {
        KV_ByteShuffle(src.data(), shuffled.data(), frameSize(), 4);
        packedSize = KV_CompressLZ4(shuffled.data(), int32_t(frameSize()), dst.data(), int32_t(dst.size()));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    finish(state, size_t(packedSize));
}

// ---- the zero-run kernels, one implementation at a time ----

// The demo frame with all but about 1 % of its pixels cleared: long zero
// runs between single non-zero pixels (a masked or nearly dark frame).
const std::vector<uint8_t> &sparseFrameBytes() {
    static const std::vector<uint8_t> bytes = [] {
        tavrix::samples::Frame32 frame = tavrix::samples::makeDetectorFrame32();
        // The standard fixes the output of mt19937 for a given seed, so the same pixel positions
        // survive on each platform.
        std::mt19937 random(17);
        // Draws one number for each pixel and keeps the pixel when it is a multiple of 100, which
        // leaves about 41,900 of 4,194,304. A kept pixel that was zero becomes 1; otherwise the
        // zeros of the demo frame would push the share below 1 %.
        for (uint32_t &pixel : frame.pixels) pixel = (random() % 100 == 0) ? (pixel == 0 ? 1 : pixel) : 0;
        std::vector<uint8_t> out(frame.pixels.size() * 4);
        std::memcpy(out.data(), frame.pixels.data(), out.size());
        return out;
    }();
    return bytes;
}

// ZERO_RUN_BENCHES uses these enumerator names both as values and as the start of the benchmark
// names, so renaming one renames its benchmarks.
enum class ZeroRunFrame { demo, sparse };

const std::vector<uint8_t> &zeroRunInput(ZeroRunFrame which) {
    return which == ZeroRunFrame::demo ? frameBytes() : sparseFrameBytes();
}

// On success the kernels stay forced after the return, and the caller has to release them with
// force(nullptr) once its loop is done.
bool forceZeroRun(benchmark::State &state, const char *implementation) {
    if (tavrix::frame::zerorun::kernels.force(implementation)) return true;
    state.SkipWithError("implementation not supported on this CPU");
    return false;
}

void zeroRunPack(benchmark::State &state, ZeroRunFrame which, const char *implementation) {
    if (!forceZeroRun(state, implementation)) return;
    const std::vector<uint8_t> &src = zeroRunInput(which);
    const uint32_t n = uint32_t(src.size());
    std::vector<uint8_t> dst(size_t(n) + n / 2 + 1);
    const uint32_t capacity = uint32_t(dst.size());
    uint32_t left = 0;
    for (auto _ : state) {
        left = KV_CompressZRLE(src.data(), n, dst.data(), capacity);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Released before the result is checked, so the next benchmark starts without a forced kernel
    // whether this one passed or failed.
    tavrix::frame::zerorun::kernels.force(nullptr);
    // `left` counts free bytes, so a stream that filled the buffer to its last byte would also
    // read 0. The capacity therefore has to be larger than the longest stream expected.
    if (left == 0) state.SkipWithError("compression failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
    state.counters["ratio"] = double(capacity - left) / n;
}

void zeroRunUnpack(benchmark::State &state, ZeroRunFrame which, const char *implementation) {
    if (!forceZeroRun(state, implementation)) return;
    const std::vector<uint8_t> &original = zeroRunInput(which);
    const uint32_t n = uint32_t(original.size());
    std::vector<uint8_t> packed(size_t(n) + n / 2 + 1);
    // Size minus free bytes is the packed length, and the resize drops the rest. The packing uses
    // the forced implementation too, so each unpacker reads the output of its own packer.
    packed.resize(packed.size() - KV_CompressZRLE(original.data(), n, packed.data(), uint32_t(packed.size())));
    std::vector<uint8_t> dst(n);
    uint32_t restored = 0;
    for (auto _ : state) {
        restored = KV_DecompressZRLE(packed.data(), uint32_t(packed.size()), dst.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    tavrix::frame::zerorun::kernels.force(nullptr);
    if (restored != n || dst != original) state.SkipWithError("round trip failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * n);
    state.counters["ratio"] = double(packed.size()) / n;
}

using tavrix::bench::memcpyBaseline;

} // namespace

BENCHMARK_CAPTURE(memcpyBaseline, frame_16MiB, size_t(16) << 20);

BENCHMARK_CAPTURE(compressFrame, lz4_entry, Codec::lz4, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressFrame, lz4_direct, Codec::lz4, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompressFrame, lz4_entry, Codec::lz4, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompressFrame, lz4_direct, Codec::lz4, true)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(compressFrame, lzf_entry, Codec::lzf, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressFrame, lzf_direct, Codec::lzf, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompressFrame, lzf_entry, Codec::lzf, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompressFrame, lzf_direct, Codec::lzf, true)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(compressFrame, zlib1_entry, Codec::zlib1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressFrame, zlib1_direct, Codec::zlib1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressFrame, zlib6_entry, Codec::zlib6, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compressFrame, zlib6_direct, Codec::zlib6, true)->Unit(benchmark::kMillisecond);
// The zlib decoders are timed on the level 1 stream; the level matters for compression alone, as
// both share one decoder.
BENCHMARK_CAPTURE(decompressFrame, zlib_entry, Codec::zlib1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompressFrame, zlib_direct, Codec::zlib1, true)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(compressFrame, zero_run_entry, Codec::zeroRun, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decompressFrame, zero_run_entry, Codec::zeroRun, false)->Unit(benchmark::kMillisecond);

BENCHMARK(shuffleThenLz4)->Unit(benchmark::kMillisecond);

// Expands to six registrations for one frame, packing and unpacking with three implementations.
// `demo` becomes both the value ZeroRunFrame::demo and names such as demo_avx2. The last line
// carries no semicolon, so each use supplies its own.
#define ZERO_RUN_BENCHES(frame)                                                                                    \
    BENCHMARK_CAPTURE(zeroRunPack, frame##_avx2, ZeroRunFrame::frame, "avx2")->Unit(benchmark::kMillisecond);       \
    BENCHMARK_CAPTURE(zeroRunPack, frame##_sse2, ZeroRunFrame::frame, "sse2")->Unit(benchmark::kMillisecond);       \
    BENCHMARK_CAPTURE(zeroRunPack, frame##_scalar, ZeroRunFrame::frame, "scalar")->Unit(benchmark::kMillisecond);   \
    BENCHMARK_CAPTURE(zeroRunUnpack, frame##_avx2, ZeroRunFrame::frame, "avx2")->Unit(benchmark::kMillisecond);     \
    BENCHMARK_CAPTURE(zeroRunUnpack, frame##_sse2, ZeroRunFrame::frame, "sse2")->Unit(benchmark::kMillisecond);     \
    BENCHMARK_CAPTURE(zeroRunUnpack, frame##_scalar, ZeroRunFrame::frame, "scalar")->Unit(benchmark::kMillisecond)
ZERO_RUN_BENCHES(demo);
ZERO_RUN_BENCHES(sparse);
