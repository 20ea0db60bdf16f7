// SSE2 kernels of the bit transposition: 16 elements per register (see
// BitshuffleBlocks.h). SSE2 is part of x86-64, so these run on every CPU
// the library loads on.
#include <emmintrin.h>

#include "codec/Bitshuffle.h"
#include "codec/BitshuffleBlocks.h"
#include "codec/H5Zshuffle.h"

namespace tavrix::codec::bitshuffle {
namespace {

struct Sse2Ops {
    using Vector = __m128i;
    static constexpr size_t kBytes = 16;

    static Vector load(const uint8_t *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); }
    static void store(uint8_t *at, Vector v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v); }
    static uint32_t movemask(Vector v) { return uint32_t(_mm_movemask_epi8(v)); }
    static Vector doubled(Vector v) { return _mm_add_epi8(v, v); }

    // Eight 16-bit words (word k = bytes q 0, 1 of row k) reordered so that
    // byte 8q + k holds row k's byte q: the even bytes, then the odd ones.
    static Vector evenThenOdd(Vector x) {
        const Vector even = _mm_and_si128(x, _mm_set1_epi16(0x00FF));
        return _mm_packus_epi16(even, _mm_srli_epi16(x, 8));
    }
    static uint16_t word(const uint8_t *at) {
        uint16_t value;
        std::memcpy(&value, at, 2);
        return value;
    }
    static Vector gatherRows(const uint8_t *row, size_t rowBytes) {
        return evenThenOdd(_mm_set_epi16(short(word(row + 7 * rowBytes)), short(word(row + 6 * rowBytes)),
                                         short(word(row + 5 * rowBytes)), short(word(row + 4 * rowBytes)),
                                         short(word(row + 3 * rowBytes)), short(word(row + 2 * rowBytes)),
                                         short(word(row + rowBytes)), short(word(row))));
    }
    // Word t holds masks[7 - t]; reordered, byte 8q + t is masks[7 - t]'s byte q.
    static Vector fromMasks(const uint32_t (&m)[8]) {
        return evenThenOdd(_mm_set_epi16(short(m[0]), short(m[1]), short(m[2]), short(m[3]), short(m[4]),
                                         short(m[5]), short(m[6]), short(m[7])));
    }

    static void planes(const uint8_t *src, uint8_t *dst, size_t m, size_t elementSize) {
        shuffle::planesScalar(src, dst, m, elementSize);
    }
    static void interleave(const uint8_t *planes, uint8_t *dst, size_t m, size_t elementSize) {
        interleavePlanes(planes, dst, m, elementSize);
    }
};

} // namespace

void shuffleSse2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    shuffleByVectors<Sse2Ops>(src, dst, n, elementSize);
}

void unshuffleSse2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    unshuffleByVectors<Sse2Ops>(src, dst, n, elementSize);
}

} // namespace tavrix::codec::bitshuffle
