// The zero-run packer and its unpacker: the entry points, the kernel table,
// the plain byte loops that define the layout and the 16-byte SSE2 kernels
// of baseline x86-64. Copied bytes are never zero, so a zero byte in the
// packed data can only open a run code: 00 and the run length as an LEB128
// number. The byte that ended the run follows its code.
#include "frame/ZeroRunPacker.h"

#include <emmintrin.h>  // SSE2, part of baseline x86-64

#include "cpu/KernelTable.h"
#include "libTavrix.h"

namespace tavrix::frame::zerorun {

// ---- the byte loops ----

uint32_t packScalar(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity) {
    return packFrom(src, srcLen, dst, dstCapacity, 0, 0, 0);
}

uint32_t unpackScalar(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstCapacity) {
    uint32_t inPos = 0, outPos = 0;
    while (inPos < srcLen)
        if (!unpackElement(src, srcLen, &inPos, dst, dstCapacity, &outPos)) return 0;
    return fillToCapacity(dst, outPos, dstCapacity);
}

// ---- SSE2: 16 bytes at a time ----

namespace {

// The packer takes 16 input bytes at a time while that much input remains
// and the output has room for the most a chunk can give.
constexpr uint32_t kChunk = 16;
// 16 input bytes pack to at most 29 bytes: one run code of up to 6 bytes
// carried into the chunk, runs of at most 15 zeros (2-byte codes) between
// its non-zero bytes, and the non-zero bytes themselves. With this much room
// no output test inside the chunk can fail, so the chunk may skip them.
constexpr uint32_t kChunkRoom = 32;

// Bit k set when byte k of the 16 at `at` is zero.
inline uint32_t zeroBytes(const uint8_t *at) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
}

// Packs one chunk of 16 bytes with room for kChunkRoom; returns the bytes
// written. `run` carries the zeros counted so far in and out.
inline uint32_t packChunk(const uint8_t *in, uint8_t *out, uint32_t *run) {
    uint32_t nonZero = ~zeroBytes(in) & 0xFFFFu;
    if (nonZero == 0xFFFFu && *run == 0) {
        std::memcpy(out, in, kChunk);
        return kChunk;
    }
    uint32_t written = 0;
    uint32_t next = 0;  // the byte after the last non-zero one handled
    while (nonZero != 0) {
        uint32_t at = static_cast<uint32_t>(__builtin_ctz(nonZero));
        nonZero &= nonZero - 1;
        *run += at - next;
        if (*run != 0) {
            written += makeRunCode(*run, out + written);
            *run = 0;
        }
        out[written++] = in[at];
        next = at + 1;
    }
    *run += kChunk - next;
    return written;
}

// The unpacker decodes 16 packed bytes at a time, from one zero test of the
// whole window, while 32 bytes remain (a literal copy from inside the window
// reads 16 bytes) and the output has room for a code's longest one-byte run,
// the literals before it and the 16-byte stores that write them.
constexpr uint32_t kWindowRoom = kChunk + 0x7F + kChunk;

inline void copy16(uint8_t *to, const uint8_t *from) { std::memcpy(to, from, kChunk); }
inline void clear16(uint8_t *to) { std::memset(to, 0, kChunk); }

// Unpacks the window of 16 bytes at `window` (32 readable): its literals and
// its run codes with one-byte lengths. Stops before a code that the byte
// loop must read (a length that is long, zero or behind the window; *atCode
// is then set), or before a code when the room falls below kWindowRoom.
// Returns the packed bytes consumed and advances *outPos. Stores may write
// up to 16 bytes behind the new *outPos; later output overwrites them.
inline uint32_t unpackWindow(const uint8_t *window, uint8_t *out, uint32_t *outPos, uint32_t capacity,
                             bool *atCode) {
    uint32_t zeros = zeroBytes(window);
    uint32_t next = 0;  // the first window byte not yet unpacked
    uint32_t pos = *outPos;
    while (zeros != 0) {
        const uint32_t at = static_cast<uint32_t>(__builtin_ctz(zeros));
        if (capacity - pos < kWindowRoom) {
            *outPos = pos;
            return next;
        }
        const uint32_t run = at + 1 < kChunk ? window[at + 1] : 0;
        if (run - 1u >= 0x7Fu) {
            // The byte loop reads this code; the literals before it go now.
            copy16(out + pos, window + next);
            *outPos = pos + (at - next);
            *atCode = true;
            return at;
        }
        copy16(out + pos, window + next);
        pos += at - next;
        clear16(out + pos);
        if (run > kChunk) std::memset(out + pos + kChunk, 0, run - kChunk);
        pos += run;
        next = at + 2;  // the length byte is never zero, so no bit marks it
        zeros &= zeros - 1;
    }
    // Literals to the end of the window; the room left after the last code
    // still holds a 16-byte store.
    if (next < kChunk) {
        copy16(out + pos, window + next);
        pos += kChunk - next;
        next = kChunk;
    }
    *outPos = pos;
    return next;
}

} // namespace

uint32_t packSse2(const uint8_t *in, uint32_t srcLen, uint8_t *out, uint32_t dstCapacity) {
    uint32_t run = 0;
    uint32_t inPos = 0;
    uint32_t outPos = 0;
    // With kChunkRoom left no output test inside a chunk can fail; the byte
    // loop takes over for the rest.
    while (srcLen - inPos >= kChunk && dstCapacity - outPos >= kChunkRoom) {
        outPos += packChunk(in + inPos, out + outPos, &run);
        inPos += kChunk;
    }
    return packFrom(in, srcLen, out, dstCapacity, inPos, outPos, run);
}

uint32_t unpackSse2(const uint8_t *in, uint32_t srcLen, uint8_t *out, uint32_t dstCapacity) {
    uint32_t inPos = 0;
    uint32_t outPos = 0;
    while (inPos < srcLen) {
        if (srcLen - inPos >= 2 * kChunk && dstCapacity - outPos >= kWindowRoom) {
            bool atCode = false;
            const uint32_t used = unpackWindow(in + inPos, out, &outPos, dstCapacity, &atCode);
            inPos += used;
            if (used > 0 && !atCode) continue;
        }
        // One literal or one whole run code at a time.
        if (!unpackElement(in, srcLen, &inPos, out, dstCapacity, &outPos)) return 0;
    }
    return fillToCapacity(out, outPos, dstCapacity);
}

// ---- the table ----

namespace {

// Best first; the byte loops last, which every CPU runs.
const Kernels kKernels[] = {
    {"avx2", cpu::needsAvx2, packAvx2, unpackAvx2},
    {"sse2", cpu::needsNothing, packSse2, unpackSse2},
    {"scalar", cpu::needsNothing, packScalar, unpackScalar},
};

} // namespace

cpu::KernelTable<Kernels> kernels(kKernels);

} // namespace tavrix::frame::zerorun

extern "C" {

TAVRIX_API uint32_t KV_CompressZRLE(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity) {
    return tavrix::frame::zerorun::kernels.active().pack(static_cast<const uint8_t *>(src), srcLen,
                                                 static_cast<uint8_t *>(dst), dstCapacity);
}

TAVRIX_API uint32_t KV_DecompressZRLE(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity) {
    return tavrix::frame::zerorun::kernels.active().unpack(static_cast<const uint8_t *>(src), srcLen,
                                                   static_cast<uint8_t *>(dst), dstCapacity);
}

} // extern "C"
