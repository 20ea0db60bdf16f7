// Pixel conversions: the portable scalar kernels, the table that picks the
// best kernels for this CPU once, and the five exported workers with their
// argument checks.
#include "pixel/BitManip.h"

#include <xmmintrin.h>

#include "cpu/KernelTable.h"
#include "libTavrix.h"

namespace tavrix::pixel {

void unpack12Scalar(const uint8_t *src, uint8_t *dst, size_t pixels, bool) {
    unpack12Groups(src, dst, pixels / kGroupPixels);
}

void unpack12RowsScalar(const uint8_t *src, uint8_t *dst, size_t unitsPerRow, size_t rows, ptrdiff_t stride,
                        bool) {
    const size_t groupsPerRow = unitsPerRow * (kUnitPixels / kGroupPixels);
    for (size_t r = 0; r < rows; ++r)
        unpack12Groups(src + r * unitsPerRow * kUnitBytes, dst + ptrdiff_t(r) * stride, groupsPerRow);
}

// One loop body each for the 4-bit and byte-plane kernels below, always
// inlined so that each caller's own optimisation settings apply to it.
static __attribute__((always_inline)) inline void unpack4Loop(const uint8_t *src, uint8_t *dst, size_t pixels) {
    for (size_t k = 0; k < pixels / 2; ++k) {
        dst[2 * k] = src[k] & 0x0F;
        dst[2 * k + 1] = src[k] >> 4;
    }
}

static __attribute__((always_inline)) inline void split32Loop(const uint8_t *src, uint8_t *dst, size_t blocks) {
    const size_t words = blocks * (kBlockBytes / 4);
    for (size_t w = 0; w < words; ++w)
        for (size_t j = 0; j < 4; ++j) dst[j * words + w] = src[4 * w + j];
}

// The references are kept one byte at a time: left to itself the compiler
// turns these loops into SSE2 code, and a reference that is already vector
// code measures nothing. The same loops, vectorised by the compiler, are the
// "sse2" kernels, which CPUs without AVX run.
__attribute__((optimize("no-tree-vectorize"))) void unpack4Scalar(const uint8_t *src, uint8_t *dst,
                                                                  size_t pixels, bool) {
    unpack4Loop(src, dst, pixels);
}

__attribute__((optimize("no-tree-vectorize"))) void split32Scalar(const uint8_t *src, uint8_t *dst,
                                                                  size_t blocks, bool) {
    split32Loop(src, dst, blocks);
}

namespace {

void unpack4Sse2(const uint8_t *src, uint8_t *dst, size_t pixels, bool) { unpack4Loop(src, dst, pixels); }

void split32Sse2(const uint8_t *src, uint8_t *dst, size_t blocks, bool) { split32Loop(src, dst, blocks); }

// Best first; the scalar reference closes the table and is only ever
// forced (tests, benchmarks): every x86-64 CPU runs the "sse2" entry. The
// AVX2 entry keeps the 128-bit aligned row kernel: its streaming loads are
// 16 bytes wide by nature, and the rows are bound by memory either way.
const Kernels kKernels[] = {
    {"avx2", cpu::needsAvx2, unpack12Avx2, unpack12RowsAvx, unpack4Avx2, split32Avx2},
    {"avx", cpu::needsAvx, unpack12Avx, unpack12RowsAvx, unpack4Avx, split32Avx},
    {"sse2", cpu::needsNothing, unpack12Scalar, unpack12RowsScalar, unpack4Sse2, split32Sse2},
    {"scalar", cpu::needsNothing, unpack12Scalar, unpack12RowsScalar, unpack4Scalar, split32Scalar},
};

// Orders the non-temporal stores of a streaming call before whatever the
// caller does next (SSE, part of every x86-64 CPU).
void finishStores(bool streamed) {
    if (streamed) _mm_sfence();
}

ptrdiff_t magnitude(ptrdiff_t v) { return v < 0 ? -v : v; }

// Non-temporal stores pay off only for outputs far beyond the caches, and
// only when no output row overlaps another: the later row must win where
// rows share bytes, and plain stores keep that order without question.
bool streamRows(size_t width, size_t rows, ptrdiff_t stride) {
    const size_t rowBytes = width * 2;
    const bool disjoint = rows == 1 || size_t(magnitude(stride)) >= rowBytes;
    return disjoint && rowBytes * rows >= kStreamThreshold;
}

// Row by row on any alignment: the path of Convert12b16bOfs, and of
// Convert12b16bOfs2 when its buffers are not aligned.
void unpack12Rows(const uint8_t *src, uint8_t *dst, size_t width, size_t rows, ptrdiff_t stride) {
    const Kernels &chosen = kernels.active();
    const bool stream = streamRows(width, rows, stride);
    const size_t rowSourceBytes = width / 2 * 3;
    for (size_t r = 0; r < rows; ++r)
        chosen.unpack12(src + r * rowSourceBytes, dst + ptrdiff_t(r) * stride, width, stream);
    finishStores(stream);
}

} // namespace

cpu::KernelTable<Kernels> kernels(kKernels);

} // namespace tavrix::pixel

