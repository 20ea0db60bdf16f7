// The CBF byte-offset codec: byte vectors of the format, round trips of
// frames with extreme deltas, the room rule of the encoder, the decoder's
// stops at a cut-off code and at a full destination, the entry points'
// element-size dispatch, every kernel implementation against the scalar
// reference (on random frames and on frames at flux levels where one- and
// three-byte codes mix), and the exported names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AbiCheck.h"
#include "SyntheticFrame.h"
#include "codec/CbfKernels.h"
#include "libTavrix.h"

namespace cbf = tavrix::codec::cbf;

namespace {

using Bytes = std::vector<uint8_t>;

// Exactly sized heap copies, so that AddressSanitizer sees any access one
// byte beyond them.
template <typename T>
std::unique_ptr<T[]> exactCopy(const T *data, size_t count) {
    std::unique_ptr<T[]> copy(new T[count]);
    if (count != 0) std::memcpy(copy.get(), data, count * sizeof(T));
    return copy;
}

// Code lengths worked out from the format's tables, independently of the
// codec's own code.
uint32_t codeLength32(uint32_t value, uint32_t previous) {
    const int64_t delta = static_cast<int32_t>(value - previous);
    if (delta >= -127 && delta <= 127) return 1;
    if (delta >= -32767 && delta <= 32767) return 3;
    return 7;
}

uint32_t codeLength16(uint16_t value, uint16_t previous) {
    const int32_t delta = int32_t(static_cast<int16_t>(value)) - int32_t(static_cast<int16_t>(previous));
    return delta >= -127 && delta <= 127 ? 1 : 3;
}

// Stream offset at which each element's code starts, plus the total at the end.
template <typename T, typename Length>
std::vector<uint32_t> codeStarts(const std::vector<T> &elements, Length length) {
    std::vector<uint32_t> starts{0};
    T previous = 0;
    for (T value : elements) {
        starts.push_back(starts.back() + length(value, previous));
        previous = value;
    }
    return starts;
}

std::vector<uint32_t> codeStarts32(const std::vector<uint32_t> &e) { return codeStarts(e, codeLength32); }
std::vector<uint32_t> codeStarts16(const std::vector<uint16_t> &e) { return codeStarts(e, codeLength16); }

// Frames that mix runs of one-byte deltas (long enough for the vector
// blocks) with the format's boundary deltas and full-range jumps.
// `longShare` is the share of elements that take a long code.
std::vector<uint32_t> randomFrame32(std::mt19937 &random, size_t count, double longShare) {
    static const int64_t kEdges[] = {127,   -127,  128,       -128,       32767, -32767,
                                     32768, -32768, INT32_MAX, INT32_MIN, 65535, -65536};
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::uniform_int_distribution<int> small(-127, 127), edge(0, 11), kind(0, 3);
    std::vector<uint32_t> frame(count);
    uint32_t value = random();
    for (size_t i = 0; i < count; ++i) {
        if (share(random) < longShare) {
            switch (kind(random)) {
            case 0: value += static_cast<uint32_t>(kEdges[edge(random)]); break;
            case 1: value = random(); break;
            case 2: value = 0x7FFFFFFFu + static_cast<uint32_t>(random() & 1); break;  // wrap at +-2^31
            default: value = value ^ 0x80000000u; break;
            }
        } else {
            value += static_cast<uint32_t>(small(random) == 0 ? 127 : small(random));
        }
        frame[i] = value;
    }
    return frame;
}

std::vector<uint16_t> randomFrame16(std::mt19937 &random, size_t count, double longShare) {
    static const int32_t kEdges[] = {127, -127, 128, -128, 32767, -32767, 32768, -32768, 65535, -65535};
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::uniform_int_distribution<int> small(-127, 127), edge(0, 9), kind(0, 2);
    std::vector<uint16_t> frame(count);
    uint16_t value = static_cast<uint16_t>(random());
    for (size_t i = 0; i < count; ++i) {
        if (share(random) < longShare) {
            switch (kind(random)) {
            case 0: value = static_cast<uint16_t>(value + kEdges[edge(random)]); break;
            case 1: value = static_cast<uint16_t>(random()); break;
            default: value = static_cast<uint16_t>(32767 + (random() & 1)); break;  // the 32767 -> 32768 step
            }
        } else {
            value = static_cast<uint16_t>(value + small(random));
        }
        frame[i] = value;
    }
    return frame;
}

// Frames at a flux level: counts around `mean` with the Poisson spread, so
// that the share of three-byte codes goes from almost none (100, 1000) to
// about half (20,000) and nearly all (1,000,000). `sprinkle` is the share of
// elements whose delta is instead one the codes handle at their edges:
// exactly +-127/128 and +-32767/32768, fields that hold the byte 0x80 (which
// the decoder must not take for an escape), seven-byte jumps and, at 16
// bits, the wrap at 32767/32768.
const int64_t kFluxEdges[] = {127,   -127,   128,    -128,   32767, -32767, 32768, -32768,
                              0x180, -0x180, 0x8080, -0x7F80, 0x7F80, 0x4080, 0x80,  -0x8000};

std::vector<uint32_t> fluxFrame32(std::mt19937 &random, size_t count, double mean, double sprinkle) {
    std::normal_distribution<double> counts(mean, std::sqrt(mean));
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::uniform_int_distribution<size_t> edge(0, std::size(kFluxEdges) - 1);
    std::vector<uint32_t> frame(count);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && share(random) < sprinkle) {
            frame[i] = frame[i - 1] + (share(random) < 0.1 ? 0x40000000u : static_cast<uint32_t>(kFluxEdges[edge(random)]));
        } else {
            frame[i] = static_cast<uint32_t>(std::max(0.0, std::round(counts(random))));
        }
    }
    return frame;
}

std::vector<uint16_t> fluxFrame16(std::mt19937 &random, size_t count, double mean, double sprinkle) {
    std::normal_distribution<double> counts(mean, std::sqrt(mean));
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::uniform_int_distribution<size_t> edge(0, std::size(kFluxEdges) - 1);
    std::vector<uint16_t> frame(count);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && share(random) < sprinkle) {
            frame[i] = share(random) < 0.2 ? uint16_t(32767 + (random() & 1))
                                           : static_cast<uint16_t>(frame[i - 1] + kFluxEdges[edge(random)]);
        } else {
            frame[i] = static_cast<uint16_t>(std::clamp(std::round(counts(random)), 0.0, 65535.0));
        }
    }
    return frame;
}

