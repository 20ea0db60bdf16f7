// The CBF byte-offset codec: the portable scalar kernels, the table that
// picks the best kernels for this CPU once, and the four exported workers.
#include "codec/CbfKernels.h"

#include "cpu/KernelTable.h"
#include "libTavrix.h"

namespace tavrix::codec::cbf {

uint32_t encode32Scalar(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    uint32_t written = 0;
    return encodeRange32(src, 0, count, dst, capacity, written) ? written : 0;
}

uint32_t encode16Scalar(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity) {
    uint32_t written = 0;
    return encodeRange16(src, 0, count, dst, capacity, written) ? written : 0;
}

void decodeFrom32Scalar(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, DecodeCursor &cursor) {
    decodeCodes32(src, srcLen, dst, count, cursor, UINT32_MAX);
}

void decodeFrom16Scalar(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count, DecodeCursor &cursor) {
    decodeCodes16(src, srcLen, dst, count, cursor, UINT32_MAX);
}

uint32_t decode32Scalar(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count) {
    DecodeCursor cursor;
    decodeFrom32Scalar(src, srcLen, dst, count, cursor);
    return cursor.count;
}

uint32_t decode16Scalar(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count) {
    DecodeCursor cursor;
    decodeFrom16Scalar(src, srcLen, dst, count, cursor);
    return cursor.count;
}

namespace {

// Best first; the scalar kernels run anywhere and close the table.
const Kernels kKernels[] = {
    {"avx2", cpu::needsAvx2, encode32Avx2, encode16Avx2, decodeFrom32Avx2, decodeFrom16Avx2},
    {"sse41", cpu::needsSse41, encode32Sse41, encode16Sse41, decodeFrom32Sse41, decodeFrom16Sse41},
    {"scalar", cpu::needsNothing, encode32Scalar, encode16Scalar, decodeFrom32Scalar, decodeFrom16Scalar},
};

} // namespace

cpu::KernelTable<Kernels> kernels(kKernels);

} // namespace tavrix::codec::cbf

namespace cbf = tavrix::codec::cbf;

extern "C" {

TAVRIX_API uint32_t encodeCBFuin32(const uint32_t *src, uint32_t elementCount, uint8_t *dst, uint32_t dstCapacity) {
    if (elementCount == 0) return 0;
    return cbf::kernels.active().encode32(src, elementCount, dst, dstCapacity);
}

TAVRIX_API uint32_t encodeCBFuin16(const uint16_t *src, uint32_t elementCount, uint8_t *dst, uint32_t dstCapacity) {
    if (elementCount == 0) return 0;
    return cbf::kernels.active().encode16(src, elementCount, dst, dstCapacity);
}

TAVRIX_API uint32_t decodeCBFuin32(const uint8_t *src, int32_t srcLen, uint32_t *dst, uint32_t elementCount) {
    if (srcLen <= 0) return 0;
    // Beyond this many elements the byte count would wrap in the 32-bit
    // result; stopping there keeps the result equal to the bytes written.
    if (elementCount > cbf::kMaxElements32) elementCount = cbf::kMaxElements32;
    cbf::DecodeCursor cursor;
    cbf::kernels.active().decode32(src, static_cast<uint32_t>(srcLen), dst, elementCount, cursor);
    return 4 * cursor.count;
}

TAVRIX_API uint32_t decodeCBFuin16(const uint8_t *src, int32_t srcLen, uint16_t *dst, uint32_t elementCount) {
    if (srcLen <= 0) return 0;
    // At most srcLen < 2^31 elements come out, so twice that always fits.
    cbf::DecodeCursor cursor;
    cbf::kernels.active().decode16(src, static_cast<uint32_t>(srcLen), dst, elementCount, cursor);
    return 2 * cursor.count;
}

} // extern "C"
