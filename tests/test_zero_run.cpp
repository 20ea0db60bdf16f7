// The zero-run packer and unpacker: the packed layout on small vectors, the
// capacity and return rules, lossless round trips over every length class
// of the run codes, and damaged streams. Buffers are exactly sized heap
// blocks, so the sanitizer build sees any access past a capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "SyntheticFrame.h"
#include "frame/ZeroRunPacker.h"
#include "libTavrix.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kUntouched = 0xEE;

// Packs into an exactly sized destination pre-filled with kUntouched;
// returns the packer's result and the whole destination.
uint32_t pack(const Bytes &input, uint32_t capacity, Bytes *destination, uint8_t fill = kUntouched) {
    std::unique_ptr<uint8_t[]> src(new uint8_t[input.size()]);
    if (!input.empty()) std::memcpy(src.get(), input.data(), input.size());
    std::unique_ptr<uint8_t[]> dst(new uint8_t[capacity]);
    std::memset(dst.get(), fill, capacity);
    uint32_t result = KV_CompressZRLE(src.get(), static_cast<uint32_t>(input.size()), dst.get(), capacity);
    destination->assign(dst.get(), dst.get() + capacity);
    return result;
}

// The packed stream of `input` with room to spare (more than the worst case).
Bytes packed(const Bytes &input) {
    uint32_t capacity = static_cast<uint32_t>(input.size() + input.size() / 2 + 1);
    Bytes out;
    uint32_t left = pack(input, capacity, &out);
    EXPECT_GT(left, 0u);
    out.resize(capacity - left);
    return out;
}

uint32_t unpack(const Bytes &stream, uint32_t capacity, Bytes *destination) {
    std::unique_ptr<uint8_t[]> src(new uint8_t[stream.size()]);
    if (!stream.empty()) std::memcpy(src.get(), stream.data(), stream.size());
    std::unique_ptr<uint8_t[]> dst(new uint8_t[capacity]);
    std::memset(dst.get(), kUntouched, capacity);
    uint32_t result = KV_DecompressZRLE(src.get(), static_cast<uint32_t>(stream.size()), dst.get(), capacity);
    destination->assign(dst.get(), dst.get() + capacity);
    return result;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes zeros(size_t count) { return Bytes(count, 0); }

struct PackCase {
    const char *name;
    Bytes input;
    uint32_t capacity;
    Bytes written;  // the rest of the destination stays untouched
    uint32_t result;
};

std::vector<PackCase> packCases() {
    return {
        {"empty", {}, 10, {}, 10},
        {"zeros_only", zeros(5), 10, {}, 10},
        {"zero_capacity", {1, 2}, 0, {}, 0},
        {"trailing_run_dropped", {1, 0, 0}, 20, {1}, 19},
        {"run_code_and_its_ending_byte", {1, 2, 0, 0, 0, 3, 4}, 20, {1, 2, 0, 3, 3, 4}, 14},
        {"five_bytes_into_four", {1, 1, 1, 1, 1}, 4, {1, 1, 1, 1}, 0},
        {"two_zeros", {1, 0, 0, 9, 10}, 20, {1, 0, 2, 9, 10}, 15},
        {"leading_run", {0, 0, 5}, 3, {0, 2, 5}, 0},
        {"run_of_127", concat({{1}, zeros(127), {2}}), 8, {1, 0, 0x7F, 2}, 4},
        {"run_of_128", concat({{1}, zeros(128), {2}}), 8, {1, 0, 0x80, 0x01, 2}, 3},
        {"run_of_255", concat({{1}, zeros(255), {2}}), 8, {1, 0, 0xFF, 0x01, 2}, 3},
        {"run_of_256", concat({{1}, zeros(256), {2}}), 8, {1, 0, 0x80, 0x02, 2}, 3},
        {"run_of_300", concat({{5}, zeros(300), {7, 8}}), 8, {5, 0, 0xAC, 0x02, 7, 8}, 2},
        {"run_of_65536", concat({{1}, zeros(65536), {2}}), 8, {1, 0, 0x80, 0x80, 0x04, 2}, 2},
        {"packs_to_exactly_the_capacity", {1, 0, 2}, 4, {1, 0, 1, 2}, 0},
        {"run_code_does_not_fit", {1, 0, 2}, 2, {1}, 0},
        {"ending_byte_does_not_fit", {1, 0, 2}, 3, {1}, 0},
        {"full_before_trailing_zeros", {1, 0}, 1, {1}, 0},
    };
}

// Test listings show the case's name, not its bytes.
void PrintTo(const PackCase &c, std::ostream *os) { *os << c.name; }

class ZeroRunPack : public testing::TestWithParam<PackCase> {};

} // namespace

