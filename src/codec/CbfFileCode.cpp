// The CBF file format's byte-offset code, in full: beside the codec's one-,
// three- and seven-byte codes, the fifteen-byte code of a 64-bit delta (the
// seven-byte code's 32-bit field 0x80000000 opens it), for 16-bit elements
// as for 32-bit ones, and deltas taken exactly, not modulo the element
// width. Files written by other programs use all of it.
//
// The common case runs on the codec's vector kernels: a stream without the
// bytes that open a longer code than the kernels know decodes straight, and
// a frame whose exact deltas all fit the kernels' codes encodes straight.
// The rest goes by the scalar steps here, around the kernels.
#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/CbfKernels.h"
#include "libTavrix.h"

namespace tavrix::codec::cbf {
namespace {

// 80 00 80 00 00 00 80: the opening of a fifteen-byte code.
constexpr uint8_t kOpen64[7] = {0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80};
// 80 00 80: the opening of a seven-byte code (or a longer one).
constexpr uint8_t kOpen32[3] = {0x80, 0x00, 0x80};
constexpr uint32_t kLongest = 15;

// Elements of a 16-bit frame decoded at a time through the 32-bit kernels.
constexpr uint32_t kScratchElements = 4096;

const uint8_t *find(const uint8_t *from, const uint8_t *end, const uint8_t *pattern, size_t length) {
    if (end - from < static_cast<ptrdiff_t>(length)) return end;
    const void *at = memmem(from, size_t(end - from), pattern, length);
    return at == nullptr ? end : static_cast<const uint8_t *>(at);
}

// The next opening of a fifteen-byte code at or after a position, found
// once and kept until decoding passes it, so that a stream decoded piece by
// piece is searched once.
class OpeningSearch {
public:
    OpeningSearch(const uint8_t *src, uint32_t srcLen) : src_(src), end_(src + srcLen) {}
    uint32_t nextFrom(uint32_t position) {
        const uint8_t *at = src_ + position;
        if (found_ == nullptr || found_ < at) found_ = find(at, end_, kOpen64, sizeof kOpen64);
        return static_cast<uint32_t>(found_ - src_);
    }

private:
    const uint8_t *src_, *end_;
    const uint8_t *found_ = nullptr;
};

// Decodes the one code at the cursor, any of the four lengths, and stores
// its element. False (the cursor unchanged) when the end cuts it off.
bool decodeOneCode(const uint8_t *src, uint32_t srcLen, uint32_t *dst, DecodeCursor &cursor) {
    const uint32_t at = cursor.position;
    const uint32_t left = srcLen - at;
    uint32_t length = 1;
    uint32_t delta = static_cast<uint32_t>(static_cast<int8_t>(src[at]));
    if (src[at] == kEscape) {
        if (left < 3) return false;
        const uint16_t field16 = load16(src + at + 1);
        length = 3;
        delta = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(field16)));
        if (field16 == kEscape16) {
            if (left < 7) return false;
            const uint32_t field32 = load32(src + at + 3);
            length = 7;
            delta = field32;
            if (field32 == 0x80000000u) {
                if (left < kLongest) return false;
                length = kLongest;
                delta = load32(src + at + 7);  // the low half of the 64-bit delta: sums wrap at 32 bits
            }
        }
    }
    cursor.sum += delta;
    store32(dst + cursor.count, cursor.sum);
    cursor.position += length;
    ++cursor.count;
    return true;
}

// Decodes up to `count` 32-bit elements from the cursor on: the vector
// kernels up to each fifteen-byte code, which the scalar step takes. A
// match of its opening bytes inside an earlier code's field stops the
// kernels short of it, and the scalar step takes that code instead.
void decodeFull32(const uint8_t *src, uint32_t srcLen, uint32_t *dst, uint32_t count, DecodeCursor &cursor,
                  OpeningSearch &openings) {
    const Kernels &codec = kernels.active();
    while (cursor.count < count && cursor.position < srcLen) {
        const uint32_t stop = openings.nextFrom(cursor.position);
        if (stop > cursor.position) codec.decode32(src, stop, dst, count, cursor);
        if (cursor.count == count || cursor.position >= srcLen) return;
        if (!decodeOneCode(src, srcLen, dst, cursor)) return;
    }
}