// The flux levels of the differential tests: mean counts and sprinkle share.
struct FluxLevel {
    double mean;
    double sprinkle;
};
const FluxLevel kFluxLevels32[] = {{100, 0.0},   {1000, 0.0},   {20000, 0.0}, {1e6, 0.0},
                                   {1000, 0.02}, {20000, 0.05}, {1e6, 0.2},   {2e9, 0.0}};
// 32768 straddles the 16-bit wrap: its deltas jump by 65535 now and then.
const FluxLevel kFluxLevels16[] = {{100, 0.0}, {1000, 0.0}, {20000, 0.0}, {32768, 0.0}, {1000, 0.05}, {20000, 0.2}};

Bytes encode32(const std::vector<uint32_t> &elements) {
    Bytes out(elements.size() * cbf::kLongest32);
    out.resize(encodeCBFuin32(elements.data(), static_cast<uint32_t>(elements.size()), out.data(),
                              static_cast<uint32_t>(out.size())));
    return out;
}

Bytes encode16(const std::vector<uint16_t> &elements) {
    Bytes out(elements.size() * cbf::kLongest16);
    out.resize(encodeCBFuin16(elements.data(), static_cast<uint32_t>(elements.size()), out.data(),
                              static_cast<uint32_t>(out.size())));
    return out;
}

// Each test of this suite runs once per kernel implementation the CPU can
// run; the workers then use that implementation.
class CbfKernel : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(cbf::kernels.force(GetParam().c_str())); }
    void TearDown() override { cbf::kernels.force(nullptr); }
};

std::string implementationName(const testing::TestParamInfo<std::string> &info) { return info.param; }

} // namespace

// ---- byte vectors of the format ----

struct ByteVector {
    const char *name;
    int width;                      // 32 or 16
    std::vector<int64_t> elements;  // truncated to the width
    Bytes stream;
};

const ByteVector kByteVectors[] = {
    {"MinusOneTwentyEightTakesThreeBytes", 32, {0, 127, -1, 200}, {0x00, 0x7F, 0x80, 0x80, 0xFF, 0x80, 0xC9, 0x00}},
    {"Plus32768TakesSeven", 32, {32768}, {0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x00}},
    {"Minus32768TakesSeven", 32, {-32768}, {0x80, 0x00, 0x80, 0x00, 0x80, 0xFF, 0xFF}},
    {"DeltaWrapsAt2To31", 32, {2147483647, -2147483648LL}, {0x80, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}},
    {"MinInt32", 32, {-2147483648LL}, {0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80}},
    {"BoundaryDeltas32",
     32,
     {127, 0, 128, 0, 32767, 0, 32768, 0},
     {0x7F, 0x81, 0x80, 0x80, 0x00, 0x80, 0x80, 0xFF, 0x80, 0xFF, 0x7F, 0x80, 0x01, 0x80,
      0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0xFF, 0xFF}},
    {"Minus32768Sixteen", 16, {0, -32768}, {0x00, 0x80, 0x00, 0x80}},
    {"Difference65535TakesThree", 16, {-32768, 32767}, {0x80, 0x00, 0x80, 0x80, 0xFF, 0xFF}},
    {"SumWrapsModulo2To16", 16, {1, 0, 127, -32642}, {0x01, 0xFF, 0x7F, 0x80, 0xFF, 0x7F}},
    {"Step32767To32768", 16, {32767, 32768}, {0x80, 0xFF, 0x7F, 0x80, 0x01, 0x00}},
    {"BoundaryDeltas16",
     16,
     {127, 0, 128, 0, 32767, 0, -32768, 0},
     {0x7F, 0x81, 0x80, 0x80, 0x00, 0x80, 0x80, 0xFF, 0x80, 0xFF, 0x7F, 0x80, 0x01, 0x80, 0x80, 0x00, 0x80,
      0x80, 0x00, 0x80}},
};

class CbfByteVector : public testing::TestWithParam<ByteVector> {};

TEST_P(CbfByteVector, EncodesAndDecodesOnEveryImplementation) {
    const ByteVector &v = GetParam();
    for (const std::string &name : cbf::kernels.supportedNames()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(cbf::kernels.force(name.c_str()));
        if (v.width == 32) {
            std::vector<uint32_t> elements;
            for (int64_t e : v.elements) elements.push_back(static_cast<uint32_t>(e));
            EXPECT_EQ(encode32(elements), v.stream);
            std::vector<uint32_t> back(elements.size());
            EXPECT_EQ(decodeCBFuin32(v.stream.data(), int32_t(v.stream.size()), back.data(), uint32_t(back.size())),
                      4 * elements.size());
            EXPECT_EQ(back, elements);
        } else {
            std::vector<uint16_t> elements;
            for (int64_t e : v.elements) elements.push_back(static_cast<uint16_t>(e));
            EXPECT_EQ(encode16(elements), v.stream);
            std::vector<uint16_t> back(elements.size());
            EXPECT_EQ(decodeCBFuin16(v.stream.data(), int32_t(v.stream.size()), back.data(), uint32_t(back.size())),
                      2 * elements.size());
            EXPECT_EQ(back, elements);
        }
    }
    cbf::kernels.force(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Format, CbfByteVector, testing::ValuesIn(kByteVectors),
                         [](const testing::TestParamInfo<ByteVector> &info) { return std::string(info.param.name); });

// ---- every implementation against the scalar reference ----

// Random sizes (tails of every length, blocks of every kind) and random byte
// offsets of every buffer.
TEST_P(CbfKernel, MatchesScalarReferenceOnRandomFramesAndOffsets) {
    std::mt19937 random(2024);
    const double shares[] = {0.0, 0.001, 0.02, 0.3, 1.0};
    for (int round = 0; round < 200; ++round) {
        const double share = shares[round % 5];
        const size_t count = std::uniform_int_distribution<size_t>(1, round < 100 ? 80 : 3000)(random);
        const size_t offset = random() % 8;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(count) + " elements, offset " +
                     std::to_string(offset));

        // 32-bit: source and destination at odd addresses.
        std::vector<uint32_t> frame = randomFrame32(random, count, share);
        Bytes source(offset + 4 * count), packed(offset + 7 * count), reference(7 * count);
        std::memcpy(source.data() + offset, frame.data(), 4 * count);
        const auto *elements = reinterpret_cast<const uint32_t *>(source.data() + offset);
        const uint32_t size = encodeCBFuin32(elements, uint32_t(count), packed.data() + offset, uint32_t(7 * count));
        ASSERT_EQ(size, cbf::encode32Scalar(frame.data(), uint32_t(count), reference.data(), uint32_t(7 * count)));
        ASSERT_EQ(size, codeStarts32(frame).back());
        ASSERT_TRUE(std::equal(reference.begin(), reference.begin() + size, packed.begin() + offset));
        Bytes decoded(offset + 4 * count);
        auto stream = exactCopy(packed.data() + offset, size);
        ASSERT_EQ(decodeCBFuin32(stream.get(), int32_t(size), reinterpret_cast<uint32_t *>(decoded.data() + offset),
                                 uint32_t(count)),
                  4 * count);
        ASSERT_EQ(std::memcmp(decoded.data() + offset, frame.data(), 4 * count), 0);

        // 16-bit.
        std::vector<uint16_t> frame16 = randomFrame16(random, count, share);
        Bytes source16(offset + 2 * count), packed16(offset + 3 * count), reference16(3 * count);
        std::memcpy(source16.data() + offset, frame16.data(), 2 * count);
        const auto *elements16 = reinterpret_cast<const uint16_t *>(source16.data() + offset);
        const uint32_t size16 =
            encodeCBFuin16(elements16, uint32_t(count), packed16.data() + offset, uint32_t(3 * count));
        ASSERT_EQ(size16,
                  cbf::encode16Scalar(frame16.data(), uint32_t(count), reference16.data(), uint32_t(3 * count)));
        ASSERT_EQ(size16, codeStarts16(frame16).back());
        ASSERT_TRUE(std::equal(reference16.begin(), reference16.begin() + size16, packed16.begin() + offset));
        Bytes decoded16(offset + 2 * count);
        auto stream16 = exactCopy(packed16.data() + offset, size16);
        ASSERT_EQ(decodeCBFuin16(stream16.get(), int32_t(size16),
                                 reinterpret_cast<uint16_t *>(decoded16.data() + offset), uint32_t(count)),
                  2 * count);
        ASSERT_EQ(std::memcmp(decoded16.data() + offset, frame16.data(), 2 * count), 0);
    }
}

