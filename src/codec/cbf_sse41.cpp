// CBF byte-offset kernels for SSE4.1: blocks of 16 elements whose deltas all
// take one byte go through 128-bit registers; a block that holds a long
// code goes by the mixed-code spans and groups of CbfMixedBlocks.h, and the
// seven-byte codes, the first element and the tail go through the scalar
// steps. The block loops are those of CbfBlocks.h; this file holds the
// register operations they run on. Built with -msse4.1 and run only after
// the CPU check.
#include <immintrin.h>

#include "codec/CbfKernels.h"
#include "codec/CbfBlocks.h"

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

// The register operations of the block loops (CbfBlocks.h) at 128 bits.
struct Sse41 {
    using Vector = __m128i;
    static constexpr uint32_t kBlock = cbf::kBlock;
    static Vector load(const void *p) { return loadBlock(p); }

    struct Deltas32 {
        __m128i d[4];    // the 32-bit deltas, four elements each
        __m128i packed[2];  // the same saturated to 16 bits, one group each
    };
    static Deltas32 deltas32(const uint32_t *cur) {
        const uint32_t *prev = cur - 1;
        Deltas32 deltas;
        for (int k = 0; k < 4; ++k) deltas.d[k] = _mm_sub_epi32(loadBlock(cur + 4 * k), loadBlock(prev + 4 * k));
        // Saturation keeps a delta outside 16 bits outside the byte range,
        // and every delta that is not a seven-byte one exact.
        deltas.packed[0] = _mm_packs_epi32(deltas.d[0], deltas.d[1]);
        deltas.packed[1] = _mm_packs_epi32(deltas.d[2], deltas.d[3]);
        return deltas;
    }
    static bool oneByteCodes(const Deltas32 &deltas) {
        const __m128i outside = _mm_or_si128(outsideByteRange(deltas.packed[0]), outsideByteRange(deltas.packed[1]));
        return _mm_testz_si128(outside, outside);
    }
    static void storeOneByteCodes(uint8_t *out, const Deltas32 &deltas) {
        storeBlock(out, _mm_packs_epi16(deltas.packed[0], deltas.packed[1]));
    }
    static bool sevenByteCode(const Deltas32 &deltas, uint32_t g) {
        const __m128i sevens = _mm_or_si128(sevenByteDeltas(deltas.d[2 * g]), sevenByteDeltas(deltas.d[2 * g + 1]));
        return !_mm_testz_si128(sevens, sevens);
    }
    static __m128i group(const Deltas32 &deltas, uint32_t g) { return deltas.packed[g]; }

    // Elements are signed: a saturating difference equals the true one
    // inside the byte range and stays outside it otherwise.
    struct Deltas16 {
        __m128i d[2];
    };
    static Deltas16 deltas16(const uint16_t *cur) {
        const uint16_t *prev = cur - 1;
        return {{_mm_subs_epi16(loadBlock(cur), loadBlock(prev)),
                 _mm_subs_epi16(loadBlock(cur + 8), loadBlock(prev + 8))}};
    }
    static bool oneByteCodes(const Deltas16 &deltas) {
        const __m128i outside = _mm_or_si128(outsideByteRange(deltas.d[0]), outsideByteRange(deltas.d[1]));
        return _mm_testz_si128(outside, outside);
    }
    static void storeOneByteCodes(uint8_t *out, const Deltas16 &deltas) {
        storeBlock(out, _mm_packs_epi16(deltas.d[0], deltas.d[1]));
    }
    static __m128i groupLengths(const Deltas16 &deltas, uint32_t g) { return deltas.d[g]; }

    static int escapeMask(Vector codes) { return cbf::escapeMask(codes); }
    static uint64_t spanEscapes(Vector first, const uint8_t *span) { return cbf::spanEscapes(first, span); }

    static Sum32 storeOneByteBlock(uint32_t *out, Vector codes, Sum32 running) {
        __m128i low, high, total;
        blockSums16(codes, low, high, total);
        storeBlock(out, _mm_add_epi32(running, _mm_cvtepi16_epi32(low)));
        storeBlock(out + 4, _mm_add_epi32(running, _mm_cvtepi16_epi32(_mm_srli_si128(low, 8))));
        storeBlock(out + 8, _mm_add_epi32(running, _mm_cvtepi16_epi32(high)));
        storeBlock(out + 12, _mm_add_epi32(running, _mm_cvtepi16_epi32(_mm_srli_si128(high, 8))));
        // Each 32-bit lane holds the 16-bit total twice; the shift sign-extends one.
        return _mm_add_epi32(running, _mm_srai_epi32(total, 16));
    }

    using Sum16 = __m128i;  // the 16-bit sum in every lane
    static Sum16 sum16From(uint16_t sum) { return _mm_set1_epi16(static_cast<short>(sum)); }
    static uint16_t sumOf(Sum16 running) { return static_cast<uint16_t>(_mm_cvtsi128_si32(running)); }
    static Sum16 storeOneByteBlock(uint16_t *out, Vector codes, Sum16 running) {
        __m128i low, high, total;
        blockSums16(codes, low, high, total);
        storeBlock(out, _mm_add_epi16(running, low));
        storeBlock(out + 8, _mm_add_epi16(running, high));
        return _mm_add_epi16(running, total);
    }
    static void decodeSpan(const uint8_t *src, uint16_t *dst, uint64_t escapes, DecodeCursor &cursor, Sum16 &running) {
        decodeSpan16(src, dst, escapes, cursor, running);
    }
};

} // namespace

uint32_t encode32Sse41(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    return encode32Blocks<Sse41>(src, count, dst, capacity);
}

uint32_t encode16Sse41(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    return encode16Blocks<Sse41>(src, count, dst, capacity);
}

void decodeFrom32Sse41(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, DecodeCursor &cursor) {
    decode32Blocks<Sse41>(src, srcLen, dst, count, cursor);
}

void decodeFrom16Sse41(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count, DecodeCursor &cursor) {
    decode16Blocks<Sse41>(src, srcLen, dst, count, cursor);
}

} // namespace tavrix::codec::cbf
