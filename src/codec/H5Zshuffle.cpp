// The forward byte shuffle: byte i of every element goes into plane i, the
// planes one after another, the bytes that do not fill an element copied
// behind them. The output is byte for byte that of HDF5's shuffle filter.
// This file holds the scalar reference, the kernel table and the worker.
#include "codec/H5Zshuffle.h"

#include <cstring>

#include "cpu/KernelTable.h"
#include "libTavrix.h"

namespace tavrix::codec::shuffle {
namespace {

// One plane: n bytes read with a stride of `elementSize`, written in order.
// The copy is unrolled eight times; the first of the (n + 7) / 8 passes
// enters the body so that it copies n mod 8 bytes (8 when n is a multiple
// of 8). n >= 1.
void copyPlane(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    size_t passes = (n + 7) / 8;
    switch (n % 8) {
    case 0:
        do {
            *dst++ = *src;
            src += elementSize;
            [[fallthrough]];
        case 7:
            *dst++ = *src;
            src += elementSize;
            [[fallthrough]];
        case 6:
            *dst++ = *src;
            src += elementSize;
            [[fallthrough]];
        case 5:
            *dst++ = *src;
            src += elementSize;
            [[fallthrough]];
        case 4:
            *dst++ = *src;
            src += elementSize;
            [[fallthrough]];
        case 3:
            *dst++ = *src;
            src += elementSize;
            [[fallthrough]];
        case 2:
            *dst++ = *src;
            src += elementSize;
            [[fallthrough]];
        case 1:
            *dst++ = *src;
            // The step after the plane's last byte would point past the
            // source; it is left out.
            if (--passes == 0) return;
            src += elementSize;
        } while (true);
    }
}

const Kernels kKernels[] = {
    {"avx2", cpu::needsAvx2, planesAvx2},
    {"ssse3", cpu::needsSsse3, planesSsse3},
    {"scalar", cpu::needsNothing, planesScalar},
};

} // namespace

void planesScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    if (n == 0) return;
    for (size_t plane = 0; plane < elementSize; ++plane) copyPlane(src + plane, dst + plane * n, n, elementSize);
}

cpu::KernelTable<Kernels> kernels(kKernels);

} // namespace tavrix::codec::shuffle

extern "C" TAVRIX_API int32_t H5Z_filter_shuffle(const void *src, void *dst, uint32_t byteCount,
                                                 uint32_t elementSize) {
    // The element size is tested first, so that 0 never divides.
    if (elementSize < 2) return 0;
    const uint32_t n = byteCount / elementSize;
    const uint32_t leftover = byteCount % elementSize;
    // Like the filter, fewer than two elements leave the data as they are:
    // nothing is written.
    if (n < 2) return 0;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint8_t *out = static_cast<uint8_t *>(dst);
    tavrix::codec::shuffle::kernels.active().planes(in, out, n, elementSize);
    const size_t whole = size_t(n) * elementSize;
    if (leftover > 0) std::memcpy(out + whole, in + whole, leftover);
    return 0;
}