// The low halves of 32-bit sums. On an aligned destination the loop is
// plain enough for the compiler to vectorise.
void narrow(const uint32_t *sums, uint32_t count, uint16_t *dst) {
    if (reinterpret_cast<uintptr_t>(dst) % alignof(uint16_t) == 0) {
        for (uint32_t i = 0; i < count; ++i) dst[i] = static_cast<uint16_t>(sums[i]);
    } else {
        for (uint32_t i = 0; i < count; ++i) store16(dst + i, static_cast<uint16_t>(sums[i]));
    }
}

// The 16-bit elements: the low halves of the 32-bit sums, decoded a piece
// at a time into a scratch array on the stack.
void decodeFull16(const uint8_t *src, uint32_t srcLen, uint16_t *dst, uint32_t count, DecodeCursor &cursor) {
    uint32_t scratch[kScratchElements];
    OpeningSearch openings(src, srcLen);
    while (cursor.count < count) {
        DecodeCursor piece{cursor.position, 0, cursor.sum};
        const uint32_t want = std::min(kScratchElements, count - cursor.count);
        decodeFull32(src, srcLen, scratch, want, piece, openings);
        narrow(scratch, piece.count, dst + cursor.count);
        cursor.position = piece.position;
        cursor.sum = piece.sum;
        cursor.count += piece.count;
        if (piece.count < want) return;
    }
}

// ---- encoding ----

// A 16- or 32-bit element, signed or not, as a number.
int64_t element(const uint8_t *src, uint64_t i, uint32_t elementSize, bool isSigned) {
    if (elementSize == 4) {
        const uint32_t v = load32(src + 4 * i);
        return isSigned ? int64_t(static_cast<int32_t>(v)) : int64_t(v);
    }
    const uint16_t v = load16(src + 2 * i);
    return isSigned ? int64_t(static_cast<int16_t>(v)) : int64_t(v);
}

// The code of an exact delta, written only where it fits: its length, or 0.
uint32_t putFullCode(uint8_t *out, uint64_t room, int64_t delta) {
    if (delta >= -127 && delta <= 127) {
        if (room < 1) return 0;
        out[0] = static_cast<uint8_t>(delta);
        return 1;
    }
    if (delta >= -32767 && delta <= 32767) {
        if (room < 3) return 0;
        out[0] = kEscape;
        store16(out + 1, static_cast<uint16_t>(delta));
        return 3;
    }
    if (delta >= -2147483647 && delta <= 2147483647) {
        if (room < 7) return 0;
        std::memcpy(out, kOpen32, sizeof kOpen32);
        store32(out + 3, static_cast<uint32_t>(delta));
        return 7;
    }
    if (room < kLongest) return 0;
    std::memcpy(out, kOpen64, sizeof kOpen64);
    const uint64_t wide = static_cast<uint64_t>(delta);
    store32(out + 7, static_cast<uint32_t>(wide));
    store32(out + 11, static_cast<uint32_t>(wide >> 32));
    return kLongest;
}

int64_t encodeScalar(const uint8_t *src, uint64_t count, uint32_t elementSize, bool isSigned, uint8_t *dst,
                     uint64_t capacity) {
    uint64_t written = 0;
    int64_t previous = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const int64_t value = element(src, i, elementSize, isSigned);
        const uint32_t length = putFullCode(dst + written, capacity - written, value - previous);
        if (length == 0) return KV_BYTEOFFSET_CAPACITY;
        written += length;
        previous = value;
    }
    return static_cast<int64_t>(written);
}