// Flux-level frames, where blocks of mixed code lengths are the rule: the
// stream and everything the encoder leaves in the rest of the buffer equal
// the scalar reference's, and so do the decoded elements and what the
// decoder leaves past them, for every capacity class the kernels tell
// apart (exact, short by one, generous).
TEST_P(CbfKernel, MatchesScalarReferenceAtFluxLevels) {
    std::mt19937 random(314);
    for (int round = 0; round < 160; ++round) {
        const FluxLevel level32 = kFluxLevels32[round % std::size(kFluxLevels32)];
        const FluxLevel level16 = kFluxLevels16[round % std::size(kFluxLevels16)];
        const size_t count = std::uniform_int_distribution<size_t>(1, round < 80 ? 300 : 4000)(random);
        const size_t offset = random() % 8;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(count) + " elements, offset " +
                     std::to_string(offset));

        const std::vector<uint32_t> frame = fluxFrame32(random, count, level32.mean, level32.sprinkle);
        Bytes source(offset + 4 * count);
        std::memcpy(source.data() + offset, frame.data(), 4 * count);
        const auto *elements = reinterpret_cast<const uint32_t *>(source.data() + offset);
        Bytes packed(offset + 7 * count, 0xA5), reference(7 * count, 0xA5);
        const uint32_t size = encodeCBFuin32(elements, uint32_t(count), packed.data() + offset, uint32_t(7 * count));
        ASSERT_EQ(size, cbf::encode32Scalar(frame.data(), uint32_t(count), reference.data(), uint32_t(7 * count)));
        ASSERT_TRUE(std::equal(reference.begin(), reference.end(), packed.begin() + offset));
        for (uint32_t capacity : {size, size - 1, size + 7}) {
            auto exact = exactCopy(packed.data() + offset, size);
            std::vector<uint32_t> got(capacity + 1, 0xA5A5A5A5u), want(capacity + 1, 0xA5A5A5A5u);
            ASSERT_EQ(decodeCBFuin32(exact.get(), int32_t(size), got.data(), capacity),
                      4 * cbf::decode32Scalar(exact.get(), size, want.data(), capacity));
            ASSERT_EQ(got, want);
        }

        const std::vector<uint16_t> frame16 = fluxFrame16(random, count, level16.mean, level16.sprinkle);
        Bytes source16(offset + 2 * count);
        std::memcpy(source16.data() + offset, frame16.data(), 2 * count);
        const auto *elements16 = reinterpret_cast<const uint16_t *>(source16.data() + offset);
        Bytes packed16(offset + 3 * count, 0xA5), reference16(3 * count, 0xA5);
        const uint32_t size16 =
            encodeCBFuin16(elements16, uint32_t(count), packed16.data() + offset, uint32_t(3 * count));
        ASSERT_EQ(size16,
                  cbf::encode16Scalar(frame16.data(), uint32_t(count), reference16.data(), uint32_t(3 * count)));
        ASSERT_TRUE(std::equal(reference16.begin(), reference16.end(), packed16.begin() + offset));
        for (uint32_t capacity : {size16, size16 - 1, size16 + 7}) {
            auto exact = exactCopy(packed16.data() + offset, size16);
            std::vector<uint16_t> got(capacity + 1, 0xA5A5), want(capacity + 1, 0xA5A5);
            ASSERT_EQ(decodeCBFuin16(exact.get(), int32_t(size16), got.data(), capacity),
                      2 * cbf::decode16Scalar(exact.get(), size16, want.data(), capacity));
            ASSERT_EQ(got, want);
        }
    }
}

// Streams of random codes of every length, with fields full of the bytes
// 0x80 and 0x00 (false escapes, and seven-byte openings next to three-byte
// codes), decoded with every capacity class: every implementation reads
// them exactly as the scalar reference does.
TEST_P(CbfKernel, DecodesMixedCodeStreamsLikeScalarReference) {
    std::mt19937 random(2718);
    const uint8_t kFieldBytes[] = {0x80, 0x00, 0x80, 0x7F, 0xFF, 0x01};
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        const size_t codes = std::uniform_int_distribution<size_t>(1, 1500)(random);
        const unsigned oneByteShare = random() % 101, sevenShare = random() % 3;
        auto fieldByte = [&] { return random() % 4 == 0 ? kFieldBytes[random() % 6] : uint8_t(random()); };
        for (size_t k = 0; k < codes; ++k) {
            if (random() % 100 < oneByteShare) {
                const uint8_t delta = uint8_t(random());
                stream.push_back(delta == 0x80 ? 0x7F : delta);
            } else if (random() % 100 >= sevenShare) {
                stream.insert(stream.end(), {0x80, fieldByte(), fieldByte()});
            } else {
                stream.insert(stream.end(), {0x80, 0x00, 0x80, fieldByte(), fieldByte(), fieldByte(), fieldByte()});
            }
        }
        // Cut anywhere, often inside a code.
        const size_t length = round % 3 == 0 ? stream.size() : 1 + random() % stream.size();
        auto exact = exactCopy(stream.data(), length);
        const uint32_t total = uint32_t(codes);  // at least the codes the cut leaves
        const uint32_t capacity = round % 4 == 0 ? uint32_t(random() % (total + 1)) : total + uint32_t(random() % 9);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(length) + " bytes, capacity " +
                     std::to_string(capacity));

        std::vector<uint32_t> got(capacity + 1, 0xA5A5A5A5u), want(capacity + 1, 0xA5A5A5A5u);
        ASSERT_EQ(decodeCBFuin32(exact.get(), int32_t(length), got.data(), capacity),
                  4 * cbf::decode32Scalar(exact.get(), uint32_t(length), want.data(), capacity));
        ASSERT_EQ(got, want);
        std::vector<uint16_t> got16(capacity + 1, 0xA5A5), want16(capacity + 1, 0xA5A5);
        ASSERT_EQ(decodeCBFuin16(exact.get(), int32_t(length), got16.data(), capacity),
                  2 * cbf::decode16Scalar(exact.get(), uint32_t(length), want16.data(), capacity));
        ASSERT_EQ(got16, want16);
    }
}

