// Pixel conversions: byte examples of the 12-bit and 4-bit layouts and of
// the byte planes, the status tables and their check order, every kernel
// implementation against an independent reference on random data (counts,
// widths, rows, strides positive, zero, negative and odd, source and
// destination offsets 0..15, outputs large enough for the streaming
// stores), guard bytes around and between output rows, exactly sized
// sources for the sanitizer build, the entry points and the exported names.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "libTavrix.h"
#include "pixel/BitManip.h"

namespace pixel = tavrix::pixel;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFill = 0xA5;  // what untouched destination bytes hold

// Keeps the low 8 bits of each draw. The same seed gives the same bytes, so a failing case can be
// repeated.
Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out) b = uint8_t(rng());
    return out;
}

// A heap block that ends exactly where the data ends, so that
// AddressSanitizer reports a read of even one byte past it. `offset` bytes
// after a 64-byte boundary.
class ExactBuffer {
public:
    // With an offset below 64, the data pointer is exactly that far past a 64-byte boundary. This
    // lets a test choose the source alignment.
    ExactBuffer(const Bytes &data, size_t offset) {
        void *p = nullptr;
        // The last term adds one byte when offset and data are both empty, so that the size asked
        // for is not zero.
        if (posix_memalign(&p, 64, offset + data.size() + (offset + data.size() == 0)) != 0) std::abort();
        base_ = static_cast<uint8_t *>(p);
        std::memset(base_, 0, offset);
        if (!data.empty()) std::memcpy(base_ + offset, data.data(), data.size());
        data_ = base_ + offset;
    }
    // The block is released through base_, since data_ may point into its middle.
    ~ExactBuffer() { std::free(base_); }
    // A copy would free the same block twice.
    ExactBuffer(const ExactBuffer &) = delete;
    ExactBuffer &operator=(const ExactBuffer &) = delete;
    const uint8_t *data() const { return data_; }

private:
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
};

// A destination area filled with kFill, with `guard` bytes on each side;
// `at(offset)` is the caller's pointer, `offset` bytes after a 64-byte
// boundary inside the area.
class GuardedArea {
public:
    // The extra 64 bytes make room for the offset given to at(): up to 64, a full guard still
    // remains behind the data. The guard should be a multiple of 64, as 64 and 128 are here, or
    // at(0) would lose its 64-byte alignment.
    GuardedArea(size_t bytes, size_t guard = 64) : guard_(guard), bytes_(bytes + 2 * guard + 64) {
        void *p = nullptr;
        if (posix_memalign(&p, 64, bytes_) != 0) std::abort();
        base_ = static_cast<uint8_t *>(p);
        std::memset(base_, kFill, bytes_);
    }
    ~GuardedArea() { std::free(base_); }
    GuardedArea(const GuardedArea &) = delete;
    GuardedArea &operator=(const GuardedArea &) = delete;
    uint8_t *at(size_t offset) { return base_ + guard_ + offset; }
    // Copies the guards too, so one comparison with expectedWith() finds wrong bytes, missing
    // bytes and stray writes on either side.
    Bytes contents() const { return Bytes(base_, base_ + bytes_); }
    // The whole area as it would be with `bytes` written at at(offset).
    Bytes expectedWith(size_t offset, const Bytes &bytes) const {
        Bytes out(bytes_, kFill);
        std::copy(bytes.begin(), bytes.end(), out.begin() + guard_ + offset);
        return out;
    }
    Bytes untouched() const { return Bytes(bytes_, kFill); }
    size_t guard() const { return guard_; }

private:
    size_t guard_;
    size_t bytes_;
    uint8_t *base_ = nullptr;
};

// Bytes that end where an unreadable page begins, placed at a 16-byte
// boundary (so the end lies less than 16 bytes before the page). The aligned
// row variant reads its source with streaming loads, which AddressSanitizer
// does not see; only a fault here shows one that reaches past the source.
class PageEndSource {
public:
    explicit PageEndSource(const Bytes &data) : page_(size_t(sysconf(_SC_PAGESIZE))) {
        // Rounds the length up to a multiple of 16. For example, 144 bytes stay 144, while 180
        // become 192 and leave 12 readable bytes before the page.
        const size_t placed = (data.size() + 15) & ~size_t(15);
        // Whole pages for the data plus one more for the barrier. With 4096-byte pages, 144 bytes
        // of data map 8192.
        mapped_ = (placed + page_ - 1) / page_ * page_ + page_;
        void *map = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t *>(map);
        // Any access to the last page now faults and ends the test program, so an overrun cannot
        // go unnoticed.
        if (mprotect(base_ + mapped_ - page_, page_, PROT_NONE) != 0) std::abort();
        // Both the page boundary and the rounded length are multiples of 16, so the start is
        // 16-byte aligned. In the 144-byte example it lies at base_ + 3952.
        data_ = base_ + mapped_ - page_ - placed;
        std::memcpy(data_, data.data(), data.size());
    }
    ~PageEndSource() { munmap(base_, mapped_); }
    PageEndSource(const PageEndSource &) = delete;
    PageEndSource &operator=(const PageEndSource &) = delete;
    const uint8_t *data() const { return data_; }

private:
    size_t page_, mapped_ = 0;
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
};

