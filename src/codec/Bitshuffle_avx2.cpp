// AVX2 kernels of the bit transposition: 32 elements per register (see
// BitshuffleBlocks.h); the byte planes come from the byte shuffle's AVX2
// kernel. Runs only after the CPU check.
#include <immintrin.h>

#include "codec/Bitshuffle.h"
#include "codec/BitshuffleBlocks.h"
#include "codec/H5Zshuffle.h"
#include "codec/H5ZshuffleBlocks.h"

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

// The byte shuffle's register layer (H5ZshuffleBlocks.h), for the last
// step of the forward transposition: 32 words of 8 bytes into 8 rows.
struct Avx2ShuffleOps {
    using Vector = __m256i;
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

// The 8x8 bit matrix of every 64-bit word transposed (bit 8i + j to bit
// 8j + i), four words at a time: the scalar reference's three rounds.
inline __m256i transposeWords(__m256i x) {
    __m256i t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 7)), _mm256_set1_epi64x(0x00AA00AA00AA00AALL));
    x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 7)));
    t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 14)), _mm256_set1_epi64x(0x0000CCCC0000CCCCLL));
    x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 14)));
    t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 28)), _mm256_set1_epi64x(0x00000000F0F0F0F0LL));
    return _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 28)));
}

// 256 bytes of one byte plane (32 words: byte b of 8 elements each) into
// bytes q .. q + 31 of the plane's 8 rows, `rowBytes` apart: every word's
// bit matrix transposed (its byte k then belongs to row k), then the words
// split into their 8 byte planes as the byte shuffle does for 8-byte
// elements.
inline void rowsFromPlane(const uint8_t *plane, uint8_t *rows, size_t rowBytes) {
    using Ops = Avx2ShuffleOps;
    __m256i x[8];
    for (size_t i = 0; i < 8; ++i) x[i] = transposeWords(Ops::load(plane, i, 8));
    static constexpr shuffle::PlaneGather<8> gather;
    const __m256i mask = Ops::constant(gather.bytes);
    for (size_t i = 0; i < 8; ++i) x[i] = Ops::shuffleBytes(x[i], mask);
    auto round = [&x](auto width) {
        constexpr size_t kWidth = decltype(width)::value;
        __m256i y[8];
        for (size_t i = 0; i < 4; ++i) {
            y[i] = Ops::template unpackLow<kWidth>(x[2 * i], x[2 * i + 1]);
            y[i + 4] = Ops::template unpackHigh<kWidth>(x[2 * i], x[2 * i + 1]);
        }
        for (size_t i = 0; i < 8; ++i) x[i] = y[i];
    };
    round(std::integral_constant<size_t, 2>{});
    round(std::integral_constant<size_t, 4>{});
    round(std::integral_constant<size_t, 8>{});
    for (size_t i = 0; i < 8; ++i) Ops::store(rows + shuffle::bitReversed(i, 3) * rowBytes, x[i]);
}

// Forward: pieces of the block split into byte planes by the byte
// shuffle's AVX2 kernel, each plane's runs of 256 elements turned into
// rows; the groups after the last whole run go through the scalar
// reference.
void shuffleByWords(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    constexpr size_t kRun = 256;
    const size_t rowBytes = n / 8;
    const size_t runEnd = n / kRun * kRun;
    alignas(32) uint8_t scratch[kPiece * 8];
    for (size_t j = 0; j < runEnd;) {
        const size_t m = runEnd - j < kPiece ? runEnd - j : kPiece;
        const uint8_t *planes = src + j;
        if (elementSize > 1) {
            shuffle::planesAvx2(src + j * elementSize, scratch, m, elementSize);
            planes = scratch;
        }
        for (size_t b = 0; b < elementSize; ++b)
            for (size_t g = 0; g < m; g += kRun)
                rowsFromPlane(planes + b * m + g, dst + 8 * b * rowBytes + (j + g) / 8, rowBytes);
        j += m;
    }
    shuffleGroupsScalar(src, dst, n, elementSize, runEnd / 8, n / 8);
}

} // namespace

void shuffleAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    shuffleByWords(src, dst, n, elementSize);
}

void unshuffleAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    unshuffleByVectors<Avx2Ops>(src, dst, n, elementSize);
}

} // namespace tavrix::codec::bitshuffle