TEST_P(ZeroRunPack, WritesTheLayoutAndReturnsTheRoomLeft) {
    const PackCase &c = GetParam();
    Bytes out;
    EXPECT_EQ(pack(c.input, c.capacity, &out), c.result);
    Bytes expected = c.written;
    expected.resize(c.capacity, kUntouched);
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Layout, ZeroRunPack, testing::ValuesIn(packCases()),
                         [](const testing::TestParamInfo<PackCase> &info) { return std::string(info.param.name); });

namespace {

// Random non-zero bytes with zero runs of `runLength` and of random lengths
// between them, a run at the start and one at the end.
Bytes withRuns(uint32_t runLength, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes data = zeros(runLength);
    for (int block = 0; block < 6; ++block) {
        for (uint32_t i = random() % 9 + 1; i > 0; --i) data.push_back(static_cast<uint8_t>(random() % 255 + 1));
        uint32_t length = (block % 2 == 0) ? runLength : random() % 300 + 1;
        data.insert(data.end(), length, 0);
    }
    return data;
}

} // namespace

TEST(ZeroRunRoundTrip, RestoresRunsOfEveryLengthClass) {
    const uint32_t lengths[] = {1, 2, 127, 128, 255, 256, 16383, 16384, 65535, 65536, 65537, 1u << 21, 3000001};
    for (uint32_t length : lengths) {
        Bytes data = withRuns(length, length);
        Bytes stream = packed(data);
        Bytes restored;
        EXPECT_EQ(unpack(stream, static_cast<uint32_t>(data.size()), &restored), data.size()) << length;
        EXPECT_TRUE(restored == data) << "run length " << length;
    }
}

TEST(ZeroRunRoundTrip, RestoresRandomAndDetectorData) {
    std::mt19937 random(5);
    std::vector<Bytes> inputs;
    for (int zeroPercent : {0, 10, 50, 90, 100}) {
        Bytes data(20000);
        for (uint8_t &b : data) b = (int(random() % 100) < zeroPercent) ? 0 : static_cast<uint8_t>(random() % 255 + 1);
        inputs.push_back(data);
    }
    tavrix::samples::Frame32 frame = tavrix::samples::makeDetectorFrame32(256, 256, 2);
    Bytes frameBytes(frame.pixels.size() * 4);
    std::memcpy(frameBytes.data(), frame.pixels.data(), frameBytes.size());
    inputs.push_back(frameBytes);
    for (const Bytes &data : inputs) {
        Bytes restored;
        EXPECT_EQ(unpack(packed(data), static_cast<uint32_t>(data.size()), &restored), data.size());
        EXPECT_TRUE(restored == data);
    }
}

TEST(ZeroRunRoundTrip, WorstCaseIsOneAndAHalfTimesTheInput) {
    // Zero and non-zero bytes taking turns: every 00 X becomes 00 01 X.
    for (uint32_t length : {2u, 3u, 1000u, 1001u}) {
        Bytes data(length);
        for (uint32_t i = 0; i < length; ++i) data[i] = (i % 2 == 0) ? 0 : 0x42;
        if (length % 2 == 1) data.back() = 0x42;  // an odd length ends with a copied byte
        const uint32_t worst = length + length / 2;
        Bytes out;
        EXPECT_EQ(pack(data, worst, &out), 0u) << length;  // fills the worst case exactly
        Bytes restored;
        EXPECT_EQ(unpack(out, length, &restored), length);
        EXPECT_TRUE(restored == data) << length;
    }
}

