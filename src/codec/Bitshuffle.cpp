// The bit transposition of blocks of elements (the bitshuffle filter's
// layout, see Bitshuffle.h): the scalar reference, the kernel table, the
// array walk over blocks and the KV_BitShuffle / KV_BitUnshuffle entry
// points.
#include "codec/Bitshuffle.h"

#include <emmintrin.h>

#include <cstring>

#include "libTavrix.h"

namespace tavrix::codec::bitshuffle {
namespace {

// Transposes the 8x8 bit matrix held in a word whose byte i is row i:
// bit 8i + j moves to bit 8j + i. Three rounds swap 1x1, 2x2 and 4x4
// sub-blocks across the diagonal.
inline uint64_t transpose8x8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

const Kernels kKernels[] = {
    {"avx512", cpu::needsAvx512VbmiGfni, shuffleAvx512, unshuffleAvx512, streamCopyAvx512, unshuffleStreamedAvx512},
    {"gfni", cpu::needsAvx2Gfni, shuffleGfni, unshuffleGfni, streamCopySse2, nullptr},
    {"avx2", cpu::needsAvx2, shuffleAvx2, unshuffleAvx2, streamCopySse2, nullptr},
    // SSE2 is part of x86-64 itself.
    {"sse2", cpu::needsNothing, shuffleSse2, unshuffleSse2, streamCopySse2, nullptr},
    {"scalar", cpu::needsNothing, shuffleScalar, unshuffleScalar, streamCopySse2, nullptr},
};

} // namespace

cpu::KernelTable<Kernels> kernels(kKernels);

void shuffleGroupsScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize, size_t firstGroup,
                         size_t endGroup) {
    const size_t rowBytes = n / 8;
    for (size_t q = firstGroup; q < endGroup; ++q) {
        const uint8_t *group = src + 8 * q * elementSize;
        for (size_t b = 0; b < elementSize; ++b) {
            uint64_t x = 0;
            for (size_t i = 0; i < 8; ++i) x |= uint64_t(group[i * elementSize + b]) << (8 * i);
            x = transpose8x8(x);
            uint8_t *rows = dst + 8 * b * rowBytes + q;
            for (size_t k = 0; k < 8; ++k) rows[k * rowBytes] = uint8_t(x >> (8 * k));
        }
    }
}

void unshuffleGroupsScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize, size_t firstGroup,
                           size_t endGroup) {
    const size_t rowBytes = n / 8;
    for (size_t q = firstGroup; q < endGroup; ++q) {
        uint8_t *group = dst + 8 * q * elementSize;
        for (size_t b = 0; b < elementSize; ++b) {
            const uint8_t *rows = src + 8 * b * rowBytes + q;
            uint64_t x = 0;
            for (size_t k = 0; k < 8; ++k) x |= uint64_t(rows[k * rowBytes]) << (8 * k);
            x = transpose8x8(x);
            for (size_t i = 0; i < 8; ++i) group[i * elementSize + b] = uint8_t(x >> (8 * i));
        }
    }
}

void shuffleScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    shuffleGroupsScalar(src, dst, n, elementSize, 0, n / 8);
}

void unshuffleScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    unshuffleGroupsScalar(src, dst, n, elementSize, 0, n / 8);
}

