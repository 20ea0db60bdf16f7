// 128-bit vector kernels of the pixel conversions (SSSE3 byte shuffles,
// SSE4.1 word blends and streaming loads), compiled in the VEX encoding.
// Called only after the CPU check; vector constants live inside the
// functions so that nothing here runs at load time.
#include <immintrin.h>

#include "pixel/BitManip.h"
#include "pixel/BitManip128.h"

namespace tavrix::pixel {

namespace {

inline __m128i group(const uint8_t *p, __m128i pattern) {
    return spread(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), pattern));
}

// The last group of a source: its 16-byte load must end at its last byte,
// so it is loaded 4 bytes early, or copied when nothing precedes it.
inline __m128i lastGroup(const uint8_t *p, bool bytesBefore) {
    if (bytesBefore) return group(p - 4, groupPatternHigh());
    alignas(16) uint8_t copy[16] = {};
    std::memcpy(copy, p, kGroupBytes);
    return group(copy, groupPattern());
}

template <bool Stream>
inline void put(uint8_t *p, __m128i v) {
    if constexpr (Stream)
        _mm_stream_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Four groups per step while a further group follows, so that every 16-byte
// load stays inside the source. Returns the groups done.
template <bool Stream>
size_t unpack12Steps(const uint8_t *src, uint8_t *dst, size_t groups) {
    const __m128i pattern = groupPattern();
    size_t g = 0;
    for (; g + 4 < groups; g += 4) {
        const uint8_t *in = src + g * kGroupBytes;
        uint8_t *out = dst + g * 16;
        put<Stream>(out, group(in, pattern));
        put<Stream>(out + 16, group(in + 12, pattern));
        put<Stream>(out + 32, group(in + 24, pattern));
        put<Stream>(out + 48, group(in + 36, pattern));
    }
    return g;
}

// Groups [g, groups) one at a time, the last one through its safe load.
void unpack12Tail(const uint8_t *src, uint8_t *dst, size_t g, size_t groups) {
    const __m128i pattern = groupPattern();
    for (; g + 1 < groups; ++g)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + g * 16), group(src + g * kGroupBytes, pattern));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + g * 16), lastGroup(src + g * kGroupBytes, g > 0));
}

inline __m128i streamLoad(const uint8_t *p) {
    return _mm_stream_load_si128(const_cast<__m128i *>(reinterpret_cast<const __m128i *>(p)));
}

// Where the aligned row kernel writes its next 24-pixel unit.
struct RowCursor {
    uint8_t *row;
    size_t unit;
    size_t unitsPerRow;
    ptrdiff_t stride;

    uint8_t *next() {
        uint8_t *out = row + unit * 48;
        if (++unit == unitsPerRow) {
            unit = 0;
            row += stride;
        }
        return out;
    }
};

template <bool Stream>
inline void putAligned(uint8_t *p, __m128i v) {
    if constexpr (Stream)
        _mm_stream_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_store_si128(reinterpret_cast<__m128i *>(p), v);
}

// One 96-pixel cycle: 144 source bytes in nine aligned loads. The twelve
// 12-byte groups start 0, 12, 8 or 4 bytes into a load; those that straddle
// two loads are put together with a byte-wise align first.
template <bool Stream>
void unpack12Cycle(const uint8_t *in, RowCursor &cursor) {
    const __m128i low = groupPattern(), high = groupPatternHigh();
    __m128i l[9];
    for (int i = 0; i < 9; ++i) l[i] = streamLoad(in + 16 * i);
    uint8_t *out = nullptr;
    for (int quarter = 0; quarter < 3; ++quarter) {
        const __m128i a = l[3 * quarter], b = l[3 * quarter + 1], c = l[3 * quarter + 2];
        const __m128i g0 = spread(_mm_shuffle_epi8(a, low));
        const __m128i g1 = spread(_mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), low));
        const __m128i g2 = spread(_mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), low));
        const __m128i g3 = spread(_mm_shuffle_epi8(c, high));
        // Groups 4q .. 4q + 3 of the cycle; units are three groups each.
        const __m128i groups[4] = {g0, g1, g2, g3};
        for (int k = 0; k < 4; ++k) {
            const int index = 4 * quarter + k;
            if (index % 3 == 0) out = cursor.next();
            putAligned<Stream>(out + 16 * (index % 3), groups[k]);
        }
    }
}

