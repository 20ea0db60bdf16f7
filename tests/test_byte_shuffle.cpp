// The byte shuffle: fixed vectors of the layout, the cases that write
// nothing, and every implementation against a plain double loop on many
// element sizes, counts, leftovers and alignments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "codec/H5Zshuffle.h"
#include "libTavrix.h"

namespace {

// Each value equals its index while the count stays at or below 256, so a shuffled result reads
// directly as a list of source positions.
std::vector<uint8_t> counting(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// The oracle: planes by a plain double loop, leftovers copied, and nothing
// written for element sizes below 2 or fewer than two elements.
std::vector<uint8_t> referenceShuffle(const uint8_t *src, std::vector<uint8_t> dst, uint32_t elementSize) {
    // dst arrives by value with the caller's fill, and its size stands for the byte count. The
    // early returns therefore hand that fill back unchanged, which is what a shuffle that writes
    // nothing must leave.
    const size_t byteCount = dst.size();
    if (elementSize < 2) return dst;
    const size_t n = byteCount / elementSize;
    if (n < 2) return dst;
    // Byte i of element j lands at i * n + j. With 11 bytes and element size 4, n is 2, so src[5],
    // byte 1 of element 1, goes to dst[3]; the loop below then copies bytes 8 to 10 in place.
    for (size_t i = 0; i < elementSize; ++i)
        for (size_t j = 0; j < n; ++j) dst[i * n + j] = src[j * elementSize + i];
    for (size_t k = n * elementSize; k < byteCount; ++k) dst[k] = src[k];
    return dst;
}

// A buffer of exactly `size` bytes behind `offset` bytes of padding, so that
// the sanitizer sees any access past its end and the start has an odd
// alignment.
struct ExactBuffer {
    // The data initializer reads storage, so storage must stay declared first: members are
    // initialized in declaration order. The array starts uninitialized, and the user has to fill
    // it before reading.
    ExactBuffer(size_t offset, size_t size) : storage(new uint8_t[offset + size]), data(storage.get() + offset) {}
    std::unique_ptr<uint8_t[]> storage;
    uint8_t *data;
};

} // namespace

TEST(ByteShuffle, ElevenBytesOfFourByteElementsKeepTheirLeftovers) {
    std::vector<uint8_t> src = counting(11), dst(11, 0xEE);
    EXPECT_EQ(KV_ByteShuffle(src.data(), dst.data(), 11, 4), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0, 4, 1, 5, 2, 6, 3, 7, 8, 9, 10}));
}

TEST(ByteShuffle, TwelveBytesOfTwoByteElementsGiveEvenThenOddBytes) {
    std::vector<uint8_t> src = counting(12), dst(12, 0xEE);
    EXPECT_EQ(H5Z_filter_shuffle(src.data(), dst.data(), 12, 2), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}));
}

TEST(ByteShuffle, WritesNothingWithoutTwoWholeElements) {
    struct Case {
        uint32_t byteCount, elementSize;
    };
    // Sizes 0 and 1 have nothing to regroup. The other pairs hold at most one whole element: 7/4,
    // 3/2 and 31/16 give 1, and 0/4 gives 0.
    const Case cases[] = {{16, 1}, {16, 0}, {7, 4}, {0, 4}, {3, 2}, {31, 16}, {1, 0}};
    std::vector<uint8_t> src = counting(32);
    for (const Case &c : cases) {
        // The destination is longer than every byteCount above, so a write past the stated length
        // shows up as well. The return value is 0 here as in a real shuffle, so only the fill
        // tells the two apart.
        std::vector<uint8_t> dst(32, 0xEE);
        EXPECT_EQ(KV_ByteShuffle(src.data(), dst.data(), c.byteCount, c.elementSize), 0);
        EXPECT_EQ(dst, std::vector<uint8_t>(32, 0xEE)) << c.byteCount << " bytes, element size " << c.elementSize;
    }
}

TEST(ByteShuffle, EveryNameIsExported) {
    EXPECT_EQ(tavrix::test::missingExports({"H5Z_filter_shuffle", "KV_ByteShuffle"}), std::vector<std::string>{});
}

