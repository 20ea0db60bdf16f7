// SSSE3 kernel of the byte shuffle: blocks of 16 elements in 16-byte
// registers (see H5ZshuffleBlocks.h). Runs only after the CPU check.
#include <immintrin.h>

#include <type_traits>

#include "codec/H5Zshuffle.h"
#include "codec/H5ZshuffleBlocks.h"

namespace tavrix::codec::shuffle {
namespace {

// Supplies the register operations that transposeBlock calls through its Ops parameter.
struct Ssse3Ops {
    using Vector = __m128i;
    static constexpr size_t kBlockElements = 16;

    // The element size goes unused because one block's registers lie back to back, 16 bytes apart.
    static Vector load(const uint8_t *block, size_t index, size_t) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * index));
    }
    static void store(uint8_t *at, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v); }
    static Vector constant(const int8_t (&bytes)[16]) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    }
    // Result byte k is v[mask[k]]; for 4-byte elements the mask starts 0, 4, 8, 12, gathering byte
    // 0 of four elements.
    static Vector shuffleBytes(Vector v, Vector mask) { return _mm_shuffle_epi8(v, mask); }

    // W is the piece width in bytes: with W = 4, a0 a1 a2 a3 and b0 b1 b2 b3 give a0 b0 a1 b1 here
    // and a2 b2 a3 b3 from unpackHigh.
    template <size_t W>
    static Vector unpackLow(Vector a, Vector b) {
        if constexpr (W == 1) return _mm_unpacklo_epi8(a, b);
        if constexpr (W == 2) return _mm_unpacklo_epi16(a, b);
        if constexpr (W == 4) return _mm_unpacklo_epi32(a, b);
        if constexpr (W == 8) return _mm_unpacklo_epi64(a, b);
    }
    template <size_t W>
    static Vector unpackHigh(Vector a, Vector b) {
        if constexpr (W == 1) return _mm_unpackhi_epi8(a, b);
        if constexpr (W == 2) return _mm_unpackhi_epi16(a, b);
        if constexpr (W == 4) return _mm_unpackhi_epi32(a, b);
        if constexpr (W == 8) return _mm_unpackhi_epi64(a, b);
    }
};

} // namespace

void planesSsse3(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    // planesByBlocks starts its last block at n - 16, which would wrap below 16 elements; n = 20
    // runs blocks at 0 and 4.
    if (n < Ssse3Ops::kBlockElements) return planesScalar(src, dst, n, elementSize);
    switch (elementSize) {
    case 2: return planesByBlocks<Ssse3Ops, 2>(src, dst, n);
    case 4: return planesByBlocks<Ssse3Ops, 4>(src, dst, n);
    case 8: return planesByBlocks<Ssse3Ops, 8>(src, dst, n);
    case 16: return planesByBlocks<Ssse3Ops, 16>(src, dst, n);
    // Sizes such as 3 or 12 don't fit the power-of-two interleaving.
    default: return planesScalar(src, dst, n, elementSize);
    }
}

} // namespace tavrix::codec::shuffle