// ---- independent references ----

Bytes unpack12Reference(const uint8_t *src, size_t pixels) {
    // Each 3 source bytes give two 16-bit values, so an odd pixel count would leave its last value
    // zero.
    Bytes out(pixels * 2);
    for (size_t k = 0; k < pixels / 2; ++k) {
        // The three bytes form a 24-bit number, lowest byte first. 0x12 0x34 0x56 gives 0x563412,
        // whose low 12 bits are 0x412 and whose high 12 bits are 0x563.
        const uint32_t w = src[3 * k] | src[3 * k + 1] << 8 | src[3 * k + 2] << 16;
        const uint16_t even = uint16_t(w & 0xFFF), odd = uint16_t(w >> 12);
        std::memcpy(&out[4 * k], &even, 2);
        std::memcpy(&out[4 * k + 2], &odd, 2);
    }
    return out;
}

Bytes unpack4Reference(const Bytes &src, size_t pixels) {
    Bytes out(pixels);
    // The low half of a byte is the first pixel and the high half the second: 0xA5 gives 0x05,
    // then 0x0A.
    for (size_t i = 0; i < pixels; ++i) out[i] = i % 2 == 0 ? src[i / 2] & 0x0F : src[i / 2] >> 4;
    return out;
}

Bytes split32Reference(const Bytes &src, int32_t byteCount) {
    // Only whole 64-byte blocks count, 16 words each. 100 bytes give 16 words, and anything below
    // 64, negative counts included, gives none.
    const size_t n = byteCount < 64 ? 0 : size_t(byteCount / 64) * 16;
    // Each plane spans all n words, not one block. For 128 bytes n is 32, so byte 1 of word 0 goes
    // to out[32].
    Bytes out(4 * n);
    for (size_t w = 0; w < n; ++w)
        for (size_t j = 0; j < 4; ++j) out[j * n + w] = src[4 * w + j];
    return out;
}

// Output geometry of the row variants: where row r lands relative to the
// lowest byte any row touches.
struct RowGeometry {
    // Width is in pixels of two output bytes each; stride is in bytes and may be negative.
    int32_t width, rows, stride;
    // With a negative stride the last row lies lowest: 3 rows at stride -96 reach down to -192.
    // Otherwise row 0 is the lowest, at 0.
    ptrdiff_t lowest() const { return std::min<ptrdiff_t>(0, ptrdiff_t(rows - 1) * stride); }
    size_t span() const {
        // The row starting highest, plus its length, marks the end. Width 40 with 3 rows spans 272
        // bytes at stride 96 and also at -96, and 80 bytes at stride 0.
        const ptrdiff_t highest = std::max<ptrdiff_t>(0, ptrdiff_t(rows - 1) * stride) + 2 * width;
        return size_t(highest - lowest());
    }
};

// The rows written in order onto an area of kFill: the later row wins.
Bytes rowsReference(const uint8_t *src, const RowGeometry &g, const GuardedArea &area, size_t dstOffset) {
    Bytes out = area.untouched();
    // Source rows follow each other without gaps, whatever the output stride is: 40 pixels take 60
    // bytes.
    const size_t rowSource = size_t(g.width) / 2 * 3;
    for (int32_t r = 0; r < g.rows; ++r) {
        const Bytes row = unpack12Reference(src + r * rowSource, size_t(g.width));
        // The lowest byte of any row sits at guard + dstOffset, so subtracting lowest() gives the
        // start of row 0. The casts keep the sum signed for negative strides.
        const ptrdiff_t at = ptrdiff_t(area.guard() + dstOffset) - g.lowest() + ptrdiff_t(r) * g.stride;
        std::copy(row.begin(), row.end(), out.begin() + at);
    }
    return out;
}

// ---- every implementation in turn ----

class PixelKernels : public ::testing::TestWithParam<std::string> {
protected:
    // Forces one implementation by name for the whole test, so the exported functions run that
    // one. A name that is refused fails the test before its body starts.
    void SetUp() override { ASSERT_TRUE(pixel::kernels.force(GetParam().c_str())); }
    // The choice sits in a shared object, so without this call the last forced name would carry
    // over into later tests.
    void TearDown() override { pixel::kernels.force(nullptr); }
};