// Arbitrary bytes are a valid stream of some values: every implementation
// must read it exactly as the scalar reference does.
TEST_P(CbfKernel, DecodesArbitraryBytesLikeScalarReference) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const size_t length = std::uniform_int_distribution<size_t>(1, 400)(random);
        // Sparse escapes give long one-byte runs; dense ones many long codes.
        const unsigned escapeEvery = 2u + unsigned(round % 40) * 4;
        Bytes stream(length);
        for (uint8_t &b : stream) b = random() % escapeEvery == 0 ? 0x80 : uint8_t(random());
        auto exact = exactCopy(stream.data(), length);
        const uint32_t capacity = uint32_t(random() % (length + 8));
        SCOPED_TRACE("round " + std::to_string(round));

        std::vector<uint32_t> got(capacity + 1, 0xA5A5A5A5u), want(capacity + 1, 0xA5A5A5A5u);
        const uint32_t n = decodeCBFuin32(exact.get(), int32_t(length), got.data(), capacity);
        ASSERT_EQ(n, 4 * cbf::decode32Scalar(exact.get(), uint32_t(length), want.data(), capacity));
        ASSERT_EQ(got, want);
        ASSERT_EQ(got[capacity], 0xA5A5A5A5u);

        std::vector<uint16_t> got16(capacity + 1, 0xA5A5), want16(capacity + 1, 0xA5A5);
        const uint32_t n16 = decodeCBFuin16(exact.get(), int32_t(length), got16.data(), capacity);
        ASSERT_EQ(n16, 2 * cbf::decode16Scalar(exact.get(), uint32_t(length), want16.data(), capacity));
        ASSERT_EQ(got16, want16);
        ASSERT_EQ(got16[capacity], 0xA5A5);
    }
}

TEST_P(CbfKernel, RoundTripsDemoFrameAtBothWidths) {
    const auto frame32 = tavrix::samples::makeDetectorFrame32(512, 512);
    const auto frame16 = tavrix::samples::makeDetectorFrame16(512, 512);
    const Bytes packed = encode32(frame32.pixels);
    Bytes reference(7 * frame32.pixels.size());
    reference.resize(cbf::encode32Scalar(frame32.pixels.data(), uint32_t(frame32.pixels.size()), reference.data(),
                                         uint32_t(reference.size())));
    EXPECT_EQ(packed, reference);
    std::vector<uint32_t> back(frame32.pixels.size());
    EXPECT_EQ(decodeCBFuin32(packed.data(), int32_t(packed.size()), back.data(), uint32_t(back.size())),
              4 * back.size());
    EXPECT_EQ(back, frame32.pixels);

    const Bytes packed16 = encode16(frame16.pixels);
    EXPECT_EQ(packed16.size(), codeStarts16(frame16.pixels).back());
    std::vector<uint16_t> back16(frame16.pixels.size());
    EXPECT_EQ(decodeCBFuin16(packed16.data(), int32_t(packed16.size()), back16.data(), uint32_t(back16.size())),
              2 * back16.size());
    EXPECT_EQ(back16, frame16.pixels);
}

// ---- the encoder's room rule ----

TEST_P(CbfKernel, LongestCodePerElementAlwaysSuffices) {
    // Every delta here takes the longest code.
    std::vector<uint32_t> worst32;
    std::vector<uint16_t> worst16;
    for (int i = 0; i < 100; ++i) {
        worst32.push_back(i % 2 ? 0u : 0x80000000u);
        worst16.push_back(i % 2 ? 0u : 0x8000u);
    }
    auto out32 = std::make_unique<uint8_t[]>(7 * 100);
    EXPECT_EQ(encodeCBFuin32(worst32.data(), 100, out32.get(), 7 * 100), 7u * 100);
    EXPECT_EQ(encodeCBFuin32(worst32.data(), 100, out32.get(), 7 * 100 - 1), 0u);
    auto out16 = std::make_unique<uint8_t[]>(3 * 100);
    EXPECT_EQ(encodeCBFuin16(worst16.data(), 100, out16.get(), 3 * 100), 3u * 100);
    EXPECT_EQ(encodeCBFuin16(worst16.data(), 100, out16.get(), 3 * 100 - 1), 0u);
}

TEST_P(CbfKernel, RoomForLongestCodeIsWantedBeforeEveryElement) {
    // Three one-byte deltas in 7 bytes: the second element finds only 6.
    const uint32_t three[] = {1, 2, 3};
    uint8_t seven[7];
    EXPECT_EQ(encodeCBFuin32(three, 3, seven, 7), 0u);
    EXPECT_EQ(seven[0], 0x01);
    const uint16_t three16[] = {1, 2, 3};
    EXPECT_EQ(encodeCBFuin16(three16, 3, seven, 3), 0u);
    EXPECT_EQ(encodeCBFuin16(three16, 3, seven, 5), 3u);  // 3 before the last element, 3 bytes in all
    // A capacity below the longest code fails any non-empty input; no input
    // gives 0 whatever the capacity.
    EXPECT_EQ(encodeCBFuin32(three, 1, seven, 6), 0u);
    EXPECT_EQ(encodeCBFuin32(three, 1, seven, 7), 1u);
    EXPECT_EQ(encodeCBFuin16(three16, 1, seven, 2), 0u);
    EXPECT_EQ(encodeCBFuin32(three, 0, seven, 7), 0u);
    EXPECT_EQ(encodeCBFuin16(three16, 0, seven, 7), 0u);
}

