// The LZ4, LZF and zlib entry points: round trips at the output bounds, the
// bound formulas, and the failure results. Every buffer is an exactly sized
// heap block, so the sanitizer build sees any byte read or written past a
// length or a capacity.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "SyntheticFrame.h"
#include "libTavrix.h"

namespace {

// A heap block of exactly `size` bytes (none for 0, but a valid pointer).
struct Exact {
    explicit Exact(size_t size) : bytes(new uint8_t[size]), size(size) {}
    Exact(const uint8_t *from, size_t size) : Exact(size) {
        if (size > 0) std::memcpy(bytes.get(), from, size);
    }
    uint8_t *data() { return bytes.get(); }
    std::vector<uint8_t> vector() const { return std::vector<uint8_t>(bytes.get(), bytes.get() + size); }
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

// ---- the codecs behind one interface ----
// compress: bytes written, 0 on failure. decompress: bytes decoded, or a
// negative number (LZ4) or 0 (LZF, zlib) on failure.
struct Codec {
    const char *name;
    uint64_t (*bound)(uint32_t length);
    uint32_t (*compress)(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t capacity);
    int64_t (*decompress)(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t capacity);
    bool failsOnShortIncompressible;  // the bound is too small below 500 bytes
};

template <int Level>
uint32_t compressZlib(const uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t capacity) {
    return KV_CompressZLIB(src, srcLen, dst, capacity, Level);
}

const Codec kCodecs[] = {
    {"lz4", [](uint32_t n) -> uint64_t { return uint32_t(KV_CmpBufSzLZ4(int32_t(n))); },
     [](const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c) -> uint32_t {
         return uint32_t(KV_CompressLZ4(s, int32_t(n), d, int32_t(c)));
     },
     [](const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c) -> int64_t {
         return KV_DecompressLZ4(s, int32_t(n), d, int32_t(c));
     },
     false},
    {"lzf", [](uint32_t n) -> uint64_t { return KV_CmpBufSzLZF(n); },
     [](const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c) { return KV_CompressLZF(s, n, d, c); },
     [](const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c) -> int64_t { return KV_DecompressLZF(s, n, d, c); },
     true},
    {"zlib_default", KV_CmpBufSzZLIB, compressZlib<-1>,
     [](const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c) -> int64_t { return KV_DecompressZLIB(s, n, d, c); },
     false},
    {"zlib_level0", KV_CmpBufSzZLIB, compressZlib<0>,
     [](const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c) -> int64_t { return KV_DecompressZLIB(s, n, d, c); },
     false},
    {"zlib_level1", KV_CmpBufSzZLIB, compressZlib<1>,
     [](const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c) -> int64_t { return KV_DecompressZLIB(s, n, d, c); },
     false},
    {"zlib_level9", KV_CmpBufSzZLIB, compressZlib<9>,
     [](const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c) -> int64_t { return KV_DecompressZLIB(s, n, d, c); },
     false},
};

// ---- the inputs ----
struct Input {
    const char *name;
    std::vector<uint8_t> (*make)();
    bool incompressible;
};

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

std::vector<uint8_t> detectorFrame() {
    tavrix::samples::Frame32 frame = tavrix::samples::makeDetectorFrame32(256, 256, 3);
    std::vector<uint8_t> bytes(frame.pixels.size() * 4);
    std::memcpy(bytes.data(), frame.pixels.data(), bytes.size());
    return bytes;
}

const Input kInputs[] = {
    {"empty", [] { return std::vector<uint8_t>(); }, true},
    {"one_byte", [] { return std::vector<uint8_t>{0x5A}; }, true},
    {"random_17", [] { return randomBytes(17, 1); }, true},
    {"random_499", [] { return randomBytes(499, 2); }, true},
    {"random_64KiB", [] { return randomBytes(65536, 3); }, false},  // long enough for every bound
    {"one_value_64KiB", [] { return std::vector<uint8_t>(65536, 0x11); }, false},
    {"pattern_100003",
     [] {
         std::vector<uint8_t> bytes(100003);
         for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>("detector"[i % 8]);
         return bytes;
     },
     false},
    {"detector_frame_256x256", detectorFrame, false},
};

struct RoundTripCase {
    const Codec *codec;
    const Input *input;
};

std::vector<RoundTripCase> allRoundTrips() {
    std::vector<RoundTripCase> cases;
    for (const Codec &codec : kCodecs)
        for (const Input &input : kInputs) cases.push_back({&codec, &input});
    return cases;
}

// Test listings show codec and input, not pointer bytes.
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.codec->name << " on " << c.input->name; }

class BlockCodecRoundTrip : public testing::TestWithParam<RoundTripCase> {};

} // namespace

