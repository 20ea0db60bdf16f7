// Entry point of the byte shuffle: its arguments go to the worker unchanged.
#include "libTavrix.h"

extern "C" TAVRIX_API int32_t KV_ByteShuffle(const void *src, void *dst, uint32_t byteCount, uint32_t elementSize) {
    return H5Z_filter_shuffle(src, dst, byteCount, elementSize);
}
