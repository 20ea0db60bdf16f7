// libFuzzer harness of the encoders at every capacity: the zero-run packer
// and the CBF byte-offset encoders of both widths (on every kernel
// implementation), with the capacity taken from the input and the source
// and destination flush against unreadable pages.
//
// The zero-run packer at a capacity c must give exactly the bytes it gives
// with ample room when they fit (and c minus their length); otherwise 0,
// with a prefix of those bytes of at least c - 6 (it stops only where the
// next run code and its byte do not fit), which unpacks to a prefix of the
// input. Unpacking at a capacity from the input succeeds exactly when the
// capacity holds the input up to its last non-zero byte.
//
// A CBF encoder at a capacity c succeeds exactly when there is room for the
// longest code before every element (a length model computed here from the
// deltas); its bytes then decode back to the elements on every
// implementation.
//
// Input: selector, placements, two capacity bytes, then the data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "codec/CbfKernels.h"
#include "libTavrix.h"
// The zero-run packer's kernel table, where the library has one: then every
// implementation is driven and must write the same bytes.
#if __has_include("frame/ZeroRunPacker.h")
#include "frame/ZeroRunPacker.h"
#define TAVRIX_FUZZ_ZERO_RUN_TABLE 1
#endif

namespace cbf = tavrix::codec::cbf;
using tavrix::fuzz::GuardedBuffer;
using tavrix::fuzz::Placement;
using tavrix::fuzz::placementOf;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// memcmp that takes empty extents (whose pointers may be null).
bool same(const void *a, const void *b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }

constexpr size_t kHeaderBytes = 4;
constexpr uint32_t kLongestRunCode = 6;  // 00 and five 7-bit groups

// A capacity near `length`: within +-127 of it, or anywhere up to `most`.
uint32_t capacityFrom(uint8_t selector, uint8_t a, uint8_t b, uint32_t length, uint32_t most) {
    if (selector & 0x80) {
        const int64_t near = int64_t(length) + int8_t(a);
        return uint32_t(std::clamp<int64_t>(near, 0, most));
    }
    return (uint32_t(a) | uint32_t(b) << 8) % (most + 1);
}

// ---- zero-run packer ----

// One pass with the implementation in use; `reference` takes the ample
// packing of the first pass, which every later pass must repeat.
void zeroRunsOnce(const uint8_t *header, const uint8_t *data, uint32_t n, std::vector<uint8_t> &reference) {
    GuardedBuffer source(0, 0, n, placementOf(header[1]), header[1] >> 4);
    if (n != 0) std::memcpy(source.origin(), data, n);
    const uint8_t *in = source.origin();

    const uint32_t ample = n + n / 2 + 1;
    std::vector<uint8_t> full(ample);
    const uint32_t fullLeft = KV_CompressZRLE(in, n, full.data(), ample);
    check(fullLeft > 0);
    const uint32_t length = ample - fullLeft;
    if (reference.empty()) reference.assign(full.begin(), full.begin() + length);
    check(reference.size() == length && same(reference.data(), full.data(), length));

    const uint32_t capacity = capacityFrom(header[0], header[2], header[3], length, ample);
    GuardedBuffer packed(1, 0, capacity, placementOf(header[1] >> 2), header[3]);
    // Packed twice over two different fillings: the bytes that agree are
    // the bytes written.
    std::vector<uint8_t> first(capacity);
    for (uint32_t i = 0; i < capacity; ++i) packed.origin()[i] = uint8_t(i * 7 + 1);
    const uint32_t left = KV_CompressZRLE(in, n, packed.origin(), capacity);
    if (capacity != 0) std::memcpy(first.data(), packed.origin(), capacity);
    for (uint32_t i = 0; i < capacity; ++i) packed.origin()[i] = uint8_t(~(i * 7 + 1));
    check(KV_CompressZRLE(in, n, packed.origin(), capacity) == left);
    uint32_t written = 0;
    while (written < capacity && first[written] == packed.origin()[written]) ++written;
    for (uint32_t i = written; i < capacity; ++i) check(first[i] != packed.origin()[i]);  // one prefix
    check(same(first.data(), full.data(), std::min(written, length)));

    if (length <= capacity) {
        check(left == capacity - length);
        check(written == length);
    } else {
        check(left == 0);
        check(written <= capacity && written + kLongestRunCode >= capacity);
    }

    // What was written unpacks to a prefix of the input, then zeros.
    std::vector<uint8_t> back(n ? n : 1);
    check(KV_DecompressZRLE(packed.origin(), written, back.data(), n) == n);
    uint32_t lastNonZero = n;
    for (uint32_t i = n; i-- > 0;)
        if (back[i] != 0) {
            lastNonZero = i;
            break;
        }
    if (lastNonZero != n) check(same(back.data(), in, lastNonZero + 1));

    // Unpacking the whole stream at a capacity from the input.
    uint32_t needed = 0;  // the input up to its last non-zero byte
    for (uint32_t i = n; i-- > 0;)
        if (in[i] != 0) {
            needed = i + 1;
            break;
        }
    const uint32_t room = capacityFrom(header[0] << 1, header[3], header[2], needed, n + 64);
    GuardedBuffer unpacked(2, 0, room, placementOf(header[1] >> 6), header[2]);
    const uint32_t got = KV_DecompressZRLE(full.data(), length, unpacked.origin(), room);
    if (room >= needed) {
        check(got == room);
        check(same(unpacked.origin(), in, needed));
        for (uint32_t i = needed; i < room; ++i) check(unpacked.origin()[i] == 0);
    } else {
        check(got == 0);
    }
}

