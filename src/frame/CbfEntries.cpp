// Entry points of the CBF byte-offset codec: the element size picks the
// 32- or 16-bit worker, and byte counts become element counts.
#include "frame/Dispatch.h"
#include "libTavrix.h"

extern "C" {

TAVRIX_API uint32_t KV_CompressCBF(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity,
                                   int32_t elementSize) {
    // Trailing bytes that do not fill an element are not encoded.
    return tavrix::frame::dispatchByElementSize<uint32_t>(
        elementSize,
        [&] { return encodeCBFuin32(static_cast<const uint32_t *>(src), srcLen >> 2, static_cast<uint8_t *>(dst), dstCapacity); },
        [&] { return encodeCBFuin16(static_cast<const uint16_t *>(src), srcLen >> 1, static_cast<uint8_t *>(dst), dstCapacity); });
}

TAVRIX_API uint32_t KV_DecompressCBF(const void *src, int32_t srcLen, void *dst, uint32_t dstCapacity,
                                     int32_t elementSize) {
    // The destination holds only whole elements; a trailing partial one is
    // never written.
    return tavrix::frame::dispatchByElementSize<uint32_t>(
        elementSize,
        [&] { return decodeCBFuin32(static_cast<const uint8_t *>(src), srcLen, static_cast<uint32_t *>(dst), dstCapacity >> 2); },
        [&] { return decodeCBFuin16(static_cast<const uint8_t *>(src), srcLen, static_cast<uint16_t *>(dst), dstCapacity >> 1); });
}

} // extern "C"
