// libFuzzer harness of the pixel conversions: Convert12b16b,
// Convert12b16bOfs, Convert12b16bOfs2, Convert4b8b and Shuffle32Bit with
// sizes, widths, rows, strides (overlapping rows included) and buffer
// placements taken from the input, on every kernel implementation. Each
// result and every byte of the destination extent must equal a plain model
// of the layout written here, the scalar reference's result must equal it
// too, and source and destination lie flush against unreadable pages, so a
// vector load or store past either faults even where AddressSanitizer sees
// nothing (streaming loads). The kernels are also driven directly, with
// streaming stores asked for, on sizes far below the workers' threshold.
//
// Input: op, flags, source offset, destination offset, count (16 bits),
// rows, stride (16 bits), fill byte, then the source bytes (repeated when
// the call needs more).
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "libTavrix.h"
#include "pixel/BitManip.h"

namespace pixel = tavrix::pixel;
using tavrix::fuzz::GuardedBuffer;
using tavrix::fuzz::Placement;
using tavrix::fuzz::placementOf;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr size_t kHeaderBytes = 10;
// Per buffer: edges and tails are what the fuzzer is after, and small
// extents keep a run fast (the streaming stores are asked for directly).
constexpr int64_t kMostBytes = 1 << 13;

enum Op : uint8_t { kConvert12, kRows12, kRows12Aligned, kConvert4, kSplit32, kOps };

struct Call {
    Op op;
    bool direct;  // drive the kernel itself instead of the worker
    bool stream;  // ... asking for streaming stores
    int32_t count;  // pixels, width or bytes
    int32_t rows;
    int32_t stride;
};

struct Extent {
    ptrdiff_t lo = 0, hi = 0;
};

