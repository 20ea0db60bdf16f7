// Detector statistics: ROI statistics of index-list regions and the raw
// image moments with their work buffer.
//
// Oracles: the worked values of the formats, a plain in-order reference of
// each ROI worker (bit for bit: the library's walk prefetches and gathers
// scattered chunks band by band, and must not change a single rounding),
// the scalar moments kernel against every vector kernel, and independent
// double-precision computations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AbiCheck.h"
#include "libTavrix.h"
#include "stats/Statistics.h"
#include "stats/WalkChooser.h"

namespace {

using tavrix::stats::RawMoments;

uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A float that no worker writes, to see which slots were left alone.
const float kUntouched = -12345.5f;

// ---- ROI statistics: the plain definition, entry by entry in list order ----

struct RoiInput {
    std::vector<uint32_t> pixels;
    std::vector<uint32_t> indices;
    std::vector<float> weights;
    std::vector<uint32_t> sizes;
};

float f(uint64_t value) { return static_cast<float>(value); }

std::vector<float> referenceRoi(const RoiInput &in, int selector) {
    const uint32_t regions = uint32_t(in.sizes.size());
    std::vector<float> out(selector == 2 ? 2 * regions : regions);
    float marker;
    const uint32_t markerBits = 0x7FC00000u;
    std::memcpy(&marker, &markerBits, sizeof marker);
    uint32_t p = 0;
    for (uint32_t r = 0; r < regions; ++r) {
        const uint32_t s = in.sizes[r];
        if (s == 0) {
            out[r] = marker;
            if (selector == 2) out[regions + r] = marker;
            continue;
        }
        uint64_t sum = 0, squares = 0;
        float acc = 0.0f;
        for (uint32_t q = p; q < p + s; ++q) {
            const uint64_t v = in.pixels[in.indices[q]];
            sum += v;
            squares += v * v;
            if (selector == 1) {
                float t = f(v) * in.weights[q];
                acc = acc + t;
            }
        }
        p += s;
        if (selector == 1) {
            out[r] = acc / f(s);
        } else {
            const float n = f(s);
            const float mean = f(sum) / n;
            out[r] = mean;
            if (selector == 2) {
                const float k = n / (n - 1.0f);
                const float m2 = f(squares) / n;
                const float meanSquared = mean * mean;
                const float d = m2 - meanSquared;
                out[regions + r] = std::sqrt(k * d);
            }
        }
    }
    return out;
}

std::vector<float> runRoi(const RoiInput &in, int selector, int32_t *status = nullptr) {
    const uint32_t regions = uint32_t(in.sizes.size());
    std::vector<float> out(selector == 2 ? 2 * regions : regions, kUntouched);
    const int32_t result =
        KV_ProcessRoiStatistics(in.pixels.data(), in.indices.data(), in.weights.data(), uint32_t(in.indices.size()),
                                in.sizes.data(), regions, out.data(), selector);
    if (status != nullptr) *status = result;
    else EXPECT_EQ(result, 0);
    return out;
}

// Bit for bit, NaN patterns included.
void expectSameBits(const std::vector<float> &actual, const std::vector<float> &expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_EQ(bitsOf(actual[i]), bitsOf(expected[i])) << "slot " << i << ": " << actual[i] << " vs " << expected[i];
}

// Each entry position p names pixel p + 1 holding the value 10 * p + 7, so
// that every list position has its own value and weight.
RoiInput layoutInput(const std::vector<uint32_t> &sizes) {
    RoiInput in;
    in.sizes = sizes;
    uint32_t total = 0;
    for (uint32_t s : sizes) total += s;
    in.pixels.assign(total + 1, 0);
    for (uint32_t p = 0; p < total; ++p) {
        in.indices.push_back(p + 1);
        in.pixels[p + 1] = 10 * p + 7;
        in.weights.push_back(0.25f + 0.5f * float(p % 5));
    }
    in.indices.shrink_to_fit();  // no slack behind the list for a stray read
    return in;
}

RoiInput randomInput(std::mt19937 &rng, uint32_t regions, uint32_t maxSize, uint32_t maxValue) {
    RoiInput in;
    in.pixels.resize(1 + rng() % 5000);
    std::uniform_int_distribution<uint32_t> value(0, maxValue);
    for (uint32_t &pixel : in.pixels) pixel = value(rng);
    for (uint32_t r = 0; r < regions; ++r) in.sizes.push_back(rng() % 4 == 0 ? 0 : rng() % (maxSize + 1));
    // Scattered entries, and now and then a run of neighbouring pixels (a
    // rectangle's row), so that the walk meets both kinds of block.
    for (uint32_t s : in.sizes) {
        const bool run = rng() % 3 == 0;
        const uint32_t start = rng() % uint32_t(in.pixels.size());
        for (uint32_t i = 0; i < s; ++i) {
            in.indices.push_back(run ? (start + i) % uint32_t(in.pixels.size()) : rng() % uint32_t(in.pixels.size()));
            in.weights.push_back(std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng));
        }
    }
    in.indices.shrink_to_fit();  // no slack behind the list for a stray read
    return in;
}

struct SelectorCase {
    int selector;
    const char *name;
};
const SelectorCase kSelectors[] = {{0, "Average"}, {1, "WeightedAverage"}, {2, "AverageAndDeviation"}};
std::string selectorName(const testing::TestParamInfo<SelectorCase> &info) { return info.param.name; }

class RoiEverySelector : public testing::TestWithParam<SelectorCase> {};