// True when every exact delta of a 32-bit frame has the code the vector
// encoders write: when the frame's range is below 2^31, the deltas modulo
// 2^32 that they code are the exact ones, and so is the first element's
// against 0 when it lies within -(2^31 - 1) .. 2^31 - 1.
bool kernelsCodeExactly32(const uint8_t *src, uint64_t count, bool isSigned) {
    const int64_t first = element(src, 0, 4, isSigned);
    if (first < -2147483647 || first > 2147483647) return false;
    int64_t lowest = std::numeric_limits<int64_t>::max(), highest = std::numeric_limits<int64_t>::min();
    for (uint64_t i = 0; i < count; ++i) {
        const int64_t v = element(src, i, 4, isSigned);
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    return highest - lowest < (int64_t(1) << 31);
}

// 16-bit elements as exact 32-bit numbers, a piece at a time, through the
// 32-bit encoder: their deltas (at most 65535 either way) then have exactly
// the format's codes. Each piece after the first is coded from the element
// before it, whose code against 0 is dropped. 0 when the room runs short.
uint64_t encodeWidened16(const uint8_t *src, uint64_t count, bool isSigned, uint8_t *dst, uint64_t capacity) {
    const Kernels &codec = kernels.active();
    uint32_t scratch[kScratchElements + 1];
    uint64_t written = 0;
    for (uint64_t first = 0; first < count; first += kScratchElements) {
        const uint64_t from = first == 0 ? 0 : first - 1;
        const uint64_t end = std::min(count, first + kScratchElements);
        const uint32_t elements = static_cast<uint32_t>(end - from);
        for (uint32_t i = 0; i < elements; ++i)
            scratch[i] = static_cast<uint32_t>(static_cast<int32_t>(element(src, from + i, 2, isSigned)));
        const uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(capacity - written, UINT32_MAX));
        uint32_t piece = codec.encode32(scratch, elements, dst + written, room);
        if (piece == 0) return 0;
        if (first != 0) {
            uint8_t code[kLongest32];
            const uint32_t skip = putCode32(code, static_cast<int32_t>(scratch[0]));
            std::memmove(dst + written, dst + written + skip, piece - skip);
            piece -= skip;
        }
        written += piece;
    }
    return written;
}

} // namespace
} // namespace tavrix::codec::cbf

namespace cbf = tavrix::codec::cbf;

extern "C" {

TAVRIX_API uint64_t KV_CmpBufSzByteOffset(uint64_t elementCount) {
    return elementCount > UINT64_MAX / cbf::kLongest ? 0 : elementCount * cbf::kLongest;
}

TAVRIX_API int64_t KV_DecodeByteOffset(const void *src, uint64_t srcLen, void *dst, uint64_t elementCount,
                                       uint32_t elementSize, uint64_t *consumed) {
    if (consumed != nullptr) *consumed = 0;
    if ((elementSize != 2 && elementSize != 4) || (src == nullptr && srcLen != 0) ||
        (dst == nullptr && elementCount != 0) || srcLen > UINT32_MAX || elementCount > UINT32_MAX)
        return KV_BYTEOFFSET_ARGUMENT;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    const uint32_t length = static_cast<uint32_t>(srcLen), count = static_cast<uint32_t>(elementCount);
    cbf::DecodeCursor cursor;
    if (elementSize == 4) {
        cbf::OpeningSearch openings(in, length);
        cbf::decodeFull32(in, length, static_cast<uint32_t *>(dst), count, cursor, openings);
    } else if (cbf::find(in, in + length, cbf::kOpen32, sizeof cbf::kOpen32) == in + length) {
        // Only one- and three-byte codes: the 16-bit kernels read them.
        cbf::kernels.active().decode16(in, length, static_cast<uint16_t *>(dst), count, cursor);
    } else {
        cbf::decodeFull16(in, length, static_cast<uint16_t *>(dst), count, cursor);
    }
    if (consumed != nullptr) *consumed = cursor.position;
    return cursor.count;
}

TAVRIX_API int64_t KV_EncodeByteOffset(const void *src, uint64_t elementCount, uint32_t elementSize, int32_t isSigned,
                                       void *dst, uint64_t dstCapacity) {
    if ((elementSize != 2 && elementSize != 4) || (src == nullptr && elementCount != 0) ||
        (dst == nullptr && dstCapacity != 0))
        return KV_BYTEOFFSET_ARGUMENT;
    if (elementCount == 0) return 0;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint8_t *out = static_cast<uint8_t *>(dst);
    // The kernels take 32-bit counts and want room for a longest code before
    // every element; where they cannot run, or stop for room, the scalar
    // steps code the frame with the exact room rule.
    const bool roomy = dstCapacity / cbf::kLongest32 > elementCount;
    if (elementSize == 2 && roomy) {
        const uint64_t written = cbf::encodeWidened16(in, elementCount, isSigned != 0, out, dstCapacity);
        if (written != 0) return static_cast<int64_t>(written);
    } else if (elementSize == 4 && roomy && elementCount <= cbf::kMaxElements32 &&
               cbf::kernelsCodeExactly32(in, elementCount, isSigned != 0)) {
        const uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(dstCapacity, UINT32_MAX));
        const uint32_t written =
            cbf::kernels.active().encode32(static_cast<const uint32_t *>(src), uint32_t(elementCount), out, room);
        if (written != 0) return written;
    }
    return cbf::encodeScalar(in, elementCount, elementSize, isSigned != 0, out, dstCapacity);
}

} // extern "C"