// The kernel name becomes part of the test name, so it has to keep to the letters, digits and
// underscores GoogleTest accepts there.
std::string implementationName(const ::testing::TestParamInfo<std::string> &info) { return info.param; }

TEST_P(PixelKernels, TwelveBitByteExamples) {
    // Pairs 0x12 0x34 0x56 and 0xFF 0xFF 0xFF in turn, 32 pixels in all.
    Bytes packed;
    // 8 times 6 bytes make 48, the source of 32 pixels, which is the smallest count above zero
    // this call accepts.
    for (int i = 0; i < 8; ++i) packed.insert(packed.end(), {0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF});
    ExactBuffer src(packed, 0);
    alignas(16) uint16_t out[32] = {};
    ASSERT_EQ(Convert12b16b(src.data(), out, 32), 0);
    for (int i = 0; i < 32; i += 4) {
        EXPECT_EQ(out[i], 0x0412);
        EXPECT_EQ(out[i + 1], 0x0563);
        EXPECT_EQ(out[i + 2], 0x0FFF);
        EXPECT_EQ(out[i + 3], 0x0FFF);
    }
}

TEST_P(PixelKernels, FourBitAndBytePlaneExamples) {
    Bytes packed(16, 0xA5);
    // Byte 0 stays 0xA5 and gives pixels 5 and 10. Byte 1 gives 0 and 15, which shows that the low
    // half comes first.
    packed[1] = 0xF0;
    ExactBuffer src(packed, 0);
    alignas(16) uint8_t out[32] = {};
    ASSERT_EQ(Convert4b8b(src.data(), out, 32), 0);
    EXPECT_EQ(out[0], 0x05);
    EXPECT_EQ(out[1], 0x0A);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], 0x0F);

    Bytes words(64);
    // Byte j of word w holds 4 * w + j, so plane 1 must read 1, 5, 9 and so on up to 61.
    for (int i = 0; i < 64; ++i) words[i] = uint8_t(i);
    ExactBuffer wordSrc(words, 0);
    alignas(16) uint8_t planes[64] = {};
    ASSERT_EQ(Shuffle32Bit(wordSrc.data(), planes, 64), 0);
    for (int j = 0; j < 4; ++j)
        for (int w = 0; w < 16; ++w) EXPECT_EQ(planes[16 * j + w], 4 * w + j) << "plane " << j << " word " << w;
}

// Status table: the first failing check decides, and nothing is written on
// a failure or an empty call.
struct StatusCase {
    const char *name;
    int32_t (*call)(const void *, void *, int32_t);
    // Counts pixels for the two Convert functions and bytes for Shuffle32Bit.
    int32_t count;
    size_t srcOffset, dstOffset;
    int32_t status;
    size_t bytesWritten;
};

// Paired failures pin the order of the checks. For Convert12b16b, 33 misaligned gives -1 but -32
// misaligned gives -2, so the multiple of 32 is tested first, then alignment, then emptiness.
// Shuffle32Bit tests alignment first, even for a count of 0, and rounds an uneven count down
// instead of refusing it.
const StatusCase kStatusCases[] = {
    {"unpack12_zero", Convert12b16b, 0, 0, 0, 0, 0},
    {"unpack12_minus32", Convert12b16b, -32, 0, 0, 0, 0},
    {"unpack12_33", Convert12b16b, 33, 0, 0, -1, 0},
    {"unpack12_40", Convert12b16b, 40, 0, 0, -1, 0},
    {"unpack12_dst_plus8", Convert12b16b, 32, 0, 8, -2, 0},
    {"unpack12_src_plus3", Convert12b16b, 32, 3, 0, -2, 0},
    {"unpack12_33_misaligned", Convert12b16b, 33, 1, 1, -1, 0},
    {"unpack12_minus32_misaligned", Convert12b16b, -32, 0, 4, -2, 0},
    {"unpack12_64", Convert12b16b, 64, 0, 0, 0, 128},
    {"unpack4_128", Convert4b8b, 128, 0, 0, 0, 128},
    {"unpack4_zero", Convert4b8b, 0, 0, 0, 0, 0},
    {"unpack4_minus32", Convert4b8b, -32, 0, 0, 0, 0},
    {"unpack4_16", Convert4b8b, 16, 0, 0, -1, 0},
    {"unpack4_33", Convert4b8b, 33, 0, 0, -1, 0},
    {"unpack4_src_plus8", Convert4b8b, 32, 8, 0, -2, 0},
    {"unpack4_dst_plus1", Convert4b8b, 32, 0, 1, -2, 0},
    {"planes_64", Shuffle32Bit, 64, 0, 0, 0, 64},
    {"planes_128", Shuffle32Bit, 128, 0, 0, 0, 128},
    {"planes_100", Shuffle32Bit, 100, 0, 0, 0, 64},
    {"planes_63", Shuffle32Bit, 63, 0, 0, 0, 0},
    {"planes_zero", Shuffle32Bit, 0, 0, 0, 0, 0},
    {"planes_minus64", Shuffle32Bit, -64, 0, 0, 0, 0},
    {"planes_src_plus4", Shuffle32Bit, 64, 4, 0, -1, 0},
    {"planes_dst_plus8", Shuffle32Bit, 64, 0, 8, -1, 0},
    {"planes_misaligned_empty", Shuffle32Bit, 0, 0, 8, -1, 0},
};

