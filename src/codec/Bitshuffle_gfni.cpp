// GFNI kernels of the bit transposition: the word-wise algorithm of
// BitshuffleWords.h with each word's bit matrix transposed by one affine
// transformation. GF2P8AFFINEQB forms bit i of byte j as the parity of
// matrix byte 7 - i AND data byte j; with the data as the matrix, its bytes
// reversed, and the constant bytes 1 << j as the data, that bit is bit j of
// word byte i: the transpose. Built with AVX2 and GFNI; runs only after the
// CPU check.
#include <immintrin.h>

#include "codec/Bitshuffle.h"
#include "codec/BitshuffleWords.h"

namespace tavrix::codec::bitshuffle {
namespace {

struct AffineWords {
    static __m256i transpose(__m256i x) {
        const __m256i reversed = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                                  7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        const __m256i unitBytes = _mm256_set1_epi64x(int64_t(0x8040201008040201ull));
        return _mm256_gf2p8affine_epi64_epi8(unitBytes, _mm256_shuffle_epi8(x, reversed), 0);
    }
};

} // namespace

void shuffleGfni(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    shuffleByWords<AffineWords>(src, dst, n, elementSize);
}

void unshuffleGfni(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    unshuffleByWords<AffineWords>(src, dst, n, elementSize);
}

} // namespace tavrix::codec::bitshuffle
