// ROI statistics: the average, the average of weighted values and the
// average with the standard deviation of pixel regions given as index lists.
//
// All three workers walk the regions in order with one running list
// position. The integer sums are exact, so their order is free; the
// single-precision steps happen one at a time in the order the results are
// defined by (the build keeps floating-point contraction off, and x86-64
// SSE arithmetic rounds every operation to single precision).
//
// Speed: the pixels named by a random index list miss every cache, so where
// the entries are scattered the walk prefetches the pixel a fixed distance
// ahead in the list. The list is contiguous across regions, so the prefetch
// runs on into the next regions and small regions do not restart the
// latency each time. Blocks of entries that name consecutive pixels (an
// in-order list, a rectangle's rows) are summed as a contiguous run, which
// vectorises and needs no prefetch: the hardware streams it already. The
// weighted average is bound by its chain of dependent single-precision
// additions, which its fixed order leaves no way around.
#include "stats/Statistics.h"

#include <cmath>
#include <cstring>

#include "libTavrix.h"

namespace tavrix::stats {

namespace {

// Entries between the one being summed and the one whose pixel is
// prefetched: enough to cover a memory round trip at a few nanoseconds per
// entry, small enough that the lines are still in the cache when used.
constexpr uint32_t kPrefetchDistance = 48;

inline void prefetchPixel(const uint32_t *pixels, const uint32_t *indices, uint32_t position) {
    __builtin_prefetch(pixels + indices[position], 0, 3);
}

// Entries per block of the walk; each block decides once whether its
// pixels need a software prefetch.
constexpr uint32_t kBlock = 64;

// True when the pixels a block would prefetch lie close together in
// increasing order (a run of neighbouring pixels, as in an in-order list or
// a rectangle's row): the hardware prefetcher already streams those, and
// the extra loads would only cost time.
inline bool targetsAreClose(const uint32_t *indices, uint32_t first, uint32_t last) {
    const uint32_t span = indices[last] - indices[first];
    return span < 4 * (last - first + 1);
}

// True when the count >= 1 entries name consecutive pixels, first to
// last, without the index wrapping at 2^32.
inline bool isRun(const uint32_t *indices, uint32_t count) {
    const uint32_t first = indices[0];
    if (first > UINT32_MAX - (count - 1)) return false;
    uint32_t mismatch = 0;
    for (uint32_t i = 0; i < count; ++i) mismatch |= indices[i] ^ (first + i);
    return mismatch == 0;
}

// Calls, block by block over the positions [begin, end) in increasing
// order, `visitRun(position, pixelRun, count)` for a block whose entries
// name consecutive pixels (pixelRun[i] is the value of position + i) and
// `visit(position)` for each position of any other block. Where the entries
// are scattered it prefetches the pixel of position + kPrefetchDistance,
// while that position is still inside the used part of the list
// [0, listEnd), so that nothing past the caller's index list is read.
// Prefetching is a hint only: the visits and their order are the same
// either way.
template <typename Visit, typename VisitRun>
inline void walkPositions(const uint32_t *pixels, const uint32_t *indices, uint32_t begin, uint32_t end,
                          uint64_t listEnd, Visit &&visit, VisitRun &&visitRun) {
    const uint32_t prefetchable = listEnd > kPrefetchDistance ? uint32_t(listEnd - kPrefetchDistance) : 0;
    uint32_t p = begin;
    while (p < end) {
        const uint32_t blockEnd = end - p > kBlock ? p + kBlock : end;
        if (isRun(indices + p, blockEnd - p)) {
            visitRun(p, pixels + indices[p], blockEnd - p);
            p = blockEnd;
            continue;
        }
        uint32_t prefetchedEnd = blockEnd < prefetchable ? blockEnd : prefetchable;
        if (prefetchedEnd < p ||
            (prefetchedEnd > p && targetsAreClose(indices, p + kPrefetchDistance, prefetchedEnd - 1 + kPrefetchDistance)))
            prefetchedEnd = p;
        for (; p < prefetchedEnd; ++p) {
            prefetchPixel(pixels, indices, p + kPrefetchDistance);
            visit(p);
        }
        for (; p < blockEnd; ++p) visit(p);
    }
}

// The list positions the regions use, summed without wrapping.
uint64_t usedListLength(const uint32_t *regionSizes, uint32_t regionCount) {
    uint64_t total = 0;
    for (uint32_t r = 0; r < regionCount; ++r) total += regionSizes[r];
    return total;
}

// Warms the cache for the first entries, which the walk itself does not
// prefetch (it looks kPrefetchDistance ahead of where it is).
void prefetchListStart(const uint32_t *pixels, const uint32_t *indices, uint64_t listEnd) {
    const uint32_t count = listEnd < kPrefetchDistance ? uint32_t(listEnd) : kPrefetchDistance;
    for (uint32_t p = 0; p < count; ++p) prefetchPixel(pixels, indices, p);
}

// The region walk shared by the workers: checks that the regions fit the
// list (before anything is written), then calls
// `region(r, begin, size, listEnd)` for each non-empty region and `empty(r)`
// for each empty one, in region order.
template <typename Region, typename Empty>
int32_t forEachRegion(const uint32_t *pixels, const uint32_t *indices, uint32_t indexCount,
                      const uint32_t *regionSizes, uint32_t regionCount, Region &&region, Empty &&empty) {
    const uint64_t listEnd = usedListLength(regionSizes, regionCount);
    if (listEnd > indexCount) return kRegionsExceedList;
    prefetchListStart(pixels, indices, listEnd);
    uint32_t position = 0;
    for (uint32_t r = 0; r < regionCount; ++r) {
        const uint32_t size = regionSizes[r];
        if (size == 0) {
            empty(r);
            continue;
        }
        region(r, position, size, listEnd);
        position += size;
    }
    return 0;
}

inline float emptyRegionMarker() {
    float marker;
    std::memcpy(&marker, &kEmptyRegionBits, sizeof marker);
    return marker;
}

// f(x): integer to single precision, rounded to nearest with ties to even.
inline float toFloat(uint64_t value) { return static_cast<float>(value); }

float averageOfSum(uint64_t sum, uint32_t count) { return toFloat(sum) / toFloat(count); }

float standardDeviationOfSums(uint64_t sum, uint64_t sumOfSquares, uint32_t count) {
    const float n = toFloat(count);
    const float mean = toFloat(sum) / n;
    const float nMinusOne = n - 1.0f;
    const float k = n / nMinusOne;
    const float m2 = toFloat(sumOfSquares) / n;
    const float meanSquared = mean * mean;
    const float d = m2 - meanSquared;
    const float variance = k * d;
    return std::sqrt(variance);  // sqrtss: correctly rounded, NaN below 0
}

} // namespace

} // namespace tavrix::stats