namespace pixel = tavrix::pixel;

extern "C" {

TAVRIX_API int32_t Convert12b16b(const void *src, void *dst, int32_t pixelCount) {
    // The multiple test runs on the two's-complement value, before anything else.
    if ((pixelCount & 31) != 0) return -1;
    if (!pixel::aligned16(src) || !pixel::aligned16(dst)) return -2;
    if (pixelCount <= 0) return 0;
    const size_t pixels = size_t(pixelCount);
    const bool stream = pixels * 2 >= pixel::kStreamThreshold;
    pixel::kernels.active().unpack12(static_cast<const uint8_t *>(src), static_cast<uint8_t *>(dst), pixels, stream);
    pixel::finishStores(stream);
    return 0;
}

TAVRIX_API int32_t Convert12b16bOfs(const void *src, void *dst, int32_t width, int32_t rows, int32_t stride) {
    if ((width & 7) != 0) return -1;
    // A negative width that passes the multiple test has no pixels to write.
    if (rows <= 0 || width <= 0) return 0;
    pixel::unpack12Rows(static_cast<const uint8_t *>(src), static_cast<uint8_t *>(dst), size_t(width),
                        size_t(rows), stride);
    return 0;
}

TAVRIX_API int32_t Convert12b16bOfs2(const void *src, void *dst, int32_t width, int32_t rows, int32_t stride) {
    if (width % 24 != 0) return -1;
    if (rows <= 0 || width <= 0) return 0;
    const auto *in = static_cast<const uint8_t *>(src);
    auto *out = static_cast<uint8_t *>(dst);
    // The aligned kernel uses aligned streaming loads and aligned stores,
    // which fault on any other address; a caller that misses the alignment
    // gets the same bytes from the row-by-row path instead of a crash.
    if (pixel::aligned16(src) && pixel::aligned16(dst) && stride % 16 == 0) {
        const bool stream = pixel::streamRows(size_t(width), size_t(rows), stride);
        pixel::kernels.active().unpack12Rows(in, out, size_t(width) / pixel::kUnitPixels, size_t(rows), stride, stream);
        pixel::finishStores(stream);
    } else {
        pixel::unpack12Rows(in, out, size_t(width), size_t(rows), stride);
    }
    return 0;
}

TAVRIX_API int32_t Convert4b8b(const void *src, void *dst, int32_t pixelCount) {
    if ((pixelCount & 31) != 0) return -1;
    if (!pixel::aligned16(src) || !pixel::aligned16(dst)) return -2;
    if (pixelCount <= 0) return 0;
    const size_t pixels = size_t(pixelCount);
    const bool stream = pixels >= pixel::kStreamThreshold;
    pixel::kernels.active().unpack4(static_cast<const uint8_t *>(src), static_cast<uint8_t *>(dst), pixels, stream);
    pixel::finishStores(stream);
    return 0;
}

TAVRIX_API int32_t Shuffle32Bit(const void *src, void *dst, int32_t byteCount) {
    // Alignment is the only refusal; a trailing partial block is left out.
    if (!pixel::aligned16(src) || !pixel::aligned16(dst)) return -1;
    const int32_t blocks = byteCount / int32_t(pixel::kBlockBytes);
    if (blocks <= 0) return 0;
    const size_t bytes = size_t(blocks) * pixel::kBlockBytes;
    const bool stream = bytes >= pixel::kSplitStreamThreshold;
    pixel::kernels.active().split32(static_cast<const uint8_t *>(src), static_cast<uint8_t *>(dst), size_t(blocks), stream);
    pixel::finishStores(stream);
    return 0;
}

} // extern "C"
