// Image moments: the process-wide work buffer of per-column sums, the
// scalar reference kernel, the table that picks the kernel for this CPU
// once, the three exported workers of the work buffer and the reentrant
// entry point that keeps no state.
//
// Per pixel the frame costs two 32-bit additions (its column sum and its
// row sum, both wrapping) and the M11 term; every other moment comes from
// the width column sums or the height row sums.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cpu/KernelTable.h"
#include "libTavrix.h"
#include "stats/Statistics.h"

namespace tavrix::stats {

void accumulateRowsScalar(const uint32_t *rows, size_t rowStride, uint32_t width, uint32_t firstRow,
                          uint32_t rowCount, uint32_t *columnSums, RawMoments &moments) {
    for (uint32_t i = 0; i < rowCount; ++i) {
        const uint32_t *row = rows + i * rowStride;
        const uint32_t y = firstRow + i;
        uint32_t rowSum = 0;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = row[x];
            columnSums[x] += v;
            rowSum += v;
            // x * y is a 32-bit product: it wraps before it is widened.
            const uint32_t xy = x * y;
            moments.m11 += uint64_t(xy) * v;
        }
        const uint64_t rowMoment = uint64_t(rowSum) * y;
        moments.m01 += rowMoment;
        moments.m02 += rowMoment * y;
    }
}

void addColumnMoments(const uint32_t *columnSums, uint32_t width, RawMoments &moments) {
    for (uint32_t x = 0; x < width; ++x) {
        const uint64_t columnMoment = uint64_t(columnSums[x]) * x;
        moments.m00 += columnSums[x];
        moments.m10 += columnMoment;
        moments.m20 += uint64_t(x) * columnMoment;
    }
}

namespace {

// Best first; the scalar kernel runs anywhere and closes the table.
const MomentKernels kMomentKernels[] = {
    {"avx2", cpu::needsAvx2, accumulateRowsAvx2},
    {"scalar", cpu::needsNothing, accumulateRowsScalar},
};

// The work buffer: one heap block holding the geometry it was made for, a
// pointer to its column sums and the sums themselves, so that one free
// releases all of it.
struct MomentsBuffer {
    uint32_t width;
    uint32_t height;
    uint32_t *columnSums;
    // width column sums follow directly
};

// The one work buffer of the process, null while none is held. Only the
// holder of the moments claim reads or changes it.
MomentsBuffer *momentsUI32 = nullptr;

// Set while a call of the three workers runs. A call that finds it set
// fails at once with kMomentsBusy: it neither waits (a lock could block a
// host's real-time thread) nor touches the buffer another call is using.
std::atomic<bool> momentsInUse{false};

void writeMoments(const RawMoments &raw, float *moments) {
    // Each 64-bit sum rounded to nearest, ties to even.
    moments[0] = static_cast<float>(raw.m00);
    moments[1] = static_cast<float>(raw.m01);
    moments[2] = static_cast<float>(raw.m10);
    moments[3] = static_cast<float>(raw.m11);
    moments[4] = static_cast<float>(raw.m02);
    moments[5] = static_cast<float>(raw.m20);
}

} // namespace

cpu::KernelTable<MomentKernels> momentKernels(kMomentKernels);

const void *momentsWorkBuffer() { return momentsUI32; }

MomentsClaim::MomentsClaim() : held_(!momentsInUse.exchange(true, std::memory_order_acquire)) {}

MomentsClaim::~MomentsClaim() {
    if (held_) momentsInUse.store(false, std::memory_order_release);
}

void computeMoments(const uint32_t *image, uint32_t width, uint32_t height, uint32_t rowSkip, uint32_t *columnSums,
                    float *moments) {
    std::memset(columnSums, 0, size_t(width) * sizeof(uint32_t));
    RawMoments raw;
    if (width != 0 && height != 0) {
        const size_t rowStride = size_t(width) + rowSkip;
        momentKernels.active().accumulateRows(image, rowStride, width, 0, height, columnSums, raw);
    }
    addColumnMoments(columnSums, width, raw);
    writeMoments(raw, moments);
}

} // namespace tavrix::stats

using namespace tavrix::stats;

namespace {

void releaseWorkBuffer() {
    std::free(momentsUI32);
    momentsUI32 = nullptr;
}

} // namespace

TAVRIX_API int32_t FreeMoments() {
    const MomentsClaim claim;
    if (!claim.held()) return kMomentsBusy;
    releaseWorkBuffer();
    return 0;
}

TAVRIX_API int32_t AllocMomentsUI32(uint32_t width, uint32_t height) {
    const MomentsClaim claim;
    if (!claim.held()) return kMomentsBusy;
    if (momentsUI32 != nullptr && momentsUI32->width == width && momentsUI32->height == height) return 0;
    releaseWorkBuffer();
    // The column sums are not cleared here: every compute clears them first.
    void *block = std::malloc(sizeof(MomentsBuffer) + size_t(width) * sizeof(uint32_t));
    if (block == nullptr) return kNoWorkBuffer;
    MomentsBuffer *buffer = static_cast<MomentsBuffer *>(block);
    buffer->width = width;
    buffer->height = height;
    buffer->columnSums = reinterpret_cast<uint32_t *>(buffer + 1);
    momentsUI32 = buffer;
    return 0;
}

TAVRIX_API int32_t ProcMomentsUI32F32(const uint32_t *image, uint32_t rowSkip, float *moments) {
    const MomentsClaim claim;
    if (!claim.held()) return kMomentsBusy;
    // Without a buffer there is no geometry and nowhere to sum the columns.
    if (momentsUI32 == nullptr) return kNoWorkBuffer;
    computeMoments(image, momentsUI32->width, momentsUI32->height, rowSkip, momentsUI32->columnSums, moments);
    return 0;
}

extern "C" TAVRIX_API int32_t KV_ComputeMoments(const uint32_t *image, uint32_t width, uint32_t height,
                                                uint32_t rowSkip, uint32_t *columnSums, float *moments) {
    if (columnSums != nullptr) {
        computeMoments(image, width, height, rowSkip, columnSums, moments);
        return 0;
    }
    // The call's own sums, released before it returns: nothing outlives it.
    // One byte more, so that a width of 0 is no failed malloc(0).
    uint32_t *own = static_cast<uint32_t *>(std::malloc(size_t(width) * sizeof(uint32_t) + 1));
    if (own == nullptr) return kNoWorkBuffer;
    computeMoments(image, width, height, rowSkip, own, moments);
    std::free(own);
    return 0;
}