// Every capacity from 0 to beyond the need, in an exactly sized buffer: the
// result is the full size exactly when the longest code had room before
// every element, 0 otherwise, and nothing is written past the capacity.
TEST_P(CbfKernel, EveryCapacityGivesTheRoomRulesResult) {
    std::mt19937 random(99);
    // 1 + 4 * 32 elements: the last vector block ends with the input, where
    // a block run with too little room would turn the result 0 into success.
    std::vector<uint32_t> frame = randomFrame32(random, 129, 0.05);
    std::vector<uint16_t> frame16 = randomFrame16(random, 129, 0.05);
    // Long one-byte runs at both ends, where the vector blocks run.
    for (size_t i = 0; i < 70; ++i) frame[i] = frame16[i] = uint16_t(i % 5);
    for (size_t i = 90; i < 129; ++i) frame[i] = frame16[i] = uint16_t(i % 3);
    // Long codes early in the last block of 32 and of 16: the groups of
    // eight one-byte codes behind them are then checked for room one by one.
    for (size_t i : {100, 114}) {
        frame[i] += 5000;
        frame16[i] += 5000;
    }
    const std::vector<uint32_t> starts = codeStarts32(frame);
    const std::vector<uint32_t> starts16 = codeStarts16(frame16);
    for (uint32_t capacity = 0; capacity <= starts.back() + 8; ++capacity) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        bool fits = true, fits16 = true;
        for (size_t k = 0; k < frame.size(); ++k) {
            fits = fits && capacity >= starts[k] + 7;
            fits16 = fits16 && capacity >= starts16[k] + 3;
        }
        std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
        ASSERT_EQ(encodeCBFuin32(frame.data(), uint32_t(frame.size()), out.get(), capacity),
                  fits ? starts.back() : 0u);
        std::unique_ptr<uint8_t[]> out16(new uint8_t[capacity]);
        ASSERT_EQ(encodeCBFuin16(frame16.data(), uint32_t(frame16.size()), out16.get(), capacity),
                  fits16 ? starts16.back() : 0u);
    }
}

// The same at flux levels, where the groups of mixed one- and three-byte
// codes run: every capacity gives the room rule's result, nothing is written
// past the capacity, and a stream that is the result has in the rest of the
// buffer only what the scalar reference leaves there.
TEST_P(CbfKernel, EveryCapacityAtFluxLevelsGivesTheRoomRulesResult) {
    std::mt19937 random(1234);
    constexpr uint32_t kGuard = 40;
    for (const FluxLevel level : {FluxLevel{20000, 0.05}, FluxLevel{1e6, 0.0}}) {
        const std::vector<uint32_t> frame = fluxFrame32(random, 161, level.mean, level.sprinkle);
        const std::vector<uint16_t> frame16 = fluxFrame16(random, 161, level.mean == 1e6 ? 32768 : level.mean, 0.05);
        const std::vector<uint32_t> starts = codeStarts32(frame), starts16 = codeStarts16(frame16);
        for (uint32_t capacity = 0; capacity <= starts.back() + 8; ++capacity) {
            SCOPED_TRACE("mean " + std::to_string(level.mean) + ", capacity " + std::to_string(capacity));
            bool fits = true, fits16 = true;
            for (size_t k = 0; k < frame.size(); ++k) {
                fits = fits && capacity >= starts[k] + 7;
                fits16 = fits16 && capacity >= starts16[k] + 3;
            }
            Bytes out(capacity + kGuard, 0xA5), want(capacity + kGuard, 0xA5);
            ASSERT_EQ(encodeCBFuin32(frame.data(), uint32_t(frame.size()), out.data(), capacity),
                      fits ? starts.back() : 0u);
            ASSERT_TRUE(std::all_of(out.begin() + capacity, out.end(), [](uint8_t b) { return b == 0xA5; }));
            if (fits) {
                cbf::encode32Scalar(frame.data(), uint32_t(frame.size()), want.data(), capacity);
                ASSERT_EQ(out, want);
            }
            Bytes out16(capacity + kGuard, 0xA5), want16(capacity + kGuard, 0xA5);
            ASSERT_EQ(encodeCBFuin16(frame16.data(), uint32_t(frame16.size()), out16.data(), capacity),
                      fits16 ? starts16.back() : 0u);
            ASSERT_TRUE(std::all_of(out16.begin() + capacity, out16.end(), [](uint8_t b) { return b == 0xA5; }));
            if (fits16) {
                cbf::encode16Scalar(frame16.data(), uint32_t(frame16.size()), want16.data(), capacity);
                ASSERT_EQ(out16, want16);
            }
        }
    }
}

// ---- the decoder's stops ----

// A stream cut at every position decodes the codes that lie wholly before
// the cut and reads nothing at or past it.
TEST_P(CbfKernel, CutStreamStopsBeforeIncompleteCode) {
    std::mt19937 random(5);
    std::vector<uint32_t> frame = randomFrame32(random, 120, 0.1);
    std::vector<uint16_t> frame16 = randomFrame16(random, 120, 0.1);
    for (size_t i = 10; i < 80; ++i) frame[i] = frame16[i] = uint16_t(i & 7);
    frame.back() = frame[frame.size() - 2] + 0x40000000u;  // ends in a seven-byte code
    frame16.back() = uint16_t(frame16[frame16.size() - 2] + 1000u);
    const Bytes packed = encode32(frame), packed16 = encode16(frame16);
    const std::vector<uint32_t> starts = codeStarts32(frame), starts16 = codeStarts16(frame16);
    ASSERT_EQ(packed.size(), starts.back());
    for (uint32_t cut = 0; cut <= packed.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        auto prefix = exactCopy(packed.data(), cut);
        const size_t whole = size_t(std::upper_bound(starts.begin(), starts.end(), cut) - starts.begin()) - 1;
        std::vector<uint32_t> back(frame.size(), 0);
        ASSERT_EQ(decodeCBFuin32(prefix.get(), int32_t(cut), back.data(), uint32_t(back.size())), 4 * whole);
        ASSERT_TRUE(std::equal(frame.begin(), frame.begin() + whole, back.begin()));
        ASSERT_TRUE(std::all_of(back.begin() + whole, back.end(), [](uint32_t v) { return v == 0; }));
    }
    for (uint32_t cut = 0; cut <= packed16.size(); ++cut) {
        SCOPED_TRACE("16-bit cut at " + std::to_string(cut));
        auto prefix = exactCopy(packed16.data(), cut);
        const size_t whole = size_t(std::upper_bound(starts16.begin(), starts16.end(), cut) - starts16.begin()) - 1;
        std::vector<uint16_t> back(frame16.size(), 0);
        ASSERT_EQ(decodeCBFuin16(prefix.get(), int32_t(cut), back.data(), uint32_t(back.size())), 2 * whole);
        ASSERT_TRUE(std::equal(frame16.begin(), frame16.begin() + whole, back.begin()));
    }
}

