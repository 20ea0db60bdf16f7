// The zero-run packer and its unpacker. Copied bytes are never zero, so a
// zero byte in the packed data can only open a run code: 00 and the run
// length as an LEB128 number. The byte that ended the run follows its code.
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
        uint8_t byte = in[inPos++];
        if (byte != 0) {
            if (outPos == dstCapacity) return 0;
            out[outPos++] = byte;
            continue;
        }
        uint32_t run = 0;
        if (!readRunLength(in, srcLen, &inPos, &run)) return 0;
        if (run > dstCapacity - outPos) return 0;
        std::memset(out + outPos, 0, run);
        outPos += run;
    }
    // The packer drops the trailing run; the capacity brings it back.
    if (outPos < dstCapacity) std::memset(out + outPos, 0, dstCapacity - outPos);
    return dstCapacity;
}

} // extern "C"
