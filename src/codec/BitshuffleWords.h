// The word-wise bit transposition shared by the AVX2 and the GFNI kernel
// files (each includes it once, built for its instruction set, with its own
// `Words::transpose`: the 8x8 bit matrix of every 64-bit word of a register
// transposed, bit 8i + j to bit 8j + i).
//
// Forward: a piece of the block is split into byte planes by the byte
// shuffle's AVX2 kernel; in a plane, 8 consecutive bytes (byte b of 8
// elements) form a word whose transposed bit matrix holds, in its byte k,
// the group's byte of bit row 8b + k. 32 such words are then split into the
// plane's 8 rows as the byte shuffle splits 8-byte elements. Inverse: the
// same steps backwards, the rows interleaved into words by unpacking, the
// words transposed, the planes interleaved into elements. Runs of 256
// elements go through the registers; the groups of 8 elements after the
// last whole run go through the scalar reference. No load or store leaves
// the block.
#ifndef TAVRIX_CODEC_BITSHUFFLEWORDS_H
#define TAVRIX_CODEC_BITSHUFFLEWORDS_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "codec/Bitshuffle.h"
#include "codec/H5Zshuffle.h"
#include "codec/H5ZshuffleAvx2Ops.h"
#include "codec/H5ZshuffleBlocks.h"

namespace tavrix::codec::bitshuffle {
namespace {  // every kernel file gets its own copy, built for its instruction set

// Elements of a piece: its byte planes fit a 4 KiB stack buffer.
constexpr size_t kWordPiece = 512;

// The byte shuffle's register layer (H5ZshuffleAvx2Ops.h) does the last
// step of the forward transposition: 32 words of 8 bytes into 8 rows.
using Avx2ShuffleOps = shuffle::Avx2Ops;

// 256 bytes of one byte plane (32 words: byte b of 8 elements each) into
// bytes q .. q + 31 of the plane's 8 rows, `rowBytes` apart: every word's
// bit matrix transposed (its byte k then belongs to row k), then the words
// split into their 8 byte planes as the byte shuffle does for 8-byte
// elements.
template <class Words>
inline void rowsFromPlane(const uint8_t *plane, uint8_t *rows, size_t rowBytes) {
    using Ops = Avx2ShuffleOps;
    __m256i x[8];
    for (size_t i = 0; i < 8; ++i) x[i] = Words::transpose(Ops::load(plane, i, 8));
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
template <class Words>
void shuffleByWords(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    constexpr size_t kRun = 256;
    const size_t rowBytes = n / 8;
    const size_t runEnd = n / kRun * kRun;
    alignas(32) uint8_t scratch[kWordPiece * 8];
    for (size_t j = 0; j < runEnd;) {
        const size_t m = runEnd - j < kWordPiece ? runEnd - j : kWordPiece;
        const uint8_t *planes = src + j;
        if (elementSize > 1) {
            shuffle::planesAvx2(src + j * elementSize, scratch, m, elementSize);
            planes = scratch;
        }
        for (size_t b = 0; b < elementSize; ++b)
            for (size_t g = 0; g < m; g += kRun)
                rowsFromPlane<Words>(planes + b * m + g, dst + 8 * b * rowBytes + (j + g) / 8, rowBytes);
        j += m;
    }
    shuffleGroupsScalar(src, dst, n, elementSize, runEnd / 8, n / 8);
}

// ES registers of 32 bytes, register b holding byte b of 32 elements,
// interleaved into the elements and stored at dst (32 * ES bytes), each
// 64-bit word passed through `transform` on the way. log2(ES) rounds of
// unpacking pairs (2i, 2i + 1) leave register i with the elements of
// group bitReversed(i) in each lane: lane 0 the first 16 elements, lane 1
// the next 16.
template <size_t ES, class Transform>
inline void interleaveAndStore(__m256i (&x)[ES], uint8_t *dst, Transform transform) {
    auto round = [&x](auto width) {
        constexpr size_t kWidth = decltype(width)::value;
        __m256i y[ES];
        for (size_t i = 0; i < ES / 2; ++i) {
            y[i] = Avx2ShuffleOps::template unpackLow<kWidth>(x[2 * i], x[2 * i + 1]);
            y[i + ES / 2] = Avx2ShuffleOps::template unpackHigh<kWidth>(x[2 * i], x[2 * i + 1]);
        }
        for (size_t i = 0; i < ES; ++i) x[i] = y[i];
    };
    round(std::integral_constant<size_t, 1>{});
    if constexpr (ES >= 4) round(std::integral_constant<size_t, 2>{});
    if constexpr (ES >= 8) round(std::integral_constant<size_t, 4>{});
    constexpr size_t kBits = shuffle::log2Of(ES);
    for (size_t i = 0; i < ES; ++i) {
        const __m256i v = transform(x[i]);
        const size_t group = shuffle::bitReversed(i, kBits);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * group), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * ES + 16 * group), _mm256_extracti128_si256(v, 1));
    }
}

inline __m256i unchanged(__m256i v) { return v; }

// 32 bytes of each of a plane's 8 rows (`rowBytes` apart) into 256 bytes of
// the plane: the rows interleaved into 8-byte words (byte k from row k),
// every word's bit matrix transposed.
template <class Words>
inline void planeFromRows(const uint8_t *rows, size_t rowBytes, uint8_t *plane) {
    __m256i x[8];
    for (size_t k = 0; k < 8; ++k) x[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows + k * rowBytes));
    interleaveAndStore<8>(x, plane, Words::transpose);
}

template <size_t ES>
void interleavePlanesAvx2(const uint8_t *planes, uint8_t *dst, size_t m) {
    for (size_t i = 0; i < m; i += 32) {
        __m256i x[ES];
        for (size_t b = 0; b < ES; ++b) x[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(planes + b * m + i));
        interleaveAndStore<ES>(x, dst + i * ES, unchanged);
    }
}

// Inverse: each plane's runs of 256 elements rebuilt from its rows into a
// stack piece, the planes then interleaved into elements.
template <class Words>
void unshuffleByWords(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    constexpr size_t kRun = 256;
    const size_t rowBytes = n / 8;
    const size_t runEnd = n / kRun * kRun;
    alignas(32) uint8_t scratch[kWordPiece * 8];
    for (size_t j = 0; j < runEnd;) {
        const size_t m = runEnd - j < kWordPiece ? runEnd - j : kWordPiece;
        uint8_t *planes = elementSize > 1 ? scratch : dst + j;
        for (size_t b = 0; b < elementSize; ++b)
            for (size_t g = 0; g < m; g += kRun)
                planeFromRows<Words>(src + 8 * b * rowBytes + (j + g) / 8, rowBytes, planes + b * m + g);
        switch (elementSize) {
        case 2: interleavePlanesAvx2<2>(scratch, dst + j * 2, m); break;
        case 4: interleavePlanesAvx2<4>(scratch, dst + j * 4, m); break;
        case 8: interleavePlanesAvx2<8>(scratch, dst + j * 8, m); break;
        default: break;
        }
        j += m;
    }
    unshuffleGroupsScalar(src, dst, n, elementSize, runEnd / 8, n / 8);
}

} // namespace
} // namespace tavrix::codec::bitshuffle

#endif