// A stream holding more elements than the destination: decoding stops when
// it is full (an exactly sized heap buffer shows any write past it).
TEST_P(CbfKernel, FullDestinationStopsDecoding) {
    std::mt19937 random(11);
    std::vector<uint32_t> frame = randomFrame32(random, 100, 0.05);
    std::vector<uint16_t> frame16 = randomFrame16(random, 100, 0.05);
    for (size_t i = 0; i < 70; ++i) frame[i] = frame16[i] = uint16_t(i % 4);
    const Bytes packed = encode32(frame), packed16 = encode16(frame16);
    for (uint32_t capacity = 0; capacity <= frame.size(); ++capacity) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        std::unique_ptr<uint32_t[]> out(new uint32_t[capacity]);
        ASSERT_EQ(decodeCBFuin32(packed.data(), int32_t(packed.size()), out.get(), capacity), 4 * capacity);
        ASSERT_TRUE(std::equal(frame.begin(), frame.begin() + capacity, out.get()));
        std::unique_ptr<uint16_t[]> out16(new uint16_t[capacity]);
        ASSERT_EQ(decodeCBFuin16(packed16.data(), int32_t(packed16.size()), out16.get(), capacity), 2 * capacity);
        ASSERT_TRUE(std::equal(frame16.begin(), frame16.begin() + capacity, out16.get()));
    }
    // A destination larger than any result can count still decodes correctly.
    std::vector<uint32_t> back(frame.size());
    EXPECT_EQ(decodeCBFuin32(packed.data(), int32_t(packed.size()), back.data(), UINT32_MAX), 4 * frame.size());
    EXPECT_EQ(back, frame);
}

// Flux-level streams cut at every position and decoded into destinations of
// every size: every implementation stops where the scalar reference does,
// and leaves the elements past its result as it found them.
TEST_P(CbfKernel, FluxStreamStopsLikeScalarReferenceAtEveryCutAndCapacity) {
    std::mt19937 random(77);
    for (const FluxLevel level : {FluxLevel{20000, 0.05}, FluxLevel{1e6, 0.1}}) {
        const std::vector<uint32_t> frame = fluxFrame32(random, 200, level.mean, level.sprinkle);
        const std::vector<uint16_t> frame16 = fluxFrame16(random, 200, level.mean == 1e6 ? 32768 : level.mean, 0.05);
        const Bytes packed = encode32(frame), packed16 = encode16(frame16);
        // Decodes the first `cut` bytes of the stream into `capacity` elements.
        auto check = [](bool wide, const Bytes &stream, uint32_t cut, uint32_t capacity) {
            auto prefix = exactCopy(stream.data(), cut);
            if (wide) {
                std::vector<uint32_t> got(capacity + 1, 0xA5A5A5A5u), want(capacity + 1, 0xA5A5A5A5u);
                ASSERT_EQ(decodeCBFuin32(prefix.get(), int32_t(cut), got.data(), capacity),
                          4 * cbf::decode32Scalar(prefix.get(), cut, want.data(), capacity));
                ASSERT_EQ(got, want);
            } else {
                std::vector<uint16_t> got(capacity + 1, 0xA5A5), want(capacity + 1, 0xA5A5);
                ASSERT_EQ(decodeCBFuin16(prefix.get(), int32_t(cut), got.data(), capacity),
                          2 * cbf::decode16Scalar(prefix.get(), cut, want.data(), capacity));
                ASSERT_EQ(got, want);
            }
        };
        for (const bool wide : {true, false}) {
            const Bytes &stream = wide ? packed : packed16;
            for (uint32_t cut = 0; cut <= stream.size(); ++cut) {
                SCOPED_TRACE("mean " + std::to_string(level.mean) + ", cut at " + std::to_string(cut));
                check(wide, stream, cut, uint32_t(frame.size()));
            }
            for (uint32_t capacity = 0; capacity <= frame.size(); ++capacity) {
                SCOPED_TRACE("mean " + std::to_string(level.mean) + ", capacity " + std::to_string(capacity));
                check(wide, stream, uint32_t(stream.size()), capacity);
            }
        }
    }
}

// Stretches of three-byte codes (whose fields often hold 0x80 bytes: 0x8080,
// 0x80xx, 0xxx80, and now and then the seven-byte escape 0x8000) between
// stretches of one-byte codes long enough for whole one-byte blocks, so
// that the sums the high-flux spans leave pending meet every step that
// comes after them: another span, a one-byte block, a seven-byte code, the
// end of the stream and a full destination. Every cut and many capacities,
// into exactly sized buffers.
TEST_P(CbfKernel, ThreeByteStretchesBetweenOneByteStretchesDecodeLikeScalarReference) {
    std::mt19937 random(4242);
    for (int round = 0; round < 24; ++round) {
        Bytes stream;
        uint32_t codes = 0;
        auto fieldByte = [&] {
            const uint32_t pick = random() % 8;
            return pick == 0 ? uint8_t(0x80) : pick == 1 ? uint8_t(0x00) : uint8_t(random());
        };
        while (stream.size() < 900) {
            const uint32_t threes = random() % 120, ones = random() % 3 == 0 ? 0 : random() % 80;
            for (uint32_t k = 0; k < threes; ++k, ++codes) {
                if (random() % 60 == 0) {
                    stream.insert(stream.end(), {0x80, 0x00, 0x80, fieldByte(), fieldByte(), fieldByte(), fieldByte()});
                } else if (random() % 20 == 0) {
                    stream.insert(stream.end(), {0x80, uint8_t(random() % 2 ? 0x80 : random()), 0x80});
                } else {
                    stream.insert(stream.end(), {0x80, fieldByte(), fieldByte()});
                }
                // A one-byte code now and then, as at high flux.
                if (random() % 14 == 0) stream.push_back(uint8_t(random() % 255 + 129)), ++codes;
            }
            for (uint32_t k = 0; k < ones; ++k, ++codes) stream.push_back(uint8_t(random() % 255 + 129));
        }
        auto check = [&](uint32_t cut, uint32_t capacity) {
            auto prefix = exactCopy(stream.data(), cut);
            std::vector<uint32_t> want(capacity, 0xA5A5A5A5u);
            std::unique_ptr<uint32_t[]> got(new uint32_t[capacity]);
            std::fill(got.get(), got.get() + capacity, 0xA5A5A5A5u);
            ASSERT_EQ(decodeCBFuin32(prefix.get(), int32_t(cut), got.get(), capacity),
                      4 * cbf::decode32Scalar(prefix.get(), cut, want.data(), capacity));
            ASSERT_TRUE(std::equal(want.begin(), want.end(), got.get()));
        };
        for (uint32_t cut = 1; cut <= stream.size(); cut += 1 + random() % 3) {
            SCOPED_TRACE("round " + std::to_string(round) + ", cut at " + std::to_string(cut));
            check(cut, codes + 1);
        }
        for (uint32_t capacity = 1; capacity <= codes + 1; ++capacity) {
            SCOPED_TRACE("round " + std::to_string(round) + ", capacity " + std::to_string(capacity));
            check(uint32_t(stream.size()), capacity);
        }
    }
}

