// The byte shuffle's AVX2 register layer for the blocks of
// H5ZshuffleBlocks.h: two blocks of 16 elements side by side, one in each
// 128-bit lane. Shared by the byte shuffle's AVX2 kernel and the bit
// shuffle's AVX2 and GFNI kernels, which split words into byte planes the
// same way; include it only in files built with AVX2.
#ifndef TAVRIX_CODEC_H5ZSHUFFLEAVX2OPS_H
#define TAVRIX_CODEC_H5ZSHUFFLEAVX2OPS_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace tavrix::codec::shuffle {
namespace {  // every kernel file gets its own copy, built for its instruction set

struct Avx2Ops {
    using Vector = __m256i;
    static constexpr size_t kBlockElements = 32;

    // Register `index` of the first 16 elements in the low lane, the same
    // register of the next 16 elements (16 * elementSize bytes on) in the
    // high lane.
    static Vector load(const uint8_t *block, size_t index, size_t elementSize) {
        __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * index));
        __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * elementSize + 16 * index));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
    static void store(uint8_t *at, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(at), v); }
    static Vector constant(const int8_t (&bytes)[16]) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes)));
    }
    static Vector shuffleBytes(Vector v, Vector mask) { return _mm256_shuffle_epi8(v, mask); }

    template <size_t W>
    static Vector unpackLow(Vector a, Vector b) {
        if constexpr (W == 1) return _mm256_unpacklo_epi8(a, b);
        if constexpr (W == 2) return _mm256_unpacklo_epi16(a, b);
        if constexpr (W == 4) return _mm256_unpacklo_epi32(a, b);
        if constexpr (W == 8) return _mm256_unpacklo_epi64(a, b);
    }
    template <size_t W>
    static Vector unpackHigh(Vector a, Vector b) {
        if constexpr (W == 1) return _mm256_unpackhi_epi8(a, b);
        if constexpr (W == 2) return _mm256_unpackhi_epi16(a, b);
        if constexpr (W == 4) return _mm256_unpackhi_epi32(a, b);
        if constexpr (W == 8) return _mm256_unpackhi_epi64(a, b);
    }
};

} // namespace
} // namespace tavrix::codec::shuffle

#endif