TEST(ZeroRunCapacity, AShortOutputIsAWholeCodePrefixOfTheFullStream) {
    Bytes data = withRuns(200, 77);
    Bytes full = packed(data);
    for (uint32_t capacity = 0; capacity < full.size(); ++capacity) {
        // Two fills tell written bytes from untouched ones.
        Bytes low, high;
        ASSERT_EQ(pack(data, capacity, &low, 0x00), 0u) << capacity;
        ASSERT_EQ(pack(data, capacity, &high, 0xFF), 0u) << capacity;
        size_t written = 0;
        while (written < capacity && low[written] == high[written]) ++written;
        ASSERT_TRUE(std::equal(low.begin(), low.begin() + written, full.begin())) << capacity;
        // Never half a run code: the prefix unpacks into the input's start
        // followed by the zero fill.
        Bytes restored;
        ASSERT_EQ(unpack(Bytes(full.begin(), full.begin() + written), static_cast<uint32_t>(data.size()), &restored),
                  data.size())
            << capacity;
        size_t same = 0;
        while (same < data.size() && restored[same] == data[same]) ++same;
        for (size_t i = same; i < restored.size(); ++i) ASSERT_EQ(restored[i], 0) << capacity;
    }
}

namespace {

// The plain byte loop of the packer and the unpacker, the oracle for the
// 16-byte steps of the library's versions.
uint32_t referencePack(const Bytes &in, uint32_t capacity, Bytes *out) {
    out->assign(capacity, kUntouched);
    uint32_t run = 0, inPos = 0, outPos = 0;
    while (outPos < capacity && inPos < in.size()) {
        uint8_t byte = in[inPos++];
        if (byte == 0) {
            ++run;
            continue;
        }
        if (run > 0) {
            Bytes code{0};
            for (; run >= 0x80; run >>= 7) code.push_back(uint8_t(run | 0x80));
            code.push_back(uint8_t(run));
            run = 0;
            if (code.size() + 1 > capacity - outPos) return 0;
            for (uint8_t c : code) (*out)[outPos++] = c;
        }
        (*out)[outPos++] = byte;
    }
    return capacity - outPos;
}

// Returns false for a damaged stream, like the library's 0.
bool referenceUnpack(const Bytes &in, uint32_t capacity, Bytes *out) {
    out->clear();
    for (size_t pos = 0; pos < in.size();) {
        uint8_t byte = in[pos++];
        if (byte != 0) {
            if (out->size() == capacity) return false;
            out->push_back(byte);
            continue;
        }
        uint64_t run = 0;
        for (int shift = 0;; shift += 7) {
            if (pos == in.size() || shift > 28) return false;
            uint8_t group = in[pos++];
            run |= uint64_t(group & 0x7F) << shift;
            if ((group & 0x80) == 0) break;
        }
        if (run == 0 || run > UINT32_MAX || run > capacity - out->size()) return false;
        out->insert(out->end(), size_t(run), 0);
    }
    out->resize(capacity, 0);
    return true;
}

Bytes randomRuns(std::mt19937 &random, size_t length) {
    Bytes data;
    const uint32_t longest = (random() % 4 == 0) ? 70000 : 40;
    const int zeroPercent = int(random() % 100);
    while (data.size() < length) {
        if (int(random() % 100) < zeroPercent) {
            data.insert(data.end(), random() % longest + 1, 0);
        } else {
            for (uint32_t i = random() % 40 + 1; i > 0; --i) data.push_back(uint8_t(random() % 255 + 1));
        }
    }
    data.resize(length);
    return data;
}

} // namespace

TEST(ZeroRunReference, PackerAndUnpackerMatchTheByteLoopAtEveryCapacity) {
    std::mt19937 random(2024);
    for (int trial = 0; trial < 400; ++trial) {
        const size_t length = (trial % 10 == 0) ? random() % 100000 : random() % 400;
        Bytes data = randomRuns(random, length);
        const uint32_t worst = uint32_t(length + length / 2 + 1);
        const uint32_t capacities[] = {uint32_t(random() % (worst + 1)), uint32_t(random() % (worst / 2 + 1)), worst};
        for (uint32_t capacity : capacities) {
            Bytes expected, actual;
            uint32_t expectedResult = referencePack(data, capacity, &expected);
            ASSERT_EQ(pack(data, capacity, &actual), expectedResult) << "trial " << trial << ", capacity " << capacity;
            ASSERT_TRUE(actual == expected) << "trial " << trial << ", capacity " << capacity;
            if (expectedResult == 0) continue;
            // A complete stream unpacks exactly, also into a larger capacity
            // (zeros behind) and refuses a smaller one that cuts data.
            Bytes stream(actual.begin(), actual.begin() + (capacity - expectedResult)), restored;
            ASSERT_EQ(unpack(stream, uint32_t(length), &restored), length);
            ASSERT_TRUE(restored == data) << "trial " << trial;
            ASSERT_EQ(unpack(stream, uint32_t(length + 20), &restored), length + 20);
            ASSERT_TRUE(std::equal(data.begin(), data.end(), restored.begin()));
            ASSERT_EQ(restored.back(), 0);
            size_t lastNonZero = length;
            while (lastNonZero > 0 && data[lastNonZero - 1] == 0) --lastNonZero;
            if (lastNonZero > 0) {
                ASSERT_EQ(unpack(stream, uint32_t(lastNonZero - 1), &restored), 0u);
            }
        }
    }
}

