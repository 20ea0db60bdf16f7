// Internal pieces of the pixel conversions: the table of kernel
// implementations, the test hook that forces one, and the scalar steps that
// every implementation shares for its edges.
//
// Layouts (all little-endian):
//  - 12-bit: pixels 2k and 2k + 1 share the bytes b0 b1 b2 at 3k; read as
//    the 24-bit number w, the even pixel is w & 0xFFF, the odd one w >> 12.
//    8 pixels are 12 packed bytes, one "group".
//  - 4-bit: byte k holds pixel 2k in its low nibble, 2k + 1 in its high one.
//  - 32-bit byte planes: N words become four planes of N bytes, plane j
//    holding byte j of every word; destination byte j * N + w is source
//    byte 4 * w + j. N is a multiple of 16 (whole 64-byte blocks).
//
// Kernels never read a byte past the packed source they are given, not even
// inside one vector load, and write only the output bytes they are asked
// for. `stream` asks for non-temporal stores (large outputs that would only
// evict the cache). Kernels do not fence: the worker that asked for
// streaming fences once when all its rows are written (a fence per row
// would drain the write-combining buffers again and again), so that its
// caller sees an ordinary, completed write.
#ifndef TAVRIX_PIXEL_BITMANIP_H
#define TAVRIX_PIXEL_BITMANIP_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/KernelTable.h"

namespace tavrix::pixel {

constexpr size_t kGroupPixels = 8;   // one 12-bit group: 8 pixels
constexpr size_t kGroupBytes = 12;   // ... in 12 packed bytes
constexpr size_t kUnitPixels = 24;   // the 24-pixel unit of the aligned row variant
constexpr size_t kUnitBytes = 36;
constexpr size_t kBlockBytes = 64;   // one 32-bit byte-plane block: 16 words

// Outputs of at least this many bytes are written with non-temporal stores.
// Below it the source and the output fit the last-level cache of a typical
// server part together, and plain stores leave the result there for the
// next step; above it the stores skip the read-for-ownership of every
// destination line, which is what lets the unpacking beat memcpy. The byte
// planes fill four lines at once, and their streaming stores win only for
// outputs well past the cache. (Measured with bench_pixel's store-choice
// cases.)
constexpr size_t kStreamThreshold = size_t(12) << 20;
constexpr size_t kSplitStreamThreshold = size_t(48) << 20;

// ---- kernels ----
// unpack12: `pixels` (a multiple of 8, >= 8) from `src` into consecutive
//   16-bit values at `dst`; any alignment. Reads exactly pixels * 3 / 2 bytes.
// unpack12Rows: the aligned row variant. `src`, `dst` 16-byte aligned,
//   `stride` a multiple of 16, `unitsPerRow` >= 1 units of 24 pixels per
//   row, `rows` >= 1; the source is one continuous stream across row ends.
// unpack4: `pixels` (a multiple of 32, >= 32); `src`, `dst` 16-byte aligned.
// split32: `blocks` >= 1 blocks of 64 bytes into four planes of 16 * blocks
//   bytes; `src`, `dst` 16-byte aligned.
using Unpack12 = void (*)(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream);
using Unpack12Rows = void (*)(const uint8_t *src, uint8_t *dst, size_t unitsPerRow, size_t rows,
                              ptrdiff_t stride, bool stream);
using Unpack4 = void (*)(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream);
using Split32 = void (*)(const uint8_t *src, uint8_t *dst, size_t blocks, bool stream);

struct Kernels {
    const char *name;
    cpu::Requirement supported;
    Unpack12 unpack12;
    Unpack12Rows unpack12Rows;
    Unpack4 unpack4;
    Split32 split32;
};

void unpack12Scalar(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream);
void unpack12RowsScalar(const uint8_t *src, uint8_t *dst, size_t unitsPerRow, size_t rows, ptrdiff_t stride,
                        bool stream);
void unpack4Scalar(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream);
void split32Scalar(const uint8_t *src, uint8_t *dst, size_t blocks, bool stream);

void unpack12Avx(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream);
void unpack12RowsAvx(const uint8_t *src, uint8_t *dst, size_t unitsPerRow, size_t rows, ptrdiff_t stride,
                     bool stream);
void unpack4Avx(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream);
void split32Avx(const uint8_t *src, uint8_t *dst, size_t blocks, bool stream);

void unpack12Avx2(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream);
void unpack4Avx2(const uint8_t *src, uint8_t *dst, size_t pixels, bool stream);
void split32Avx2(const uint8_t *src, uint8_t *dst, size_t blocks, bool stream);

// The family's implementations, chosen once from the CPU's features
// (`kernels.active()`); tests force each in turn (`kernels.force(name)`).
extern cpu::KernelTable<Kernels> kernels;

// ---- scalar steps ----
// Source bytes are read one by one and the 16-bit results stored with
// memcpy (in host byte order), so these need no alignment and read exactly
// the packed bytes. They have internal linkage: the vector files are
// compiled with other instruction-set flags, and a shared out-of-line copy
// could hand their instructions to baseline callers.
static inline void unpack12Pair(const uint8_t *in, uint8_t *out) {
    const uint32_t w = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16;
    const uint16_t even = uint16_t(w & 0xFFF), odd = uint16_t(w >> 12);
    std::memcpy(out, &even, sizeof even);
    std::memcpy(out + 2, &odd, sizeof odd);
}

// `groups` 8-pixel groups: 12 bytes in, 16 bytes out each.
static inline void unpack12Groups(const uint8_t *src, uint8_t *dst, size_t groups) {
    for (size_t pair = 0; pair < groups * 4; ++pair) unpack12Pair(src + 3 * pair, dst + 4 * pair);
}

static inline bool aligned16(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

} // namespace tavrix::pixel

#endif
