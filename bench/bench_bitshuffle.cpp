// Bit transposition and the bitshuffle-LZ4 and LZ4 filter chunks on a
// 2048x2048 frame of 32-bit counts (16 MiB), beside memcpy of the same
// bytes, for every implementation the CPU runs. The frame holds Poisson
// counts of mean 5, as a detector frame of moderate exposure does.
//
// lz4BlocksAlone decodes the LZ4 blocks of the same bitshuffle-LZ4 chunk
// with liblz4 alone, each into one small buffer that stays in L1 and with
// no transposition: the floor that liblz4 sets under the chunk's decode.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "BenchUtil.h"
#include "codec/Bitshuffle.h"
#include "libTavrix.h"

namespace {

// 2048 * 2048 is 4,194,304 pixels; at 4 bytes each, kBytes is 16,777,216, the 16 MiB that all
// throughput figures below are counted in. The bitshuffle calls take the pixel count with an
// element size of 4, while the plain LZ4 filter calls take the byte count.
constexpr uint64_t kPixels = 2048 * 2048;
constexpr size_t kBytes = kPixels * 4;

// The generator starts from a fixed seed, so each run packs the same counts and ratios can be
// compared between runs. The static is built on the first call, which the workers make before
// their timed loop, and the reference stays valid until the program ends.
const std::vector<uint32_t> &poissonFrame() {
    static const std::vector<uint32_t> frame = [] {
        std::vector<uint32_t> pixels(kPixels);
        std::mt19937 rng(1);
        std::poisson_distribution<uint32_t> counts(5.0);
        for (auto &p : pixels) p = counts(rng);
        return pixels;
    }();
    return frame;
}

// A true result leaves the named kernels in force for all later calls into the table, so the
// worker has to end with finish(). After false the worker must return at once, since the run is
// already marked as skipped.
bool use(benchmark::State &state, const char *implementation) {
    if (tavrix::codec::bitshuffle::kernels.force(implementation)) return true;
    state.SkipWithError("implementation not supported on this CPU");
    return false;
}

// Counts raw frame bytes whatever the direction or the compressed size, so the figures stand
// beside memcpy of the frame. force(nullptr) drops the named implementation; without it, the
// benchmarks that name none, such as h5LZ4, would inherit the last one forced.
void finish(benchmark::State &state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    tavrix::codec::bitshuffle::kernels.force(nullptr);
}

void bitShuffle(benchmark::State &state, const char *implementation, bool inverse) {
    if (!use(state, implementation)) return;
    const std::vector<uint32_t> &frame = poissonFrame();
    std::vector<uint32_t> shuffled(kPixels), out(kPixels);
    // The inverse needs shuffled input, prepared here outside the timing. The forward runs write
    // to `out` and leave this buffer alone.
    KV_BitShuffle(frame.data(), shuffled.data(), kPixels, 4, 0);
    for (auto _ : state) {
        if (inverse) KV_BitUnshuffle(shuffled.data(), out.data(), kPixels, 4, 0);
        else KV_BitShuffle(frame.data(), out.data(), kPixels, 4, 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    finish(state);
}

void bitshuffleLZ4(benchmark::State &state, const char *implementation, bool decode) {
    if (!use(state, implementation)) return;
    const std::vector<uint32_t> &frame = poissonFrame();
    std::vector<uint8_t> chunk(KV_CmpBufSzBitshuffleLZ4(kPixels, 4, 0));
    // This first chunk feeds the decode runs and gives the size for the ratio. The encode runs
    // overwrite it from the same frame with the same arguments.
    const int64_t size = KV_CompressBitshuffleLZ4(frame.data(), kPixels, 4, 0, chunk.data(), chunk.size());
    std::vector<uint32_t> out(kPixels);
    for (auto _ : state) {
        if (decode) KV_DecompressBitshuffleLZ4(chunk.data(), uint64_t(size), out.data(), kBytes, 4);
        else KV_CompressBitshuffleLZ4(frame.data(), kPixels, 4, 0, chunk.data(), chunk.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Raw size over packed size, so larger is better: 16 MiB packed into 4 MiB reads 4.0.
    state.counters["ratio"] = double(kBytes) / double(size);
    finish(state);
}

// The LZ4 blocks of a bitshuffle-LZ4 chunk (see H5Chunks.cpp): a 12-byte
// header, then per block a big-endian u32 length and the block.
std::vector<std::pair<const uint8_t *, int>> lz4Blocks(const std::vector<uint8_t> &chunk, size_t size,
                                                       size_t blockBytes) {
    // The pairs point into `chunk` and own nothing, so the caller must keep the chunk alive and
    // unresized while it uses them.
    std::vector<std::pair<const uint8_t *, int>> blocks;
    size_t at = 12;
    // Steps through the frame one whole block at a time. With blocks of 8192 bytes it would take
    // 16,777,216 / 8192 = 2048 steps. Length bytes 00 00 10 20 mean 4128, so the next length lies
    // 4 + 4128 = 4132 bytes further on. A partial block at the end is not read, which leaves `at`
    // short of `size`.
    for (size_t done = 0; done + blockBytes <= kBytes; done += blockBytes) {
        const int length = int(uint32_t(chunk[at]) << 24 | uint32_t(chunk[at + 1]) << 16 |
                               uint32_t(chunk[at + 2]) << 8 | chunk[at + 3]);
        blocks.emplace_back(chunk.data() + at + 4, length);
        at += 4 + size_t(length);
    }
    if (at != size) blocks.clear();  // not the layout read above
    return blocks;
}

void lz4BlocksAlone(benchmark::State &state) {
    const std::vector<uint32_t> &frame = poissonFrame();
    std::vector<uint8_t> chunk(KV_CmpBufSzBitshuffleLZ4(kPixels, 4, 0));
    const int64_t size = KV_CompressBitshuffleLZ4(frame.data(), kPixels, 4, 0, chunk.data(), chunk.size());
    // The default block is counted in elements, hence the factor 4 to get bytes. It must match the
    // block argument 0 given to the compressor above; the walk in lz4Blocks depends on it.
    const size_t blockBytes = size_t(KV_BitshuffleDefaultBlock(4)) * 4;
    const auto blocks = lz4Blocks(chunk, size_t(size), blockBytes);
    if (blocks.empty()) {
        state.SkipWithError("unexpected chunk layout");
        return;
    }
    // Each block overwrites the one before, so the decoded data never spreads over 16 MiB of
    // memory as it does in the full chunk decode.
    std::vector<char> scratch(blockBytes);
    for (auto _ : state) {
        for (const auto &block : blocks)
            if (LZ4_decompress_safe(reinterpret_cast<const char *>(block.first), scratch.data(), block.second,
                                    int(blockBytes)) != int(blockBytes))
                state.SkipWithError("block did not decode");
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
    }
    state.counters["ratio"] = double(kBytes) / double(size);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void h5LZ4(benchmark::State &state, bool decode) {
    const std::vector<uint32_t> &frame = poissonFrame();
    std::vector<uint8_t> chunk(KV_CmpBufSzH5LZ4(kBytes, 0));
    // Compressed once before timing, for the decode input and the ratio. No kernel is forced here,
    // so there is nothing to release at the end.
    const int64_t size = KV_CompressH5LZ4(frame.data(), kBytes, 0, chunk.data(), chunk.size());
    std::vector<uint32_t> out(kPixels);
    for (auto _ : state) {
        if (decode) KV_DecompressH5LZ4(chunk.data(), uint64_t(size), out.data(), kBytes);
        else KV_CompressH5LZ4(frame.data(), kBytes, 0, chunk.data(), chunk.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["ratio"] = double(kBytes) / double(size);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

using tavrix::bench::memcpyBaseline;

} // namespace

BENCHMARK_CAPTURE(memcpyBaseline, frame_16MiB, kBytes);
BENCHMARK_CAPTURE(bitShuffle, avx512_forward, "avx512", false);
BENCHMARK_CAPTURE(bitShuffle, avx512_inverse, "avx512", true);
BENCHMARK_CAPTURE(bitShuffle, gfni_forward, "gfni", false);
BENCHMARK_CAPTURE(bitShuffle, gfni_inverse, "gfni", true);
BENCHMARK_CAPTURE(bitShuffle, avx2_forward, "avx2", false);
BENCHMARK_CAPTURE(bitShuffle, avx2_inverse, "avx2", true);
BENCHMARK_CAPTURE(bitShuffle, sse2_forward, "sse2", false);
BENCHMARK_CAPTURE(bitShuffle, sse2_inverse, "sse2", true);
BENCHMARK_CAPTURE(bitShuffle, scalar_forward, "scalar", false);
BENCHMARK_CAPTURE(bitShuffle, scalar_inverse, "scalar", true);
BENCHMARK(lz4BlocksAlone);
BENCHMARK_CAPTURE(bitshuffleLZ4, avx512_decode, "avx512", true);
BENCHMARK_CAPTURE(bitshuffleLZ4, avx512_encode, "avx512", false);
BENCHMARK_CAPTURE(bitshuffleLZ4, gfni_decode, "gfni", true);
BENCHMARK_CAPTURE(bitshuffleLZ4, gfni_encode, "gfni", false);
BENCHMARK_CAPTURE(bitshuffleLZ4, avx2_decode, "avx2", true);
BENCHMARK_CAPTURE(bitshuffleLZ4, avx2_encode, "avx2", false);
BENCHMARK_CAPTURE(bitshuffleLZ4, scalar_decode, "scalar", true);
BENCHMARK_CAPTURE(h5LZ4, decode, true);
BENCHMARK_CAPTURE(h5LZ4, encode, false);
// Repeats the first baseline after everything else; a gap between the two shows how far the
// machine's speed drifted during the run.
BENCHMARK_CAPTURE(memcpyBaseline, frame_16MiB_again, kBytes);