TEST(ZeroRunReference, UnpackerMatchesTheByteLoopOnDamagedStreams) {
    std::mt19937 random(99);
    for (int trial = 0; trial < 300; ++trial) {
        Bytes data = randomRuns(random, random() % 3000);
        Bytes stream = packed(data);
        // Flip, zero, drop or add a few bytes.
        for (int change = int(random() % 4); change >= 0 && !stream.empty(); --change) {
            size_t at = random() % stream.size();
            switch (random() % 4) {
            case 0: stream[at] ^= uint8_t(1u << (random() % 8)); break;
            case 1: stream[at] = 0; break;
            case 2: stream.erase(stream.begin() + long(at)); break;
            default: stream.insert(stream.begin() + long(at), uint8_t(random())); break;
            }
        }
        const uint32_t capacity = uint32_t(data.size() + random() % 64) - uint32_t(random() % 64 % (data.size() + 1));
        Bytes expected, actual;
        const bool expectedOk = referenceUnpack(stream, capacity, &expected);
        ASSERT_EQ(unpack(stream, capacity, &actual), expectedOk ? capacity : 0u) << "trial " << trial;
        if (expectedOk) {
            ASSERT_TRUE(actual == expected) << "trial " << trial;
        }
    }
}

namespace {

struct UnpackCase {
    const char *name;
    Bytes stream;
    uint32_t capacity;
    uint32_t result;
    Bytes output;  // for a result of 0 only its first bytes are checked
};

std::vector<UnpackCase> unpackCases() {
    return {
        {"empty_stream_fills_zeros", {}, 4, 4, {0, 0, 0, 0}},
        {"trailing_run_from_capacity", {1, 0, 3, 2}, 8, 8, {1, 0, 0, 0, 2, 0, 0, 0}},
        {"exact_fit", {1, 0, 5}, 6, 6, {1, 0, 0, 0, 0, 0}},
        {"nothing_into_nothing", {}, 0, 0, {}},
        {"run_code_cut_off", {1, 0}, 8, 0, {1}},
        {"run_length_cut_off", {1, 0, 0x80}, 8, 0, {1}},
        {"run_length_zero", {1, 0, 0, 2}, 8, 0, {1}},
        {"run_length_zero_spelt_long", {0, 0x80, 0x00, 2}, 8, 0, {}},
        {"run_length_too_many_bytes", {0, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, 8, 0, {}},
        {"run_length_above_32_bits", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 8, 0, {}},
        {"largest_run_past_capacity", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 8, 0, {}},
        {"run_past_capacity", {1, 0, 5}, 5, 0, {1}},
        {"copied_byte_past_capacity", {1, 2, 3}, 2, 0, {1, 2}},
        // The same damage behind 20 literals, where the unpacker takes 16
        // bytes at a time.
        {"long_literals_then_run_code_cut_off", concat({Bytes(20, 0x11), {0}}), 40, 0, Bytes(20, 0x11)},
        {"long_literals_then_run_length_zero", concat({Bytes(20, 0x11), {0, 0}, Bytes(16, 0x22)}), 60, 0,
         Bytes(20, 0x11)},
        {"long_literals_then_run_past_capacity", concat({Bytes(20, 0x11), {0, 0x10}, Bytes(16, 0x22)}), 40, 0,
         Bytes(20, 0x11)},
        {"long_literals_past_capacity", Bytes(40, 0x11), 39, 0, Bytes(39, 0x11)},
        {"long_literals_and_short_runs", concat({Bytes(17, 0x11), {0, 3}, Bytes(17, 0x22), {0, 0x81, 0x01}, {0x33}}),
         200, 200, concat({Bytes(17, 0x11), zeros(3), Bytes(17, 0x22), zeros(129), {0x33}, zeros(33)})},
    };
}

void PrintTo(const UnpackCase &c, std::ostream *os) { *os << c.name; }

class ZeroRunUnpack : public testing::TestWithParam<UnpackCase> {};

} // namespace

TEST_P(ZeroRunUnpack, RestoresOrRefusesTheStream) {
    const UnpackCase &c = GetParam();
    Bytes out;
    EXPECT_EQ(unpack(c.stream, c.capacity, &out), c.result);
    ASSERT_GE(out.size(), c.output.size());
    EXPECT_TRUE(std::equal(c.output.begin(), c.output.end(), out.begin()));
}

INSTANTIATE_TEST_SUITE_P(Streams, ZeroRunUnpack, testing::ValuesIn(unpackCases()),
                         [](const testing::TestParamInfo<UnpackCase> &info) { return std::string(info.param.name); });

// ---- every implementation of the kernel table against the byte loops ----

namespace {

// Counts stored as little-endian words of `wordBytes` bytes, below
// `maxCount`, zero with `zeroPercent` % probability: blocks of words that
// share one zero pattern, broken now and then by a zero or a large count.
// `phase` bytes are dropped from the front, so that blocks start inside a
// word.
Bytes countWords(std::mt19937 &random, size_t words, uint32_t wordBytes, uint32_t maxCount, int zeroPercent,
                 uint32_t phase) {
    Bytes data;
    for (size_t w = 0; w < words; ++w) {
        uint32_t count = int(random() % 100) < zeroPercent ? 0 : 1 + random() % maxCount;
        if (random() % 500 == 0) count = random();  // a hot pixel
        for (uint32_t b = 0; b < wordBytes; ++b) data.push_back(uint8_t(count >> (8 * b)));
    }
    data.erase(data.begin(), data.begin() + std::min<size_t>(phase, data.size()));
    return data;
}

// Zero runs of the lengths around the limits of the block steps (a run
// carried into a block with a one-byte code or not, 127/128), each placed
// at every offset of a 32-byte block, between short literal runs and
// blocks of one-byte counts.
Bytes carriedRuns(uint32_t offset) {
    Bytes data(offset, 0x21);
    for (uint32_t run : {1u, 2u, 3u, 7u, 95u, 96u, 97u, 111u, 112u, 113u, 119u, 120u, 121u, 127u, 128u, 129u, 300u}) {
        data.insert(data.end(), run, 0);
        for (int w = 0; w < 12; ++w) data.insert(data.end(), {uint8_t(w + 1), 0, 0, 0});
        data.insert(data.end(), run, 0);
        data.insert(data.end(), {5, 6, 0, 7});
    }
    return data;
}

std::vector<Bytes> adversarialInputs() {
    std::mt19937 random(314);
    std::vector<Bytes> inputs;
    for (uint32_t phase = 0; phase < 4; ++phase) {
        inputs.push_back(countWords(random, 300, 4, 255, 0, phase));      // X 00 00 00
        inputs.push_back(countWords(random, 300, 4, 255, 3, phase));      // ... and zero pixels
        inputs.push_back(countWords(random, 300, 4, 65535, 1, phase));    // X Y 00 00
        inputs.push_back(countWords(random, 300, 4, 1u << 24, 1, phase)); // X Y Z 00
        inputs.push_back(countWords(random, 400, 2, 255, 2, phase));      // 16-bit words
    }
    for (uint32_t offset = 0; offset < 33; offset += 5) inputs.push_back(carriedRuns(offset));
    Bytes alternating(301);
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? 0x42 : 0;
    inputs.push_back(alternating);
    inputs.push_back(Bytes(299, 0x17));
    inputs.push_back(zeros(299));
    inputs.push_back(concat({Bytes(40, 3), zeros(70000), Bytes(40, 4), zeros(200000)}));
    for (size_t length = 0; length < 140; length += 3) inputs.push_back(randomRuns(random, length));
    return inputs;
}

class ZeroRunKernels : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(tavrix::frame::zerorun::kernels.force(GetParam().c_str())); }
    void TearDown() override { tavrix::frame::zerorun::kernels.force(nullptr); }
};

