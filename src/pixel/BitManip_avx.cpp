// 128-bit vector kernels of the pixel conversions (SSSE3 byte shuffles,
// SSE4.1 word blends and streaming loads), compiled in the VEX encoding.
// Called only after the CPU check; vector constants live inside the
// functions so that nothing here runs at load time.
#include <immintrin.h>

#include "pixel/BitManip.h"

namespace tavrix::pixel {

namespace {

bool aligned16(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// Source bytes of each 16-bit lane: lane 2i gets b0 b1 of pair i, lane
// 2i + 1 gets b1 b2, so every pixel sits in the low 12 or high 12 bits of
// its lane.
inline __m128i groupPattern() { return _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11); }
// The same for a group that starts 4 bytes into the register.
inline __m128i groupPatternHigh() {
    return _mm_setr_epi8(4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
}

// Shuffled lanes to pixels: the even lanes shifted up by 4 and back down
// lose the top nibble (the low nibble of b2's neighbour); the odd lanes
// shifted down by 4 lose the low nibble of b1, which belongs to the even
// pixel.
inline __m128i spread(__m128i lanes) {
    const __m128i shifted = _mm_slli_epi16(lanes, 4);
    return _mm_srli_epi16(_mm_blend_epi16(shifted, lanes, 0xAA), 4);
}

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

// The whole cache lines of an output row. Streaming stores go only there:
// a line that the row shares with its neighbour, or fills only in part,
// would be written to memory in pieces, and mixing streaming and plain
// stores in one line costs more than plain stores alone.
struct WholeLines {
    uintptr_t begin, end;
    WholeLines(const uint8_t *row, size_t bytes)
        : begin((reinterpret_cast<uintptr_t>(row) + 63) & ~uintptr_t(63)),
          end((reinterpret_cast<uintptr_t>(row) + bytes) & ~uintptr_t(63)) {}
    bool contain(const uint8_t *p) const {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return a >= begin && a < end;
    }
};

// A 16-byte result: streamed into a whole line (p is 16-byte aligned
// then), stored plainly anywhere else.
template <bool Stream>
inline void put(uint8_t *p, __m128i v, const WholeLines &lines) {
    if (Stream && lines.contain(p))
        _mm_stream_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Four groups per step while a further group follows, so that every 16-byte
// load stays inside the source. Returns the groups done.
template <bool Stream>
size_t unpack12Steps(const uint8_t *src, uint8_t *dst, size_t groups, const WholeLines &lines) {
    const __m128i pattern = groupPattern();
    size_t g = 0;
    for (; g + 4 < groups; g += 4) {
        const uint8_t *in = src + g * kGroupBytes;
        uint8_t *out = dst + g * 16;
        put<Stream>(out, group(in, pattern), lines);
        put<Stream>(out + 16, group(in + 12, pattern), lines);
        put<Stream>(out + 32, group(in + 24, pattern), lines);
        put<Stream>(out + 48, group(in + 36, pattern), lines);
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

// Where the aligned row kernel writes its next 24-pixel unit, and the
// whole cache lines of that unit's row.
struct RowCursor {
    RowCursor(uint8_t *dst, size_t units, ptrdiff_t rowStride)
        : row(dst), unitsPerRow(units), stride(rowStride), lines(dst, units * 48) {}

    uint8_t *next(WholeLines &unitLines) {
        uint8_t *out = row + unit * 48;
        unitLines = lines;
        if (++unit == unitsPerRow) {
            unit = 0;
            row += stride;
            lines = WholeLines(row, unitsPerRow * 48);
        }
        return out;
    }

    uint8_t *row;
    size_t unit = 0;
    size_t unitsPerRow;
    ptrdiff_t stride;
    WholeLines lines;
};

// An aligned 16-byte result of the row kernel: streamed into a whole line
// of its row, stored plainly in the lines the row shares.
template <bool Stream>
inline void putInRow(uint8_t *p, __m128i v, const WholeLines &lines) {
    if (Stream && lines.contain(p))
        _mm_stream_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_store_si128(reinterpret_cast<__m128i *>(p), v);
}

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
    WholeLines lines(nullptr, 0);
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
            if (index % 3 == 0) out = cursor.next(lines);
            putInRow<Stream>(out + 16 * (index % 3), groups[k], lines);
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
    // measured no faster, since such rows share their end lines anyway.
    const WholeLines lines(dst, groups * 16);
    const size_t done = stream && aligned16(dst) ? unpack12Steps<true>(src, dst, groups, lines)
                                                 : unpack12Steps<false>(src, dst, groups, lines);
    unpack12Tail(src, dst, done, groups);
}

void unpack12RowsAvx(const uint8_t *src, uint8_t *dst, size_t unitsPerRow, size_t rows, ptrdiff_t stride,
                     bool stream) {
    RowCursor cursor(dst, unitsPerRow, stride);
    const size_t units = unitsPerRow * rows;
    const size_t cycles = units / 4;
    if (stream)
        unpack12Cycles<true>(src, cursor, cycles);
    else
        unpack12Cycles<false>(src, cursor, cycles);
    // The last one to three units are fewer than nine whole loads: they go
    // through the unaligned groups, whose last load ends at the source's end.
    WholeLines unused(nullptr, 0);
    for (size_t u = cycles * 4; u < units; ++u) unpack12Tail(src + u * kUnitBytes, cursor.next(unused), 0, 3);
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

// Block i's 16 words into the four planes at byte 16 * i of each.
template <bool Stream>
void split32Block(const uint8_t *src, uint8_t *dst, size_t i, size_t planeBytes) {
    // Each word's four bytes to four groups of same-numbered bytes.
    const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const uint8_t *in = src + i * kBlockBytes;
    __m128i x[4];
    for (int k = 0; k < 4; ++k)
        x[k] = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(in + 16 * k)), transpose);
    const __m128i lo01 = _mm_unpacklo_epi32(x[0], x[1]), hi01 = _mm_unpackhi_epi32(x[0], x[1]);
    const __m128i lo23 = _mm_unpacklo_epi32(x[2], x[3]), hi23 = _mm_unpackhi_epi32(x[2], x[3]);
    uint8_t *out = dst + 16 * i;
    putAligned<Stream>(out, _mm_unpacklo_epi64(lo01, lo23));
    putAligned<Stream>(out + planeBytes, _mm_unpackhi_epi64(lo01, lo23));
    putAligned<Stream>(out + 2 * planeBytes, _mm_unpacklo_epi64(hi01, hi23));
    putAligned<Stream>(out + 3 * planeBytes, _mm_unpackhi_epi64(hi01, hi23));
}

template <bool Stream>
void split32Blocks(const uint8_t *src, uint8_t *dst, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) split32Block<Stream>(src, dst, i, 16 * blocks);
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
