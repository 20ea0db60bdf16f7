// Image moments: the process-wide work buffer of per-column sums, the
// scalar reference kernel, the table that picks the kernel for this CPU
// once, and the three exported workers.
//
// Per pixel the frame costs two 32-bit additions (its column sum and its
// row sum, both wrapping) and the M11 term; every other moment comes from
// the width column sums or the height row sums.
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

// The one work buffer of the process, null while none is held. Unguarded:
// moments calls must not overlap.
MomentsBuffer *momentsUI32 = nullptr;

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

} // namespace tavrix::stats

using namespace tavrix::stats;

TAVRIX_API int32_t FreeMoments() {
    std::free(momentsUI32);
    momentsUI32 = nullptr;
    return 0;
}

TAVRIX_API int32_t AllocMomentsUI32(uint32_t width, uint32_t height) {
    if (momentsUI32 != nullptr && momentsUI32->width == width && momentsUI32->height == height) return 0;
    FreeMoments();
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
    // Without a buffer there is no geometry and nowhere to sum the columns.
    if (momentsUI32 == nullptr) return kNoWorkBuffer;
    const uint32_t width = momentsUI32->width;
    const uint32_t height = momentsUI32->height;
    uint32_t *columnSums = momentsUI32->columnSums;
    std::memset(columnSums, 0, size_t(width) * sizeof(uint32_t));
    RawMoments raw;
    if (width != 0 && height != 0) {
        const size_t rowStride = size_t(width) + rowSkip;
        momentKernels.active().accumulateRows(image, rowStride, width, 0, height, columnSums, raw);
    }
    addColumnMoments(columnSums, width, raw);
    writeMoments(raw, moments);
    return 0;
}