template <bool Stream>
size_t unpack12Cycles(const uint8_t *src, RowCursor &cursor, size_t cycles) {
    for (size_t c = 0; c < cycles; ++c) unpack12Cycle<Stream>(src + c * 4 * kUnitBytes, cursor);
    return cycles;
}

} // namespace

void unpack12Avx(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream) {
    const size_t groups = pixels / kGroupPixels;
    // Streaming stores need 16-byte aligned addresses. A row at any other
    // address is stored plainly: realigning the results for streaming stores
    // measured no faster.
    const size_t done = stream && aligned16(dst) ? unpack12Steps<true>(src, dst, groups)
                                                 : unpack12Steps<false>(src, dst, groups);
    unpack12Tail(src, dst, done, groups);
}

void unpack12RowsAvx(const uint8_t *src, uint8_t *dst, size_t unitsPerRow, size_t rows, ptrdiff_t stride,
                     bool stream) {
    RowCursor cursor{dst, 0, unitsPerRow, stride};
    const size_t units = unitsPerRow * rows;
    const size_t cycles = units / 4;
    if (stream)
        unpack12Cycles<true>(src, cursor, cycles);
    else
        unpack12Cycles<false>(src, cursor, cycles);
    // The last one to three units are fewer than nine whole loads: they go
    // through the unaligned groups, whose last load ends at the source's end.
    for (size_t u = cycles * 4; u < units; ++u) unpack12Tail(src + u * kUnitBytes, cursor.next(), 0, 3);
}

namespace {

template <bool Stream>
void unpack4Steps(const uint8_t *src, uint8_t *dst, size_t steps) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    for (size_t k = 0; k < steps; ++k) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(src + 16 * k));
        const __m128i low = _mm_and_si128(v, mask);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
        putAligned<Stream>(dst + 32 * k, _mm_unpacklo_epi8(low, high));
        putAligned<Stream>(dst + 32 * k + 16, _mm_unpackhi_epi8(low, high));
    }
}

// The four 16-byte plane pieces of block i (16 words).
inline void planesOfBlock(const uint8_t *src, size_t i, __m128i planes[4]) {
    // Each word's four bytes to four groups of same-numbered bytes.
    const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const uint8_t *in = src + i * kBlockBytes;
    __m128i x[4];
    for (int k = 0; k < 4; ++k)
        x[k] = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(in + 16 * k)), transpose);
    const __m128i lo01 = _mm_unpacklo_epi32(x[0], x[1]), hi01 = _mm_unpackhi_epi32(x[0], x[1]);
    const __m128i lo23 = _mm_unpacklo_epi32(x[2], x[3]), hi23 = _mm_unpackhi_epi32(x[2], x[3]);
    planes[0] = _mm_unpacklo_epi64(lo01, lo23);
    planes[1] = _mm_unpackhi_epi64(lo01, lo23);
    planes[2] = _mm_unpacklo_epi64(hi01, hi23);
    planes[3] = _mm_unpackhi_epi64(hi01, hi23);
}

// Four blocks per step, so that each plane receives 64 consecutive bytes
// before the next plane is written (write-combining of streaming stores
// wants whole lines), then the remaining blocks one by one.
template <bool Stream>
void split32Blocks(const uint8_t *src, uint8_t *dst, size_t blocks) {
    const size_t planeBytes = 16 * blocks;
    size_t i = 0;
    for (; i + 4 <= blocks; i += 4) {
        __m128i planes[4][4];
        for (size_t b = 0; b < 4; ++b) planesOfBlock(src, i + b, planes[b]);
        for (size_t j = 0; j < 4; ++j)
            for (size_t b = 0; b < 4; ++b) putAligned<Stream>(dst + j * planeBytes + 16 * (i + b), planes[b][j]);
    }
    for (; i < blocks; ++i) {
        __m128i planes[4];
        planesOfBlock(src, i, planes);
        for (size_t j = 0; j < 4; ++j) putAligned<Stream>(dst + j * planeBytes + 16 * i, planes[j]);
    }
}

} // namespace

void unpack4Avx(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream) {
    if (stream)
        unpack4Steps<true>(src, dst, pixels / 32);
    else
        unpack4Steps<false>(src, dst, pixels / 32);
}

void split32Avx(const uint8_t *src, uint8_t *dst, size_t blocks, bool stream) {
    if (stream)
        split32Blocks<true>(src, dst, blocks);
    else
        split32Blocks<false>(src, dst, blocks);
}

} // namespace tavrix::pixel
