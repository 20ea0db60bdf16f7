// Entry points of the pixel conversions: each passes its arguments in the
// same order to its worker and returns the worker's status unchanged.
#include "libTavrix.h"

extern "C" {

TAVRIX_API int32_t KV_Convert12b16b(const void *src, void *dst, int32_t pixelCount) {
    return Convert12b16b(src, dst, pixelCount);
}

TAVRIX_API int32_t KV_Convert12b16bOfs(const void *src, void *dst, int32_t width, int32_t rows, int32_t stride) {
    return Convert12b16bOfs(src, dst, width, rows, stride);
}

TAVRIX_API int32_t KV_Convert4b8b(const void *src, void *dst, int32_t pixelCount) {
    return Convert4b8b(src, dst, pixelCount);
}

TAVRIX_API int32_t KV_Shuffle32Bit(const void *src, void *dst, int32_t byteCount) {
    return Shuffle32Bit(src, dst, byteCount);
}

} // extern "C"
