// The block loops of the CBF byte-offset vector kernels, written once over a
// small set of register operations and included by the SSE4.1 and the AVX2
// kernel files, each with its own instruction set and its own `Ops`:
//
//   struct Ops {
//       using Vector = ...;                   // the register of one block's codes
//       static constexpr uint32_t kBlock;     // elements (and one-byte codes) of a block
//       static Vector load(const void *p);
//       // encoding: the deltas of the block of elements at `cur` (its
//       // predecessors at cur - 1), 32-bit and 16-bit
//       struct Deltas32; static Deltas32 deltas32(const uint32_t *cur);
//       struct Deltas16; static Deltas16 deltas16(const uint16_t *cur);
//       static bool oneByteCodes(const Deltas32 &); // every delta in -127..127
//       static bool oneByteCodes(const Deltas16 &);
//       static void storeOneByteCodes(uint8_t *out, const Deltas32 &);  // kBlock bytes
//       static void storeOneByteCodes(uint8_t *out, const Deltas16 &);
//       // group g (eight elements) of a mixed block as eight 16-bit deltas
//       static bool sevenByteCode(const Deltas32 &, uint32_t g);
//       static __m128i group(const Deltas32 &, uint32_t g);
//       static __m128i groupLengths(const Deltas16 &, uint32_t g);  // saturating: tells the lengths
//       // decoding
//       static int escapeMask(Vector codes);
//       static uint64_t spanEscapes(Vector first, const uint8_t *span);
//       static Sum32 storeOneByteBlock(uint32_t *out, Vector codes, Sum32 running);
//       using Sum16 = ...;                    // the 16-bit running sum in every lane
//       static Sum16 sum16From(uint16_t sum);
//       static uint16_t sumOf(Sum16 running);
//       static Sum16 storeOneByteBlock(uint16_t *out, Vector codes, Sum16 running);
//       static void decodeSpan(const uint8_t *src, uint16_t *dst, uint64_t escapes,
//                              DecodeCursor &, Sum16 &running);
//   };
//
// The loops decide which block goes which way (one-byte codes in registers,
// mixed codes by the groups and spans of CbfMixedBlocks.h, the rest by the
// scalar steps) and keep the room rules, so that every result is exactly the
// scalar kernels' one.
#ifndef TAVRIX_CODEC_CBFBLOCKS_H
#define TAVRIX_CODEC_CBFBLOCKS_H

#include <immintrin.h>

#include <cstdint>

#include "codec/CbfKernels.h"
#include "codec/CbfMixedBlocks.h"

namespace tavrix::codec::cbf {
namespace {  // every kernel file gets its own copy, built for its instruction set

// Elements of a block taken in groups of eight when its codes are mixed.
constexpr uint32_t kGroup = 8;

template <class Ops>
uint32_t encode32Blocks(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    constexpr uint32_t kBlock = Ops::kBlock;
    uint32_t written = 0;
    // The first element has no stored predecessor to load beside it.
    if (!encodeRange32(src, 0, 1, dst, capacity, written)) return 0;
    size_t i = 1;
    // The scalar steps want room for a longest code before each element;
    // for a block of one-byte codes that is the same as this much room
    // before it, so the result stays exactly the scalar one.
    constexpr uint32_t kBlockRoom = kBlock - 1 + kLongest32;
    while (count - i >= kBlock && capacity - written >= kBlockRoom) {
        const typename Ops::Deltas32 deltas = Ops::deltas32(src + i);
        if (Ops::oneByteCodes(deltas)) {
            Ops::storeOneByteCodes(dst + written, deltas);
            written += kBlock;
        } else {
            // Groups of one- and three-byte codes, where enough elements
            // follow them and the room allows; the rest by the scalar steps.
            const bool followed = count - i >= kBlock + kGroupStore;
            for (uint32_t g = 0; g < kBlock / kGroup; ++g) {
                if (followed && capacity - written >= kGroupStore && !Ops::sevenByteCode(deltas, g)) {
                    const __m128i group = Ops::group(deltas, g);
                    written += putMixedGroup(dst + written, group, longCodes(group));
                } else {
                    const size_t first = i + g * kGroup;
                    if (!encodeRange32(src, first, first + kGroup, dst, capacity, written)) return 0;
                }
            }
        }
        i += kBlock;
    }
    return encodeRange32(src, i, count, dst, capacity, written) ? written : 0;
}

template <class Ops>
uint32_t encode16Blocks(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    constexpr uint32_t kBlock = Ops::kBlock;
    uint32_t written = 0;
    if (!encodeRange16(src, 0, 1, dst, capacity, written)) return 0;
    size_t i = 1;
    constexpr uint32_t kBlockRoom = kBlock - 1 + kLongest16;
    while (count - i >= kBlock && capacity - written >= kBlockRoom) {
        const uint16_t *cur = src + i;
        const typename Ops::Deltas16 deltas = Ops::deltas16(cur);
        if (Ops::oneByteCodes(deltas)) {
            Ops::storeOneByteCodes(dst + written, deltas);
            written += kBlock;
        } else {
            // The codes carry the wrapping difference; the saturating one
            // only tells their lengths.
            const bool followed = count - i >= kBlock + kGroupStore;
            for (uint32_t g = 0; g < kBlock / kGroup; ++g) {
                if (followed && capacity - written >= kGroupStore) {
                    const uint16_t *elements = cur + g * kGroup;
                    const __m128i fields =
                        _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(elements)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(elements - 1)));
                    written += putMixedGroup(dst + written, fields, longCodes(Ops::groupLengths(deltas, g)));
                } else {
                    const size_t first = i + g * kGroup;
                    if (!encodeRange16(src, first, first + kGroup, dst, capacity, written)) return 0;
                }
            }
        }
        i += kBlock;
    }
    return encodeRange16(src, i, count, dst, capacity, written) ? written : 0;
}

