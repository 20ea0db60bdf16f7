// The band sort of a scattered ROI chunk, AVX2 kernels: the bands of eight
// entries at a time in vector lanes (subtract, shift, clamp with an
// unsigned minimum, which sends the indices below the range, wrapped to
// large values, to the last band as the scalar key does). The counters are
// then updated one entry at a time in list order, so the sort stays stable
// and its slots are the scalar kernel's, entry for entry.
#include <immintrin.h>

#include "stats/Statistics.h"

namespace tavrix::stats {

namespace {

// The key in vector lanes.
struct BandLanes {
    __m256i lowest, lastBand;
    __m128i shift;
    explicit BandLanes(BandKey key)
        : lowest(_mm256_set1_epi32(int(key.lowest))), lastBand(_mm256_set1_epi32(int(kMaxBands - 1))),
          shift(_mm_cvtsi32_si128(int(key.shift))) {}
    // Stores the bands of the eight indices at `indices` to `bands`.
    void store(const uint32_t *indices, uint32_t *bands) const {
        const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(indices));
        const __m256i band = _mm256_min_epu32(_mm256_srl_epi32(_mm256_sub_epi32(at, lowest), shift), lastBand);
        _mm256_store_si256(reinterpret_cast<__m256i *>(bands), band);
    }
};

} // namespace

void countBandsAvx2(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *sizes) {
    const BandLanes lanes(key);
    alignas(32) uint32_t bands[8];
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        lanes.store(indices + i, bands);
        for (uint32_t band : bands) ++sizes[band];
    }
    countBandsScalar(indices + i, count - i, key, sizes);
}

void scatterByBandsAvx2(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *starts, uint32_t *sorted,
                        uint32_t *ranks) {
    const BandLanes lanes(key);
    alignas(32) uint32_t bands[8];
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        lanes.store(indices + i, bands);
        for (uint32_t k = 0; k < 8; ++k) {
            const uint32_t slot = starts[bands[k]]++;
            sorted[slot] = indices[i + k];
            ranks[i + k] = slot;
        }
    }
    scatterByBandsScalar(indices + i, count - i, key, starts, sorted, ranks + i);
}

} // namespace tavrix::stats
