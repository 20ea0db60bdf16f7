// CBF byte-offset kernels for SSE4.1: blocks of 16 elements whose deltas all
// take one byte go through 128-bit registers; a block that holds a long
// code goes by the mixed-code spans and groups of CbfMixedBlocks.h, and the
// seven-byte codes, the first element and the tail go through the scalar
// steps. Built with -msse4.1 and run only after the CPU check.
#include <immintrin.h>

#include "codec/CbfKernels.h"
#include "codec/CbfMixedBlocks.h"

namespace tavrix::codec::cbf {

namespace {

constexpr uint32_t kBlock = 16;

__m128i loadBlock(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
void storeBlock(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

// Non-zero lanes mark 16-bit deltas outside -127..127. Adding 127 maps the
// one-byte range onto 0..254 and everything else above it, read unsigned.
__m128i outsideByteRange(__m128i deltas16) {
    return _mm_subs_epu16(_mm_add_epi16(deltas16, _mm_set1_epi16(127)), _mm_set1_epi16(254));
}

__m128i broadcastLast16(__m128i v) { return _mm_shuffle_epi8(v, _mm_set1_epi16(0x0F0E)); }

// The 16 one-byte deltas of `codes` as two sets of eight 16-bit running
// sums from the start of the block, and the block's total in every lane.
// Sixteen deltas of at most 127 sum to at most 2032, so 16 bits hold them
// exactly. None of it depends on the sum carried in from earlier blocks, so
// the only step from block to block is one add of the total.
void blockSums16(__m128i codes, __m128i &low, __m128i &high, __m128i &total) {
    low = prefixSum16(_mm_cvtepi8_epi16(codes));
    high = prefixSum16(_mm_cvtepi8_epi16(_mm_srli_si128(codes, 8)));
    const __m128i lowTotal = broadcastLast16(low);
    total = _mm_add_epi16(lowTotal, broadcastLast16(high));
    high = _mm_add_epi16(high, lowTotal);
}

// Elements of a block taken in groups of eight when its codes are mixed.
constexpr uint32_t kGroup = 8;

// Non-zero when one of four 32-bit deltas needs the seven-byte code
// (outside -32767..32767): adding 32767 maps the three-byte range onto
// 0..65534, and the offset of 2^31 turns the unsigned test into a signed one.
__m128i sevenByteDeltas(__m128i deltas32) {
    const __m128i biased = _mm_add_epi32(deltas32, _mm_set1_epi32(static_cast<int>(0x80007FFFu)));
    return _mm_cmpgt_epi32(biased, _mm_set1_epi32(static_cast<int>(0x8000FFFEu)));
}

int escapeMask(__m128i codes) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(codes, _mm_set1_epi8(static_cast<char>(kEscape))));
}

// The escape mask of a span, whose 64 bytes begin with `first`.
uint64_t spanEscapes(__m128i first, const uint8_t *span) {
    uint64_t escapes = static_cast<uint32_t>(escapeMask(first));
    for (uint32_t b = 1; b < 4; ++b)
        escapes |= uint64_t(static_cast<uint32_t>(escapeMask(loadBlock(span + b * kBlock)))) << (b * kBlock);
    return escapes;
}

} // namespace

uint32_t encode32Sse41(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    uint32_t written = 0;
    // The first element has no stored predecessor to load beside it.
    if (!encodeRange32(src, 0, 1, dst, capacity, written)) return 0;
    size_t i = 1;
    // The scalar steps want room for a longest code before each element;
    // for a block of one-byte codes that is the same as this much room
    // before it, so the result stays exactly the scalar one.
    constexpr uint32_t kBlockRoom = kBlock - 1 + kLongest32;
    while (count - i >= kBlock && capacity - written >= kBlockRoom) {
        const uint32_t *cur = src + i;
        const uint32_t *prev = cur - 1;
        const __m128i d0 = _mm_sub_epi32(loadBlock(cur), loadBlock(prev));
        const __m128i d1 = _mm_sub_epi32(loadBlock(cur + 4), loadBlock(prev + 4));
        const __m128i d2 = _mm_sub_epi32(loadBlock(cur + 8), loadBlock(prev + 8));
        const __m128i d3 = _mm_sub_epi32(loadBlock(cur + 12), loadBlock(prev + 12));
        // Saturation keeps a delta outside 16 bits outside the byte range,
        // and every delta that is not a seven-byte one exact.
        const __m128i w0 = _mm_packs_epi32(d0, d1);
        const __m128i w1 = _mm_packs_epi32(d2, d3);
        const __m128i outside = _mm_or_si128(outsideByteRange(w0), outsideByteRange(w1));
        if (_mm_testz_si128(outside, outside)) {
            storeBlock(dst + written, _mm_packs_epi16(w0, w1));
            written += kBlock;
        } else {
            // Groups of one- and three-byte codes, where enough elements
            // follow them and the room allows; the rest by the scalar steps.
            const bool followed = count - i >= kBlock + kGroupStore;
            const __m128i groups[2] = {w0, w1};
            const __m128i sevens[2] = {_mm_or_si128(sevenByteDeltas(d0), sevenByteDeltas(d1)),
                                       _mm_or_si128(sevenByteDeltas(d2), sevenByteDeltas(d3))};
            for (uint32_t g = 0; g < 2; ++g) {
                if (followed && capacity - written >= kGroupStore && _mm_testz_si128(sevens[g], sevens[g])) {
                    written += putMixedGroup(dst + written, groups[g], longCodes(groups[g]));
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

uint32_t encode16Sse41(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    uint32_t written = 0;
    if (!encodeRange16(src, 0, 1, dst, capacity, written)) return 0;
    size_t i = 1;
    constexpr uint32_t kBlockRoom = kBlock - 1 + kLongest16;
    while (count - i >= kBlock && capacity - written >= kBlockRoom) {
        const uint16_t *cur = src + i;
        const uint16_t *prev = cur - 1;
        // Elements are signed: a saturating difference equals the true one
        // inside the byte range and stays outside it otherwise.
        const __m128i d0 = _mm_subs_epi16(loadBlock(cur), loadBlock(prev));
        const __m128i d1 = _mm_subs_epi16(loadBlock(cur + 8), loadBlock(prev + 8));
        const __m128i outside = _mm_or_si128(outsideByteRange(d0), outsideByteRange(d1));
        if (_mm_testz_si128(outside, outside)) {
            storeBlock(dst + written, _mm_packs_epi16(d0, d1));
            written += kBlock;
        } else {
            // The codes carry the wrapping difference; the saturating one
            // only tells their lengths.
            const bool followed = count - i >= kBlock + kGroupStore;
            const __m128i lengths[2] = {d0, d1};
            const __m128i fields[2] = {_mm_sub_epi16(loadBlock(cur), loadBlock(prev)),
                                       _mm_sub_epi16(loadBlock(cur + 8), loadBlock(prev + 8))};
            for (uint32_t g = 0; g < 2; ++g) {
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

uint32_t decode32Sse41(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count) {
    DecodeCursor cursor;
    __m128i running = _mm_setzero_si128();  // the sum in every lane
    PendingSums32 pending;
    // A block is read only when all of its 16 bytes lie inside the stream.
    while (srcLen - cursor.position >= kBlock && count - cursor.count >= kBlock) {
        const __m128i codes = loadBlock(src + cursor.position);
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
        for (__m128i block = codes;;) {
            __m128i low, high, total;
            blockSums16(block, low, high, total);
            uint32_t *out = dst + cursor.count;
            storeBlock(out, _mm_add_epi32(running, _mm_cvtepi16_epi32(low)));
            storeBlock(out + 4, _mm_add_epi32(running, _mm_cvtepi16_epi32(_mm_srli_si128(low, 8))));
            storeBlock(out + 8, _mm_add_epi32(running, _mm_cvtepi16_epi32(high)));
            storeBlock(out + 12, _mm_add_epi32(running, _mm_cvtepi16_epi32(_mm_srli_si128(high, 8))));
            // Each 32-bit lane holds the 16-bit total twice; the shift sign-extends one.
            running = _mm_add_epi32(running, _mm_srai_epi32(total, 16));
            cursor.position += kBlock;
            cursor.count += kBlock;
            if (srcLen - cursor.position < kBlock || count - cursor.count < kBlock) break;
            block = loadBlock(src + cursor.position);
            if (escapeMask(block) != 0) break;
        }
    }
    flushSums32(dst, pending, running);
    cursor.sum = static_cast<uint32_t>(_mm_cvtsi128_si32(running));
    decodeCodes32(src, srcLen, dst, count, cursor, UINT32_MAX);
    return cursor.count;
}

uint32_t decode16Sse41(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count) {
    DecodeCursor cursor;
    __m128i running = _mm_setzero_si128();
    while (srcLen - cursor.position >= kBlock && count - cursor.count >= kBlock) {
        const __m128i codes = loadBlock(src + cursor.position);
        const int escapes = escapeMask(codes);
        if (escapes != 0) {
            if (srcLen - cursor.position < kSpanInput || count - cursor.count < kSpanRoom) break;
            decodeSpan16(src, dst, spanEscapes(codes, src + cursor.position), cursor, running);
            continue;
        }
        __m128i low, high, total;
        blockSums16(codes, low, high, total);
        // The sum is kept modulo 2^16, as 16-bit lanes add.
        storeBlock(dst + cursor.count, _mm_add_epi16(running, low));
        storeBlock(dst + cursor.count + 8, _mm_add_epi16(running, high));
        running = _mm_add_epi16(running, total);
        cursor.position += kBlock;
        cursor.count += kBlock;
    }
    cursor.sum = static_cast<uint16_t>(_mm_cvtsi128_si32(running));
    decodeCodes16(src, srcLen, dst, count, cursor, UINT32_MAX);
    return cursor.count;
}

} // namespace tavrix::codec::cbf
