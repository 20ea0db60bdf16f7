// Internal pieces of the byte shuffle: the kernel table, the test hook that
// forces one implementation, and the scalar plane loop every implementation
// falls back on.
//
// A kernel writes the elementSize planes of n elements: dst[i * n + j] =
// src[j * elementSize + i]. The caller has already handled the cases that
// write nothing (element size below 2, fewer than two elements) and copies
// the leftover bytes itself. The vector kernels serve element sizes 2, 4, 8
// and 16 and hand every other size, and counts too small for one vector
// block, to the scalar loop; they never touch a byte outside the n *
// elementSize bytes of either buffer.
#ifndef TAVRIX_CODEC_H5ZSHUFFLE_H
#define TAVRIX_CODEC_H5ZSHUFFLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu/KernelTable.h"

namespace tavrix::codec::shuffle {

using PlaneKernel = void (*)(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);

struct Kernels {
    const char *name;
    cpu::Requirement supported;
    PlaneKernel planes;
};

// The reference: one plane after another, the copy over the n elements of a
// plane unrolled eight times.
void planesScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void planesSsse3(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void planesAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);

// The family's implementations, chosen once from the CPU's features
// (`kernels.active()`); tests force each in turn (`kernels.force(name)`).
extern cpu::KernelTable<Kernels> kernels;

} // namespace tavrix::codec::shuffle

#endif