TEST_P(PixelKernels, StatusTable) {
    const Bytes packed = randomBytes(256, 7);
    for (const StatusCase &c : kStatusCases) {
        SCOPED_TRACE(c.name);
        ExactBuffer src(packed, c.srcOffset);
        GuardedArea area(256);
        EXPECT_EQ(c.call(src.data(), area.at(c.dstOffset), c.count), c.status);
        // Stays empty when nothing may be written, and the comparison below then demands an
        // untouched area.
        Bytes expected;
        if (c.bytesWritten == 0) {
        } else if (c.call == Convert12b16b) expected = unpack12Reference(src.data(), c.bytesWritten / 2);
        else if (c.call == Convert4b8b) expected = unpack4Reference(packed, c.bytesWritten);
        else if (c.call == Shuffle32Bit) expected = split32Reference(packed, c.count);
        // Checks the table against the reference. For planes_100 the reference receives 100 and
        // must itself arrive at 64 bytes.
        ASSERT_EQ(expected.size(), c.bytesWritten);
        EXPECT_EQ(area.contents(), area.expectedWith(c.dstOffset, expected));
    }
}

struct RowStatusCase {
    const char *name;
    int32_t (*call)(const void *, void *, int32_t, int32_t, int32_t);
    int32_t width, rows, stride;
    int32_t status;
};

// Convert12b16bOfs wants a width that is a multiple of 8, Convert12b16bOfs2 a multiple of 24.
// Negative widths are held to the same rule before they count as empty: -8 gives 0 from the first
// function and -1 from the second, which accepts -24.
const RowStatusCase kRowStatusCases[] = {
    {"rows_width4", Convert12b16bOfs, 4, 2, 16, -1},
    {"rows_width12", Convert12b16bOfs, 12, 2, 32, -1},
    {"rows_width_minus4", Convert12b16bOfs, -4, 2, 32, -1},
    {"rows_zero_rows", Convert12b16bOfs, 16, 0, 32, 0},
    {"rows_minus_rows", Convert12b16bOfs, 16, -3, 32, 0},
    {"rows_zero_width", Convert12b16bOfs, 0, 3, 32, 0},
    {"rows_width_minus8", Convert12b16bOfs, -8, 3, 32, 0},
    {"rows2_width40", Convert12b16bOfs2, 40, 2, 80, -1},
    {"rows2_width8", Convert12b16bOfs2, 8, 2, 16, -1},
    {"rows2_width16", Convert12b16bOfs2, 16, 2, 32, -1},
    {"rows2_width_minus8", Convert12b16bOfs2, -8, 2, 32, -1},
    {"rows2_zero_rows", Convert12b16bOfs2, 24, 0, 48, 0},
    {"rows2_zero_width", Convert12b16bOfs2, 0, 2, 48, 0},
    {"rows2_width_minus24", Convert12b16bOfs2, -24, 2, 48, 0},
};

TEST_P(PixelKernels, RowStatusTable) {
    const Bytes packed = randomBytes(256, 8);
    for (const RowStatusCase &c : kRowStatusCases) {
        SCOPED_TRACE(c.name);
        ExactBuffer src(packed, 0);
        GuardedArea area(256, 128);
        EXPECT_EQ(c.call(src.data(), area.at(0), c.width, c.rows, c.stride), c.status);
        // The rows of this table either fail or have nothing to do, so the area must stay
        // untouched even where the status is 0.
        EXPECT_EQ(area.contents(), area.untouched());
    }
}

