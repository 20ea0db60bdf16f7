// 256-bit vector kernels of the pixel conversions: the 128-bit algorithms
// run on two lanes at once. Called only after the CPU check; vector
// constants live inside the functions so that nothing here runs at load
// time. Non-temporal 32-byte stores need 32-byte aligned addresses: the
// 12-bit kernel first does one 16-byte group when its destination is only
// 16-byte aligned; the 4-bit and byte-plane kernels, whose outputs keep the
// destination's alignment, stream in 16-byte halves then.
#include <immintrin.h>

#include "pixel/BitManip.h"
#include "pixel/BitManip128.h"

namespace tavrix::pixel {

namespace {

bool aligned32(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 31) == 0; }

// ---- 12-bit ----

inline __m256i spread(__m256i lanes) {
    const __m256i shifted = _mm256_slli_epi16(lanes, 4);
    return _mm256_srli_epi16(_mm256_blend_epi16(shifted, lanes, 0xAA), 4);
}

inline __m128i load128(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

inline __m128i group(const uint8_t *p, __m128i pattern) { return spread(_mm_shuffle_epi8(load128(p), pattern)); }

// Two groups: the group at p in the low lane, the one 12 bytes on in the
// high lane. The high load reaches 16 bytes past p + 12.
inline __m256i twoGroups(const uint8_t *p, __m256i pattern) {
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(p)), load128(p + 12), 1);
    return spread(_mm256_shuffle_epi8(both, pattern));
}

inline __m128i lastGroup(const uint8_t *p, bool bytesBefore) {
    if (bytesBefore) return group(p - 4, groupPatternHigh());
    alignas(16) uint8_t copy[16] = {};
    std::memcpy(copy, p, kGroupBytes);
    return group(copy, groupPattern());
}

// `p` is 32-byte aligned whenever Stream is set.
template <bool Stream>
inline void put(uint8_t *p, __m256i v) {
    if constexpr (Stream)
        _mm256_stream_si256(reinterpret_cast<__m256i *>(p), v);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

inline void put(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Groups [g, ...) four per step while a further group follows, so that the
// last load of a step (16 bytes at the step's fourth group) stays inside
// the source. Returns the next group.
template <bool Stream>
size_t unpack12Steps(const uint8_t *src, uint8_t *dst, size_t g, size_t groups) {
    const __m128i half = groupPattern();
    const __m256i pattern = _mm256_broadcastsi128_si256(half);
    for (; g + 4 < groups; g += 4) {
        const uint8_t *in = src + g * kGroupBytes;
        uint8_t *out = dst + g * 16;
        put<Stream>(out, twoGroups(in, pattern));
        put<Stream>(out + 32, twoGroups(in + 24, pattern));
    }
    return g;
}

// ---- 4-bit ----

// How a 32-byte result goes out: plain, as one non-temporal store (32-byte
// aligned address), or as two 16-byte non-temporal halves (16-byte aligned).
enum class Store { Plain, Stream32, Stream16 };

template <Store Mode>
inline void put32(uint8_t *p, __m256i v) {
    if constexpr (Mode == Store::Stream32) {
        _mm256_stream_si256(reinterpret_cast<__m256i *>(p), v);
    } else if constexpr (Mode == Store::Stream16) {
        _mm_stream_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(v));
        _mm_stream_si128(reinterpret_cast<__m128i *>(p + 16), _mm256_extracti128_si256(v, 1));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
}

// Pairs of 16-byte source steps (64 pixels); returns the steps done.
template <Store Mode>
size_t unpack4Steps(const uint8_t *src, uint8_t *dst, size_t sixteens) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    size_t k = 0;
    for (; k + 2 <= sixteens; k += 2) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 16 * k));
        const __m256i low = _mm256_and_si256(v, mask);
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
        // Per lane: bytes 0-7 and 8-15 interleaved; the lanes then go back
        // into source order.
        const __m256i first = _mm256_unpacklo_epi8(low, high), second = _mm256_unpackhi_epi8(low, high);
        put32<Mode>(dst + 32 * k, _mm256_permute2x128_si256(first, second, 0x20));
        put32<Mode>(dst + 32 * k + 32, _mm256_permute2x128_si256(first, second, 0x31));
    }
    return k;
}

// One 16-byte source step (32 pixels) with 128-bit registers.
inline void unpack4Step(const uint8_t *src, uint8_t *dst, size_t k) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i v = load128(src + 16 * k);
    const __m128i low = _mm_and_si128(v, mask);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
    put(dst + 32 * k, _mm_unpacklo_epi8(low, high));
    put(dst + 32 * k + 16, _mm_unpackhi_epi8(low, high));
}

// ---- 32-bit byte planes ----

inline __m128i transposePattern() {
    return _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
}