TEST_P(RoiEverySelector, EmptyRegionsLeadingMiddleTrailingKeepTheRunningPosition) {
    const std::vector<std::vector<uint32_t>> layouts = {
        {5, 0, 10}, {0, 5, 3}, {4, 3}, {3, 0}, {0}, {0, 0, 0}, {1, 0, 0, 2, 0}, {0, 60, 0, 1, 70, 0}};
    for (const auto &sizes : layouts) {
        SCOPED_TRACE(testing::PrintToString(sizes));
        const RoiInput in = layoutInput(sizes);
        const std::vector<float> out = runRoi(in, GetParam().selector);
        expectSameBits(out, referenceRoi(in, GetParam().selector));
        for (size_t r = 0; r < sizes.size(); ++r)
            if (sizes[r] == 0) {
                EXPECT_EQ(bitsOf(out[r]), 0x7FC00000u);
            }
    }
    // Sizes 5, 0, 10: the third region is exactly list positions 5 to 14.
    const RoiInput in = layoutInput({5, 0, 10});
    if (GetParam().selector == 0) {
        EXPECT_EQ(runRoi(in, 0)[2], 102.0f);  // (10 * (5 + ... + 14) + 70) / 10
    }
}

TEST_P(RoiEverySelector, RandomLayoutsMatchThePlainOrderBitForBit) {
    // Sizes around the prefetch distance and lists shorter than it; values
    // up to 2^32 - 1 make the sums of squares wrap. The index list is
    // exactly as long as the regions need, so a read past it shows under
    // the address sanitizer.
    std::mt19937 rng(GetParam().selector + 1);
    for (int round = 0; round < 60; ++round) {
        const uint32_t maxValue = round % 3 == 0 ? UINT32_MAX : 70000;
        const RoiInput in = randomInput(rng, 1 + rng() % 40, round % 2 ? 130 : 9, maxValue);
        expectSameBits(runRoi(in, GetParam().selector), referenceRoi(in, GetParam().selector));
    }
}

TEST_P(RoiEverySelector, RegionsBeyondTheListWriteNothingAndFail) {
    // The second case's 32-bit sum would wrap to 1 and look valid.
    const std::vector<std::vector<uint32_t>> layouts = {{3, 3}, {0xFFFFFFFFu, 2}, {7}};
    for (const auto &sizes : layouts) {
        RoiInput in = layoutInput({5});
        in.sizes = sizes;
        int32_t status = 0;
        const std::vector<float> out = runRoi(in, GetParam().selector, &status);
        EXPECT_EQ(status, -1);
        for (float value : out) EXPECT_EQ(value, kUntouched);
    }
    RoiInput exact = layoutInput({2, 3});
    int32_t status = -7;
    runRoi(exact, GetParam().selector, &status);
    EXPECT_EQ(status, 0);
}

TEST_P(RoiEverySelector, NoRegionsWritesNothing) {
    const RoiInput in = layoutInput({4});
    float sentinel = kUntouched;
    EXPECT_EQ(KV_ProcessRoiStatistics(in.pixels.data(), in.indices.data(), in.weights.data(), 4, in.sizes.data(), 0,
                                      &sentinel, GetParam().selector),
              0);
    EXPECT_EQ(sentinel, kUntouched);
}

TEST(RoiStatistics, SelectorsOutsideTheTableDoNothing) {
    const RoiInput in = layoutInput({2, 2});
    for (int32_t selector : {3, -1, 1000}) {
        std::vector<float> out(4, kUntouched);
        EXPECT_EQ(KV_ProcessRoiStatistics(in.pixels.data(), in.indices.data(), in.weights.data(), 4, in.sizes.data(),
                                          2, out.data(), selector),
                  0);
        for (float value : out) EXPECT_EQ(value, kUntouched);
    }
}

INSTANTIATE_TEST_SUITE_P(Roi, RoiEverySelector, testing::ValuesIn(kSelectors), selectorName);

// The worked values: one region, average and sample deviation.
struct DeviationCase {
    const char *name;
    std::vector<uint32_t> values;
    float average;
    float deviation;
};

class RoiWorkedValues : public testing::TestWithParam<DeviationCase> {};

TEST_P(RoiWorkedValues, AverageAndDeviation) {
    const DeviationCase &c = GetParam();
    RoiInput in;
    in.pixels = c.values;
    for (uint32_t i = 0; i < c.values.size(); ++i) in.indices.push_back(i);
    in.weights.assign(c.values.size(), 1.0f);
    in.sizes = {uint32_t(c.values.size())};
    const std::vector<float> both = runRoi(in, 2);
    EXPECT_EQ(both[0], c.average);
    EXPECT_EQ(both[1], c.deviation);
    EXPECT_EQ(runRoi(in, 0)[0], c.average);
    // All weights 1 and every partial sum below 2^24: the plain average.
    EXPECT_EQ(runRoi(in, 1)[0], c.average);
}

INSTANTIATE_TEST_SUITE_P(
    Roi, RoiWorkedValues,
    testing::Values(DeviationCase{"OneToFour", {1, 2, 3, 4}, 2.5f, 1.2909945f},
                    DeviationCase{"ZeroToThirty", {0, 10, 20, 30}, 15.0f, 12.909945f},
                    DeviationCase{"SevenOf1000", {1000, 1000, 1000, 1000, 1000, 1000, 1000}, 1000.0f, 0.0f},
                    DeviationCase{"SquaresPast32Bits", {100000, 100000, 100000, 100000}, 100000.0f, 0.0f},
                    DeviationCase{"CloseLargeValuesLoseTheirSpread", {70000, 70010, 70020, 70030}, 70015.0f, 0.0f}),
    [](const testing::TestParamInfo<DeviationCase> &info) { return std::string(info.param.name); });