TEST_P(BlockCodecRoundTrip, RestoresAtTheBoundAndFailsOneByteShort) {
    const Codec &codec = *GetParam().codec;
    const Input &input = *GetParam().input;
    std::vector<uint8_t> data = input.make();
    const uint32_t length = static_cast<uint32_t>(data.size());
    Exact src(data.data(), length);

    Exact packed(static_cast<size_t>(codec.bound(length)));
    uint32_t packedSize = codec.compress(src.data(), length, packed.data(), static_cast<uint32_t>(packed.size));
    if (codec.failsOnShortIncompressible && input.incompressible) {
        // LZF: no output for an empty source, and the bound is too small for
        // short data it cannot compress.
        EXPECT_EQ(packedSize, 0u);
        return;
    }
    ASSERT_GT(packedSize, 0u);
    ASSERT_LE(packedSize, packed.size);

    Exact restored(length);
    EXPECT_EQ(codec.decompress(packed.data(), packedSize, restored.data(), length), int64_t(length));
    EXPECT_EQ(restored.vector(), data);

    // The same data into one byte less than it needs, both ways.
    Exact tooSmallPacked(packedSize - 1);
    EXPECT_EQ(codec.compress(src.data(), length, tooSmallPacked.data(), packedSize - 1), 0u);
    if (length > 0) {
        Exact tooSmallRestored(length - 1);
        errno = 0;
        int64_t result = codec.decompress(packed.data(), packedSize, tooSmallRestored.data(), length - 1);
        if (std::string(codec.name) == "lz4") {
            EXPECT_LT(result, 0);
        } else {
            EXPECT_EQ(result, 0);
        }
        if (std::string(codec.name) == "lzf") {
            EXPECT_EQ(errno, E2BIG);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, BlockCodecRoundTrip, testing::ValuesIn(allRoundTrips()),
                         [](const testing::TestParamInfo<RoundTripCase> &info) {
                             return std::string(info.param.codec->name) + "_" + info.param.input->name;
                         });

TEST(BlockCodecBounds, FollowTheirFormulasAndWrap) {
    struct Lz4Case {
        int32_t length, bound;
    };
    const Lz4Case lz4[] = {{0, 16},     {255, 272},   {-255, -240}, {1000, 1019},
                           {254, 270},  {-1, 15},     {0x7E000000, 0x7E000000 + 0x7E000000 / 255 + 16},
                           {INT32_MAX, int32_t(uint32_t(INT32_MAX) + uint32_t(INT32_MAX / 255) + 16u)}};
    for (const Lz4Case &c : lz4) EXPECT_EQ(KV_CmpBufSzLZ4(c.length), c.bound) << c.length;

    struct LzfCase {
        uint32_t length, bound;
    };
    const LzfCase lzf[] = {{0, 0},       {99, 99},     {100, 104}, {199, 203},
                           {1000, 1040}, {UINT32_MAX, UINT32_MAX + 4u * (UINT32_MAX / 100u)}};
    for (const LzfCase &c : lzf) EXPECT_EQ(KV_CmpBufSzLZF(c.length), c.bound) << c.length;

    for (uint32_t length : {0u, 1u, 1000u, 1u << 24, UINT32_MAX})
        EXPECT_EQ(KV_CmpBufSzZLIB(length), compressBound(length)) << length;
    EXPECT_GT(KV_CmpBufSzZLIB(UINT32_MAX), uint64_t(UINT32_MAX));  // returned whole, not cut to 32 bits
}

TEST(BlockCodecFailures, LzfCannotFitFiftyIncompressibleBytesIntoItsBound) {
    std::vector<uint8_t> data = randomBytes(50, 9);
    Exact src(data.data(), 50), dst(KV_CmpBufSzLZF(50));
    ASSERT_EQ(dst.size, 50u);
    EXPECT_EQ(KV_CompressLZF(src.data(), 50, dst.data(), 50), 0u);
    EXPECT_EQ(KV_CompressLZF(src.data(), 50, dst.data(), 0), 0u);  // zero capacity
}

TEST(BlockCodecFailures, ZlibRefusesLevelTen) {
    std::vector<uint8_t> data(1000, 7);
    Exact src(data.data(), data.size()), dst(static_cast<size_t>(KV_CmpBufSzZLIB(1000)));
    EXPECT_EQ(KV_CompressZLIB(src.data(), 1000, dst.data(), static_cast<uint32_t>(dst.size), 10), 0u);
    EXPECT_EQ(KV_CompressZLIB(src.data(), 1000, dst.data(), static_cast<uint32_t>(dst.size), -2), 0u);
}

TEST(BlockCodecFailures, Lz4RefusesNegativeLengths) {
    std::vector<uint8_t> data(100, 3);
    Exact src(data.data(), data.size()), dst(200);
    EXPECT_EQ(KV_CompressLZ4(src.data(), 100, dst.data(), -1), 0);
    EXPECT_EQ(KV_CompressLZ4(src.data(), -1, dst.data(), 200), 0);
    int32_t packed = KV_CompressLZ4(src.data(), 100, dst.data(), 200);
    ASSERT_GT(packed, 0);
    Exact restored(100);
    EXPECT_LT(KV_DecompressLZ4(dst.data(), packed, restored.data(), -1), 0);
    EXPECT_LT(KV_DecompressLZ4(dst.data(), -1, restored.data(), 100), 0);
}

namespace {

// A valid block, stream or LZF data of 4000 compressible bytes, then cut or
// damaged.
std::vector<uint8_t> packWith(const Codec &codec) {
    std::vector<uint8_t> data(4000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * i) >> 5);
    std::vector<uint8_t> packed(static_cast<size_t>(codec.bound(4000)));
    uint32_t size = codec.compress(data.data(), 4000, packed.data(), static_cast<uint32_t>(packed.size()));
    packed.resize(size);
    return packed;
}

struct Damage {
    const char *name;
    std::vector<uint8_t> (*apply)(std::vector<uint8_t> packed);
};

const Damage kDamages[] = {
    {"cut_in_half", [](std::vector<uint8_t> p) { p.resize(p.size() / 2); return p; }},
    {"last_byte_missing", [](std::vector<uint8_t> p) { p.pop_back(); return p; }},
    {"first_byte_flipped", [](std::vector<uint8_t> p) { p[0] ^= 0xFF; return p; }},
    {"garbage", [](std::vector<uint8_t>) { return std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}; }},
};

} // namespace