TEST_P(PixelKernels, ContiguousTwelveBitMatchesReference) {
    // Up to and past the streaming threshold; the destination offset 16
    // leaves it 16- but not 32-byte aligned.
    const size_t big = (pixel::kStreamThreshold / 2 + 96) & ~size_t(31);
    // A pixel takes two output bytes, so the big count starts from half the threshold. The mask
    // rounds it down to a multiple of 32, which the call requires, and the added 96 keeps it above
    // that half.
    for (size_t pixels : {size_t(32), size_t(64), size_t(96), size_t(128), size_t(160), size_t(32 * 37), size_t(4096),
                          size_t(4096 + 32), big}) {
        // The offsets are multiples of 16 because the call returns -2 for any other destination.
        for (size_t dstOffset : {size_t(0), size_t(16), size_t(48)}) {
            SCOPED_TRACE(testing::Message() << pixels << " pixels, dst +" << dstOffset);
            const Bytes packed = randomBytes(pixels / 2 * 3, uint32_t(pixels + dstOffset));
            ExactBuffer src(packed, 0);
            GuardedArea area(pixels * 2);
            ASSERT_EQ(Convert12b16b(src.data(), area.at(dstOffset), int32_t(pixels)), 0);
            ASSERT_EQ(area.contents(), area.expectedWith(dstOffset, unpack12Reference(src.data(), pixels)));
            if (pixels >= big) break;  // one large run per implementation is enough
        }
    }
}

TEST_P(PixelKernels, FourBitAndPlanesMatchReference) {
    // Here a pixel is one output byte, so the threshold is not halved as it is for the 12-bit
    // layout.
    const int32_t bigPixels = int32_t(pixel::kStreamThreshold + 64);
    for (int32_t pixels : {32, 64, 96, 32 * 33, 4096 + 32, bigPixels}) {
        for (size_t dstOffset : {size_t(0), size_t(16)}) {
            SCOPED_TRACE(testing::Message() << pixels << " pixels, dst +" << dstOffset);
            const Bytes packed = randomBytes(size_t(pixels) / 2, uint32_t(pixels));
            // Offset 16 gives a source that is 16-byte but not 32-byte aligned, the least the
            // entry points accept.
            ExactBuffer src(packed, 16);
            GuardedArea area{size_t(pixels)};
            ASSERT_EQ(Convert4b8b(src.data(), area.at(dstOffset), pixels), 0);
            ASSERT_EQ(area.contents(), area.expectedWith(dstOffset, unpack4Reference(packed, size_t(pixels))));
        }
    }
    // 2^20 + 209 bytes hold 16387 whole blocks and leave 17 bytes over.
    const int32_t bigBytes = int32_t((size_t(1) << 20) + 3 * 64 + 17);
    for (int32_t bytes : {64, 128, 192, 100, 64 * 7 + 63, 64 * 64, 64 * 65 + 1, bigBytes}) {
        for (size_t dstOffset : {size_t(0), size_t(16)}) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes, dst +" << dstOffset);
            const Bytes words = randomBytes(size_t(bytes), uint32_t(bytes));
            ExactBuffer src(words, 16);
            // The area is sized by the input, so bytes after the last whole block must keep the
            // fill: of 511 bytes in, 448 are written.
            GuardedArea area{size_t(bytes)};
            ASSERT_EQ(Shuffle32Bit(src.data(), area.at(dstOffset), bytes), 0);
            ASSERT_EQ(area.contents(), area.expectedWith(dstOffset, split32Reference(words, bytes)));
        }
    }
}

// One row-variant call on random data against the reference, the
// destination area guarded on both sides.
void checkRows(int32_t (*call)(const void *, void *, int32_t, int32_t, int32_t), const RowGeometry &g,
               size_t srcOffset, size_t dstOffset) {
    SCOPED_TRACE(testing::Message() << "width " << g.width << ", rows " << g.rows << ", stride " << g.stride
                                    << ", src +" << srcOffset << ", dst +" << dstOffset);
    // The source holds exactly the bytes the rows need, so the sanitizer build reports a read
    // beyond the last row.
    const Bytes packed = randomBytes(size_t(g.width) / 2 * 3 * size_t(g.rows),
                                     uint32_t(g.width * 131 + g.rows * 17 + g.stride + srcOffset * 3 + dstOffset));
    ExactBuffer src(packed, srcOffset);
    GuardedArea area(g.span());
    // The call takes the address of row 0, which is not the lowest byte when the stride is
    // negative. With 3 rows at stride -96 it is 192 bytes above at(dstOffset).
    uint8_t *dst = area.at(dstOffset) - g.lowest();
    ASSERT_EQ(call(src.data(), dst, g.width, g.rows, g.stride), 0);
    ASSERT_EQ(area.contents(), rowsReference(src.data(), g, area, dstOffset));
}