TEST(RoiStatistics, DeviationOfOneEntryAndOfWrappedSquaresFollowTheFormula) {
    // One entry: k is infinite and d is 0, so the deviation is NaN.
    RoiInput single;
    single.pixels = {5};
    single.indices = {0};
    single.weights = {1.0f};
    single.sizes = {1};
    const std::vector<float> one = runRoi(single, 2);
    EXPECT_EQ(one[0], 5.0f);
    EXPECT_TRUE(std::isnan(one[1]));
    // Two entries of 0xFFFFFFFF: Q wraps modulo 2^64 to 2^64 - 2^34 + 2.
    RoiInput wrapped;
    wrapped.pixels = {0xFFFFFFFFu};
    wrapped.indices = {0, 0};
    wrapped.weights = {1.0f, 1.0f};
    wrapped.sizes = {2};
    const std::vector<float> two = runRoi(wrapped, 2);
    EXPECT_EQ(two[0], 4294967296.0f);
    const float n = 2.0f, mean = 4294967296.0f;
    const float d = f(0xFFFFFFFC00000002ull) / n - mean * mean;
    EXPECT_EQ(bitsOf(two[1]), bitsOf(std::sqrt((n / (n - 1.0f)) * d)));
}

TEST(RoiStatistics, WeightedAverageAccumulatesInListOrderAndWeightsBelongToPositions) {
    // 2^24 + 1 rounds back to 2^24, so the order of the entries shows.
    RoiInput in;
    in.pixels = {16777216, 1};
    in.indices = {0, 1, 1, 1, 1, 0};
    in.weights = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    in.sizes = {3, 3};
    const std::vector<float> out = runRoi(in, 1);
    EXPECT_EQ(out[0], 16777216.0f / 3.0f);
    EXPECT_EQ(out[1], 16777218.0f / 3.0f);
    // The same pixel twice with two weights: each list position its own.
    RoiInput twice;
    twice.pixels = {0, 8};
    twice.indices = {1, 1};
    twice.weights = {0.5f, 3.0f};
    twice.sizes = {2};
    EXPECT_EQ(runRoi(twice, 1)[0], (4.0f + 24.0f) / 2.0f);
    // The divisor is the entry count, not the sum of the weights.
    twice.weights = {2.0f, 2.0f};
    EXPECT_EQ(runRoi(twice, 1)[0], 16.0f);
}

TEST(RoiStatistics, AgreesWithDoublePrecisionOnRandomImages) {
    std::mt19937 rng(42);
    std::vector<uint32_t> image(512 * 512);
    std::poisson_distribution<uint32_t> counts(400.0);
    for (uint32_t &pixel : image) pixel = counts(rng) * (rng() % 3 + 1);
    RoiInput in;
    in.pixels = image;
    for (int r = 0; r < 50; ++r) {
        const uint32_t size = 2 + rng() % 3000;
        in.sizes.push_back(size);
        for (uint32_t i = 0; i < size; ++i) {
            in.indices.push_back(rng() % uint32_t(image.size()));
            in.weights.push_back(std::uniform_real_distribution<float>(0.0f, 1.0f)(rng));
        }
    }
    const std::vector<float> averages = runRoi(in, 0), weighted = runRoi(in, 1), both = runRoi(in, 2);
    size_t p = 0;
    for (size_t r = 0; r < in.sizes.size(); ++r) {
        double sum = 0, weightedSum = 0;
        const size_t begin = p;
        for (uint32_t i = 0; i < in.sizes[r]; ++i, ++p) {
            sum += in.pixels[in.indices[p]];
            weightedSum += double(in.pixels[in.indices[p]]) * in.weights[p];
        }
        const double n = in.sizes[r], mean = sum / n;
        double squares = 0;
        for (size_t q = begin; q < p; ++q) squares += (in.pixels[in.indices[q]] - mean) * (in.pixels[in.indices[q]] - mean);
        const double deviation = std::sqrt(squares / (n - 1));
        // Two roundings for the average; the float accumulation of up to
        // 3000 terms and the raw-sum variance lose a little more.
        EXPECT_NEAR(averages[r], mean, mean * 2.5e-7);
        EXPECT_EQ(both[r], averages[r]);
        EXPECT_NEAR(weighted[r], weightedSum / n, weightedSum / n * 1e-4);
        EXPECT_NEAR(both[in.sizes.size() + r], deviation, deviation * 2e-4);
    }
}

// ---- ROI statistics: every way of walking the list gives the same bits ----

using tavrix::stats::RoiWalk;

std::vector<float> walkRoi(const RoiInput &in, int selector, RoiWalk::Mode mode, uint32_t chunkEntries,
                           uint32_t indexCount) {
    const uint32_t regions = uint32_t(in.sizes.size());
    std::vector<float> out(selector == 2 ? 2 * regions : regions, kUntouched);
    RoiWalk how;
    how.mode = mode;
    how.chunkEntries = chunkEntries;
    EXPECT_EQ(tavrix::stats::roiStatistics(selector, in.pixels.data(), in.indices.data(), in.weights.data(),
                                           indexCount, in.sizes.data(), regions, out.data(), how),
              0);
    return out;
}

std::vector<float> walkRoi(const RoiInput &in, int selector, RoiWalk::Mode mode, uint32_t chunkEntries = 0) {
    return walkRoi(in, selector, mode, chunkEntries, uint32_t(in.indices.size()));
}