TEST_P(CbfKernel, NoStreamDecodesNothing) {
    const uint8_t stream[] = {0x01, 0x02};
    uint32_t out[2] = {7, 7};
    uint16_t out16[2] = {7, 7};
    for (int32_t length : {0, -1, INT32_MIN}) {
        EXPECT_EQ(decodeCBFuin32(stream, length, out, 2), 0u);
        EXPECT_EQ(decodeCBFuin16(stream, length, out16, 2), 0u);
    }
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out16[0], 7u);
}

INSTANTIATE_TEST_SUITE_P(Implementations, CbfKernel, testing::ValuesIn(cbf::kernels.supportedNames()), implementationName);

// ---- entry points ----

TEST(CbfEntryPoints, ElementSizeChoosesWorker) {
    const uint32_t pixels[3] = {5, 6, 0};
    uint8_t packed[32];
    for (int32_t size : {1, 3, 8, 0, -4}) {
        SCOPED_TRACE("element size " + std::to_string(size));
        std::memset(packed, 0xAA, sizeof packed);
        EXPECT_EQ(KV_CompressCBF(pixels, sizeof pixels, packed, sizeof packed, size), 0u);
        uint32_t out[3] = {1, 1, 1};
        EXPECT_EQ(KV_DecompressCBF(packed, 4, out, sizeof out, size), 0u);
        EXPECT_EQ(packed[0], 0xAA);
        EXPECT_EQ(out[0], 1u);
    }
    // Ten bytes hold two whole 32-bit elements (five 16-bit ones); the
    // trailing bytes are ignored.
    EXPECT_EQ(KV_CompressCBF(pixels, 10, packed, sizeof packed, 4), 2u);
    EXPECT_EQ(packed[0], 0x05);
    EXPECT_EQ(packed[1], 0x01);
    const uint16_t pixels16[3] = {5, 6, 9};
    EXPECT_EQ(KV_CompressCBF(pixels16, 5, packed, sizeof packed, 2), 2u);

    // The destination's byte count becomes an element count the same way.
    const uint8_t stream[] = {0x05, 0x01, 0x03};
    uint32_t out[3] = {0, 0, 0xEEEEEEEEu};
    EXPECT_EQ(KV_DecompressCBF(stream, 3, out, 10, 4), 8u);
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 6u);
    EXPECT_EQ(out[2], 0xEEEEEEEEu);
    uint16_t out16[3] = {0, 0, 0xEEEE};
    EXPECT_EQ(KV_DecompressCBF(stream, 3, out16, 5, 2), 4u);
    EXPECT_EQ(out16[1], 6u);
    EXPECT_EQ(out16[2], 0xEEEE);
}

TEST(CbfEntryPoints, NamesAreExported) {
    EXPECT_EQ(tavrix::test::missingExports({"encodeCBFuin32", "encodeCBFuin16", "decodeCBFuin32", "decodeCBFuin16",
                                            "KV_CompressCBF", "KV_DecompressCBF"}),
              std::vector<std::string>{});
}

// ---- the file format's full code (KV_DecodeByteOffset, KV_EncodeByteOffset) ----

namespace {

// The format's code written out plainly: each exact delta in the shortest
// of the four codes.
Bytes referenceFileCode(const std::vector<int64_t> &values) {
    Bytes out;
    int64_t previous = 0;
    auto put = [&out](uint64_t v, int bytes) {
        for (int b = 0; b < bytes; ++b) out.push_back(uint8_t(v >> (8 * b)));
    };
    for (int64_t value : values) {
        const int64_t delta = value - previous;
        previous = value;
        if (delta >= -127 && delta <= 127) {
            put(uint64_t(delta), 1);
            continue;
        }
        out.push_back(0x80);
        if (delta >= -32767 && delta <= 32767) {
            put(uint64_t(delta), 2);
            continue;
        }
        put(0x8000, 2);
        if (delta >= -2147483647 && delta <= 2147483647) {
            put(uint64_t(delta), 4);
            continue;
        }
        put(0x80000000u, 4);
        put(uint64_t(delta), 8);
    }
    return out;
}

struct FileFrame {
    const char *name;
    uint32_t size;
    bool isSigned;
    std::vector<int64_t> values;  // each within the element type
};

std::vector<FileFrame> fileFrames() {
    std::mt19937_64 random(7);
    std::vector<FileFrame> frames = {
        {"jumps of 2^31 and more", 4, false, {0, 0xFFFFFFFFll, 1, 0x80000000ll, 0x7FFFFFFFll, 5, 0xFFFFFFFEll}},
        {"a narrow range above 2^31", 4, false, {0x90000000ll, 0x90000001ll, 0x90000100ll, 0x90000000ll}},
        {"starting at the most negative", 4, true, {INT32_MIN, INT32_MIN + 1, INT32_MIN + 5}},
        {"signed extremes", 4, true, {INT32_MIN, INT32_MAX, -1, 0, INT32_MIN, 100, -100}},
        {"unsigned 16-bit across 2^15", 2, false, {65535, 0, 40000, 32767, 32768, 5, 65535}},
        {"signed 16-bit extremes", 2, true, {-32768, 32767, -1, 0, -32768, 127, -128}},
    };
    for (uint32_t size : {2u, 4u}) {
        for (bool isSigned : {false, true}) {
            // Poisson-like counts with rare flagged pixels at the type's extreme.
            FileFrame frame{"counts with flags", size, isSigned, {}};
            std::poisson_distribution<int> counts(20);
            for (int i = 0; i < 5000; ++i) {
                int64_t v = counts(random);
                if (random() % 97 == 0) v = isSigned ? -1 : (size == 4 ? 0xFFFFFFFFll : 0xFFFF);
                frame.values.push_back(v);
            }
            frames.push_back(frame);
            // Anything at all.
            FileFrame wild{"random values", size, isSigned, {}};
            for (int i = 0; i < 3000; ++i) {
                uint64_t bits = random() & (size == 4 ? 0xFFFFFFFFull : 0xFFFFull);
                int64_t v = int64_t(bits);
                if (isSigned) v = size == 4 ? int64_t(int32_t(uint32_t(bits))) : int64_t(int16_t(uint16_t(bits)));
                wild.values.push_back(v);
            }
            frames.push_back(wild);
        }
    }
    return frames;
}

Bytes elementBytes(const FileFrame &frame) {
    Bytes out(frame.values.size() * frame.size);
    for (size_t i = 0; i < frame.values.size(); ++i) {
        const uint64_t v = uint64_t(frame.values[i]);
        for (uint32_t b = 0; b < frame.size; ++b) out[i * frame.size + b] = uint8_t(v >> (8 * b));
    }
    return out;
}

class CbfFileCode : public CbfKernel {};

} // namespace

