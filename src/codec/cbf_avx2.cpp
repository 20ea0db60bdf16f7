// CBF byte-offset kernels for AVX2: blocks of 32 elements whose deltas all
// take one byte go through 256-bit registers; a block that holds a long
// code goes by the mixed-code spans and groups of CbfMixedBlocks.h, and
// the seven-byte codes, the first element and the tail go through the
// scalar steps. Built with -mavx2 and run only after the CPU check.
#include <immintrin.h>

#include "codec/CbfKernels.h"
#include "codec/CbfMixedBlocks.h"

namespace tavrix::codec::cbf {

namespace {

constexpr uint32_t kBlock = 32;

__m256i loadBlock(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
void storeBlock(void *p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i *>(p), v); }

// Non-zero lanes mark 16-bit deltas outside -127..127. Adding 127 maps the
// one-byte range onto 0..254 and everything else above it, read unsigned.
__m256i outsideByteRange(__m256i deltas16) {
    return _mm256_subs_epu16(_mm256_add_epi16(deltas16, _mm256_set1_epi16(127)), _mm256_set1_epi16(254));
}

// Inclusive prefix sums of the eight 16-bit lanes inside each 128-bit lane.
__m256i prefixSumInLanes16(__m256i v) {
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
    return _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
}

// Running sums of the 32 one-byte deltas of a block, counted from the
// block's start, in 16-bit lanes (32 deltas of at most 127 sum to at most
// 4064): elements 0-15 and 16-31, and the block's total in every lane. None
// of it depends on the sum carried in from earlier blocks, so the only
// step from block to block is one add of the total.
struct BlockSums {
    __m256i first;
    __m256i second;
    __m256i total;
};

BlockSums blockSums16(__m256i codes) {
    const __m256i a = prefixSumInLanes16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(codes)));
    const __m256i b = prefixSumInLanes16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(codes, 1)));
    // The totals of the four eight-delta groups, each broadcast in its lane.
    const __m256i lastOfLane = _mm256_set1_epi16(0x0F0E);
    const __m256i t0t1 = _mm256_shuffle_epi8(a, lastOfLane);
    const __m256i t2t3 = _mm256_shuffle_epi8(b, lastOfLane);
    const __m256i t01 = _mm256_add_epi16(t0t1, _mm256_permute2x128_si256(t0t1, t0t1, 0x01));
    const __m256i t23 = _mm256_add_epi16(t2t3, _mm256_permute2x128_si256(t2t3, t2t3, 0x01));
    BlockSums sums;
    // 0x08 puts a register's low lane into the high one and zeroes the low.
    sums.first = _mm256_add_epi16(a, _mm256_permute2x128_si256(t0t1, t0t1, 0x08));
    sums.second = _mm256_add_epi16(_mm256_add_epi16(b, t01), _mm256_permute2x128_si256(t2t3, t2t3, 0x08));
    sums.total = _mm256_add_epi16(t01, t23);
    return sums;
}

// Sign-extends eight 16-bit sums to 32 bits and adds the carried-in sum.
__m256i widenAndAdd(__m256i running, __m128i sums16) {
    return _mm256_add_epi32(running, _mm256_cvtepi16_epi32(sums16));
}

// Elements of a block taken in groups of eight when its codes are mixed.
constexpr uint32_t kGroup = 8;

// Non-zero when one of eight 32-bit deltas needs the seven-byte code
// (outside -32767..32767): adding 32767 maps the three-byte range onto
// 0..65534, and the offset of 2^31 turns the unsigned test into a signed one.
int sevenByteDeltas(__m256i deltas32) {
    const __m256i biased = _mm256_add_epi32(deltas32, _mm256_set1_epi32(static_cast<int>(0x80007FFFu)));
    return _mm256_movemask_epi8(_mm256_cmpgt_epi32(biased, _mm256_set1_epi32(static_cast<int>(0x8000FFFEu))));
}

// Eight 32-bit deltas as 16-bit numbers; saturation keeps every delta that
// is not a seven-byte one exact.
__m128i narrow(__m256i deltas32) {
    return _mm_packs_epi32(_mm256_castsi256_si128(deltas32), _mm256_extracti128_si256(deltas32, 1));
}

