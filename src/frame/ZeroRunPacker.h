// The zero-run packer's kernel family: the plain byte loops that define the
// packed layout (the reference every vector kernel is compared with), the
// vector kernels, their table and the test hook that forces one.
//
// Packed layout (documented in libTavrix.h): a non-zero byte stands for
// itself; 00 opens a run code, followed by the run length as an unsigned
// LEB128 number; the packer writes each code right before the non-zero byte
// that ended its run and drops a run that the input ends with.
//
// Every kernel has the contract of its entry point (KV_CompressZRLE,
// KV_DecompressZRLE) and gives the same result and the same bytes for every
// input and capacity. The packer writes nothing past the packed length; the
// unpacker writes nothing past dstCapacity.
#ifndef TAVRIX_FRAME_ZERORUNPACKER_H
#define TAVRIX_FRAME_ZERORUNPACKER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/KernelTable.h"

namespace tavrix::frame::zerorun {

using Pack = uint32_t (*)(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity);
using Unpack = uint32_t (*)(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity);

struct Kernels {
    const char *name;
    cpu::Requirement supported;
    Pack pack;
    Unpack unpack;
};

// The byte loops: one input byte, or one packed element, at a time.
uint32_t packScalar(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity);
uint32_t unpackScalar(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity);
// 16 bytes at a time with baseline SSE2: one zero test per chunk, a step
// per non-zero byte (packer) or per run code (unpacker).
uint32_t packSse2(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity);
uint32_t unpackSse2(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity);
// Whole blocks at a time with AVX2: see ZeroRunPacker_avx2.cpp.
uint32_t packAvx2(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity);
uint32_t unpackAvx2(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity);

// The family's implementations, chosen once from the CPU's features
// (`kernels.active()`); tests force each in turn (`kernels.force(name)`).
extern cpu::KernelTable<Kernels> kernels;

// ---- steps shared by the kernels ----
// Internal linkage: the vector files are compiled with other instruction-set
// flags, and a shared out-of-line copy could hand their instructions to
// baseline callers.

// 00 plus at most five 7-bit groups of a 32-bit length.
static constexpr uint32_t kLongestRunCode = 6;

// Writes the run code for `length` (>= 1) into `code`; returns its size.
static inline uint32_t makeRunCode(uint32_t length, uint8_t *code) {
    uint32_t size = 0;
    code[size++] = 0;
    while (length >= 0x80u) {
        code[size++] = static_cast<uint8_t>(length | 0x80u);
        length >>= 7;
    }
    code[size++] = static_cast<uint8_t>(length);
    return size;
}

// The packer's byte loop, from a state reached by any kernel (input and
// output positions, zeros counted so far) to the end; returns the packer's
// result. The output test comes before each input byte, also before a zero
// that would only be counted: a full output ends the scan.
static inline uint32_t packFrom(const uint8_t *in, uint32_t srcLen, uint8_t *out, uint32_t dstCapacity,
                                uint32_t inPos, uint32_t outPos, uint32_t run) {
    while (outPos < dstCapacity && inPos < srcLen) {
        const uint8_t byte = in[inPos++];
        if (byte == 0) {
            ++run;
        } else if (run == 0) {
            out[outPos++] = byte;
        } else {
            // The code and the byte that ends its run go out together, so
            // that a stopped packer never leaves half a code behind.
            uint8_t code[kLongestRunCode];
            const uint32_t size = makeRunCode(run, code);
            if (size + 1 > dstCapacity - outPos) return 0;
            std::memcpy(out + outPos, code, size);
            outPos += size;
            out[outPos++] = byte;
            run = 0;
        }
    }
    // A run still counted here is the trailing one: it is not written.
    return dstCapacity - outPos;
}

// Reads the LEB128 run length that starts at src[*pos]. False when the end
// of the data cuts it off, when it is 0 (the packer never writes that) or
// when it does not fit 32 bits; *pos then is of no further use.
static inline bool readRunLength(const uint8_t *src, uint32_t srcLen, uint32_t *pos, uint32_t *length) {
    uint64_t value = 0;
    for (uint32_t shift = 0; shift < 7 * (kLongestRunCode - 1); shift += 7) {
        if (*pos >= srcLen) return false;
        const uint8_t byte = src[(*pos)++];
        value |= uint64_t(byte & 0x7Fu) << shift;
        if ((byte & 0x80u) == 0) {
            if (value == 0 || value > UINT32_MAX) return false;
            *length = static_cast<uint32_t>(value);
            return true;
        }
    }
    return false;
}

// Unpacks the one element at src[*inPos] (a copied byte or a whole run
// code). False for a damaged stream: a cut-off or invalid run code, or data
// that would pass dstCapacity; nothing of that element is written then.
static inline bool unpackElement(const uint8_t *in, uint32_t srcLen, uint32_t *inPos, uint8_t *out,
                                 uint32_t dstCapacity, uint32_t *outPos) {
    const uint8_t byte = in[(*inPos)++];
    if (byte != 0) {
        if (*outPos == dstCapacity) return false;
        out[(*outPos)++] = byte;
        return true;
    }
    uint32_t run = 0;
    if (!readRunLength(in, srcLen, inPos, &run)) return false;
    if (run > dstCapacity - *outPos) return false;
    std::memset(out + *outPos, 0, run);
    *outPos += run;
    return true;
}

// The packer drops the trailing run; the capacity brings it back.
static inline uint32_t fillToCapacity(uint8_t *out, uint32_t outPos, uint32_t dstCapacity) {
    if (outPos < dstCapacity) std::memset(out + outPos, 0, dstCapacity - outPos);
    return dstCapacity;
}

} // namespace tavrix::frame::zerorun

#endif