void zeroRuns(const uint8_t *header, const uint8_t *data, uint32_t n) {
    std::vector<uint8_t> reference;
#ifdef TAVRIX_FUZZ_ZERO_RUN_TABLE
    namespace zerorun = tavrix::frame::zerorun;
    for (const std::string &name : zerorun::kernels.supportedNames()) {
        zerorun::kernels.force(name.c_str());
        zeroRunsOnce(header, data, n, reference);
    }
    zerorun::kernels.force(nullptr);
#else
    zeroRunsOnce(header, data, n, reference);
#endif
}

// ---- CBF encoders ----

uint32_t codeLength32(int32_t delta) {
    if (delta >= -127 && delta <= 127) return 1;
    return delta >= -32767 && delta <= 32767 ? 3 : 7;
}
uint32_t codeLength16(int32_t delta) { return delta >= -127 && delta <= 127 ? 1 : 3; }

// The encoder's result at `capacity` from the room rule alone: room for the
// longest code before every element, else 0.
template <typename T>
uint32_t expectedLength(const std::vector<T> &elements, uint32_t capacity, uint32_t longest) {
    if (elements.empty()) return 0;
    uint64_t written = 0;
    int64_t previous = 0;
    for (T element : elements) {
        if (capacity - written < longest) return 0;
        if (sizeof(T) == 4) {
            written += codeLength32(int32_t(uint32_t(element) - uint32_t(previous)));
            previous = int64_t(uint32_t(element));
        } else {
            const int32_t value = int16_t(element);
            written += codeLength16(value - int32_t(previous));
            previous = value;
        }
    }
    return uint32_t(written);
}

template <typename T, typename Encode, typename Decode>
void cbfWidth(const uint8_t *header, const uint8_t *data, size_t size, Encode encode, Decode decode,
              uint32_t longest) {
    const uint32_t count = uint32_t(size / sizeof(T));
    std::vector<T> elements(count);
    if (count != 0) std::memcpy(elements.data(), data, count * sizeof(T));
    GuardedBuffer source(0, 0, ptrdiff_t(count) * sizeof(T), placementOf(header[1]), header[2]);
    if (count != 0) std::memcpy(source.origin(), elements.data(), count * sizeof(T));
    const auto *in = reinterpret_cast<const T *>(source.origin());

    const uint32_t fullLength = expectedLength(elements, count * longest, longest);
    const uint32_t capacity = capacityFrom(header[0], header[2], header[3], fullLength, count * longest + 8);
    const uint32_t want = expectedLength(elements, capacity, longest);
    GuardedBuffer packed(1, 0, capacity, placementOf(header[1] >> 2), header[3]);
    std::vector<uint8_t> reference;
    for (const std::string &name : cbf::kernels.supportedNames()) {
        cbf::kernels.force(name.c_str());
        const uint32_t got = encode(in, count, packed.origin(), capacity);
        check(got == want);
        if (got == 0) continue;
        // Every implementation writes the same stream.
        if (reference.empty())
            reference.assign(packed.origin(), packed.origin() + got);
        else
            check(same(reference.data(), packed.origin(), got));
        // ... which decodes back on every implementation, into exactly
        // `count` elements at a placement of its own.
        GuardedBuffer back(2, 0, ptrdiff_t(count) * sizeof(T), placementOf(header[1] >> 4), header[2] >> 4);
        for (const std::string &decoder : cbf::kernels.supportedNames()) {
            cbf::kernels.force(decoder.c_str());
            check(decode(packed.origin(), int32_t(got), reinterpret_cast<T *>(back.origin()), count) ==
                  count * sizeof(T));
            check(same(back.origin(), elements.data(), count * sizeof(T)));
        }
        cbf::kernels.force(name.c_str());
    }
    cbf::kernels.force(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHeaderBytes || size > (1u << 15)) return 0;
    const uint8_t *header = data;
    const uint8_t *body = data + kHeaderBytes;
    const size_t bodyBytes = size - kHeaderBytes;
    switch (header[0] % 3) {
    case 0:
        zeroRuns(header, body, uint32_t(bodyBytes));
        break;
    case 1:
        cbfWidth<uint32_t>(header, body, bodyBytes, encodeCBFuin32, decodeCBFuin32, cbf::kLongest32);
        break;
    default:
        cbfWidth<uint16_t>(header, body, bodyBytes, encodeCBFuin16, decodeCBFuin16, cbf::kLongest16);
        break;
    }
    return 0;
}
