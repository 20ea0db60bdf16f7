// The zero-run packer and its unpacker. Copied bytes are never zero, so a
// zero byte in the packed data can only open a run code: 00 and the run
// length as an LEB128 number. The byte that ended the run follows its code.
#include <emmintrin.h>  // SSE2, part of baseline x86-64

#include <cstdint>
#include <cstring>

#include "libTavrix.h"

namespace {

// 00 plus at most five 7-bit groups of a 32-bit length.
constexpr uint32_t kLongestRunCode = 6;

// Writes the run code for `length` (>= 1) into `code`; returns its size.
uint32_t makeRunCode(uint32_t length, uint8_t *code) {
    uint32_t size = 0;
    code[size++] = 0;
    while (length >= 0x80u) {
        code[size++] = static_cast<uint8_t>(length | 0x80u);
        length >>= 7;
    }
    code[size++] = static_cast<uint8_t>(length);
    return size;
}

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

// Reads the LEB128 run length that starts at src[*pos]. False when the end
// of the data cuts it off, when it is 0 (the packer never writes that) or
// when it does not fit 32 bits; *pos then is of no further use.
bool readRunLength(const uint8_t *src, uint32_t srcLen, uint32_t *pos, uint32_t *length) {
    uint64_t value = 0;
    for (uint32_t shift = 0; shift < 7 * (kLongestRunCode - 1); shift += 7) {
        if (*pos >= srcLen) return false;
        uint8_t byte = src[(*pos)++];
        value |= uint64_t(byte & 0x7Fu) << shift;
        if ((byte & 0x80u) == 0) {
            if (value == 0 || value > UINT32_MAX) return false;
            *length = static_cast<uint32_t>(value);
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

TAVRIX_API uint32_t KV_CompressZRLE(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity) {
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint8_t *out = static_cast<uint8_t *>(dst);
    uint32_t run = 0;
    uint32_t inPos = 0;
    uint32_t outPos = 0;
    // The output test comes before each input byte, also before a zero that
    // would only be counted: a full output ends the scan.
    while (outPos < dstCapacity && inPos < srcLen) {
        if (srcLen - inPos >= kChunk && dstCapacity - outPos >= kChunkRoom) {
            outPos += packChunk(in + inPos, out + outPos, &run);
            inPos += kChunk;
            continue;
        }
        uint8_t byte = in[inPos++];
        if (byte == 0) {
            ++run;
        } else if (run == 0) {
            out[outPos++] = byte;
        } else {
            // The code and the byte that ends its run go out together, so
            // that a stopped packer never leaves half a code behind.
            uint8_t code[kLongestRunCode];
            uint32_t size = makeRunCode(run, code);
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

TAVRIX_API uint32_t KV_DecompressZRLE(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity) {
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint8_t *out = static_cast<uint8_t *>(dst);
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
        uint8_t byte = in[inPos++];
        if (byte != 0) {
            if (outPos == dstCapacity) return 0;
            out[outPos++] = byte;
            continue;
        }
        uint32_t run = 0;
        if (!readRunLength(in, srcLen, &inPos, &run)) return 0;
        if (run > dstCapacity - outPos) return 0;
        if (run <= kChunk && dstCapacity - outPos >= kChunk) {
            // Short runs, the common case, as one store instead of a call.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + outPos), _mm_setzero_si128());
        } else {
            std::memset(out + outPos, 0, run);
        }
        outPos += run;
    }
    // The packer drops the trailing run; the capacity brings it back.
    if (outPos < dstCapacity) std::memset(out + outPos, 0, dstCapacity - outPos);
    return dstCapacity;
}

} // extern "C"
