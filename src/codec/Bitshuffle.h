// Internal pieces of the bit transposition (bitshuffle): the kernel table,
// the test hook that forces one implementation, and the scalar group
// transposition that every implementation falls back on.
//
// A block of n elements (n a multiple of 8) of es bytes becomes 8 * es bit
// rows of n / 8 bytes each: row 8 * b + k holds bit k of byte b of every
// element, element i at bit i % 8 of byte i / 8 of the row. A kernel
// transposes one whole block; the caller splits an array into blocks and
// copies the trailing elements (fewer than 8) itself. No kernel reads or
// writes a byte outside the n * es bytes of either buffer.
#ifndef TAVRIX_CODEC_BITSHUFFLE_H
#define TAVRIX_CODEC_BITSHUFFLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu/KernelTable.h"

namespace tavrix::codec::bitshuffle {

using BlockKernel = void (*)(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
// `bytes` bytes copied from src to dst, the whole 64-byte lines of dst with
// non-temporal stores (the partial lines at either end with plain ones),
// while the `prefetchBytes` bytes at `prefetch` (the next block's source)
// are prefetched, one line per line copied: spread over the copy, the
// prefetches do not queue up in front of the kernel's own loads as a burst
// of them does. The caller calls streamingDone() before handing dst on.
using StreamCopy = void (*)(uint8_t *dst, const uint8_t *src, size_t bytes, const uint8_t *prefetch,
                            size_t prefetchBytes);

// The inverse of one block written to dst with streaming stores, as a
// StreamCopy of its result would write it, with the same prefetch hint; the
// caller calls streamingDone() before handing dst on.
using StreamedKernel = void (*)(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize,
                                const uint8_t *prefetch, size_t prefetchBytes);

struct Kernels {
    const char *name;
    cpu::Requirement supported;
    BlockKernel shuffle;    // elements -> bit rows
    BlockKernel unshuffle;  // bit rows -> elements
    StreamCopy stream;      // a transposed block out to a large destination
    // Where the kernel has it (else null), the inverse straight to a large
    // destination, without the stack block and the copy (the array walk
    // uses it; the chunk decoder does not, see H5Chunks.cpp).
    StreamedKernel unshuffleStreamed;
};

// The reference, one group of 8 elements and one byte of them at a time: an
// 8x8 bit matrix transposed in a 64-bit word.
void shuffleScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void unshuffleScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
// The same for the groups [firstGroup, endGroup) of a block of n elements
// only: the vector kernels hand their tails to it.
void shuffleGroupsScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize, size_t firstGroup,
                         size_t endGroup);
void unshuffleGroupsScalar(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize, size_t firstGroup,
                           size_t endGroup);

void shuffleSse2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void unshuffleSse2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void shuffleAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void unshuffleAvx2(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void shuffleGfni(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void unshuffleGfni(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void shuffleAvx512(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void unshuffleAvx512(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize);
void unshuffleStreamedAvx512(const uint8_t *src, uint8_t *dst, size_t n, size_t elementSize,
                             const uint8_t *prefetch, size_t prefetchBytes);

// The family's implementations, best first; the entry points use
// `kernels.active()`, tests force each in turn (`kernels.force(name)`).
extern cpu::KernelTable<Kernels> kernels;

// Outputs of at least this many bytes are written around the caches with
// streaming stores (the array walk in Bitshuffle.cpp, the chunk decoder in
// H5Chunks.cpp), as a large copy is: they do not fit the core's caches
// anyway, and a plain store that misses them would first read the line it
// overwrites.
constexpr uint64_t kStreamingBytes = uint64_t(4) << 20;
// The largest block the streaming walk transposes in its stack buffer.
constexpr size_t kStreamingBlockBytes = 16 * 1024;

// The stream copies: 16-byte streaming stores (SSE2, part of x86-64) and
// 64-byte ones.
void streamCopySse2(uint8_t *dst, const uint8_t *src, size_t bytes, const uint8_t *prefetch, size_t prefetchBytes);
void streamCopyAvx512(uint8_t *dst, const uint8_t *src, size_t bytes, const uint8_t *prefetch, size_t prefetchBytes);
// Orders the non-temporal stores before every later store (SFENCE), so that
// another thread given the buffer sees them.
void streamingDone();

// Whole arrays, as KV_BitShuffle and KV_BitUnshuffle describe them, with
// arguments already checked: blockElements a non-zero multiple of 8.
void shuffleArray(const uint8_t *src, uint8_t *dst, uint64_t count, size_t elementSize, uint64_t blockElements);
void unshuffleArray(const uint8_t *src, uint8_t *dst, uint64_t count, size_t elementSize, uint64_t blockElements);

} // namespace tavrix::codec::bitshuffle

#endif