template <class Ops>
void decode32Blocks(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, DecodeCursor &cursor) {
    constexpr uint32_t kBlock = Ops::kBlock;
    Sum32 running = sumFrom(cursor.sum);  // the sum in every lane
    PendingSums32 pending;
    // A block is read only when all of its bytes lie inside the stream.
    while (srcLen - cursor.position >= kBlock && count - cursor.count >= kBlock) {
        const typename Ops::Vector codes = Ops::load(src + cursor.position);
        if (Ops::escapeMask(codes) != 0) {
            // Near the end of the stream or of the destination the scalar
            // steps take the rest.
            if (srcLen - cursor.position < kSpanInput || count - cursor.count < kSpanRoom) break;
            decodeSpan32(src, srcLen, dst, count, Ops::spanEscapes(codes, src + cursor.position), cursor, running,
                         pending);
            continue;
        }
        // A stretch of one-byte blocks, with the pending sums stored first
        // and no look at them from block to block.
        flushSums32(dst, pending, running);
        for (typename Ops::Vector block = codes;;) {
            running = Ops::storeOneByteBlock(dst + cursor.count, block, running);
            cursor.position += kBlock;
            cursor.count += kBlock;
            if (srcLen - cursor.position < kBlock || count - cursor.count < kBlock) break;
            block = Ops::load(src + cursor.position);
            if (Ops::escapeMask(block) != 0) break;
        }
    }
    flushSums32(dst, pending, running);
    cursor.sum = sumOf(running);
    decodeCodes32(src, srcLen, dst, count, cursor, UINT32_MAX);
}

template <class Ops>
void decode16Blocks(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count, DecodeCursor &cursor) {
    constexpr uint32_t kBlock = Ops::kBlock;
    typename Ops::Sum16 running = Ops::sum16From(static_cast<uint16_t>(cursor.sum));
    while (srcLen - cursor.position >= kBlock && count - cursor.count >= kBlock) {
        const typename Ops::Vector codes = Ops::load(src + cursor.position);
        if (Ops::escapeMask(codes) != 0) {
            if (srcLen - cursor.position < kSpanInput || count - cursor.count < kSpanRoom) break;
            Ops::decodeSpan(src, dst, Ops::spanEscapes(codes, src + cursor.position), cursor, running);
            continue;
        }
        // The sum is kept modulo 2^16, as 16-bit lanes add.
        running = Ops::storeOneByteBlock(dst + cursor.count, codes, running);
        cursor.position += kBlock;
        cursor.count += kBlock;
    }
    cursor.sum = Ops::sumOf(running);
    decodeCodes16(src, srcLen, dst, count, cursor, UINT32_MAX);
}

} // namespace
} // namespace tavrix::codec::cbf

#endif
