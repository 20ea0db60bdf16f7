// AVX2 kernel of the byte shuffle: two blocks of 16 elements side by side,
// one in each 128-bit lane, so that every store writes 32 bytes of a plane
// (see H5ZshuffleBlocks.h, with the register layer of H5ZshuffleAvx2Ops.h).
// Runs only after the CPU check.
#include <immintrin.h>

#include <type_traits>

#include "codec/H5Zshuffle.h"
#include "codec/H5ZshuffleAvx2Ops.h"
#include "codec/H5ZshuffleBlocks.h"

namespace tavrix::codec::shuffle {

void planesAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize) {
    // Arrays shorter than one 32-element block still profit from 16-element ones.
    if (n < Avx2Ops::kBlockElements) return planesSsse3(src, dst, n, elementSize);
    switch (elementSize) {
    case 2: return planesByBlocks<Avx2Ops, 2>(src, dst, n);
    case 4: return planesByBlocks<Avx2Ops, 4>(src, dst, n);
    case 8: return planesByBlocks<Avx2Ops, 8>(src, dst, n);
    case 16: return planesByBlocks<Avx2Ops, 16>(src, dst, n);
    default: return planesScalar(src, dst, n, elementSize);
    }
}

} // namespace tavrix::codec::shuffle