bool aligned16(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// The source bytes the call reads when its arguments are accepted.
Extent sourceExtent(const Call &c) {
    switch (c.op) {
    case kConvert12:
        return {0, c.count > 0 ? ptrdiff_t(c.count) / 2 * 3 : 0};
    case kRows12:
    case kRows12Aligned:
        return {0, c.count > 0 && c.rows > 0 ? ptrdiff_t(c.rows) * c.count / 2 * 3 : 0};
    case kConvert4:
        return {0, c.count > 0 ? ptrdiff_t(c.count) / 2 : 0};
    default:
        return {0, c.count > 0 ? ptrdiff_t(c.count) : 0};
    }
}

// The destination bytes the call may write: every output row.
Extent destinationExtent(const Call &c) {
    switch (c.op) {
    case kConvert12:
        return {0, c.count > 0 ? ptrdiff_t(c.count) * 2 : 0};
    case kRows12:
    case kRows12Aligned: {
        if (c.count <= 0 || c.rows <= 0) return {};
        const ptrdiff_t last = ptrdiff_t(c.rows - 1) * c.stride;
        return {std::min<ptrdiff_t>(0, last), std::max<ptrdiff_t>(0, last) + ptrdiff_t(c.count) * 2};
    }
    case kConvert4:
        return {0, c.count > 0 ? ptrdiff_t(c.count) : 0};
    default:
        return {0, c.count >= 64 ? ptrdiff_t(c.count) / 64 * 64 : 0};
    }
}

void unpack12Model(const uint8_t *in, uint8_t *out, size_t pixels) {
    for (size_t k = 0; k < pixels / 2; ++k) {
        const uint32_t w = uint32_t(in[3 * k]) | uint32_t(in[3 * k + 1]) << 8 | uint32_t(in[3 * k + 2]) << 16;
        const uint16_t even = uint16_t(w & 0xFFF), odd = uint16_t(w >> 12);
        std::memcpy(out + 4 * k, &even, 2);
        std::memcpy(out + 4 * k + 2, &odd, 2);
    }
}

// The layouts, byte by byte, with each function's checks in their order.
// `dst` is the origin inside a copy of the destination extent.
int32_t model(const Call &c, const uint8_t *src, uint8_t *dst, bool srcAligned, bool dstAligned) {
    switch (c.op) {
    case kConvert12:
        if ((c.count & 31) != 0) return -1;
        if (!srcAligned || !dstAligned) return -2;
        if (c.count > 0) unpack12Model(src, dst, size_t(c.count));
        return 0;
    case kRows12:
    case kRows12Aligned:
        if (c.op == kRows12 ? (c.count & 7) != 0 : c.count % 24 != 0) return -1;
        if (c.rows <= 0 || c.count <= 0) return 0;
        // Rows in order, each whole: where rows overlap the later one stays.
        for (int32_t r = 0; r < c.rows; ++r)
            unpack12Model(src + size_t(r) * c.count / 2 * 3, dst + ptrdiff_t(r) * c.stride, size_t(c.count));
        return 0;
    case kConvert4:
        if ((c.count & 31) != 0) return -1;
        if (!srcAligned || !dstAligned) return -2;
        for (int32_t k = 0; k < c.count / 2; ++k) {
            dst[2 * k] = src[k] & 0x0F;
            dst[2 * k + 1] = src[k] >> 4;
        }
        return 0;
    default: {
        if (!srcAligned || !dstAligned) return -1;
        const int32_t words = c.count / 64 * 16;
        for (int32_t w = 0; w < words; ++w)
            for (int32_t j = 0; j < 4; ++j) dst[j * words + w] = src[4 * w + j];
        return 0;
    }
    }
}

int32_t runWorker(const Call &c, const uint8_t *src, uint8_t *dst) {
    switch (c.op) {
    case kConvert12:
        return Convert12b16b(src, dst, c.count);
    case kRows12:
        return Convert12b16bOfs(src, dst, c.count, c.rows, c.stride);
    case kRows12Aligned:
        return Convert12b16bOfs2(src, dst, c.count, c.rows, c.stride);
    case kConvert4:
        return Convert4b8b(src, dst, c.count);
    default:
        return Shuffle32Bit(src, dst, c.count);
    }
}

// The kernels' own preconditions (the workers check them before a kernel
// runs); a call that misses them is not made.
bool kernelAccepts(const Call &c, const uint8_t *src, const uint8_t *dst) {
    switch (c.op) {
    case kConvert12:
        return c.count >= 8 && c.count % 8 == 0;
    case kRows12:
        return false;  // the worker only calls unpack12 per row: covered above
    case kRows12Aligned: {
        if (c.count < 24 || c.count % 24 != 0 || c.rows < 1) return false;
        if (!aligned16(src) || !aligned16(dst) || c.stride % 16 != 0) return false;
        // Streaming stores keep no order between overlapping rows.
        const bool disjoint = c.rows == 1 || std::abs(int64_t(c.stride)) >= int64_t(c.count) * 2;
        return !c.stream || disjoint;
    }
    case kConvert4:
        return c.count >= 32 && c.count % 32 == 0 && aligned16(src) && aligned16(dst);
    default:
        return c.count >= 64 && aligned16(src) && aligned16(dst);
    }
}

void runKernel(const Call &c, const uint8_t *src, uint8_t *dst) {
    const pixel::Kernels &k = pixel::kernels.active();
    switch (c.op) {
    case kConvert12:
        k.unpack12(src, dst, size_t(c.count), c.stream);
        break;
    case kRows12Aligned:
        k.unpack12Rows(src, dst, size_t(c.count) / pixel::kUnitPixels, size_t(c.rows), c.stride, c.stream);
        break;
    case kConvert4:
        k.unpack4(src, dst, size_t(c.count), c.stream);
        break;
    default:
        k.split32(src, dst, size_t(c.count) / 64, c.stream);
        break;
    }
    _mm_sfence();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHeaderBytes) return 0;
    Call c{};
    c.op = Op(data[0] % kOps);
    const uint8_t flags = data[1];
    c.direct = (flags & 0x10) != 0;
    c.stream = (flags & 0x20) != 0;
    c.count = int16_t(uint16_t(data[4] | data[5] << 8));
    c.rows = int8_t(data[6]) % 33;
    c.stride = int16_t(uint16_t(data[7] | data[8] << 8));
    const uint8_t fill = data[9];
    const uint8_t *bytes = data + kHeaderBytes;
    const size_t byteCount = size - kHeaderBytes;

    const Extent in = sourceExtent(c), out = destinationExtent(c);
    if (in.hi - in.lo > kMostBytes || out.hi - out.lo > kMostBytes) return 0;

    GuardedBuffer source(0, in.lo, in.hi, placementOf(flags), data[2]);
    for (size_t at = 0; at < size_t(in.hi);) {  // the input bytes, repeated
        const size_t piece = std::min(byteCount > 0 ? byteCount : 1, size_t(in.hi) - at);
        if (byteCount > 0)
            std::memcpy(source.extent() + at, bytes, piece);
        else
            source.extent()[at] = 0x5A;
        at += piece;
    }
    GuardedBuffer target(1, out.lo, out.hi, placementOf(flags >> 2), data[3]);
    const size_t outBytes = target.bytes();
    std::vector<uint8_t> primed(outBytes);
    for (size_t i = 0; i < outBytes; ++i) primed[i] = uint8_t(fill + i);
    auto prime = [&] {
        if (outBytes != 0) std::memcpy(target.extent(), primed.data(), outBytes);
    };

    // The expected bytes: the model applied to a copy of the primed extent.
    std::vector<uint8_t> want = primed;
    const int32_t wantStatus = model(c, source.origin(), want.data() - out.lo, aligned16(source.origin()),
                                     aligned16(target.origin()));

    const bool direct = c.direct && wantStatus == 0 && kernelAccepts(c, source.origin(), target.origin());
    // Every implementation this CPU runs, the scalar reference included.
    for (const std::string &name : pixel::kernels.supportedNames()) {
        pixel::kernels.force(name.c_str());
        prime();
        if (direct) {
            runKernel(c, source.origin(), target.origin());
        } else {
            check(runWorker(c, source.origin(), target.origin()) == wantStatus);
        }
        check(outBytes == 0 || std::memcmp(target.extent(), want.data(), outBytes) == 0);
    }
    pixel::kernels.force(nullptr);
    return 0;
}