// Random pixel values up to maxValue, and regions of the given sizes whose
// entries are random pixels of the frame.
RoiInput scatteredInput(std::mt19937 &rng, size_t pixelCount, const std::vector<uint32_t> &sizes,
                        uint32_t maxValue = UINT32_MAX) {
    RoiInput in;
    in.pixels.resize(pixelCount);
    for (uint32_t &pixel : in.pixels) pixel = std::uniform_int_distribution<uint32_t>(0, maxValue)(rng);
    in.sizes = sizes;
    for (uint32_t s : sizes)
        for (uint32_t i = 0; i < s; ++i) {
            in.indices.push_back(uint32_t(rng() % pixelCount));
            in.weights.push_back(std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng));
        }
    in.indices.shrink_to_fit();
    return in;
}

class RoiWalks : public testing::TestWithParam<SelectorCase> {
protected:
    // The banded walk with each chunk length, the in-order walk and the
    // automatic choice against the plain reference, bit for bit.
    void expectEveryWalkMatches(const RoiInput &in, std::initializer_list<uint32_t> chunkLengths) {
        const int selector = GetParam().selector;
        const std::vector<float> expected = referenceRoi(in, selector);
        for (uint32_t chunk : chunkLengths) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            expectSameBits(walkRoi(in, selector, RoiWalk::Mode::banded, chunk), expected);
            expectSameBits(walkRoi(in, selector, RoiWalk::Mode::automatic, chunk), expected);
        }
        expectSameBits(walkRoi(in, selector, RoiWalk::Mode::inOrder), expected);
    }
};

TEST_P(RoiWalks, ChunkBoundariesInsideAndBetweenRegions) {
    // With 16 entries a chunk: empty regions at chunk starts, regions ending
    // exactly at a chunk end, regions of one entry, one spanning chunks.
    std::mt19937 rng(11);
    const RoiInput layout = scatteredInput(rng, 3000, {0, 1, 0, 15, 1, 16, 0, 35, 1, 0, 16, 16, 3, 0});
    expectEveryWalkMatches(layout, {1, 2, 7, 16, 17, 1000});
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const RoiInput in = randomInput(rng, 1 + rng() % 60, round % 2 ? 300 : 9, round % 3 ? UINT32_MAX : 4095);
        expectEveryWalkMatches(in, {1, 3, 64, 257});
    }
}

TEST_P(RoiWalks, ListsAtTheEdgesOfTheFrameAndRepeatedIndices) {
    std::mt19937 rng(12);
    // The first and last pixels of a frame of 2^21, among entries packed in
    // a narrow range: in a chunk of many entries they fall outside the
    // sampled range and still find their values.
    RoiInput edges = scatteredInput(rng, size_t(1) << 21, {3000, 1, 2000});
    const uint32_t last = uint32_t(edges.pixels.size() - 1);
    for (uint32_t &index : edges.indices) index = 1000000 + index % 1000;
    for (int i = 0; i < 100; ++i) edges.indices[rng() % edges.indices.size()] = i % 2 ? 0 : last;
    edges.indices[0] = last;
    edges.indices.back() = 0;
    expectEveryWalkMatches(edges, {2, 500, 5001, 0});
    // One pixel named by every entry (a range of one band), then a handful
    // named over and over.
    RoiInput same = scatteredInput(rng, 50, {4000, 2, 700});
    for (uint32_t &index : same.indices) index = 49;
    expectEveryWalkMatches(same, {1, 1000, 0});
    for (uint32_t &index : same.indices) index = rng() % 3 * 24;
    expectEveryWalkMatches(same, {5, 1000, 0});
}

TEST_P(RoiWalks, LargeScatteredListsUnforced) {
    // Long enough for the automatic walk to band its chunks: one huge
    // region, many small and empty ones, a run of rectangle rows between.
    std::mt19937 rng(13);
    std::vector<uint32_t> sizes = {150000};
    for (int r = 0; r < 400; ++r) sizes.push_back(rng() % 5 == 0 ? 0 : rng() % 3 == 0 ? 1 : rng() % 600);
    RoiInput in = scatteredInput(rng, size_t(1) << 22, sizes, rng() % 2 ? UINT32_MAX : 65535);
    for (uint32_t i = 0; i < 20000; ++i) in.indices[160000 + i] = (i / 64) * 2048 + i % 64;
    const std::vector<float> expected = referenceRoi(in, GetParam().selector);
    expectSameBits(runRoi(in, GetParam().selector), expected);
    expectSameBits(walkRoi(in, GetParam().selector, RoiWalk::Mode::banded), expected);
}

