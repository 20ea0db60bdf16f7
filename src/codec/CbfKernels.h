// Internal pieces of the CBF byte-offset codec: the table of kernel
// implementations, the test hook that forces one, and the scalar steps that
// every kernel shares.
//
// The stream is one code per element, the element's difference to the one
// before it (0 before the first): one byte for -127..127, else 0x80 and a
// 16-bit field; in the 32-bit mode the field 0x8000 opens a 32-bit delta
// (seven bytes in all). Multi-byte fields are little-endian.
//
// The scalar steps below are the reference every vector kernel is compared
// with. The vector kernels run them for the first element, around the long
// codes and for the tail, so one definition of the format and of the room
// and end-of-input rules serves all implementations.
#ifndef TAVRIX_CODEC_CBFKERNELS_H
#define TAVRIX_CODEC_CBFKERNELS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/KernelTable.h"

namespace tavrix::codec::cbf {

// Longest code of each mode. The encoder wants this much room before every
// element, so L bytes per element always suffice.
constexpr uint32_t kLongest32 = 7;
constexpr uint32_t kLongest16 = 3;

// The byte that opens every long code; it never stands for the delta -128.
constexpr uint8_t kEscape = 0x80;
// In the 32-bit mode this 16-bit field behind the escape opens the 32-bit delta.
constexpr uint16_t kEscape16 = 0x8000;

// The most 32-bit elements whose byte count a 32-bit result can hold.
constexpr uint32_t kMaxElements32 = UINT32_MAX / 4;

// Where a decoder stands: the next stream byte, the elements stored, and the
// running sum (of which the 16-bit mode stores only the low half).
struct DecodeCursor {
    uint32_t position = 0;
    uint32_t count = 0;
    uint32_t sum = 0;
};

// ---- kernels ----
// Encoders: `count` >= 1 elements; return bytes written, 0 when the room ran
// short. Decoders go on from `cursor` (a fresh one decodes a whole stream)
// and leave it after the last code they stored: they stop at the end of
// the input, before a code the end cuts off, or when `count` elements are
// stored. Neither reads or writes outside the given extents; elements may
// sit at any byte address.
using Encode32 = uint32_t (*)(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity);
using Encode16 = uint32_t (*)(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity);
using Decode32 = void (*)(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, DecodeCursor &cursor);
using Decode16 = void (*)(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count, DecodeCursor &cursor);

struct Kernels {
    const char *name;
    cpu::Requirement supported;
    Encode32 encode32;
    Encode16 encode16;
    Decode32 decode32;
    Decode16 decode16;
};

uint32_t encode32Scalar(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity);
uint32_t encode16Scalar(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity);
void decodeFrom32Scalar(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, DecodeCursor &cursor);
void decodeFrom16Scalar(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count, DecodeCursor &cursor);
// A whole stream by the scalar kernels, the reference of the tests: the
// elements decoded.
uint32_t decode32Scalar(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count);
uint32_t decode16Scalar(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count);

uint32_t encode32Sse41(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity);
uint32_t encode16Sse41(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity);
void decodeFrom32Sse41(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, DecodeCursor &cursor);
void decodeFrom16Sse41(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count, DecodeCursor &cursor);

uint32_t encode32Avx2(const uint32_t *src, uint32_t count, uint8_t *dst, uint32_t capacity);
uint32_t encode16Avx2(const uint16_t *src, uint32_t count, uint8_t *dst, uint32_t capacity);
void decodeFrom32Avx2(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, DecodeCursor &cursor);
void decodeFrom16Avx2(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count, DecodeCursor &cursor);

// The family's implementations, chosen once from the CPU's features
// (`kernels.active()`); tests force each in turn (`kernels.force(name)`).
extern cpu::KernelTable<Kernels> kernels;

// ---- scalar steps ----
// Elements and fields are read and written byte-wise, so callers' buffers
// need no alignment. Every kernel file gets its own copy of these steps,
// built for its instruction set: a shared out-of-line copy could be one
// built with AVX2 and reached from the baseline kernels.
namespace {
inline uint32_t load32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint16_t load16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store32(void *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void store16(void *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// Writes the code of one 32-bit delta and returns its length.
inline uint32_t putCode32(uint8_t *out, int32_t delta) {
    if (delta >= -127 && delta <= 127) {
        out[0] = static_cast<uint8_t>(delta);
        return 1;
    }
    out[0] = kEscape;
    // -32768 does not fit the short form: its field would read as the escape.
    if (delta >= -32767 && delta <= 32767) {
        store16(out + 1, static_cast<uint16_t>(delta));
        return 3;
    }
    store16(out + 1, kEscape16);
    store32(out + 3, static_cast<uint32_t>(delta));
    return 7;
}

// Writes the code of one 16-bit-mode delta (-65535..65535) and returns its
// length. The three-byte code keeps only the low 16 bits: the decoder adds
// modulo 2^16, so they are all it needs.
inline uint32_t putCode16(uint8_t *out, int32_t delta) {
    if (delta >= -127 && delta <= 127) {
        out[0] = static_cast<uint8_t>(delta);
        return 1;
    }
    out[0] = kEscape;
    store16(out + 1, static_cast<uint16_t>(delta));
    return 3;
}

// Encodes elements [begin, end), predicting from element begin - 1 (0 before
// the first). Before every element it wants room for the longest code and
// returns false as soon as there is less, with `written` left where it was.
inline bool encodeRange32(const uint32_t *src, size_t begin, size_t end, uint8_t *dst, uint32_t capacity,
                          uint32_t &written) {
    uint32_t previous = begin == 0 ? 0 : load32(src + begin - 1);
    for (size_t i = begin; i < end; ++i) {
        if (capacity - written < kLongest32) return false;
        const uint32_t value = load32(src + i);
        // The difference modulo 2^32 read as signed: every delta has a code.
        written += putCode32(dst + written, static_cast<int32_t>(value - previous));
        previous = value;
    }
    return true;
}

// The same for 16-bit elements, which are read as signed numbers.
inline bool encodeRange16(const uint16_t *src, size_t begin, size_t end, uint8_t *dst, uint32_t capacity,
                          uint32_t &written) {
    int32_t previous = begin == 0 ? 0 : static_cast<int16_t>(load16(src + begin - 1));
    for (size_t i = begin; i < end; ++i) {
        if (capacity - written < kLongest16) return false;
        const int32_t value = static_cast<int16_t>(load16(src + i));
        written += putCode16(dst + written, value - previous);
        previous = value;
    }
    return true;
}

// Decodes at most `codes` codes. Stops early at the end of the input, at a
// code that the end of the input cuts off (nothing of it is read past
// `srcLen` and it is not stored), or when `capacity` elements are stored.
inline void decodeCodes32(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t capacity,
                          DecodeCursor &cursor, uint32_t codes) {
    uint32_t position = cursor.position, count = cursor.count, sum = cursor.sum;
    for (; codes != 0 && position < srcLen && count < capacity; --codes) {
        const uint8_t first = src[position];
        if (first != kEscape) {
            sum += static_cast<uint32_t>(static_cast<int8_t>(first));
            position += 1;
        } else {
            if (srcLen - position < 3) break;
            const uint16_t field = load16(src + position + 1);
            if (field != kEscape16) {
                sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(field)));
                position += 3;
            } else {
                if (srcLen - position < 7) break;
                sum += load32(src + position + 3);
                position += 7;
            }
        }
        store32(dst + count, sum);
        ++count;
    }
    cursor.position = position;
    cursor.count = count;
    cursor.sum = sum;
}

// The 16-bit mode: the field behind the escape is always the delta itself.
inline void decodeCodes16(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t capacity,
                          DecodeCursor &cursor, uint32_t codes) {
    uint32_t position = cursor.position, count = cursor.count;
    uint16_t sum = static_cast<uint16_t>(cursor.sum);
    for (; codes != 0 && position < srcLen && count < capacity; --codes) {
        const uint8_t first = src[position];
        if (first != kEscape) {
            sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(static_cast<int8_t>(first)));
            position += 1;
        } else {
            if (srcLen - position < 3) break;
            sum = static_cast<uint16_t>(sum + load16(src + position + 1));
            position += 3;
        }
        store16(dst + count, sum);
        ++count;
    }
    cursor.position = position;
    cursor.count = count;
    cursor.sum = sum;
}

} // namespace

} // namespace tavrix::codec::cbf

#endif