// Strides of every kind for a row of `width` pixels: padded, odd, exact,
// not a multiple of 16, zero, overlapping and negative.
std::vector<int32_t> stridesFor(int32_t width) {
    // For width 40 a row is 80 bytes, and the strides are 80, 81, 94, 112, 180, 0, 40, -80, -86
    // and -128. At 0 and 40 rows overlap, so the result depends on rows being written in order.
    const int32_t row = 2 * width;
    return {row, row + 1, row + 14, row + 32, row + 100, 0, row / 2, -row, -(row + 6), -(row + 48)};
}

TEST_P(PixelKernels, RowsMatchReference) {
    int variant = 0;
    for (int32_t width : {8, 16, 24, 32, 40, 48, 56, 64, 72, 96, 264, 1000}) {
        for (int32_t rows : {1, 2, 3, 7}) {
            for (int32_t stride : stridesFor(width)) {
                ++variant;
                // 7 and 5 are odd, so any 16 consecutive variants take both offsets through all
                // the values 0 to 15 without a nested loop over them.
                checkRows(Convert12b16bOfs, {width, rows, stride}, size_t(variant * 7) % 16,
                          size_t(variant * 5 + 3) % 16);
            }
        }
    }
}

TEST_P(PixelKernels, RowsAtEveryOffset) {
    // All 256 pairs of alignments on one shape. The stride of 96 is a multiple of 16, so the three
    // rows share the destination alignment under test.
    for (size_t srcOffset = 0; srcOffset < 16; ++srcOffset)
        for (size_t dstOffset = 0; dstOffset < 16; ++dstOffset)
            checkRows(Convert12b16bOfs, {40, 3, 96}, srcOffset, dstOffset);
}

TEST_P(PixelKernels, RowsExampleLeavesLineEndsAlone) {
    // Width 40, 3 rows, stride 100: 80 bytes at 0, 100 and 200; bytes 80..99
    // of every 100-byte line keep their contents.
    const Bytes packed = randomBytes(40 * 3 / 2 * 3, 11);
    ExactBuffer src(packed, 1);
    // 300 bytes take in the end of the last line too, so the 20 bytes after row 2 are checked like
    // the others.
    GuardedArea area(300);
    ASSERT_EQ(Convert12b16bOfs(src.data(), area.at(3), 40, 3, 100), 0);
    const Bytes after = area.contents();
    for (size_t line = 0; line < 3; ++line) {
        const size_t start = area.guard() + 3 + 100 * line;
        const Bytes row = unpack12Reference(src.data() + 60 * line, 40);
        EXPECT_TRUE(std::equal(row.begin(), row.end(), after.begin() + start)) << "line " << line;
        EXPECT_TRUE(std::all_of(after.begin() + start + 80, after.begin() + start + 100,
                                [](uint8_t b) { return b == kFill; }))
            << "line " << line;
    }
}

TEST_P(PixelKernels, RowsWithRowStrideEqualContiguous) {
    // 96 * 5 is 480 pixels, a multiple of 32 as the contiguous call needs. A stride of 192 bytes
    // leaves no gaps, so both calls must fill the same bytes.
    const int32_t width = 96, rows = 5;
    const Bytes packed = randomBytes(size_t(width * rows) / 2 * 3, 12);
    ExactBuffer src(packed, 0);
    alignas(16) uint16_t contiguous[width * rows], strided[width * rows];
    ASSERT_EQ(Convert12b16b(src.data(), contiguous, width * rows), 0);
    ASSERT_EQ(Convert12b16bOfs(src.data(), strided, width, rows, 2 * width), 0);
    EXPECT_EQ(std::memcmp(contiguous, strided, sizeof contiguous), 0);
}

TEST_P(PixelKernels, AlignedRowVariantMatchesRows) {
    int variant = 0;
    for (int32_t width : {24, 48, 72, 96, 120, 240, 1008}) {
        for (int32_t rows : {1, 2, 3, 4, 5, 9}) {
            const int32_t row = 2 * width;
            // Aligned strides take the streaming-load path; the others, and
            // misaligned pointers, the row path. Both must give the same bytes.
            for (int32_t stride : {row, row + 16, row + 64, 0, -row, -(row + 32), row + 8, row + 3, -(row + 2)}) {
                ++variant;
                // Both pointers are 64-byte aligned here, so the stride alone decides which path
                // is taken. The widths are multiples of 24, so a row is a multiple of 48 bytes and
                // therefore of 16.
                checkRows(Convert12b16bOfs2, {width, rows, stride}, 0, 0);
                // The source offset runs from 1 to 15 and is never 0, so this second call has a
                // misaligned source even where the stride is aligned.
                checkRows(Convert12b16bOfs2, {width, rows, stride}, size_t(variant % 15) + 1,
                          size_t(variant * 3 % 16));
            }
        }
    }
}