// The library's result and bytes against the byte loop of this file, for a
// complete stream or a damaged one: the same result, and the same bytes, or
// on a refusal the same bytes unpacked before it.
void expectUnpackLikeTheByteLoop(const Bytes &stream, uint32_t capacity, const char *what) {
    Bytes expected, actual;
    const bool expectedOk = referenceUnpack(stream, capacity, &expected);
    ASSERT_EQ(unpack(stream, capacity, &actual), expectedOk ? capacity : 0u) << what << ", capacity " << capacity;
    if (expectedOk) {
        ASSERT_TRUE(actual == expected) << what << ", capacity " << capacity;
    } else {
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), actual.begin())) << what << ", capacity " << capacity;
    }
}

} // namespace

TEST_P(ZeroRunKernels, PackLikeTheByteLoopAtEveryCapacity) {
    for (const Bytes &data : adversarialInputs()) {
        const uint32_t worst = uint32_t(data.size() + data.size() / 2 + 1);
        const uint32_t step = worst > 2000 ? worst / 97 : 1;
        for (uint32_t capacity = 0; capacity <= worst; capacity += step) {
            Bytes expected, actual;
            const uint32_t expectedResult = referencePack(data, capacity, &expected);
            ASSERT_EQ(pack(data, capacity, &actual), expectedResult) << data.size() << " bytes, capacity " << capacity;
            ASSERT_TRUE(actual == expected) << data.size() << " bytes, capacity " << capacity;
        }
    }
}

