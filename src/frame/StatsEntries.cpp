// Entry points of the detector statistics: each chooses one worker by its
// selector and returns the worker's status unchanged.
#include "frame/Dispatch.h"
#include "libTavrix.h"

extern "C" {

// The weights reach only the weighted average; the plain average and the average with standard
// deviation never read them. The selector therefore decides whether that argument matters, while
// the pixels, the index list, the region sizes and the results go to all three workers.
TAVRIX_API int32_t KV_ProcessRoiStatistics(const uint32_t *pixels, const uint32_t *indices, const float *weights,
                                           uint32_t indexCount, const uint32_t *regionSizes, uint32_t regionCount,
                                           float *results, int32_t selector) {
    return tavrix::frame::dispatchBySelector<int32_t>(
        selector,
        [&] { return ProcInt32Avgf32(pixels, indices, indexCount, regionSizes, regionCount, results); },
        [&] {
            return ProcInt32Wgtf32Avgf32(pixels, indices, weights, indexCount, regionSizes, regionCount, results);
        },
        [&] { return ProcInt32AvgStdf32(pixels, indices, indexCount, regionSizes, regionCount, results); });
}

TAVRIX_API int32_t KV_ProcessMoments(int32_t selector, const uint32_t *image, uint32_t width, uint32_t height,
                                     uint32_t rowSkip, float *moments) {
    // One signature serves three steps on the moments work buffer: computing takes the image,
    // rowSkip and moments, allocating takes only width and height, and freeing takes nothing.
    return tavrix::frame::dispatchBySelector<int32_t>(
        selector, [&] { return ProcMomentsUI32F32(image, rowSkip, moments); },
        [&] { return AllocMomentsUI32(width, height); }, [] { return FreeMoments(); });
}

} // extern "C"