TEST_P(PixelKernels, AlignedRowVariantStopsAtTheSourceEnd) {
    // Whole 96-pixel cycles up to the last byte, and cycles followed by one
    // to three units; the source ends at an unreadable page.
    const RowGeometry cases[] = {{24, 4, 48}, {24, 5, 48}, {24, 6, 48}, {24, 7, 48}, {24, 8, 48},
                                 {96, 1, 192}, {96, 3, 192}, {48, 3, 96}, {240, 2, 480}};
    // 96 pixels are 144 source bytes, or nine 16-byte loads. 24 pixels by 4 rows is one such
    // cycle; 5, 6 and 7 rows leave one, two and three units of 24 pixels over, and 8 rows make two
    // cycles.
    for (const RowGeometry &g : cases) {
        SCOPED_TRACE(testing::Message() << "width " << g.width << ", rows " << g.rows);
        const Bytes packed = randomBytes(size_t(g.width) / 2 * 3 * size_t(g.rows), uint32_t(g.width + g.rows));
        PageEndSource src(packed);
        GuardedArea area(g.span());
        // Source, destination and strides are all multiples of 16, as the streaming-load path
        // needs. The strides are positive, so at(0) is the start of row 0.
        ASSERT_EQ(Convert12b16bOfs2(src.data(), area.at(0), g.width, g.rows, g.stride), 0);
        ASSERT_EQ(area.contents(), rowsReference(src.data(), g, area, 0));
    }
}

TEST_P(PixelKernels, LargeFramesIntoStridedRows) {
    // Outputs past the streaming threshold: aligned rows, rows that step
    // through every even and odd misalignment, a negative stride.
    const int32_t width = 4096, rows = int32_t(pixel::kStreamThreshold / 8192) + 4;
    // A row is 8192 bytes, so dividing the threshold by 8192 and adding 4 rows puts the output
    // above it.
    checkRows(Convert12b16bOfs, {width, rows, 2 * width + 64}, 0, 0);
    // The odd stride moves each row one byte further from alignment than the row before.
    checkRows(Convert12b16bOfs, {width, rows, 2 * width + 1}, 5, 3);
    // 4080 is 170 units of 24 pixels. A row is 8160 bytes and the stride -8192, a multiple of 16,
    // so the rows stay aligned.
    checkRows(Convert12b16bOfs2, {4080, rows + 8, -(2 * 4080 + 32)}, 0, 0);
}

// The kernels called directly with streaming stores, at sizes far below the
// threshold: every destination alignment the kernels may meet.
TEST_P(PixelKernels, StreamingStoresGiveTheSameBytes) {
    // These are the kernels SetUp forced. Calling them directly goes past the count and alignment
    // checks of the exported functions, so counts such as 8 or 40 pixels can be tried.
    const pixel::Kernels &kernels = pixel::kernels.active();
    for (size_t pixels : {size_t(8), size_t(16), size_t(24), size_t(40), size_t(64), size_t(72), size_t(1000)}) {
        const Bytes packed = randomBytes(pixels / 2 * 3, uint32_t(pixels));
        ExactBuffer src(packed, 7);
        for (size_t dstOffset = 0; dstOffset < 32; ++dstOffset) {
            SCOPED_TRACE(testing::Message() << pixels << " pixels, dst +" << dstOffset);
            GuardedArea area(pixels * 2);
            // The final true asks for streaming stores. Offsets 0 to 31 give every position within
            // a 32-byte vector, so unaligned leading and trailing parts are met at both vector
            // widths.
            kernels.unpack12(src.data(), area.at(dstOffset), pixels, true);
            ASSERT_EQ(area.contents(), area.expectedWith(dstOffset, unpack12Reference(src.data(), pixels)));
        }
    }
    for (size_t pixels : {size_t(32), size_t(64), size_t(96), size_t(32 * 9)}) {
        const Bytes packed = randomBytes(pixels / 2, uint32_t(pixels));
        ExactBuffer src(packed, 16);
        for (size_t dstOffset : {size_t(0), size_t(16), size_t(32), size_t(48)}) {
            GuardedArea area(pixels);
            kernels.unpack4(src.data(), area.at(dstOffset), pixels, true);
            ASSERT_EQ(area.contents(), area.expectedWith(dstOffset, unpack4Reference(packed, pixels)));
        }
    }
    // split32 counts blocks of 64 bytes, not bytes, so the reference below is given 64 * blocks.
    for (size_t blocks = 1; blocks <= 9; ++blocks) {
        const Bytes words = randomBytes(64 * blocks, uint32_t(blocks));
        ExactBuffer src(words, 0);
        for (size_t dstOffset : {size_t(0), size_t(16), size_t(32), size_t(48)}) {
            GuardedArea area(64 * blocks);
            kernels.split32(src.data(), area.at(dstOffset), blocks, true);
            ASSERT_EQ(area.contents(), area.expectedWith(dstOffset, split32Reference(words, int32_t(64 * blocks))));
        }
    }
    for (int32_t rows : {1, 3, 4, 5}) {
        const RowGeometry g{48, rows, 2 * 48 + 16};
        const Bytes packed = randomBytes(size_t(g.width) / 2 * 3 * size_t(rows), uint32_t(rows));
        ExactBuffer src(packed, 0);
        GuardedArea area(g.span());
        // The width is passed in units of 24 pixels, so 2 stands for the 48 pixels of g. The
        // stride of 112 bytes is a multiple of 16, which keeps each row aligned.
        kernels.unpack12Rows(src.data(), area.at(0), 2, size_t(rows), g.stride, true);
        ASSERT_EQ(area.contents(), rowsReference(src.data(), g, area, 0));
    }
}