using namespace tavrix::stats;

TAVRIX_API int32_t ProcInt32Avgf32(const uint32_t *pixels, const uint32_t *indices, uint32_t indexCount,
                                   const uint32_t *regionSizes, uint32_t regionCount, float *results) {
    return forEachRegion(
        pixels, indices, indexCount, regionSizes, regionCount,
        [&](uint32_t r, uint32_t begin, uint32_t size, uint64_t listEnd) {
            uint64_t sum = 0;
            walkPositions(
                pixels, indices, begin, begin + size, listEnd, [&](uint32_t p) { sum += pixels[indices[p]]; },
                [&](uint32_t, const uint32_t *run, uint32_t count) {
                    for (uint32_t i = 0; i < count; ++i) sum += run[i];
                });
            results[r] = averageOfSum(sum, size);
        },
        [&](uint32_t r) { results[r] = emptyRegionMarker(); });
}

TAVRIX_API int32_t ProcInt32Wgtf32Avgf32(const uint32_t *pixels, const uint32_t *indices, const float *weights,
                                         uint32_t indexCount, const uint32_t *regionSizes, uint32_t regionCount,
                                         float *results) {
    return forEachRegion(
        pixels, indices, indexCount, regionSizes, regionCount,
        [&](uint32_t r, uint32_t begin, uint32_t size, uint64_t listEnd) {
            // One rounded product and one rounded sum per entry, in list
            // order: the order is part of the result.
            float acc = 0.0f;
            walkPositions(
                pixels, indices, begin, begin + size, listEnd,
                [&](uint32_t p) {
                    const float term = toFloat(pixels[indices[p]]) * weights[p];
                    acc = acc + term;
                },
                [&](uint32_t position, const uint32_t *run, uint32_t count) {
                    for (uint32_t i = 0; i < count; ++i) {
                        const float term = toFloat(run[i]) * weights[position + i];
                        acc = acc + term;
                    }
                });
            // The divisor is the entry count, not the sum of the weights.
            results[r] = acc / toFloat(size);
        },
        [&](uint32_t r) { results[r] = emptyRegionMarker(); });
}

TAVRIX_API int32_t ProcInt32AvgStdf32(const uint32_t *pixels, const uint32_t *indices, uint32_t indexCount,
                                      const uint32_t *regionSizes, uint32_t regionCount, float *results) {
    return forEachRegion(
        pixels, indices, indexCount, regionSizes, regionCount,
        [&](uint32_t r, uint32_t begin, uint32_t size, uint64_t listEnd) {
            // Each square is exact in 64 bits; the sums wrap modulo 2^64.
            uint64_t sum = 0, sumOfSquares = 0;
            walkPositions(
                pixels, indices, begin, begin + size, listEnd,
                [&](uint32_t p) {
                    const uint64_t value = pixels[indices[p]];
                    sum += value;
                    sumOfSquares += value * value;
                },
                [&](uint32_t, const uint32_t *run, uint32_t count) {
                    for (uint32_t i = 0; i < count; ++i) {
                        const uint64_t value = run[i];
                        sum += value;
                        sumOfSquares += value * value;
                    }
                });
            results[r] = averageOfSum(sum, size);
            results[size_t(regionCount) + r] = standardDeviationOfSums(sum, sumOfSquares, size);
        },
        [&](uint32_t r) {
            results[r] = emptyRegionMarker();
            results[size_t(regionCount) + r] = emptyRegionMarker();
        });
}