TEST_P(RoiWalks, NothingPastTheUsedListIsRead) {
    // The entries past the regions' sum name pixels far outside the frame:
    // reading one is an overrun (the sanitizer build reports it) and could
    // not leave the results as they are.
    std::mt19937 rng(14);
    RoiInput in = scatteredInput(rng, 6000, {900, 0, 3500, 1});
    const uint32_t used = uint32_t(in.indices.size());
    in.indices.resize(used + 5000, 0xFFFFFFF0u);
    in.weights.resize(used + 5000, 1.0f);
    in.indices.shrink_to_fit();
    RoiInput usedOnly = in;
    usedOnly.indices.resize(used);
    const std::vector<float> expected = referenceRoi(usedOnly, GetParam().selector);
    for (uint32_t chunk : {7u, 1000u, 0u}) {
        expectSameBits(walkRoi(in, GetParam().selector, RoiWalk::Mode::banded, chunk, uint32_t(in.indices.size())),
                       expected);
        expectSameBits(walkRoi(in, GetParam().selector, RoiWalk::Mode::automatic, chunk, uint32_t(in.indices.size())),
                       expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Roi, RoiWalks, testing::ValuesIn(kSelectors), selectorName);

// The banded walk keeps its scratch per call: threads running it at once on
// one frame, each with results of its own, all get the plain results.
TEST(RoiThreads, BandedWalksAtOnce) {
    std::mt19937 rng(15);
    std::vector<uint32_t> sizes(300);
    for (uint32_t &size : sizes) size = rng() % 400;
    const RoiInput in = scatteredInput(rng, size_t(1) << 21, sizes);
    std::vector<std::vector<float>> expected, results(8 * 3);
    for (int selector = 0; selector < 3; ++selector) expected.push_back(referenceRoi(in, selector));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int selector = 0; selector < 3; ++selector)
                results[size_t(t) * 3 + selector] = walkRoi(in, selector, RoiWalk::Mode::banded, 4096 + 1000 * t);
        });
    for (std::thread &thread : threads) thread.join();
    for (size_t i = 0; i < results.size(); ++i) expectSameBits(results[i], expected[i % 3]);
}

// ---- the choice of walk by time ----

// The walks the chooser takes over `chunks` chunks ('B' banded, 'o' in list
// order) when chunk c walked one way takes cost(banded, c) per entry.
std::string chooserWalks(int chunks, const std::function<double(bool, int)> &cost) {
    tavrix::stats::WalkChooser chooser;
    std::string walks;
    for (int c = 0; c < chunks; ++c) {
        const bool banded = chooser.bandNext();
        walks += banded ? 'B' : 'o';
        chooser.recordPerEntry(banded, cost(banded, c));
    }
    return walks;
}

std::string repeated(char walk, size_t count) { return std::string(count, walk); }

TEST(WalkChooser, KeepsBandingOnSmallPages) {
    // Banding clearly faster: one trial at the fifth chunk, the next 64
    // chunks later.
    const std::string walks = chooserWalks(70, [](bool banded, int) { return banded ? 13.0 : 19.0; });
    EXPECT_EQ(walks, "BBBBo" + repeated('B', 63) + "oB");
    // Faster in order, but by less than the margin: banding stays.
    EXPECT_EQ(chooserWalks(10, [](bool banded, int) { return banded ? 13.0 : 12.5; }), "BBBBo" + repeated('B', 5));
}

TEST(WalkChooser, SwitchesOnHugePagesAfterTwoWins) {
    // In order wins twice and stays; banding is tried 8, 16, 32 chunks on.
    const std::string walks = chooserWalks(70, [](bool banded, int) { return banded ? 12.0 : 10.0; });
    EXPECT_EQ(walks, "BBBBoBo" + repeated('o', 7) + "B" + repeated('o', 15) + "B" + repeated('o', 31) + "B" +
                         repeated('o', 7));
}

TEST(WalkChooser, BurstsDoNotDecide) {
    // The memory slows down over chunks 2 and 3 and over 5 to 9, both walks
    // alike: the trial at chunk 4 is judged against the fastest banded
    // chunk, and loses.
    const std::string walks = chooserWalks(12, [](bool banded, int c) {
        const double burst = (c >= 2 && c <= 3) || (c >= 5 && c <= 9) ? 3.0 : 1.0;
        return burst * (banded ? 13.0 : 14.0);
    });
    EXPECT_EQ(walks, "BBBBo" + repeated('B', 7));
    // A slow start of the banded walk can switch it away; its trial 8
    // chunks later wins twice, and banding returns.
    const std::string back = chooserWalks(20, [](bool banded, int c) {
        if (!banded) return 19.0;
        return c < 6 ? 30.0 : 13.0;
    });
    EXPECT_EQ(back, "BBBBoBo" + repeated('o', 7) + "BoB" + repeated('B', 3));
}

// ---- the band sort: every kernel against the scalar reference ----

using tavrix::stats::BandKey;
using tavrix::stats::kMaxBands;

class BandSortKernels : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(tavrix::stats::bandSortKernels.force(GetParam().c_str())); }
    void TearDown() override { tavrix::stats::bandSortKernels.force(nullptr); }
};

// A stable sort by band, as pairs of (index, list position): the oracle of
// the placing step, written without counters.
void expectStableBandOrder(const uint32_t *indices, uint32_t count, BandKey key, const std::vector<uint32_t> &sorted,
                           const std::vector<uint32_t> &ranks) {
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return key.bandOf(indices[a]) < key.bandOf(indices[b]); });
    for (uint32_t slot = 0; slot < count; ++slot) {
        ASSERT_EQ(sorted[slot], indices[order[slot]]) << "slot " << slot;
        ASSERT_EQ(ranks[order[slot]], slot) << "slot " << slot;
    }
}

