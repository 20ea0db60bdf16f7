// The movemask algorithm of the bit transposition over a register layer
// `Ops` (the SSE2 kernels use it; the AVX2 and GFNI kernels transpose whole
// words instead, see BitshuffleWords.h).
//
// Forward: a piece of the block is first split into byte planes (byte b of
// every element side by side). A register of W plane bytes then gives one
// bit row's W / 8 bytes per movemask, most significant bit first: movemask
// collects bit 7 of every byte, and adding the register to itself moves
// bit 6 up for the next one.
//
// Inverse: W / 8 bytes of each of the 8 rows of one plane are gathered into
// one register in the order (group q, row k) -> byte 8q + k. Then movemask
// number s yields, in its byte q, byte b of element 8q + 7 - s; the eight
// masks, put back in element order, are W bytes of plane b, and the planes
// are interleaved into elements at the end.
//
// Both work on pieces of at most kPiece elements, so that the planes fit a
// small stack buffer whatever the block size; the groups of 8 elements
// after the last whole register go through the scalar reference.
#ifndef TAVRIX_CODEC_BITSHUFFLEBLOCKS_H
#define TAVRIX_CODEC_BITSHUFFLEBLOCKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/Bitshuffle.h"

namespace tavrix::codec::bitshuffle {
namespace {  // every kernel file gets its own copy, built for its instruction set

constexpr size_t kPiece = 512;

inline void storeMaskBytes(uint8_t *at, uint32_t mask, size_t bytes) { std::memcpy(at, &mask, bytes); }

template <class Ops>
void shuffleByVectors(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    constexpr size_t W = Ops::kBytes;
    const size_t rowBytes = n / 8;
    const size_t vectorEnd = n / W * W;
    alignas(32) uint8_t scratch[kPiece * 8];
    for (size_t j = 0; j < vectorEnd;) {
        const size_t m = vectorEnd - j < kPiece ? vectorEnd - j : kPiece;
        const uint8_t *planes = src + j;
        if (elementSize > 1) {
            Ops::planes(src + j * elementSize, scratch, m, elementSize);
            planes = scratch;
        }
        for (size_t b = 0; b < elementSize; ++b) {
            const uint8_t *plane = planes + b * m;
            uint8_t *rows = dst + 8 * b * rowBytes + j / 8;
            for (size_t g = 0; g < m; g += W) {
                typename Ops::Vector v = Ops::load(plane + g);
                for (size_t k = 8; k-- > 0;) {
                    storeMaskBytes(rows + k * rowBytes + g / 8, Ops::movemask(v), W / 8);
                    v = Ops::doubled(v);
                }
            }
        }
        j += m;
    }
    shuffleGroupsScalar(src, dst, n, elementSize, vectorEnd / 8, n / 8);
}

template <class Ops>
void unshuffleByVectors(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    constexpr size_t W = Ops::kBytes;
    const size_t rowBytes = n / 8;
    const size_t vectorEnd = n / W * W;
    alignas(32) uint8_t scratch[kPiece * 8];
    for (size_t j = 0; j < vectorEnd;) {
        const size_t m = vectorEnd - j < kPiece ? vectorEnd - j : kPiece;
        uint8_t *planes = elementSize > 1 ? scratch : dst + j;
        for (size_t b = 0; b < elementSize; ++b) {
            const uint8_t *rows = src + 8 * b * rowBytes + j / 8;
            uint8_t *plane = planes + b * m;
            for (size_t g = 0; g < m; g += W) {
                typename Ops::Vector v = Ops::gatherRows(rows + g / 8, rowBytes);
                uint32_t masks[8];
                for (size_t s = 0; s < 8; ++s) {
                    masks[s] = Ops::movemask(v);
                    v = Ops::doubled(v);
                }
                Ops::store(plane + g, Ops::fromMasks(masks));
            }
        }
        if (elementSize > 1) Ops::interleave(scratch, dst + j * elementSize, m, elementSize);
        j += m;
    }
    unshuffleGroupsScalar(src, dst, n, elementSize, vectorEnd / 8, n / 8);
}

// Planes back into elements: dst[i * ES + b] = planes[b * m + i]. Written
// for a fixed element size so that the compiler can vectorize it.
template <size_t ES>
void interleaveFixed(const uint8_t *planes, uint8_t *dst, size_t m) {
    for (size_t i = 0; i < m; ++i)
        for (size_t b = 0; b < ES; ++b) dst[i * ES + b] = planes[b * m + i];
}

inline void interleavePlanes(const uint8_t *planes, uint8_t *dst, size_t m, size_t elementSize) {
    switch (elementSize) {
    case 2: return interleaveFixed<2>(planes, dst, m);
    case 4: return interleaveFixed<4>(planes, dst, m);
    case 8: return interleaveFixed<8>(planes, dst, m);
    default:
        for (size_t i = 0; i < m; ++i)
            for (size_t b = 0; b < elementSize; ++b) dst[i * elementSize + b] = planes[b * m + i];
    }
}

} // namespace
} // namespace tavrix::codec::bitshuffle

#endif