TEST_P(CbfFileCode, EncodesExactDeltasAndDecodesThemBack) {
    for (const FileFrame &frame : fileFrames()) {
        SCOPED_TRACE(std::string(frame.name) + ", " + std::to_string(frame.size * 8) + "-bit" +
                     (frame.isSigned ? " signed" : " unsigned"));
        const Bytes elements = elementBytes(frame);
        const uint64_t n = frame.values.size();
        const Bytes want = referenceFileCode(frame.values);
        Bytes code(KV_CmpBufSzByteOffset(n));
        const int64_t written = KV_EncodeByteOffset(elements.data(), n, frame.size, frame.isSigned, code.data(),
                                                    code.size());
        ASSERT_EQ(written, int64_t(want.size()));
        code.resize(size_t(written));
        EXPECT_EQ(code, want);
        // The exact room suffices; one byte less is refused.
        auto exact = exactCopy(elements.data(), elements.size());
        std::unique_ptr<uint8_t[]> tight(new uint8_t[want.size()]);
        EXPECT_EQ(KV_EncodeByteOffset(exact.get(), n, frame.size, frame.isSigned, tight.get(), want.size()), written);
        EXPECT_EQ(KV_EncodeByteOffset(exact.get(), n, frame.size, frame.isSigned, tight.get(), want.size() - 1),
                  KV_BYTEOFFSET_CAPACITY);

        auto stream = exactCopy(want.data(), want.size());
        std::unique_ptr<uint8_t[]> back(new uint8_t[elements.size()]);
        uint64_t consumed = 0;
        ASSERT_EQ(KV_DecodeByteOffset(stream.get(), want.size(), back.get(), n, frame.size, &consumed), int64_t(n));
        EXPECT_EQ(consumed, want.size());
        EXPECT_EQ(std::memcmp(back.get(), elements.data(), elements.size()), 0);
        // Elements at an odd address decode the same.
        std::unique_ptr<uint8_t[]> odd(new uint8_t[elements.size() + 1]);
        ASSERT_EQ(KV_DecodeByteOffset(stream.get(), want.size(), odd.get() + 1, n, frame.size, nullptr), int64_t(n));
        EXPECT_EQ(std::memcmp(odd.get() + 1, elements.data(), elements.size()), 0);
    }
}

struct FileCodeCase {
    const char *name;
    uint32_t size;
    Bytes stream;
    uint64_t count;
    int64_t decoded;  // elements
    uint64_t consumed;
    std::vector<uint32_t> values;  // the elements stored, modulo the width
};

TEST_P(CbfFileCode, DecodesTheFormatsByteVectors) {
    const FileCodeCase cases[] = {
        {"fifteen-byte code", 4, {0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 5, 0, 0, 0, 1, 0, 0, 0, 0x02}, 2, 2, 16,
         {5, 7}},
        {"seven-byte code in 16 bits", 2, {0x80, 0x00, 0x80, 0x40, 0x9C, 0x00, 0x00, 0x01}, 2, 2, 8, {40000, 40001}},
        {"its opening bytes inside a field", 4, {0x80, 0x00, 0x80, 0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x05, 0x00},
         4, 4, 12, {0x800080, 0x800080, 0x800080, 0x800085}},
        {"padding after the last code is not read", 4, {0x01, 0x02, 0x80, 0x00}, 2, 2, 2, {1, 3}},
        {"cut fifteen-byte code", 4, {0x01, 0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 1, 2, 3}, 2, 1, 1, {1}},
        {"cut three-byte code", 2, {0x01, 0x80, 0x10}, 2, 1, 1, {1}},
        {"too few codes", 4, {0x01, 0x01}, 3, 2, 2, {1, 2}},
        {"no data", 4, {}, 1, 0, 0, {}},
    };
    for (const FileCodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = exactCopy(c.stream.data(), c.stream.size());
        std::vector<uint8_t> out(c.count * c.size + 8, 0xEE);
        uint64_t consumed = 99;
        EXPECT_EQ(KV_DecodeByteOffset(stream.get(), c.stream.size(), out.data(), c.count, c.size, &consumed), c.decoded);
        EXPECT_EQ(consumed, c.consumed);
        for (size_t i = 0; i < c.values.size(); ++i) {
            uint32_t v = 0;
            std::memcpy(&v, out.data() + i * c.size, c.size);
            EXPECT_EQ(v, c.values[i]) << "element " << i;
        }
        EXPECT_EQ(out[c.count * c.size], 0xEE) << "written past the elements";
    }
}

TEST(CbfFileCodeArguments, AreRefused) {
    uint8_t buffer[16] = {};
    uint64_t consumed = 7;
    EXPECT_EQ(KV_DecodeByteOffset(buffer, 4, buffer, 1, 3, &consumed), KV_BYTEOFFSET_ARGUMENT);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(KV_DecodeByteOffset(nullptr, 4, buffer, 1, 4, nullptr), KV_BYTEOFFSET_ARGUMENT);
    EXPECT_EQ(KV_DecodeByteOffset(buffer, uint64_t(1) << 32, buffer, 1, 4, nullptr), KV_BYTEOFFSET_ARGUMENT);
    EXPECT_EQ(KV_EncodeByteOffset(buffer, 1, 8, 0, buffer, sizeof buffer), KV_BYTEOFFSET_ARGUMENT);
    EXPECT_EQ(KV_EncodeByteOffset(buffer, 0, 4, 0, buffer, 0), 0);
    EXPECT_EQ(KV_CmpBufSzByteOffset(UINT64_MAX), 0u);
    EXPECT_EQ(tavrix::test::missingExports({"KV_DecodeByteOffset", "KV_EncodeByteOffset", "KV_CmpBufSzByteOffset"}),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Implementations, CbfFileCode, testing::ValuesIn(cbf::kernels.supportedNames()),
                         implementationName);
