// AVX2 kernels of the bit transposition: 32 elements per register (see
// BitshuffleBlocks.h); the byte planes come from the byte shuffle's AVX2
// kernel. Runs only after the CPU check.
#include <immintrin.h>

#include "codec/Bitshuffle.h"
#include "codec/BitshuffleBlocks.h"
#include "codec/H5Zshuffle.h"

namespace tavrix::codec::bitshuffle {
namespace {

struct Avx2Ops {
    using Vector = __m256i;
    static constexpr size_t kBytes = 32;

    static Vector load(const uint8_t *at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)); }
    static void store(uint8_t *at, Vector v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(at), v); }
    static uint32_t movemask(Vector v) { return uint32_t(_mm256_movemask_epi8(v)); }
    static Vector doubled(Vector v) { return _mm256_add_epi8(v, v); }

    // Eight 32-bit words (word k = bytes q 0..3 of row k) reordered so that
    // byte 8q + k holds row k's byte q: inside each lane the four words'
    // bytes q go together, then the lanes' halves are interleaved.
    static Vector byGroup(Vector x) {
        const Vector inLane = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                               0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        x = _mm256_shuffle_epi8(x, inLane);
        return _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
    static int word(const uint8_t *at) {
        int value;
        std::memcpy(&value, at, 4);
        return value;
    }
    static Vector gatherRows(const uint8_t *row, size_t rowBytes) {
        return byGroup(_mm256_setr_epi32(word(row), word(row + rowBytes), word(row + 2 * rowBytes),
                                         word(row + 3 * rowBytes), word(row + 4 * rowBytes),
                                         word(row + 5 * rowBytes), word(row + 6 * rowBytes),
                                         word(row + 7 * rowBytes)));
    }
    // Word t holds masks[7 - t]; reordered, byte 8q + t is masks[7 - t]'s byte q.
    static Vector fromMasks(const uint32_t (&m)[8]) {
        return byGroup(_mm256_setr_epi32(int(m[7]), int(m[6]), int(m[5]), int(m[4]), int(m[3]), int(m[2]),
                                         int(m[1]), int(m[0])));
    }

    static void planes(const uint8_t *src, uint8_t *dst, size_t m, size_t elementSize) {
        shuffle::planesAvx2(src, dst, m, elementSize);
    }
    static void interleave(const uint8_t *planes, uint8_t *dst, size_t m, size_t elementSize) {
        interleavePlanes(planes, dst, m, elementSize);
    }
};

} // namespace

void shuffleAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    shuffleByVectors<Avx2Ops>(src, dst, n, elementSize);
}

void unshuffleAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    unshuffleByVectors<Avx2Ops>(src, dst, n, elementSize);
}

} // namespace tavrix::codec::bitshuffle