TEST_P(ZeroRunKernels, UnpackLikeTheByteLoopAtEveryCapacityAndCut) {
    for (const Bytes &data : adversarialInputs()) {
        const Bytes stream = packed(data);
        const uint32_t length = uint32_t(data.size());
        const uint32_t step = length > 2000 ? length / 89 : 1;
        for (uint32_t capacity = 0; capacity <= length + 40; capacity += step)
            expectUnpackLikeTheByteLoop(stream, capacity, "whole stream");
        const uint32_t cutStep = stream.size() > 2000 ? uint32_t(stream.size() / 89) : 1;
        for (uint32_t cut = 0; cut < stream.size(); cut += cutStep)
            expectUnpackLikeTheByteLoop(Bytes(stream.begin(), stream.begin() + cut), length, "cut stream");
    }
}

TEST_P(ZeroRunKernels, UnpackLikeTheByteLoopOnDamagedStreams) {
    std::mt19937 random(271);
    const std::vector<Bytes> inputs = adversarialInputs();
    for (int trial = 0; trial < 3000; ++trial) {
        const Bytes &data = inputs[random() % inputs.size()];
        Bytes stream = packed(data);
        for (int change = int(random() % 3); change >= 0 && !stream.empty(); --change) {
            const size_t at = random() % stream.size();
            switch (random() % 5) {
            case 0: stream[at] ^= uint8_t(1u << (random() % 8)); break;
            case 1: stream[at] = 0; break;
            case 2: stream[at] = uint8_t(0x80 | random()); break;  // a long length
            case 3: stream.erase(stream.begin() + long(at)); break;
            default: stream.insert(stream.begin() + long(at), uint8_t(random())); break;
            }
        }
        const uint32_t capacity = uint32_t(data.size() + random() % 64) - uint32_t(random() % 64 % (data.size() + 1));
        expectUnpackLikeTheByteLoop(stream, capacity, "damaged stream");
    }
}

TEST_P(ZeroRunKernels, LargeOutputsLikeTheByteLoop) {
    // Past the size where the packer's stores stream, with capacities that
    // stop it early, exactly at the end and with room to spare.
    std::mt19937 random(99);
    const Bytes data = countWords(random, (13u << 20) / 4, 4, 255, 2, 1);
    const uint32_t worst = uint32_t(data.size() + data.size() / 2 + 1);
    Bytes expected;
    const uint32_t full = worst - referencePack(data, worst, &expected);
    for (uint32_t capacity : {full / 3, full - 1, full, worst}) {
        Bytes actual;
        const uint32_t expectedResult = referencePack(data, capacity, &expected);
        ASSERT_EQ(pack(data, capacity, &actual), expectedResult) << capacity;
        ASSERT_TRUE(actual == expected) << capacity;
    }
    expected.resize(full);
    Bytes restored;
    ASSERT_EQ(unpack(expected, uint32_t(data.size()), &restored), data.size());
    ASSERT_TRUE(restored == data);
}

INSTANTIATE_TEST_SUITE_P(Kernels, ZeroRunKernels, testing::ValuesIn(tavrix::frame::zerorun::kernels.supportedNames()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

TEST(ZeroRun, EveryNameIsExported) {
    EXPECT_EQ(tavrix::test::missingExports({"KV_CompressZRLE", "KV_DecompressZRLE"}), std::vector<std::string>{});
}