void streamCopySse2(uint8_t *dst, const uint8_t *src, size_t bytes, const uint8_t *prefetch, size_t prefetchBytes) {
    size_t head = (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63;
    if (head > bytes) head = bytes;
    std::memcpy(dst, src, head);
    size_t i = head;
    // Four 16-byte streaming stores fill a line in the write-combining
    // buffer, which then goes to memory whole.
    for (; i + 64 <= bytes; i += 64) {
        if (i - head < prefetchBytes) __builtin_prefetch(prefetch + (i - head));
        const __m128i *from = reinterpret_cast<const __m128i *>(src + i);
        __m128i *to = reinterpret_cast<__m128i *>(dst + i);
        const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
        const __m128i c = _mm_loadu_si128(from + 2), d = _mm_loadu_si128(from + 3);
        _mm_stream_si128(to, a);
        _mm_stream_si128(to + 1, b);
        _mm_stream_si128(to + 2, c);
        _mm_stream_si128(to + 3, d);
    }
    std::memcpy(dst + i, src + i, bytes - i);
}

void streamingDone() { _mm_sfence(); }

// The filter's walk: whole blocks, then one last block of the remaining
// elements rounded down to a multiple of 8, then the fewer than 8 trailing
// elements copied as they are.
//
// A large array goes through a stack block: the kernel fills it in L1, and
// it is streamed to the destination while the next source block is
// prefetched (the inverse reads a block in 8 * elementSize rows at once,
// more streams than the hardware prefetcher follows). An inverse kernel
// that streams its result itself skips the stack block.
template <bool kForward>
static void walkBlocks(const uint8_t *src, uint8_t *dst, uint64_t count, size_t elementSize,
                       uint64_t blockElements) {
    const Kernels &active = kernels.active();
    const BlockKernel kernel = kForward ? active.shuffle : active.unshuffle;
    const uint64_t total = count * elementSize;
    const bool streaming = total >= kStreamingBytes && blockElements * elementSize <= kStreamingBlockBytes;
    alignas(64) uint8_t block[kStreamingBlockBytes];
    uint64_t done = 0;
    while (done + 8 <= count) {
        uint64_t n = count - done < blockElements ? (count - done) / 8 * 8 : blockElements;
        const size_t offset = size_t(done) * elementSize;
        const size_t bytes = size_t(n) * elementSize;
        if (streaming) {
            const uint64_t next = offset + bytes;
            const size_t nextBytes = size_t(total - next < bytes ? total - next : bytes);
            if (!kForward && active.unshuffleStreamed != nullptr) {
                active.unshuffleStreamed(src + offset, dst + offset, size_t(n), elementSize, src + next, nextBytes);
            } else {
                kernel(src + offset, block, size_t(n), elementSize);
                active.stream(dst + offset, block, bytes, src + next, nextBytes);
            }
        } else {
            kernel(src + offset, dst + offset, size_t(n), elementSize);
        }
        done += n;
    }
    if (streaming) streamingDone();
    if (done < count) {
        const size_t offset = size_t(done) * elementSize;
        std::memcpy(dst + offset, src + offset, size_t(count - done) * elementSize);
    }
}

void shuffleArray(const uint8_t *src, uint8_t *dst, uint64_t count, size_t elementSize, uint64_t blockElements) {
    walkBlocks<true>(src, dst, count, elementSize, blockElements);
}

void unshuffleArray(const uint8_t *src, uint8_t *dst, uint64_t count, size_t elementSize,
                    uint64_t blockElements) {
    walkBlocks<false>(src, dst, count, elementSize, blockElements);
}

} // namespace tavrix::codec::bitshuffle

namespace {

namespace bs = tavrix::codec::bitshuffle;

bool validElementSize(uint32_t elementSize) {
    return elementSize == 1 || elementSize == 2 || elementSize == 4 || elementSize == 8;
}

// The checked arguments of both directions; the block in elements, or 0
// when an argument is refused.
uint64_t checkedBlock(const void *src, const void *dst, uint64_t count, uint32_t elementSize,
                      uint32_t blockElements) {
    if (!validElementSize(elementSize) || blockElements % 8 != 0) return 0;
    if (count > uint64_t(INT64_MAX) / elementSize) return 0;
    if (count > 0 && (src == nullptr || dst == nullptr)) return 0;
    return blockElements == 0 ? KV_BitshuffleDefaultBlock(elementSize) : blockElements;
}

} // namespace

extern "C" {

TAVRIX_API uint32_t KV_BitshuffleDefaultBlock(uint32_t elementSize) {
    if (!validElementSize(elementSize)) return 0;
    // The filter aims at 8 KiB blocks: 8192 / elementSize elements, a
    // multiple of 8 for every element size it takes.
    return 8192u / elementSize;
}

TAVRIX_API int64_t KV_BitShuffle(const void *src, void *dst, uint64_t elementCount, uint32_t elementSize,
                                 uint32_t blockElements) {
    const uint64_t block = checkedBlock(src, dst, elementCount, elementSize, blockElements);
    if (block == 0) return KV_CHUNK_BAD_ARGUMENT;
    bs::shuffleArray(static_cast<const uint8_t *>(src), static_cast<uint8_t *>(dst), elementCount, elementSize,
                     block);
    return int64_t(elementCount * elementSize);
}

TAVRIX_API int64_t KV_BitUnshuffle(const void *src, void *dst, uint64_t elementCount, uint32_t elementSize,
                                   uint32_t blockElements) {
    const uint64_t block = checkedBlock(src, dst, elementCount, elementSize, blockElements);
    if (block == 0) return KV_CHUNK_BAD_ARGUMENT;
    bs::unshuffleArray(static_cast<const uint8_t *>(src), static_cast<uint8_t *>(dst), elementCount, elementSize,
                       block);
    return int64_t(elementCount * elementSize);
}

} // extern "C"