TEST_P(BandSortKernels, MatchTheScalarReferenceOnEveryLengthAndAlignment) {
    std::mt19937 rng(21);
    const auto &kernels = tavrix::stats::bandSortKernels.active();
    for (int round = 0; round < 300; ++round) {
        // Lengths around the vector width and a long one; indices that lie
        // below the range, past the last band, at 0 and at 2^32 - 1.
        const uint32_t count = round < 280 ? uint32_t(round % 40) : 4096 + rng() % 64;
        const uint32_t offset = rng() % 8;
        const BandKey key{uint32_t(rng() % 3 == 0 ? 0 : rng()), uint32_t(round % 4 == 0 ? 0 : rng() % 24)};
        std::vector<uint32_t> list(offset + count);
        const uint64_t span = uint64_t(kMaxBands) << key.shift;
        for (uint32_t &index : list) {
            const uint32_t kind = rng() % 8;
            index = kind == 0   ? 0
                    : kind == 1 ? UINT32_MAX
                    : kind < 4  ? uint32_t(rng())
                                : uint32_t(key.lowest + rng() % span);
        }
        const uint32_t *indices = list.data() + offset;
        SCOPED_TRACE("count " + std::to_string(count) + " offset " + std::to_string(offset) + " shift " +
                     std::to_string(key.shift));
        std::vector<uint32_t> sizes(kMaxBands, 1), expectedSizes(kMaxBands, 1);
        kernels.countBands(indices, count, key, sizes.data());
        tavrix::stats::countBandsScalar(indices, count, key, expectedSizes.data());
        ASSERT_EQ(sizes, expectedSizes);
        std::vector<uint32_t> starts(kMaxBands);
        for (uint32_t band = 0, next = 0; band < kMaxBands; ++band) {
            starts[band] = next;
            next += expectedSizes[band] - 1;
        }
        std::vector<uint32_t> ends = starts, sorted(count), ranks(count);
        kernels.scatterByBands(indices, count, key, ends.data(), sorted.data(), ranks.data());
        for (uint32_t band = 0; band < kMaxBands; ++band) ASSERT_EQ(ends[band], starts[band] + expectedSizes[band] - 1);
        expectStableBandOrder(indices, count, key, sorted, ranks);
    }
}