// Block i alone, with 128-bit registers (the odd last block).
inline void split32Block(const uint8_t *src, uint8_t *dst, size_t i, size_t planeBytes) {
    const __m128i transpose = transposePattern();
    const uint8_t *in = src + i * kBlockBytes;
    __m128i x[4];
    for (int k = 0; k < 4; ++k) x[k] = _mm_shuffle_epi8(load128(in + 16 * k), transpose);
    const __m128i lo01 = _mm_unpacklo_epi32(x[0], x[1]), hi01 = _mm_unpackhi_epi32(x[0], x[1]);
    const __m128i lo23 = _mm_unpacklo_epi32(x[2], x[3]), hi23 = _mm_unpackhi_epi32(x[2], x[3]);
    uint8_t *out = dst + 16 * i;
    put(out, _mm_unpacklo_epi64(lo01, lo23));
    put(out + planeBytes, _mm_unpackhi_epi64(lo01, lo23));
    put(out + 2 * planeBytes, _mm_unpacklo_epi64(hi01, hi23));
    put(out + 3 * planeBytes, _mm_unpackhi_epi64(hi01, hi23));
}

// The four 32-byte plane pieces of two blocks (32 words) at `in`.
inline void planesOfPair(const uint8_t *in, __m256i planes[4]) {
    const __m256i transpose = _mm256_broadcastsi128_si256(transposePattern());
    // Per lane the shuffle leaves four dwords, one per plane; this gathers
    // each plane's two dwords into one 8-byte run.
    const __m256i gather = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i x[4];
    for (int k = 0; k < 4; ++k) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * k));
        x[k] = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, transpose), gather);
    }
    // x[k] holds planes 0 1 | 2 3 of words 8k .. 8k + 7, 8 bytes each.
    const __m256i lo01 = _mm256_unpacklo_epi64(x[0], x[1]), hi01 = _mm256_unpackhi_epi64(x[0], x[1]);
    const __m256i lo23 = _mm256_unpacklo_epi64(x[2], x[3]), hi23 = _mm256_unpackhi_epi64(x[2], x[3]);
    planes[0] = _mm256_permute2x128_si256(lo01, lo23, 0x20);
    planes[1] = _mm256_permute2x128_si256(hi01, hi23, 0x20);
    planes[2] = _mm256_permute2x128_si256(lo01, lo23, 0x31);
    planes[3] = _mm256_permute2x128_si256(hi01, hi23, 0x31);
}

// Four blocks per step, so that each plane receives 64 consecutive bytes
// (a whole cache line when aligned) before the next plane is written: the
// write-combining of streaming stores wants whole lines. Then one pair of
// blocks if two or three remain; returns the blocks done.
template <Store Mode>
size_t split32Steps(const uint8_t *src, uint8_t *dst, size_t blocks) {
    const size_t planeBytes = 16 * blocks;
    size_t i = 0;
    for (; i + 4 <= blocks; i += 4) {
        __m256i first[4], second[4];
        planesOfPair(src + i * kBlockBytes, first);
        planesOfPair(src + (i + 2) * kBlockBytes, second);
        uint8_t *out = dst + 16 * i;
        for (int j = 0; j < 4; ++j) {
            put32<Mode>(out + j * planeBytes, first[j]);
            put32<Mode>(out + j * planeBytes + 32, second[j]);
        }
    }
    if (i + 2 <= blocks) {
        __m256i planes[4];
        planesOfPair(src + i * kBlockBytes, planes);
        for (int j = 0; j < 4; ++j) put32<Mode>(dst + 16 * i + j * planeBytes, planes[j]);
        i += 2;
    }
    return i;
}

} // namespace

void unpack12Avx2(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream) {
    const size_t groups = pixels / kGroupPixels;
    size_t g = 0;
    // Rows that are not 16-byte aligned are stored plainly (see BitManip_avx.cpp).
    if (stream && aligned16(dst)) {
        if (!aligned32(dst) && groups > 1) {
            put(dst, group(src, groupPattern()));
            g = 1;
        }
        g = unpack12Steps<true>(src, dst, g, groups);
    } else {
        g = unpack12Steps<false>(src, dst, g, groups);
    }
    const __m128i pattern = groupPattern();
    for (; g + 1 < groups; ++g) put(dst + g * 16, group(src + g * kGroupBytes, pattern));
    put(dst + g * 16, lastGroup(src + g * kGroupBytes, g > 0));
}

void unpack4Avx2(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream) {
    const size_t sixteens = pixels / 32;
    // Every output step is 32 bytes on from the last, so dst's own alignment
    // decides the store form for the whole run.
    size_t k;
    if (!stream)
        k = unpack4Steps<Store::Plain>(src, dst, sixteens);
    else if (aligned32(dst))
        k = unpack4Steps<Store::Stream32>(src, dst, sixteens);
    else
        k = unpack4Steps<Store::Stream16>(src, dst, sixteens);
    if (k < sixteens) unpack4Step(src, dst, k);
}

void split32Avx2(const uint8_t *src, uint8_t *dst, size_t blocks, bool stream) {
    // The planes start 16 * blocks bytes apart: 32-byte streaming stores fit
    // only when that distance and dst keep 32-byte alignment.
    const bool planes32 = aligned32(dst) && blocks % 2 == 0;
    size_t done;
    if (!stream)
        done = split32Steps<Store::Plain>(src, dst, blocks);
    else if (planes32)
        done = split32Steps<Store::Stream32>(src, dst, blocks);
    else
        done = split32Steps<Store::Stream16>(src, dst, blocks);
    if (done < blocks) split32Block(src, dst, done, 16 * blocks);
}

} // namespace tavrix::pixel
