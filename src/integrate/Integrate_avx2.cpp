// The integer pass of the radial integration with AVX2: eight pixels are
// loaded as one vector, tested for flags with one mask, and turned into
// their packed terms (signal, plus the zero bit under the Poisson model)
// with vector operations; flagged pixels become terms of 0. The eight
// scatter-adds into the bins stay scalar, AVX2 having no scatter. Gives the
// scalar reference's sums exactly.
#include <immintrin.h>

#include "integrate/IntegrateKernels.h"

namespace tavrix::integrate {
namespace {

// Bit k set where pixel k of the block points at the trash bin (masked or
// outside the ranges): a flag there needs no correction.
template <typename Index>
uint32_t trashBits(const Index *b, uint32_t trash) {
    if constexpr (sizeof(Index) == 2) {
        const __m128i same = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b)),
                                             _mm_set1_epi16(int16_t(trash)));
        return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(same, _mm_setzero_si128())));
    } else {
        const __m256i same = _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b)),
                                                _mm256_set1_epi32(int32_t(trash)));
        return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(same)));
    }
}

// Eight pixels as 32-bit lanes (uint16 pixels widened).
template <typename Pixel>
__m256i loadEight(const Pixel *p) {
    if constexpr (sizeof(Pixel) == 4)
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    else
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

struct Avx2Integers {
    template <typename Pixel, typename Index, uint32_t Lanes, bool Poisson>
    void run(const Plan &plan, const Pixel *frame, const Index *index, FrameSums &sums) const {
        PackedSums<Lanes, Poisson> acc(size_t(plan.bins) + 1, sums);
        FlaggedBlocks<Pixel, Index, Lanes, Poisson> flagged(plan, frame, index, acc);
        uint64_t *lane[Lanes];
        for (uint32_t l = 0; l < Lanes; ++l) lane[l] = acc.lane(l);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i zeroBitHigh = _mm256_set1_epi32(int32_t(kZeroBit >> 32)); // the zero bit in a term's high half
        // A block whose values are all below 2^20 adds less than 2^23 to
        // the Poisson bound; another counts at the type's largest value.
        constexpr uint64_t kSmallBound = uint64_t(kBlock) << 20;
        constexpr uint64_t kLargeBound = uint64_t(kBlock) * uint64_t(std::numeric_limits<Pixel>::max());
        alignas(32) uint64_t terms[kBlock];
        const uint64_t n = plan.pixels;
        uint64_t i = 0;
        for (; i + kBlock <= n; i += kBlock) {
            __m256i v = loadEight(frame + i);
            const Index *b = index + i;
            // Only values of 2^20 and more (flags, as unsigned, among them)
            // need a second look.
            auto allSmall = [&](__m256i x) {
                return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_srli_epi32(x, 20), zero))) ==
                       0xFF;
            };
            bool small = allSmall(v);
            const __m256i isZero = _mm256_cmpeq_epi32(v, zero);
            if (!small) {
                if constexpr (std::is_signed_v<Pixel>) {
                    const uint32_t flags = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(v)));
                    if (flags != 0) {
                        // Gaps the plan masks need no correction: the usual case once a mask is given.
                        const uint32_t corrected = flags & ~trashBits(b, plan.bins);
                        if (corrected != 0) flagged.note(i, corrected);
                        v = _mm256_andnot_si256(_mm256_srai_epi32(v, 31), v); // flags (negative) to 0, no zeros
                        small = allSmall(v); // the bound counts the values that take part
                    }
                }
            }
            acc.reserve(kBlock, small ? kSmallBound : kLargeBound);
            // The 64-bit terms as (low, high) pairs of 32-bit lanes: the
            // value, and the zero bit in the high half. Unpacking within
            // the 128-bit halves leaves the pixels in the order 0 1 4 5 2 3 6 7.
            const __m256i high = Poisson ? _mm256_and_si256(isZero, zeroBitHigh) : zero;
            _mm256_store_si256(reinterpret_cast<__m256i *>(terms), _mm256_unpacklo_epi32(v, high));
            _mm256_store_si256(reinterpret_cast<__m256i *>(terms + 4), _mm256_unpackhi_epi32(v, high));
            constexpr uint32_t kOrder[kBlock] = {0, 1, 4, 5, 2, 3, 6, 7};
            for (uint32_t k = 0; k < kBlock; ++k) lane[k % Lanes][b[kOrder[k]]] += terms[k];
        }
        flagged.drain();
        addCheckedPixels(plan, frame, index, i, uint32_t(n - i), acc);
        acc.finish();
    }
};

} // namespace

void accumulateIntegersAvx2(const Plan &plan, const void *frame, int32_t pixelType, FrameSums &sums) {
    dispatchInteger(plan, frame, pixelType, sums, Avx2Integers{});
}

} // namespace tavrix::integrate
