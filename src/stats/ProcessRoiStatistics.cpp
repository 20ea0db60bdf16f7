// ROI statistics: the average, the average of weighted values and the
// average with the standard deviation of pixel regions given as index lists.
//
// All three workers walk the regions in order with one running list
// position. The integer sums are exact, so their order is free; the
// single-precision steps happen one at a time in the order the results are
// defined by (the build keeps floating-point contraction off, and x86-64
// SSE arithmetic rounds every operation to single precision).
//
// Speed: the pixels named by a random index list miss every cache, and over
// a large image their pages miss the TLB too; in a virtual machine a page
// walk is nested and costs about as much as the memory access itself, and
// the walks, not the bandwidth, bound a plain loop of gathers. So the list
// is taken chunk by chunk of kRoiChunkEntries positions (the chunk may
// start or end inside a region). Its first entries tell the chunk's shape:
// if they span few pixels, or mostly rise (an in-order list, a rectangle's
// rows), it is walked in list order as it stands. Otherwise its entries may
// be sorted by pixel band (a stable counting sort into at most kMaxBands
// bands), and the pixels loaded band by band, so that within a band the
// pages are TLB hits after their first touch and many line misses are in
// flight at once. The values stay in band order in a scratch block that
// fits the second-level cache, beside each entry's place there; the regions
// read them back in list order through those places, with the same
// arithmetic as the in-order walk: the results do not depend on the walk,
// bit for bit. On huge pages there are few page walks to save and the
// sort is pure cost, so the call times both walks on its scattered chunks
// and keeps the faster (WalkChooser).
//
// The in-order walk prefetches the pixel a fixed distance ahead in the
// list, unless the chunk spans no more pixels than a second-level cache
// holds. The list is contiguous across regions, so the prefetch runs on
// into the next regions and small regions do not restart the latency each
// time. Blocks of entries that name consecutive pixels are summed as a
// contiguous run, which vectorises and needs no prefetch: the hardware
// streams it already. The weighted average is bound by its chain of
// dependent single-precision additions, which its fixed order leaves no
// way around.
#include "stats/Statistics.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libTavrix.h"
#include "stats/WalkChooser.h"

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
// Without `prefetch` (pixels that lie within the second-level cache, where
// a prefetch only adds work) it prefetches nothing. Prefetching is a hint
// only: the visits and their order are the same either way.
template <typename Visit, typename VisitRun>
inline void walkPositions(const uint32_t *pixels, const uint32_t *indices, uint32_t begin, uint32_t end,
                          uint64_t listEnd, bool prefetch, Visit &&visit, VisitRun &&visitRun) {
    const uint32_t prefetchable =
        prefetch && listEnd > kPrefetchDistance ? uint32_t(listEnd - kPrefetchDistance) : 0;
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

// ---- banded gathers ----

// Pixels a chunk may span and be walked in list order without prefetching
// (512 KiB): they stay in a second-level cache.
constexpr uint32_t kCacheResidentSpan = uint32_t(1) << 17;
// Pixels a chunk may span and still be walked in list order (12 MiB): its
// pages stay about within the reach of the second-level TLB and its lines
// within the last-level cache, where sorting costs more than it saves.
constexpr uint32_t kCompactSpan = uint32_t(3) << 20;
// Fewer entries than this are not worth sorting.
constexpr uint32_t kMinBandedChunk = 4096;
// Entries between the one being gathered in the band walk and the one
// whose pixel is prefetched.
constexpr uint32_t kBandPrefetchDistance = 64;

// The scratch of the banded walk: two arrays of a chunk's length (512 KiB
// with the default chunk), allocated on a call's first banded chunk and
// freed at its end, so that calls share nothing.
class ChunkScratch {
  public:
    explicit ChunkScratch(uint32_t capacity) : capacity_(capacity) {}
    ~ChunkScratch() { std::free(block_); }
    ChunkScratch(const ChunkScratch &) = delete;
    ChunkScratch &operator=(const ChunkScratch &) = delete;

    // False when the block cannot be had; the caller then walks in order.
    bool ready() {
        if (block_ == nullptr && !failed_) {
            block_ = static_cast<uint32_t *>(std::malloc(2 * size_t(capacity_) * sizeof(uint32_t)));
            failed_ = block_ == nullptr;
        }
        return block_ != nullptr;
    }
    uint32_t *sorted() { return block_; }
    uint32_t *ranks() { return block_ + capacity_; }

  private:
    uint32_t capacity_;
    uint32_t *block_ = nullptr;
    bool failed_ = false;
};

// Pairs of neighbouring entries at the start of a chunk looked at to judge
// its shape: the walk reads them next in either case, so looking costs
// next to nothing.
constexpr uint32_t kShapePairs = 64;
// Entries spread over a banded chunk that set the range of its bands.
constexpr uint32_t kRangeSamples = 256;

// What the first pairs of neighbouring entries of a chunk tell: the range
// of their indices and how often the second of a pair is lower than the
// first (about half the pairs of a random list, few of an in-order list or
// of a rectangle's rows).
struct ChunkShape {
    uint32_t lowest, highest, pairs, descents;
};

ChunkShape shapeOf(const uint32_t *indices, uint32_t count) {
    ChunkShape shape{indices[0], indices[0], 0, 0};
    for (uint32_t i = 1; i < count && i <= kShapePairs; ++i, ++shape.pairs) {
        const uint32_t index = indices[i];
        shape.lowest = index < shape.lowest ? index : shape.lowest;
        shape.highest = index > shape.highest ? index : shape.highest;
        shape.descents += index < indices[i - 1];
    }
    return shape;
}

// True when the chunk's entries are scattered over a span too wide for the
// TLB: often out of order (an in-order list or a rectangle's rows stream
// as they are) and spanning more than kCompactSpan pixels.
bool worthBanding(const ChunkShape &shape, uint32_t count) {
    return count >= kMinBandedChunk && shape.highest - shape.lowest >= kCompactSpan &&
           shape.descents >= shape.pairs / 8;
}

// Widens the range of a chunk's shape by entries spread evenly over it.
void widenRange(ChunkShape &shape, const uint32_t *indices, uint32_t count) {
    const uint32_t stride = count > kRangeSamples ? count / kRangeSamples : 1;
    for (uint32_t i = 0; i < count; i += stride) {
        shape.lowest = indices[i] < shape.lowest ? indices[i] : shape.lowest;
        shape.highest = indices[i] > shape.highest ? indices[i] : shape.highest;
    }
}

// Gathers the pixels of the count entries of a chunk band by band, so that
// sorted[ranks[i]] = pixels[indices[i]]: a stable counting sort by band,
// (index - lowest) >> shift (entries outside the sampled range go to the
// last band: the bands only order the loads, any assignment gives the same
// values), puts the indices in `sorted` and each entry's place there in
// `ranks`; then the pixels are loaded in that order, over the indices, where
// within a band the pages are TLB hits after their first touch and many
// line misses are in flight at once. Reads indices[0, count) and the pixels
// they name, nothing else.
void gatherByBands(const uint32_t *pixels, const uint32_t *indices, uint32_t count, const ChunkShape &shape,
                   uint32_t *sorted, uint32_t *ranks) {
    BandKey key{shape.lowest, 0};
    while (((shape.highest - shape.lowest) >> key.shift) >= kMaxBands - 1) ++key.shift;
    const BandSortKernels &sort = bandSortKernels.active();
    uint32_t starts[kMaxBands] = {};
    sort.countBands(indices, count, key, starts);
    uint32_t next = 0;
    for (uint32_t &start : starts) {
        const uint32_t size = start;
        start = next;
        next += size;
    }
    sort.scatterByBands(indices, count, key, starts, sorted, ranks);
    const uint32_t prefetched = count > kBandPrefetchDistance ? count - kBandPrefetchDistance : 0;
    uint32_t i = 0;
    for (; i < prefetched; ++i) {
        __builtin_prefetch(pixels + sorted[i + kBandPrefetchDistance], 0, 3);
        sorted[i] = pixels[sorted[i]];
    }
    for (; i < count; ++i) sorted[i] = pixels[sorted[i]];
}

// The value, which the compiler must now hold in a general-purpose
// register: a loop of such values stays scalar. Vectorised, the average's
// read-back from band order fills its 128-bit lanes one scattered element
// at a time and spills the addresses to the stack, which measured slower
// than the plain loop.
inline uint32_t inRegister(uint32_t value) {
    asm("" : "+r"(value));
    return value;
}

// The region walk shared by the workers. Checks that the regions fit the
// list (before anything is written), then, chunk by chunk of the used list,
// feeds every region its entries in list order: through
// `worker.visitValues(position, count, valueAt)` for a banded chunk
// (valueAt(i) is the value of position + i, taken back from band order as
// the worker reads it, so that these loads overlap the worker's own
// arithmetic; kept scalar where the worker's kScalarReadBack says so), or
// through walkPositions (worker.visit and worker.visitRun on the pixels)
// for a chunk walked as it stands. A region may span chunks; it is closed
// with `worker.finish(r, size)` after its last entry, and an empty
// region gets `worker.empty(r)`, all in region order. The worker is a copy
// of its own, so that its sums can live in registers.
template <typename Worker>
int32_t walkRegions(const uint32_t *pixels, const uint32_t *indices, uint32_t indexCount,
                    const uint32_t *regionSizes, uint32_t regionCount, Worker worker, const RoiWalk &how) {
    const uint64_t listEnd = usedListLength(regionSizes, regionCount);
    if (listEnd > indexCount) return kRegionsExceedList;
    const uint32_t chunkEntries = how.chunkEntries ? how.chunkEntries : kRoiChunkEntries;
    ChunkScratch scratch(listEnd < chunkEntries ? uint32_t(listEnd) : chunkEntries);
    WalkChooser chooser;
    prefetchListStart(pixels, indices, listEnd);
    uint32_t r = 0, regionBegin = 0;  // the region being walked and its first position
    auto closeEmpties = [&] {
        while (r < regionCount && regionSizes[r] == 0) worker.empty(r++);
    };
    closeEmpties();
    for (uint64_t chunkBegin = 0; chunkBegin < listEnd; chunkBegin += chunkEntries) {
        const uint32_t first = uint32_t(chunkBegin);
        const uint32_t count = uint32_t(listEnd - chunkBegin < chunkEntries ? listEnd - chunkBegin : chunkEntries);
        bool banded = false, chosen = false;
        std::chrono::steady_clock::time_point started;
        ChunkShape shape = shapeOf(indices + first, count);
        const bool prefetch = shape.highest - shape.lowest >= kCacheResidentSpan;
        if (how.mode != RoiWalk::Mode::inOrder) {
            chosen = how.mode == RoiWalk::Mode::automatic && worthBanding(shape, count) && scratch.ready();
            banded = how.mode == RoiWalk::Mode::banded ? scratch.ready() : chosen && chooser.bandNext();
            if (chosen) started = std::chrono::steady_clock::now();
            if (banded) {
                widenRange(shape, indices + first, count);
                gatherByBands(pixels, indices + first, count, shape, scratch.sorted(), scratch.ranks());
            }
        }
        const uint32_t chunkEnd = first + count;
        uint32_t position = first;
        while (position < chunkEnd) {
            const uint32_t regionEnd = regionBegin + regionSizes[r];
            const uint32_t segmentEnd = regionEnd < chunkEnd ? regionEnd : chunkEnd;
            if (banded) {
                const uint32_t *sorted = scratch.sorted(), *ranks = scratch.ranks() + (position - first);
                const uint32_t n = segmentEnd - position;
                if constexpr (Worker::kScalarReadBack)
                    worker.visitValues(position, n, [=](uint32_t i) { return inRegister(sorted[ranks[i]]); });
                else
                    worker.visitValues(position, n, [=](uint32_t i) { return sorted[ranks[i]]; });
            } else
                walkPositions(
                    pixels, indices, position, segmentEnd, listEnd, prefetch, [&](uint32_t p) { worker.visit(p); },
                    [&](uint32_t p, const uint32_t *run, uint32_t n) { worker.visitRun(p, run, n); });
            position = segmentEnd;
            if (position == regionEnd) {
                worker.finish(r, regionSizes[r]);
                ++r;
                regionBegin = regionEnd;
                closeEmpties();
            }
        }
        if (chosen) chooser.record(banded, count, std::chrono::steady_clock::now() - started);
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


// ---- the three workers: the arithmetic of one region, entry by entry ----
//
// The runs accumulate in locals: a member could alias the inputs as far as
// the compiler knows (a float sum and the float weights), and would go
// through memory on every entry.

class AverageWorker {
  public:
    static constexpr bool kScalarReadBack = true;
    AverageWorker(const uint32_t *pixels, const uint32_t *indices, float *results)
        : pixels_(pixels), indices_(indices), results_(results) {}
    void visit(uint32_t p) { sum_ += pixels_[indices_[p]]; }
    template <typename ValueAt> void visitValues(uint32_t, uint32_t count, ValueAt &&valueAt) {
        uint64_t sum = sum_;
        for (uint32_t i = 0; i < count; ++i) sum += valueAt(i);
        sum_ = sum;
    }
    void visitRun(uint32_t position, const uint32_t *run, uint32_t count) {
        visitValues(position, count, [run](uint32_t i) { return run[i]; });
    }
    void finish(uint32_t r, uint32_t size) {
        results_[r] = averageOfSum(sum_, size);
        sum_ = 0;
    }
    void empty(uint32_t r) { results_[r] = emptyRegionMarker(); }

  private:
    const uint32_t *pixels_, *indices_;
    float *results_;
    uint64_t sum_ = 0;
};

// One rounded product and one rounded sum per entry, in list order: the
// order is part of the result.
class WeightedAverageWorker {
  public:
    static constexpr bool kScalarReadBack = false;
    WeightedAverageWorker(const uint32_t *pixels, const uint32_t *indices, const float *weights, float *results)
        : pixels_(pixels), indices_(indices), weights_(weights), results_(results) {}
    void visit(uint32_t p) {
        const float term = toFloat(pixels_[indices_[p]]) * weights_[p];
        acc_ = acc_ + term;
    }
    template <typename ValueAt> void visitValues(uint32_t position, uint32_t count, ValueAt &&valueAt) {
        float acc = acc_;
        const float *weights = weights_ + position;
        for (uint32_t i = 0; i < count; ++i) {
            const float term = toFloat(valueAt(i)) * weights[i];
            acc = acc + term;
        }
        acc_ = acc;
    }
    void visitRun(uint32_t position, const uint32_t *run, uint32_t count) {
        visitValues(position, count, [run](uint32_t i) { return run[i]; });
    }
    // The divisor is the entry count, not the sum of the weights.
    void finish(uint32_t r, uint32_t size) {
        results_[r] = acc_ / toFloat(size);
        acc_ = 0.0f;
    }
    void empty(uint32_t r) { results_[r] = emptyRegionMarker(); }

  private:
    const uint32_t *pixels_, *indices_;
    const float *weights_;
    float *results_;
    float acc_ = 0.0f;
};

// Each square is exact in 64 bits; the sums wrap modulo 2^64.
class DeviationWorker {
  public:
    static constexpr bool kScalarReadBack = false;
    DeviationWorker(const uint32_t *pixels, const uint32_t *indices, uint32_t regionCount, float *results)
        : pixels_(pixels), indices_(indices), regionCount_(regionCount), results_(results) {}
    void visit(uint32_t p) { add(pixels_[indices_[p]]); }
    template <typename ValueAt> void visitValues(uint32_t, uint32_t count, ValueAt &&valueAt) {
        uint64_t sum = sum_, sumOfSquares = sumOfSquares_;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t value = valueAt(i);
            sum += value;
            sumOfSquares += value * value;
        }
        sum_ = sum;
        sumOfSquares_ = sumOfSquares;
    }
    void visitRun(uint32_t position, const uint32_t *run, uint32_t count) {
        visitValues(position, count, [run](uint32_t i) { return run[i]; });
    }
    void finish(uint32_t r, uint32_t size) {
        results_[r] = averageOfSum(sum_, size);
        results_[size_t(regionCount_) + r] = standardDeviationOfSums(sum_, sumOfSquares_, size);
        sum_ = sumOfSquares_ = 0;
    }
    void empty(uint32_t r) { results_[r] = results_[size_t(regionCount_) + r] = emptyRegionMarker(); }

  private:
    void add(uint64_t value) {
        sum_ += value;
        sumOfSquares_ += value * value;
    }
    const uint32_t *pixels_, *indices_;
    uint32_t regionCount_;
    float *results_;
    uint64_t sum_ = 0, sumOfSquares_ = 0;
};

} // namespace

int32_t roiStatistics(int32_t selector, const uint32_t *pixels, const uint32_t *indices, const float *weights,
                      uint32_t indexCount, const uint32_t *regionSizes, uint32_t regionCount, float *results,
                      const RoiWalk &how) {
    switch (selector) {
    case 0: {
        AverageWorker worker(pixels, indices, results);
        return walkRegions(pixels, indices, indexCount, regionSizes, regionCount, worker, how);
    }
    case 1: {
        WeightedAverageWorker worker(pixels, indices, weights, results);
        return walkRegions(pixels, indices, indexCount, regionSizes, regionCount, worker, how);
    }
    case 2: {
        DeviationWorker worker(pixels, indices, regionCount, results);
        return walkRegions(pixels, indices, indexCount, regionSizes, regionCount, worker, how);
    }
    default:
        return 0;
    }
}

} // namespace tavrix::stats

using namespace tavrix::stats;

TAVRIX_API int32_t ProcInt32Avgf32(const uint32_t *pixels, const uint32_t *indices, uint32_t indexCount,
                                   const uint32_t *regionSizes, uint32_t regionCount, float *results) {
    return roiStatistics(0, pixels, indices, nullptr, indexCount, regionSizes, regionCount, results, RoiWalk{});
}

TAVRIX_API int32_t ProcInt32Wgtf32Avgf32(const uint32_t *pixels, const uint32_t *indices, const float *weights,
                                         uint32_t indexCount, const uint32_t *regionSizes, uint32_t regionCount,
                                         float *results) {
    return roiStatistics(1, pixels, indices, weights, indexCount, regionSizes, regionCount, results, RoiWalk{});
}

TAVRIX_API int32_t ProcInt32AvgStdf32(const uint32_t *pixels, const uint32_t *indices, uint32_t indexCount,
                                      const uint32_t *regionSizes, uint32_t regionCount, float *results) {
    return roiStatistics(2, pixels, indices, nullptr, indexCount, regionSizes, regionCount, results, RoiWalk{});
}
