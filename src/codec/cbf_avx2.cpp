// CBF byte-offset kernels for AVX2: blocks of 32 elements whose deltas all
// take one byte go through 256-bit registers; a block that holds a long
// code goes by the mixed-code spans and groups of CbfMixedBlocks.h, and
// the seven-byte codes, the first element and the tail go through the
// scalar steps. The block loops are those of CbfBlocks.h; this file holds
// the register operations they run on. Built with -mavx2 and run only after
// the CPU check.
#include <immintrin.h>

#include "codec/CbfKernels.h"
#include "codec/CbfBlocks.h"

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

// The register operations of the block loops (CbfBlocks.h) at 256 bits.
struct Avx2 {
    using Vector = __m256i;
    static constexpr uint32_t kBlock = cbf::kBlock;
    static Vector load(const void *p) { return loadBlock(p); }

    struct Deltas32 {
        __m256i d[4];       // the 32-bit deltas, one group of eight elements each
        __m256i packed[2];  // saturated to 16 bits, in the lane order of packs
    };
    static Deltas32 deltas32(const uint32_t *cur) {
        const uint32_t *prev = cur - 1;
        Deltas32 deltas;
        for (int k = 0; k < 4; ++k) deltas.d[k] = _mm256_sub_epi32(loadBlock(cur + 8 * k), loadBlock(prev + 8 * k));
        // Saturation keeps a delta outside 16 bits outside the byte range.
        deltas.packed[0] = _mm256_packs_epi32(deltas.d[0], deltas.d[1]);
        deltas.packed[1] = _mm256_packs_epi32(deltas.d[2], deltas.d[3]);
        return deltas;
    }
    static bool oneByteCodes(const Deltas32 &deltas) {
        const __m256i outside =
            _mm256_or_si256(outsideByteRange(deltas.packed[0]), outsideByteRange(deltas.packed[1]));
        return _mm256_testz_si256(outside, outside);
    }
    static void storeOneByteCodes(uint8_t *out, const Deltas32 &deltas) {
        // packs works inside 128-bit lanes: after the two packs the block's
        // four-byte groups stand in this order.
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        storeBlock(out, _mm256_permutevar8x32_epi32(_mm256_packs_epi16(deltas.packed[0], deltas.packed[1]), order));
    }
    static bool sevenByteCode(const Deltas32 &deltas, uint32_t g) { return sevenByteDeltas(deltas.d[g]) != 0; }
    static __m128i group(const Deltas32 &deltas, uint32_t g) { return narrow(deltas.d[g]); }

    // Elements are signed: a saturating difference equals the true one
    // inside the byte range and stays outside it otherwise.
    struct Deltas16 {
        __m256i d[2];
    };
    static Deltas16 deltas16(const uint16_t *cur) {
        const uint16_t *prev = cur - 1;
        return {{_mm256_subs_epi16(loadBlock(cur), loadBlock(prev)),
                 _mm256_subs_epi16(loadBlock(cur + 16), loadBlock(prev + 16))}};
    }
    static bool oneByteCodes(const Deltas16 &deltas) {
        const __m256i outside = _mm256_or_si256(outsideByteRange(deltas.d[0]), outsideByteRange(deltas.d[1]));
        return _mm256_testz_si256(outside, outside);
    }
    static void storeOneByteCodes(uint8_t *out, const Deltas16 &deltas) {
        // packs interleaves the 128-bit lanes; the permute restores order.
        storeBlock(out, _mm256_permute4x64_epi64(_mm256_packs_epi16(deltas.d[0], deltas.d[1]), 0xD8));
    }
    static __m128i groupLengths(const Deltas16 &deltas, uint32_t g) {
        const __m256i d = deltas.d[g / 2];
        return g % 2 == 0 ? _mm256_castsi256_si128(d) : _mm256_extracti128_si256(d, 1);
    }

    static int escapeMask(Vector codes) { return cbf::escapeMask(codes); }
    static uint64_t spanEscapes(Vector first, const uint8_t *span) { return cbf::spanEscapes(first, span); }

    static Sum32 storeOneByteBlock(uint32_t *out, Vector codes, Sum32 running) {
        const BlockSums sums = blockSums16(codes);
        storeBlock(out, widenAndAdd(running, _mm256_castsi256_si128(sums.first)));
        storeBlock(out + 8, widenAndAdd(running, _mm256_extracti128_si256(sums.first, 1)));
        storeBlock(out + 16, widenAndAdd(running, _mm256_castsi256_si128(sums.second)));
        storeBlock(out + 24, widenAndAdd(running, _mm256_extracti128_si256(sums.second, 1)));
        // Each 32-bit lane holds the 16-bit total twice; the shift sign-extends one.
        return _mm256_add_epi32(running, _mm256_srai_epi32(sums.total, 16));
    }

    using Sum16 = __m256i;  // the 16-bit sum in every lane
    static Sum16 sum16From(uint16_t sum) { return _mm256_set1_epi16(static_cast<short>(sum)); }
    static uint16_t sumOf(Sum16 running) { return static_cast<uint16_t>(_mm256_cvtsi256_si32(running)); }
    static Sum16 storeOneByteBlock(uint16_t *out, Vector codes, Sum16 running) {
        const BlockSums sums = blockSums16(codes);
        storeBlock(out, _mm256_add_epi16(running, sums.first));
        storeBlock(out + 16, _mm256_add_epi16(running, sums.second));
        return _mm256_add_epi16(running, sums.total);
    }
    // The spans work in 128-bit registers.
    static void decodeSpan(const uint8_t *src, uint16_t *dst, uint64_t escapes, DecodeCursor &cursor, Sum16 &running) {
        __m128i running16 = _mm256_castsi256_si128(running);
        decodeSpan16(src, dst, escapes, cursor, running16);
        running = _mm256_broadcastsi128_si256(running16);
    }
};

} // namespace

uint32_t encode32Avx2(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    return encode32Blocks<Avx2>(src, count, dst, capacity);
}

uint32_t encode16Avx2(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    return encode16Blocks<Avx2>(src, count, dst, capacity);
}

void decodeFrom32Avx2(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, DecodeCursor &cursor) {
    decode32Blocks<Avx2>(src, srcLen, dst, count, cursor);
}

void decodeFrom16Avx2(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count, DecodeCursor &cursor) {
    decode16Blocks<Avx2>(src, srcLen, dst, count, cursor);
}

} // namespace tavrix::codec::cbf