TEST(BlockCodecFailures, DamagedInputFailsWithoutWritingPastTheCapacity) {
    const Codec *codecs[] = {&kCodecs[0], &kCodecs[1], &kCodecs[2]};
    for (const Codec *codec : codecs) {
        for (const Damage &damage : kDamages) {
            std::vector<uint8_t> damaged = damage.apply(packWith(*codec));
            Exact src(damaged.data(), damaged.size()), dst(4000);
            errno = 0;
            int64_t result = codec->decompress(src.data(), static_cast<uint32_t>(src.size), dst.data(), 4000);
            // Some damage leaves a shorter valid block; what must never happen
            // is a full-length success.
            if (std::string(codec->name) == "lz4") {
                EXPECT_LT(result, 4000) << codec->name << " " << damage.name;
            } else {
                EXPECT_EQ(result, 0) << codec->name << " " << damage.name;
            }
        }
    }
    // Damage with a known outcome: LZF back references before the start and
    // literals cut off are corrupt data.
    const std::vector<uint8_t> corruptLzf[] = {{0x20, 0x00}, {0x05, 'a'}, {0x00, 'a', 0xE0}};
    for (const std::vector<uint8_t> &data : corruptLzf) {
        Exact src(data.data(), data.size()), dst(64);
        errno = 0;
        EXPECT_EQ(KV_DecompressLZF(src.data(), static_cast<uint32_t>(src.size), dst.data(), 64), 0u);
        EXPECT_EQ(errno, EINVAL);
    }
    // An LZ4 match reaching back before the start of the output.
    const uint8_t badOffset[] = {0x10, 'a', 0xFF, 0xFF, 0x00};
    Exact src(badOffset, sizeof badOffset), dst(64);
    EXPECT_LT(KV_DecompressLZ4(src.data(), int32_t(src.size), dst.data(), 64), 0);
}