int escapeMask(__m256i codes) {
    return _mm256_movemask_epi8(_mm256_cmpeq_epi8(codes, _mm256_set1_epi8(static_cast<char>(kEscape))));
}

// The escape mask of a span, whose 64 bytes begin with `first`.
uint64_t spanEscapes(__m256i first, const uint8_t *span) {
    return static_cast<uint32_t>(escapeMask(first)) |
           uint64_t(static_cast<uint32_t>(escapeMask(loadBlock(span + kBlock)))) << 32;
}

} // namespace

uint32_t encode32Avx2(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    uint32_t written = 0;
    // The first element has no stored predecessor to load beside it.
    if (!encodeRange32(src, 0, 1, dst, capacity, written)) return 0;
    size_t i = 1;
    // The scalar steps want room for a longest code before each element;
    // for a block of one-byte codes that is the same as this much room
    // before it, so the result stays exactly the scalar one.
    constexpr uint32_t kBlockRoom = kBlock - 1 + kLongest32;
    // packs works inside 128-bit lanes: after the two packs the block's
    // four-byte groups stand in this order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    while (count - i >= kBlock && capacity - written >= kBlockRoom) {
        const uint32_t *cur = src + i;
        const uint32_t *prev = cur - 1;
        const __m256i d0 = _mm256_sub_epi32(loadBlock(cur), loadBlock(prev));
        const __m256i d1 = _mm256_sub_epi32(loadBlock(cur + 8), loadBlock(prev + 8));
        const __m256i d2 = _mm256_sub_epi32(loadBlock(cur + 16), loadBlock(prev + 16));
        const __m256i d3 = _mm256_sub_epi32(loadBlock(cur + 24), loadBlock(prev + 24));
        // Saturation keeps a delta outside 16 bits outside the byte range.
        const __m256i w0 = _mm256_packs_epi32(d0, d1);
        const __m256i w1 = _mm256_packs_epi32(d2, d3);
        const __m256i outside = _mm256_or_si256(outsideByteRange(w0), outsideByteRange(w1));
        if (_mm256_testz_si256(outside, outside)) {
            storeBlock(dst + written, _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w0, w1), order));
            written += kBlock;
        } else {
            // Groups of one- and three-byte codes, where enough elements
            // follow them and the room allows; the rest by the scalar steps.
            const bool followed = count - i >= kBlock + kGroupStore;
            const __m256i deltas[4] = {d0, d1, d2, d3};
            for (uint32_t g = 0; g < 4; ++g) {
                if (followed && capacity - written >= kGroupStore && sevenByteDeltas(deltas[g]) == 0) {
                    const __m128i group = narrow(deltas[g]);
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

uint32_t encode16Avx2(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    uint32_t written = 0;
    if (!encodeRange16(src, 0, 1, dst, capacity, written)) return 0;
    size_t i = 1;
    constexpr uint32_t kBlockRoom = kBlock - 1 + kLongest16;
    while (count - i >= kBlock && capacity - written >= kBlockRoom) {
        const uint16_t *cur = src + i;
        const uint16_t *prev = cur - 1;
        // Elements are signed: a saturating difference equals the true one
        // inside the byte range and stays outside it otherwise.
        const __m256i d0 = _mm256_subs_epi16(loadBlock(cur), loadBlock(prev));
        const __m256i d1 = _mm256_subs_epi16(loadBlock(cur + 16), loadBlock(prev + 16));
        const __m256i outside = _mm256_or_si256(outsideByteRange(d0), outsideByteRange(d1));
        if (_mm256_testz_si256(outside, outside)) {
            // packs interleaves the 128-bit lanes; the permute restores order.
            storeBlock(dst + written, _mm256_permute4x64_epi64(_mm256_packs_epi16(d0, d1), 0xD8));
            written += kBlock;
        } else {
            // The codes carry the wrapping difference; the saturating one
            // only tells their lengths.
            const __m256i f0 = _mm256_sub_epi16(loadBlock(cur), loadBlock(prev));
            const __m256i f1 = _mm256_sub_epi16(loadBlock(cur + 16), loadBlock(prev + 16));
            const __m128i lengths[4] = {_mm256_castsi256_si128(d0), _mm256_extracti128_si256(d0, 1),
                                        _mm256_castsi256_si128(d1), _mm256_extracti128_si256(d1, 1)};
            const __m128i fields[4] = {_mm256_castsi256_si128(f0), _mm256_extracti128_si256(f0, 1),
                                       _mm256_castsi256_si128(f1), _mm256_extracti128_si256(f1, 1)};
            const bool followed = count - i >= kBlock + kGroupStore;
            for (uint32_t g = 0; g < 4; ++g) {
                if (followed && capacity - written >= kGroupStore) {
                    written += putMixedGroup(dst + written, fields[g], longCodes(lengths[g]));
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

uint32_t decode32Avx2(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count) {
    DecodeCursor cursor;
    __m256i running = _mm256_setzero_si256();  // the sum in every lane
    PendingSums32 pending;
    // A block is read only when all of its 32 bytes lie inside the stream.
    while (srcLen - cursor.position >= kBlock && count - cursor.count >= kBlock) {
        const __m256i codes = loadBlock(src + cursor.position);
        const int escapes = escapeMask(codes);
        if (escapes != 0) {
            // Near the end of the stream or of the destination the scalar
            // steps take the rest.
            if (srcLen - cursor.position < kSpanInput || count - cursor.count < kSpanRoom) break;
            decodeSpan32(src, srcLen, dst, count, spanEscapes(codes, src + cursor.position), cursor, running, pending);
            continue;
        }
        // A stretch of one-byte blocks, with the pending sums stored first
        // and no look at them from block to block.
        flushSums32(dst, pending, running);
        for (__m256i block = codes;;) {
            const BlockSums sums = blockSums16(block);
            uint32_t *out = dst + cursor.count;
            storeBlock(out, widenAndAdd(running, _mm256_castsi256_si128(sums.first)));
            storeBlock(out + 8, widenAndAdd(running, _mm256_extracti128_si256(sums.first, 1)));
            storeBlock(out + 16, widenAndAdd(running, _mm256_castsi256_si128(sums.second)));
            storeBlock(out + 24, widenAndAdd(running, _mm256_extracti128_si256(sums.second, 1)));
            // Each 32-bit lane holds the 16-bit total twice; the shift sign-extends one.
            running = _mm256_add_epi32(running, _mm256_srai_epi32(sums.total, 16));
            cursor.position += kBlock;
            cursor.count += kBlock;
            if (srcLen - cursor.position < kBlock || count - cursor.count < kBlock) break;
            block = loadBlock(src + cursor.position);
            if (escapeMask(block) != 0) break;
        }
    }
    flushSums32(dst, pending, running);
    cursor.sum = static_cast<uint32_t>(_mm256_cvtsi256_si32(running));
    decodeCodes32(src, srcLen, dst, count, cursor, UINT32_MAX);
    return cursor.count;
}

uint32_t decode16Avx2(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count) {
    DecodeCursor cursor;
    __m256i running = _mm256_setzero_si256();
    while (srcLen - cursor.position >= kBlock && count - cursor.count >= kBlock) {
        const __m256i codes = loadBlock(src + cursor.position);
        const int escapes = escapeMask(codes);
        if (escapes != 0) {
            if (srcLen - cursor.position < kSpanInput || count - cursor.count < kSpanRoom) break;
            __m128i running16 = _mm256_castsi256_si128(running);
            decodeSpan16(src, dst, spanEscapes(codes, src + cursor.position), cursor, running16);
            running = _mm256_broadcastsi128_si256(running16);
            continue;
        }
        const BlockSums sums = blockSums16(codes);
        // The sum is kept modulo 2^16, as the 16-bit lanes add.
        storeBlock(dst + cursor.count, _mm256_add_epi16(running, sums.first));
        storeBlock(dst + cursor.count + 16, _mm256_add_epi16(running, sums.second));
        running = _mm256_add_epi16(running, sums.total);
        cursor.position += kBlock;
        cursor.count += kBlock;
    }
    cursor.sum = static_cast<uint16_t>(_mm256_cvtsi256_si32(running));
    decodeCodes16(src, srcLen, dst, count, cursor, UINT32_MAX);
    return cursor.count;
}

} // namespace tavrix::codec::cbf