// The suite is made once per name the library reports as supported, so an implementation it does
// not list for this machine gets no tests.
INSTANTIATE_TEST_SUITE_P(Implementations, PixelKernels, ::testing::ValuesIn(pixel::kernels.supportedNames()),
                         implementationName);

// ---- entry points and names ----

TEST(PixelEntryPoints, ForwardArgumentsAndStatuses) {
    // 960 bytes are the packed source of 640 pixels, the largest count below, whose 16-bit output
    // fills the 1280-byte buffers exactly.
    const Bytes packed = randomBytes(960, 21);
    ExactBuffer src(packed, 0);
    alignas(16) uint8_t viaEntry[1280], viaWorker[1280];
    // 640 is valid for all the functions. 33 is refused by the Convert calls that take a count and
    // holds no whole block for Shuffle32Bit, and 0 is the empty call.
    for (int32_t count : {640, 33, 0}) {
        // Both buffers are cleared once per count, not between calls. Each pair of calls writes
        // over the same earlier contents, so the buffers must stay equal throughout.
        std::memset(viaEntry, 0, sizeof viaEntry);
        std::memset(viaWorker, 0, sizeof viaWorker);
        EXPECT_EQ(KV_Convert12b16b(src.data(), viaEntry, count), Convert12b16b(src.data(), viaWorker, count));
        EXPECT_EQ(std::memcmp(viaEntry, viaWorker, sizeof viaEntry), 0);
        EXPECT_EQ(KV_Convert12b16bOfs(src.data(), viaEntry, 40, 3, 96), Convert12b16bOfs(src.data(), viaWorker, 40, 3, 96));
        EXPECT_EQ(std::memcmp(viaEntry, viaWorker, sizeof viaEntry), 0);
        EXPECT_EQ(KV_Convert4b8b(src.data(), viaEntry, count), Convert4b8b(src.data(), viaWorker, count));
        EXPECT_EQ(std::memcmp(viaEntry, viaWorker, sizeof viaEntry), 0);
        EXPECT_EQ(KV_Shuffle32Bit(src.data(), viaEntry, count), Shuffle32Bit(src.data(), viaWorker, count));
        EXPECT_EQ(std::memcmp(viaEntry, viaWorker, sizeof viaEntry), 0);
    }
    // These fix the actual status values, since comparing the two sets of functions would miss an
    // error they share. Misalignment is -2 for the Convert calls but -1 for Shuffle32Bit.
    EXPECT_EQ(KV_Convert12b16b(src.data(), viaEntry + 8, 32), -2);
    EXPECT_EQ(KV_Convert12b16bOfs(src.data(), viaEntry, 12, 1, 24), -1);
    EXPECT_EQ(KV_Convert4b8b(src.data() + 8, viaEntry, 32), -2);
    EXPECT_EQ(KV_Shuffle32Bit(src.data() + 4, viaEntry, 64), -1);
}

TEST(PixelImplementations, ScalarReferenceIsAlwaysThere) {
    const std::vector<std::string> names = pixel::kernels.supportedNames();
    // This has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "scalar");
    // An unknown name must be refused with false; the check in SetUp depends on that.
    EXPECT_FALSE(pixel::kernels.force("no-such-kernel"));
}

TEST(PixelAbi, NamesAreExported) {
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // names that were not found.
    EXPECT_EQ(tavrix::test::missingExports({"Convert12b16b", "Convert12b16bOfs", "Convert12b16bOfs2", "Convert4b8b",
                                            "Shuffle32Bit", "KV_Convert12b16b", "KV_Convert12b16bOfs",
                                            "KV_Convert4b8b", "KV_Shuffle32Bit"}),
              std::vector<std::string>{});
}

} // namespace