INSTANTIATE_TEST_SUITE_P(BandSort, BandSortKernels, testing::ValuesIn(tavrix::stats::bandSortKernels.supportedNames()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

// ---- image moments ----

class Moments : public testing::Test {
protected:
    void SetUp() override { FreeMoments(); }
    void TearDown() override {
        FreeMoments();
        tavrix::stats::momentKernels.force(nullptr);
    }

    // Allocates for width x height and computes `frame` through the entry point.
    static std::vector<float> compute(const std::vector<uint32_t> &frame, uint32_t width, uint32_t height,
                                      uint32_t rowSkip = 0) {
        EXPECT_EQ(KV_ProcessMoments(1, nullptr, width, height, 0, nullptr), 0);
        std::vector<float> moments(6, kUntouched);
        EXPECT_EQ(KV_ProcessMoments(0, frame.data(), 77, 88, rowSkip, moments.data()), 0);
        return moments;
    }
};

TEST_F(Moments, ThreeByTwoFrameWithAndWithoutRowSkip) {
    const std::vector<float> expected = {21, 15, 25, 17, 15, 43};
    EXPECT_EQ(compute({1, 2, 3, 4, 5, 6}, 3, 2), expected);
    // Two elements behind each row that must not be read into any sum.
    const uint32_t x = 0xFFFFFFFFu;
    EXPECT_EQ(compute({1, 2, 3, x, x, 4, 5, 6, x, x}, 3, 2, 2), expected);
    // The geometry stays the allocated one whatever width and height the
    // compute call passes (compute() passes 77 x 88).
}

TEST_F(Moments, ColumnAndRowSumsWrapAt32Bits) {
    const std::vector<float> moments =
        compute({0xF0000000u, 1, 0x20000000u, 2, 0x30000000u, 3}, 2, 3);
    const std::vector<float> expected = {1073741824.0f, 2147483648.0f, 6.0f, 8.0f, 3758096384.0f, 6.0f};
    EXPECT_EQ(moments, expected);
    EXPECT_EQ(f(1073741830u), expected[0]);
    EXPECT_EQ(f(0xE000000Eu), expected[4]);
}

TEST_F(Moments, EmptyGeometryGivesSixZeros) {
    const std::vector<float> zeros(6, 0.0f);
    const uint32_t pixel = 9;
    std::vector<uint32_t> frame(1, pixel);
    EXPECT_EQ(compute(frame, 0, 5), zeros);
    EXPECT_EQ(compute(frame, 4, 0), zeros);
}

TEST_F(Moments, BufferLifecycle) {
    float moments[6] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    const uint32_t frame[6] = {1, 2, 3, 4, 5, 6};
    // No buffer yet: the compute fails and touches nothing.
    EXPECT_EQ(ProcMomentsUI32F32(frame, 0, moments), -1);
    EXPECT_EQ(KV_ProcessMoments(0, frame, 3, 2, 0, moments), -1);
    for (float m : moments) EXPECT_EQ(m, kUntouched);

    EXPECT_EQ(AllocMomentsUI32(3, 2), 0);
    const void *block = tavrix::stats::momentsWorkBuffer();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(AllocMomentsUI32(3, 2), 0);
    EXPECT_EQ(tavrix::stats::momentsWorkBuffer(), block);
    // Selector 3 and -1 change nothing.
    EXPECT_EQ(KV_ProcessMoments(3, frame, 1, 1, 0, moments), 0);
    EXPECT_EQ(KV_ProcessMoments(-1, frame, 1, 1, 0, moments), 0);
    EXPECT_EQ(tavrix::stats::momentsWorkBuffer(), block);
    for (float m : moments) EXPECT_EQ(m, kUntouched);

    // Another geometry: the frame is now read as 2 x 3.
    EXPECT_EQ(AllocMomentsUI32(2, 3), 0);
    EXPECT_EQ(ProcMomentsUI32F32(frame, 0, moments), 0);
    EXPECT_EQ(moments[0], 21.0f);
    EXPECT_EQ(moments[1], 7.0f * 1 + 11.0f * 2);  // rows 1+2, 3+4, 5+6
    EXPECT_EQ(moments[2], 12.0f);                 // column 1 holds 2 + 4 + 6

    EXPECT_EQ(KV_ProcessMoments(2, nullptr, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(tavrix::stats::momentsWorkBuffer(), nullptr);
    EXPECT_EQ(FreeMoments(), 0);
    EXPECT_EQ(ProcMomentsUI32F32(frame, 0, moments), -1);
}

TEST_F(Moments, AnOverlappingCallIsRefusedAndTouchesNothing) {
    // Another call holds the work buffer (as a second thread would): every
    // call of the three workers, through the entry point or not, fails with
    // -2 and leaves the buffer and the results as they were.
    ASSERT_EQ(AllocMomentsUI32(3, 2), 0);
    const void *block = tavrix::stats::momentsWorkBuffer();
    const uint32_t frame[6] = {1, 2, 3, 4, 5, 6};
    float moments[6] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    {
        const tavrix::stats::MomentsClaim other;
        ASSERT_TRUE(other.held());
        EXPECT_FALSE(tavrix::stats::MomentsClaim().held());
        EXPECT_EQ(ProcMomentsUI32F32(frame, 0, moments), -2);
        EXPECT_EQ(AllocMomentsUI32(2, 3), -2);
        EXPECT_EQ(FreeMoments(), -2);
        EXPECT_EQ(KV_ProcessMoments(0, frame, 3, 2, 0, moments), -2);
        EXPECT_EQ(KV_ProcessMoments(1, nullptr, 2, 3, 0, nullptr), -2);
        EXPECT_EQ(KV_ProcessMoments(2, nullptr, 0, 0, 0, nullptr), -2);
        EXPECT_EQ(tavrix::stats::momentsWorkBuffer(), block);
        for (float m : moments) EXPECT_EQ(m, kUntouched);
        // The reentrant form does not need the buffer and still runs.
        EXPECT_EQ(KV_ComputeMoments(frame, 3, 2, 0, nullptr, moments), 0);
        EXPECT_EQ(moments[0], 21.0f);
    }
    // Released with the claim: the same geometry computes again.
    EXPECT_EQ(ProcMomentsUI32F32(frame, 0, moments), 0);
    EXPECT_EQ(std::vector<float>(moments, moments + 6), (std::vector<float>{21, 15, 25, 17, 15, 43}));
}

// Every kernel against the scalar reference and exact integer oracles.
class MomentKernels : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        FreeMoments();
        ASSERT_TRUE(tavrix::stats::momentKernels.force(GetParam().c_str()));
    }
    void TearDown() override {
        FreeMoments();
        tavrix::stats::momentKernels.force(nullptr);
    }
};

RawMoments rawWithScalar(const std::vector<uint32_t> &frame, size_t stride, uint32_t width, uint32_t firstRow,
                         uint32_t rows) {
    RawMoments raw;
    std::vector<uint32_t> columns(width, 0);
    tavrix::stats::accumulateRowsScalar(frame.data(), stride, width, firstRow, rows, columns.data(), raw);
    tavrix::stats::addColumnMoments(columns.data(), width, raw);
    return raw;
}

RawMoments rawWithActive(const std::vector<uint32_t> &frame, size_t stride, uint32_t width, uint32_t firstRow,
                         uint32_t rows) {
    RawMoments raw;
    std::vector<uint32_t> columns(width, 0);
    tavrix::stats::momentKernels.active().accumulateRows(frame.data(), stride, width, firstRow, rows, columns.data(),
                                                        raw);
    tavrix::stats::addColumnMoments(columns.data(), width, raw);
    return raw;
}

void expectSameRaw(const RawMoments &a, const RawMoments &b) {
    EXPECT_EQ(a.m00, b.m00);
    EXPECT_EQ(a.m01, b.m01);
    EXPECT_EQ(a.m10, b.m10);
    EXPECT_EQ(a.m11, b.m11);
    EXPECT_EQ(a.m02, b.m02);
    EXPECT_EQ(a.m20, b.m20);
}

TEST_P(MomentKernels, WorkedFramesThroughTheWorkers) {
    std::vector<float> moments(6);
    const uint32_t frame[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(AllocMomentsUI32(3, 2), 0);
    ASSERT_EQ(ProcMomentsUI32F32(frame, 0, moments.data()), 0);
    EXPECT_EQ(moments, (std::vector<float>{21, 15, 25, 17, 15, 43}));
    const uint32_t wrapping[6] = {0xF0000000u, 1, 0x20000000u, 2, 0x30000000u, 3};
    ASSERT_EQ(AllocMomentsUI32(2, 3), 0);
    ASSERT_EQ(ProcMomentsUI32F32(wrapping, 0, moments.data()), 0);
    EXPECT_EQ(moments, (std::vector<float>{1073741824.0f, 2147483648.0f, 6, 8, 3758096384.0f, 6}));
}

TEST_P(MomentKernels, RandomFramesMatchTheScalarReferenceExactly) {
    // Widths around the vector block, odd row skips, values over the whole
    // 32-bit range (every sum wraps) and small counts. The frame ends right
    // after the last row, so a read past it shows under the sanitizer.
    std::mt19937 rng(7);
    for (int round = 0; round < 80; ++round) {
        const uint32_t width = 1 + rng() % 70, height = 1 + rng() % 20, skip = rng() % 5;
        const size_t stride = size_t(width) + skip;
        std::vector<uint32_t> frame(stride * (height - 1) + width);
        for (uint32_t &v : frame) v = round % 2 ? rng() : rng() % 100;
        SCOPED_TRACE(testing::Message() << width << "x" << height << " skip " << skip);
        expectSameRaw(rawWithActive(frame, stride, width, 0, height), rawWithScalar(frame, stride, width, 0, height));
        // Through the worker: column sums left in the buffer, floats written.
        ASSERT_EQ(AllocMomentsUI32(width, height), 0);
        std::vector<float> moments(6);
        ASSERT_EQ(ProcMomentsUI32F32(frame.data(), skip, moments.data()), 0);
        const RawMoments raw = rawWithScalar(frame, stride, width, 0, height);
        EXPECT_EQ(moments, (std::vector<float>{f(raw.m00), f(raw.m01), f(raw.m10), f(raw.m11), f(raw.m02), f(raw.m20)}));
    }
}

TEST_P(MomentKernels, CrossMomentWrapsTheProductOfColumnAndRow) {
    // Frames 70000 wide: from row 61358 on, x * y passes 2^32 in the last
    // columns and wraps before it is widened. Rows 61355 to 61358 cross that
    // line inside the frame; rows 70000 and 70001 lie beyond it.
    const uint32_t width = 70000;
    for (const uint32_t firstRow : {61355u, 70000u}) {
        const uint32_t rows = firstRow == 61355u ? 4 : 2;
        std::vector<uint32_t> frame(size_t(rows) * width);
        std::mt19937 rng(firstRow);
        for (uint32_t &v : frame) v = rng();
        uint64_t m11 = 0;
        for (uint32_t i = 0; i < rows; ++i)
            for (uint32_t x = 0; x < width; ++x)
                m11 += uint64_t(uint32_t(x * (firstRow + i))) * frame[size_t(i) * width + x];
        const RawMoments raw = rawWithActive(frame, width, width, firstRow, rows);
        EXPECT_EQ(raw.m11, m11) << "from row " << firstRow;
        expectSameRaw(raw, rawWithScalar(frame, width, width, firstRow, rows));
    }
}

TEST_P(MomentKernels, AgreeWithDoublePrecisionOnRandomFrames) {
    // Counts up to 60000 on 300 x 200: every moment stays below 2^53, so the
    // double sums are exact and the float results must be their rounding.
    const uint32_t width = 300, height = 200;
    std::vector<uint32_t> frame(size_t(width) * height);
    std::mt19937 rng(11);
    for (uint32_t &v : frame) v = rng() % 60001;
    double m[6] = {0, 0, 0, 0, 0, 0};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double v = frame[size_t(y) * width + x];
            m[0] += v;
            m[1] += y * v;
            m[2] += x * v;
            m[3] += double(x) * y * v;
            m[4] += double(y) * y * v;
            m[5] += double(x) * x * v;
        }
    ASSERT_EQ(AllocMomentsUI32(width, height), 0);
    float moments[6];
    ASSERT_EQ(ProcMomentsUI32F32(frame.data(), 0, moments), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(moments[i], static_cast<float>(m[i])) << "moment " << i;
}

TEST_P(MomentKernels, ReentrantFormEqualsTheWorkBufferBitForBit) {
    // The caller's column sums and none, on random frames and row skips
    // (sums that wrap included) and on empty geometries.
    std::mt19937 rng(23);
    for (int round = 0; round < 40; ++round) {
        const uint32_t width = round < 2 ? round * 5 : 1 + rng() % 90;
        const uint32_t height = round < 2 ? 5 - round * 5 : 1 + rng() % 30;
        const uint32_t skip = rng() % 4;
        const size_t stride = size_t(width) + skip;
        std::vector<uint32_t> frame(std::max<size_t>(1, stride * height));
        for (uint32_t &v : frame) v = round % 2 ? rng() : rng() % 1000;
        SCOPED_TRACE(testing::Message() << width << "x" << height << " skip " << skip);
        ASSERT_EQ(AllocMomentsUI32(width, height), 0);
        float viaBuffer[6], own[6], caller[6];
        ASSERT_EQ(ProcMomentsUI32F32(frame.data(), skip, viaBuffer), 0);
        ASSERT_EQ(KV_ComputeMoments(frame.data(), width, height, skip, nullptr, own), 0);
        std::vector<uint32_t> sums(width + 1, 0xDEADBEEFu);  // one guard entry behind
        ASSERT_EQ(KV_ComputeMoments(frame.data(), width, height, skip, sums.data(), caller), 0);
        EXPECT_EQ(std::memcmp(viaBuffer, own, sizeof own), 0);
        EXPECT_EQ(std::memcmp(viaBuffer, caller, sizeof caller), 0);
        // The caller's buffer is left holding the column sums, and nothing past them.
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t column = 0;
            for (uint32_t y = 0; y < height; ++y) column += frame[y * stride + x];
            EXPECT_EQ(sums[x], column) << "column " << x;
        }
        EXPECT_EQ(sums[width], 0xDEADBEEFu);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, MomentKernels, testing::ValuesIn(tavrix::stats::momentKernels.supportedNames()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

TEST(Statistics, EveryWorkerAndEntryPointIsExported) {
    EXPECT_EQ(tavrix::test::missingExports({"KV_ProcessRoiStatistics", "KV_ProcessMoments", "ProcInt32Avgf32",
                                            "ProcInt32Wgtf32Avgf32", "ProcInt32AvgStdf32", "ProcMomentsUI32F32",
                                            "AllocMomentsUI32", "FreeMoments", "KV_ComputeMoments"}),
              std::vector<std::string>{});
}

} // namespace
