// Internal pieces of the detector statistics shared by the ROI statistics,
// the image moments and their tests: the failure statuses, the empty-region
// marker, the band-sort and moments kernel tables with their test hooks.
#ifndef TAVRIX_STATS_STATISTICS_H
#define TAVRIX_STATS_STATISTICS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu/KernelTable.h"

namespace tavrix::stats {

// A region without entries gets the quiet not-a-number with this pattern.
constexpr uint32_t kEmptyRegionBits = 0x7FC00000u;

// The region sizes add up to more than the index list holds; nothing is
// written.
constexpr int32_t kRegionsExceedList = -1;
// A moments call found no work buffer, or could not allocate one.
constexpr int32_t kNoWorkBuffer = -1;
// A call of the work buffer's workers found another one still running.
constexpr int32_t kMomentsBusy = -2;

// ---- ROI statistics ----

// List entries per chunk of the banded walk.
constexpr uint32_t kRoiChunkEntries = uint32_t(1) << 16;

// How the ROI workers walk the list. The results are the same bit for bit
// whichever way; tests force each one to compare them.
struct RoiWalk {
    enum class Mode {
        automatic,  // chunk by chunk, banded where the entries are scattered and banding times faster
        inOrder,    // every entry in list order, as the pixels lie
        banded,     // every chunk gathered band by band
    };
    Mode mode = Mode::automatic;
    uint32_t chunkEntries = 0;  // 0: kRoiChunkEntries
};

// ---- the band sort of a scattered chunk ----

// Bands a chunk is split into at most: each band's pages fit the first-level
// TLB comfortably.
constexpr uint32_t kMaxBands = 1024;

// The band of a pixel index: (index - lowest) >> shift, with indices outside
// the range the bands cover (below lowest or past the last band) in the last
// band. The bands only order the loads, so any assignment gives the same
// values; every band-sort kernel uses exactly this one, so that they all
// sort alike.
struct BandKey {
    uint32_t lowest;
    uint32_t shift;  // below 32
    uint32_t bandOf(uint32_t index) const {
        const uint32_t band = (index - lowest) >> shift;
        return band < kMaxBands ? band : kMaxBands - 1;
    }
};

// Adds to sizes[band] (kMaxBands counters) one for each of the count
// indices in its band.
using CountBands = void (*)(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *sizes);
// The stable counting sort's placing step: entry i, in list order, goes to
// slot starts[band]++ of its band, sorted[slot] = indices[i] and
// ranks[i] = slot. `starts` holds each band's first free slot (kMaxBands
// counters) and ends past each band's last entry.
using ScatterByBands = void (*)(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *starts,
                                uint32_t *sorted, uint32_t *ranks);

struct BandSortKernels {
    const char *name;
    cpu::Requirement supported;
    CountBands countBands;
    ScatterByBands scatterByBands;
};

// The plain loops, entry by entry: the reference of every vector kernel.
void countBandsScalar(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *sizes);
void scatterByBandsScalar(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *starts, uint32_t *sorted,
                          uint32_t *ranks);
// The bands of eight entries at a time in vector lanes, the counters and
// the placing still one entry at a time, in list order.
void countBandsAvx2(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *sizes);
void scatterByBandsAvx2(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *starts, uint32_t *sorted,
                        uint32_t *ranks);

// The band-sort implementations, chosen once from the CPU's features; tests
// force each in turn.
extern cpu::KernelTable<BandSortKernels> bandSortKernels;

// The worker of `selector` (0 average, 1 weighted average, 2 average and
// deviation; any other: nothing, returns 0) with the contract of the public
// workers, walked as `how` says.
int32_t roiStatistics(int32_t selector, const uint32_t *pixels, const uint32_t *indices, const float *weights,
                      uint32_t indexCount, const uint32_t *regionSizes, uint32_t regionCount, float *results,
                      const RoiWalk &how);

// ---- image moments ----

// The six raw moments as unsigned 64-bit sums (wrapping modulo 2^64).
struct RawMoments {
    uint64_t m00 = 0, m01 = 0, m10 = 0, m11 = 0, m02 = 0, m20 = 0;
};

// Adds the rows firstRow .. firstRow + rowCount - 1 of a frame to the
// column sums (32-bit, wrapping), to M01, M02 (from each row's 32-bit
// wrapping sum) and to M11 (from the 32-bit product x * y). `rows` points at
// the first pixel of row firstRow; row firstRow + i starts at
// rows + i * rowStride. Reads width pixels of each row and nothing else;
// `columnSums` holds width entries. M00, M10 and M20 come later from the
// column sums (see addColumnMoments).
using AccumulateRows = void (*)(const uint32_t *rows, size_t rowStride, uint32_t width, uint32_t firstRow,
                                uint32_t rowCount, uint32_t *columnSums, RawMoments &moments);

struct MomentKernels {
    const char *name;
    cpu::Requirement supported;
    AccumulateRows accumulateRows;
};

// The plain definition, pixel by pixel: the reference of every vector kernel.
void accumulateRowsScalar(const uint32_t *rows, size_t rowStride, uint32_t width, uint32_t firstRow,
                          uint32_t rowCount, uint32_t *columnSums, RawMoments &moments);
void accumulateRowsAvx2(const uint32_t *rows, size_t rowStride, uint32_t width, uint32_t firstRow,
                        uint32_t rowCount, uint32_t *columnSums, RawMoments &moments);

// M00, M10 and M20 from the column sums of a whole frame.
void addColumnMoments(const uint32_t *columnSums, uint32_t width, RawMoments &moments);

// The moment implementations, chosen once from the CPU's features; tests
// force each in turn.
extern cpu::KernelTable<MomentKernels> momentKernels;

// The work buffer block held now (null when none): lets tests see whether an
// allocate kept the block.
const void *momentsWorkBuffer();

// The claim on the work buffer that each of its workers takes for the
// length of its call (an atomic flag, taken without waiting). held() says
// whether this claim got it; while one is held every other call of the
// workers fails with kMomentsBusy. Tests hold one to see that.
class MomentsClaim {
public:
    MomentsClaim();
    ~MomentsClaim();
    MomentsClaim(const MomentsClaim &) = delete;
    MomentsClaim &operator=(const MomentsClaim &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// The six moments of a width x height frame into `moments`, summing the
// columns in `columnSums` (width entries, cleared first): the one
// computation of the work buffer's path and of KV_ComputeMoments.
void computeMoments(const uint32_t *image, uint32_t width, uint32_t height, uint32_t rowSkip, uint32_t *columnSums,
                    float *moments);

} // namespace tavrix::stats

#endif
