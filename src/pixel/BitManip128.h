// 128-bit steps of the 12-bit unpacking shared by the AVX and AVX2 kernel
// files. Every file that includes this gets its own copy, built for its own
// instruction set (the anonymous namespace), so no out-of-line copy can be
// shared with a file built for less.
#ifndef TAVRIX_PIXEL_BITMANIP128_H
#define TAVRIX_PIXEL_BITMANIP128_H

#include <immintrin.h>

namespace tavrix::pixel {
namespace {

// Source bytes of each 16-bit lane: lane 2i gets b0 b1 of pair i, lane
// 2i + 1 gets b1 b2, so every pixel sits in the low 12 or high 12 bits of
// its lane.
inline __m128i groupPattern() { return _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11); }
// The same for a group that starts 4 bytes into the register.
inline __m128i groupPatternHigh() {
    return _mm_setr_epi8(4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
}

// Shuffled lanes to pixels: an even lane (b0 b1) shifted up by 4 and back
// down loses its top nibble, the high nibble of b1, which belongs to the
// odd pixel; an odd lane (b1 b2) shifted down by 4 loses the low nibble of
// b1, which belongs to the even pixel.
inline __m128i spread(__m128i lanes) {
    const __m128i shifted = _mm_slli_epi16(lanes, 4);
    return _mm_srli_epi16(_mm_blend_epi16(shifted, lanes, 0xAA), 4);
}

} // namespace
} // namespace tavrix::pixel

#endif