namespace {

// Bytes placed so that they end where an unreadable page begins. The
// dependencies are not built with the sanitizer, so only a fault here shows
// a byte that they read past srcLen.
class PageEnd {
public:
    PageEnd() : page_(size_t(sysconf(_SC_PAGESIZE))) {
        void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = map == MAP_FAILED ? nullptr : static_cast<uint8_t *>(map);
        if (base_ != nullptr && mprotect(base_ + page_, page_, PROT_NONE) != 0) {
            munmap(base_, 2 * page_);
            base_ = nullptr;
        }
    }
    ~PageEnd() {
        if (base_ != nullptr) munmap(base_, 2 * page_);
    }
    bool ready() const { return base_ != nullptr; }
    const uint8_t *place(const std::vector<uint8_t> &bytes) {
        uint8_t *at = base_ + page_ - bytes.size();
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }

private:
    size_t page_;
    uint8_t *base_;
};

} // namespace

TEST(BlockCodecFailures, ShortSourcesAreNotReadPastTheirEnd) {
    PageEnd guard;
    ASSERT_TRUE(guard.ready());
    for (const Codec &codec : kCodecs) {
        for (uint32_t length = 0; length <= 3; ++length) {
            SCOPED_TRACE(std::string(codec.name) + ", " + std::to_string(length) + " bytes");
            const std::vector<uint8_t> data = randomBytes(length, length + 40);
            std::vector<uint8_t> packed(64), restored(64);
            const uint32_t size = codec.compress(guard.place(data), length, packed.data(), 64);
            if (size > 0 && length > 0) {
                packed.resize(size);
                ASSERT_EQ(codec.decompress(guard.place(packed), size, restored.data(), length), int64_t(length));
                restored.resize(length);
                EXPECT_EQ(restored, data);
            }
            // The raw bytes taken for a block: any result, but no read past them.
            codec.decompress(guard.place(data), length, restored.data(), 64);
        }
    }
    // What LZF gives for these: one byte is a literal run of one, no data are
    // corrupt data.
    uint8_t out[8] = {};
    EXPECT_EQ(KV_CompressLZF(guard.place({0x5A}), 1, out, sizeof out), 2u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x5A);
    errno = 0;
    EXPECT_EQ(KV_DecompressLZF(guard.place({}), 0, out, sizeof out), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(BlockCodecs, EveryNameIsExported) {
    EXPECT_EQ(tavrix::test::missingExports({"KV_CompressLZ4", "KV_DecompressLZ4", "KV_CmpBufSzLZ4", "KV_CompressLZF",
                                            "KV_DecompressLZF", "KV_CmpBufSzLZF", "KV_CompressZLIB",
                                            "KV_DecompressZLIB", "KV_CmpBufSzZLIB"}),
              std::vector<std::string>{});
}
