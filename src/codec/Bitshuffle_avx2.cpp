// AVX2 kernels of the bit transposition: the word-wise algorithm of
// BitshuffleWords.h with the words' bit matrices transposed by shifts and
// masks (the scalar reference's three rounds, four words at a time). Runs
// only after the CPU check.
#include <immintrin.h>

#include "codec/Bitshuffle.h"
#include "codec/BitshuffleWords.h"

namespace tavrix::codec::bitshuffle {
namespace {

struct ShiftWords {
    // The 8x8 bit matrix of every 64-bit word transposed (bit 8i + j to bit
    // 8j + i), four words at a time: the scalar reference's three rounds.
    static __m256i transpose(__m256i x) {
        __m256i t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 7)), _mm256_set1_epi64x(0x00AA00AA00AA00AALL));
        x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 7)));
        t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 14)), _mm256_set1_epi64x(0x0000CCCC0000CCCCLL));
        x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 14)));
        t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 28)), _mm256_set1_epi64x(0x00000000F0F0F0F0LL));
        return _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 28)));
    }
};

} // namespace

void shuffleAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    shuffleByWords<ShiftWords>(src, dst, n, elementSize);
}

void unshuffleAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    unshuffleByWords<ShiftWords>(src, dst, n, elementSize);
}

} // namespace tavrix::codec::bitshuffle