TEST(ByteShuffle, ScalarIsAlwaysAvailableAndVectorKernelsWhenTheCpuHasThem) {
    std::vector<std::string> names = tavrix::codec::shuffle::kernels.supportedNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "scalar");
    auto listed = [&names](const char *name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_EQ(listed("ssse3"), tavrix::cpu::detected().ssse3);
    // The avx2 kernel is expected only when both CPU flags are set, unlike ssse3, which depends on
    // one.
    EXPECT_EQ(listed("avx2"), tavrix::cpu::detected().avx2 && tavrix::cpu::detected().avx);
    EXPECT_FALSE(tavrix::codec::shuffle::kernels.force("no-such-kernel"));
}

class ShuffleImplementation : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // A false result from force means the kernel cannot be selected; skipping here keeps the
        // test body from running with some other kernel under this name.
        if (!tavrix::codec::shuffle::kernels.force(GetParam().c_str()))
            GTEST_SKIP() << GetParam() << " does not run on this CPU";
    }
    // The forced choice sits in the shared kernels object and would otherwise carry over into
    // later tests of the same process.
    void TearDown() override { tavrix::codec::shuffle::kernels.force(nullptr); }

    // Shuffles n elements plus `leftover` bytes at the given alignments and
    // compares with the oracle, bytes the shuffle must not write included.
    static void expectLikeReference(uint32_t elementSize, uint32_t n, uint32_t leftover, size_t srcOffset,
                                    size_t dstOffset, std::mt19937 &random) {
        const uint32_t byteCount = elementSize * n + leftover;
        ExactBuffer src(srcOffset, byteCount), dst(dstOffset, byteCount);
        for (uint32_t i = 0; i < byteCount; ++i) src.data[i] = static_cast<uint8_t>(random());
        // The same fill goes into the oracle's starting buffer, so the cases that write nothing
        // compare equal and a byte the shuffle misses differs unless its true value is 0xEE.
        std::memset(dst.data, 0xEE, byteCount);
        std::vector<uint8_t> expected =
            referenceShuffle(src.data, std::vector<uint8_t>(byteCount, 0xEE), elementSize);
        EXPECT_EQ(H5Z_filter_shuffle(src.data, dst.data, byteCount, elementSize), 0);
        // Scanning by hand reports one index instead of printing buffers that reach 1,114,145
        // bytes (17 * 65537 + 16). The index equals byteCount when everything matches, also for an
        // empty buffer.
        size_t firstDifference = 0;
        while (firstDifference < byteCount && dst.data[firstDifference] == expected[firstDifference])
            ++firstDifference;
        ASSERT_EQ(firstDifference, byteCount)
            << "first wrong byte; element size " << elementSize << ", " << n << " elements, " << leftover << " leftover, offsets "
            << srcOffset << "/" << dstOffset;
    }
};

TEST_P(ShuffleImplementation, MatchesPlainLoopForSmallCounts) {
    std::mt19937 random(7);
    for (uint32_t elementSize = 1; elementSize <= 17; ++elementSize) {
        for (uint32_t n = 0; n <= 40; ++n) {
            // The largest leftover is elementSize - 1, since one more byte would complete another
            // element. For element size 4 the values are 0, 2 and 3.
            for (uint32_t leftover : {0u, elementSize / 2, elementSize - 1}) {
                if (leftover >= elementSize && elementSize > 0) continue;
                expectLikeReference(elementSize, n, leftover, n % 3, (n + elementSize) % 5, random);
                // A failed ASSERT in the helper returns only from the helper, so the loops have to
                // stop themselves.
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST_P(ShuffleImplementation, MatchesPlainLoopForLargeCounts) {
    std::mt19937 random(11);
    // These counts sit just below, at and just above 64, and slightly past 4096 and 65536, so
    // block loops are left with tails of different lengths.
    const uint32_t counts[] = {63, 64, 65, 1000, 4099, 65537};
    for (uint32_t elementSize = 1; elementSize <= 17; ++elementSize) {
        for (uint32_t n : counts) {
            expectLikeReference(elementSize, n, elementSize - 1, (n + elementSize) % 7, n % 3, random);
            if (HasFatalFailure()) return;
        }
    }
}

// The names are listed outright rather than taken from supportedNames, so a kernel this CPU lacks
// is reported as skipped instead of vanishing from the run.
INSTANTIATE_TEST_SUITE_P(Kernels, ShuffleImplementation, testing::Values("avx2", "ssse3", "scalar"),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });
