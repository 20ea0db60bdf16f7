// The bit transposition and the two HDF5 filter chunk layouts: every
// implementation against an independent bit-by-bit loop on random sizes,
// alignments, element and block sizes; round trips; the chunks the
// registered filters wrote (tests/data/h5chunks, made by make_chunks.py),
// reproduced byte for byte; and damaged chunks refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AbiCheck.h"
#include "codec/Bitshuffle.h"
#include "libTavrix.h"

namespace bs = tavrix::codec::bitshuffle;

namespace {

using Bytes = std::vector<uint8_t>;

// The layout read straight off its definition, one bit at a time.
Bytes referenceBitShuffle(const Bytes &src, size_t count, size_t elementSize, size_t block) {
    // The bits are ORed in below, so the output has to start as zeros.
    Bytes dst(src.size(), 0);
    size_t done = 0;
    // `block` must be a nonzero multiple of 8. Zero would give n = 0 and the loop would not
    // advance, so callers turn 0 into the default block first.
    while (done + 8 <= count) {
        // A whole block while one fits, then one shorter block of the remaining whole groups of
        // eight. With count 3001 and block 2048 the passes take 2048 and 952 elements, and the
        // last element is left for the plain copy below.
        const size_t n = count - done < block ? (count - done) / 8 * 8 : block;
        const uint8_t *in = src.data() + done * elementSize;
        uint8_t *out = dst.data() + done * elementSize;
        // Bit k of byte b goes to row 8 * b + k, each row holding n / 8 bytes with one bit per
        // element, lowest bit first. For n = 16 and 4-byte elements, bit 7 of byte 3 of element 1
        // lands in byte 31 * 2 + 0 = 62, as bit 1.
        for (size_t i = 0; i < n; ++i)
            for (size_t b = 0; b < elementSize; ++b)
                for (size_t k = 0; k < 8; ++k)
                    if (in[i * elementSize + b] >> k & 1) out[(8 * b + k) * (n / 8) + i / 8] |= uint8_t(1u << (i % 8));
        done += n;
    }
    if (count > done)  // an empty vector's data() may be null, which memcpy may not take
        std::memcpy(dst.data() + done * elementSize, src.data() + done * elementSize, (count - done) * elementSize);
    return dst;
}

// Each byte takes the low eight bits of one draw, which leaves LZ4 nothing to shrink. The caller's
// generator advances by `size` draws, so adding a call changes the data of later ones.
Bytes randomBytes(std::mt19937_64 &rng, size_t size) {
    Bytes bytes(size);
    for (auto &b : bytes) b = uint8_t(rng());
    return bytes;
}

// Detector-like counts: mostly small numbers, compressible after the
// transposition.
Bytes smallCounts(std::mt19937_64 &rng, size_t count, size_t elementSize) {
    // Only the lowest byte of each little-endian element is set below. The upper bytes stay zero,
    // so for wider elements most bit rows become runs of zeros.
    Bytes bytes(count * elementSize, 0);
    // The standard does not fix which values this distribution gives for a seed, so tests must
    // compute what they expect from the data and not hard-code it.
    std::poisson_distribution<int> counts(5.0);
    for (size_t i = 0; i < count; ++i) bytes[i * elementSize] = uint8_t(counts(rng));
    return bytes;
}

// A copy of `bytes` at an odd offset inside exactly sized storage, so that
// the sanitizer sees any access past the end and the start is unaligned.
struct Placed {
    Placed(const Bytes &bytes, size_t offset) : storage(new uint8_t[offset + bytes.size() + 1]) {
        data = storage.get() + offset;
        // An empty vector's data() may be null, which memcpy may not take even for zero bytes.
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    }
    std::unique_ptr<uint8_t[]> storage;
    // Points into `storage` and owns nothing, so it must not be used after the Placed is gone.
    uint8_t *data;
};

// A file that cannot be opened gives an empty vector and no error, so the caller has to check for
// that.
Bytes readFixture(const std::string &name) {
    std::ifstream in(std::string(TAVRIX_SOURCE_DIR) + "/tests/data/h5chunks/" + name + ".bin", std::ios::binary);
    // Stream buffer iterators take the raw bytes. Formatted extraction would skip those that look
    // like white space.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The formula of make_chunks.py.
Bytes fixtureElements(size_t elementSize, size_t count, uint64_t seed, uint64_t modulus) {
    Bytes bytes(count * elementSize);
    for (size_t i = 0; i < count; ++i) {
        // Worked in 64 bits and cut to 32, so the result does not depend on the width of size_t.
        uint64_t x = (uint64_t(i) * 2654435761u + seed) & 0xFFFFFFFFu;
        // With seed 1 and modulus 10, element 1 has x = 2654435762; shifted right by 7 that is
        // 20737779, and the remainder 9 is stored as 09 00 00 00 for four bytes. A modulus of 0
        // keeps the full 32-bit value.
        if (modulus != 0) x = (x >> 7) % modulus;
        else if (elementSize == 8) x *= 0x100000001u;
        // Lowest byte first, whatever the byte order of the host.
        for (size_t b = 0; b < elementSize; ++b) bytes[i * elementSize + b] = uint8_t(x >> (8 * b));
    }
    return bytes;
}

// Runs `body` once with each implementation this CPU has forced.
template <class Body>
void forEachImplementation(Body body) {
    for (const std::string &name : bs::kernels.supportedNames()) {
        SCOPED_TRACE("implementation " + name);
        ASSERT_TRUE(bs::kernels.force(name.c_str()));
        // A failed ASSERT inside `body` leaves only that call, so the remaining implementations
        // still run.
        body();
    }
    // The forced choice is shared by the whole process; without this, later tests would keep
    // running on the last implementation.
    bs::kernels.force(nullptr);
}

} // namespace

TEST(Bitshuffle, EntryPointsAreExported) {
    EXPECT_TRUE(tavrix::test::missingExports({"KV_BitShuffle", "KV_BitUnshuffle", "KV_BitshuffleDefaultBlock",
                                              "KV_CmpBufSzBitshuffleLZ4", "KV_CompressBitshuffleLZ4",
                                              "KV_DecompressBitshuffleLZ4", "KV_CmpBufSzH5LZ4", "KV_CompressH5LZ4",
                                              "KV_DecompressH5LZ4", "KV_H5ChunkDecodedSize"})
                    .empty());
}

// The HDF5 plugins link libhdf5; the library itself must not.
TEST(Bitshuffle, LibraryNeedsNoHdf5) {
    // The quotes keep a library path with spaces in one piece for the shell.
    std::string command = std::string("readelf -d '") + TAVRIX_SHARED_LIBRARY + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string needed;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        if (std::strstr(line, "(NEEDED)") != nullptr) needed += line;
    pclose(pipe);
    // This also proves that readelf ran and its output was understood. With an empty list the hdf5
    // check below would pass without having tested anything.
    EXPECT_NE(needed.find("liblz4"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("hdf5"), std::string::npos) << needed;
}

TEST(Bitshuffle, OneSetBitLandsInItsRow) {
    // Element 1's most significant bit: the last row, bit 1 of its first byte.
    for (uint32_t elementSize : {1u, 2u, 4u, 8u}) {
        // The destination starts as 0xEE, so a byte that the call leaves unwritten does not pass
        // for a zero.
        Bytes src(16 * elementSize, 0), dst(src.size(), 0xEE);
        src[1 * elementSize + elementSize - 1] = 0x80;
        ASSERT_EQ(KV_BitShuffle(src.data(), dst.data(), 16, elementSize, 0), int64_t(src.size()));
        Bytes want(src.size(), 0);
        // Sixteen elements make rows of two bytes, so the last row is the last two bytes. For
        // 4-byte elements the set bit moves from byte 7 of the source to byte 62 of 64.
        want[want.size() - 2] = 0x02;
        EXPECT_EQ(dst, want) << "element size " << elementSize;
    }
}

TEST(Bitshuffle, EveryImplementationMatchesTheBitLoop) {
    // One generator runs on through all implementations, so each gets different trials, and a
    // failing trial can only be repeated by running those before it as well.
    std::mt19937_64 rng(7);
    forEachImplementation([&] {
        for (int trial = 0; trial < 300; ++trial) {
            const uint32_t elementSize = 1u << (rng() % 4);
            // The first hundred trials stay below 80 elements, where empty arrays, fewer than
            // eight elements and leftover tails are common.
            const size_t count = trial < 100 ? rng() % 80 : rng() % 5000;
            // About one in three asks for the default block; the others use multiples of 8 from 8
            // to 2400 elements.
            const uint32_t block = rng() % 3 == 0 ? 0 : uint32_t(8 * (1 + rng() % 300));
            const size_t offset = rng() % 8;
            const Bytes src = trial % 2 ? randomBytes(rng, count * elementSize) : smallCounts(rng, count, elementSize);
            // The reference loop knows no default, so 0 is resolved here, while the call under
            // test still gets the 0.
            const size_t effectiveBlock = block == 0 ? KV_BitshuffleDefaultBlock(elementSize) : block;
            const Bytes want = referenceBitShuffle(src, count, elementSize, effectiveBlock);
            // The two offsets differ by 3 modulo 8, so source and destination do not share the
            // same alignment within eight bytes.
            Placed in(src, offset), out(Bytes(src.size(), 0xEE), (offset + 3) % 8);
            ASSERT_EQ(KV_BitShuffle(in.data, out.data, count, elementSize, block), int64_t(src.size()));
            ASSERT_EQ(Bytes(out.data, out.data + src.size()), want)
                << "count " << count << " size " << elementSize << " block " << block;
            // The inverse starts from the library's own output, which was just shown equal to the
            // reference. A failure from here on therefore lies in the unshuffle.
            Placed back(Bytes(src.size(), 0xEE), offset);
            ASSERT_EQ(KV_BitUnshuffle(out.data, back.data, count, elementSize, block), int64_t(src.size()));
            ASSERT_EQ(Bytes(back.data, back.data + src.size()), src);
        }
    });
}

// Arrays and chunks large enough to be streamed to the destination (see
// bs::kStreamingBytes), with unaligned ends, blocks that fit the streaming
// block or do not, and a last block that is not whole runs.
TEST(Bitshuffle, LargeArraysAndChunksMatchTheBitLoop) {
    std::mt19937_64 rng(13);
    struct Case {
        uint32_t elementSize, block;
    };
    for (const Case c : {Case{4, 0}, Case{2, 1608}, Case{4, 1000}, Case{8, 4096}, Case{1, 0}}) {
        // The division drops less than one element and five are added, so the array exceeds
        // kStreamingBytes by more than 4099 bytes for each element size.
        const size_t count = (bs::kStreamingBytes + 4099) / c.elementSize + 5;
        // Data and reference are made once per case, outside the loop over implementations,
        // because the bit-by-bit loop is slow at this size.
        const Bytes src = smallCounts(rng, count, c.elementSize);
        const size_t block = c.block == 0 ? KV_BitshuffleDefaultBlock(c.elementSize) : c.block;
        const Bytes want = referenceBitShuffle(src, count, c.elementSize, block);
        SCOPED_TRACE("size " + std::to_string(c.elementSize) + " block " + std::to_string(block));
        forEachImplementation([&] {
            Placed in(src, 3), out(Bytes(src.size(), 0xEE), 17);
            ASSERT_EQ(KV_BitShuffle(in.data, out.data, count, c.elementSize, c.block), int64_t(src.size()));
            // Compared in place, which spares a copy of the large output.
            ASSERT_TRUE(std::equal(want.begin(), want.end(), out.data));
            Placed back(Bytes(src.size(), 0xEE), 5);
            ASSERT_EQ(KV_BitUnshuffle(out.data, back.data, count, c.elementSize, c.block), int64_t(src.size()));
            ASSERT_TRUE(std::equal(src.begin(), src.end(), back.data));
            Bytes chunk(KV_CmpBufSzBitshuffleLZ4(count, c.elementSize, c.block));
            const int64_t size =
                KV_CompressBitshuffleLZ4(in.data, count, c.elementSize, c.block, chunk.data(), chunk.size());
            // A failure is a negative status; it must stop here, before the cast to uint64_t below
            // would turn it into a huge length.
            ASSERT_GT(size, 0);
            Placed decoded(Bytes(src.size(), 0xEE), 9);
            ASSERT_EQ(KV_DecompressBitshuffleLZ4(chunk.data(), uint64_t(size), decoded.data, src.size(), c.elementSize),
                      int64_t(src.size()));
            ASSERT_TRUE(std::equal(src.begin(), src.end(), decoded.data));
        });
    }
}

TEST(Bitshuffle, RefusesBadArguments) {
    uint8_t a[64] = {}, b[64] = {};
    EXPECT_EQ(KV_BitShuffle(a, b, 8, 3, 0), KV_CHUNK_BAD_ARGUMENT);
    // Twelve elements are not whole groups of eight.
    EXPECT_EQ(KV_BitShuffle(a, b, 8, 4, 12), KV_CHUNK_BAD_ARGUMENT);
    EXPECT_EQ(KV_BitUnshuffle(nullptr, b, 8, 1, 0), KV_CHUNK_BAD_ARGUMENT);
    // Null pointers are accepted when there is nothing to code, and the result is zero bytes
    // written.
    EXPECT_EQ(KV_BitShuffle(nullptr, nullptr, 0, 4, 0), 0);
    EXPECT_EQ(KV_BitshuffleDefaultBlock(4), 2048u);
    // The functions with an unsigned result have no room for a negative status, so they report an
    // unsupported element or block size as 0.
    EXPECT_EQ(KV_BitshuffleDefaultBlock(16), 0u);
    EXPECT_EQ(KV_CmpBufSzBitshuffleLZ4(100, 4, 12), 0u);
    // The block is a multiple of 8, but 0x40000000 elements of 4 bytes are 2^32 bytes, one more
    // than the chunk's four-byte block size field can hold.
    EXPECT_EQ(KV_CompressBitshuffleLZ4(a, 8, 4, 0x40000000u, b, sizeof b), KV_CHUNK_BAD_ARGUMENT);
    EXPECT_EQ(KV_DecompressBitshuffleLZ4(a, sizeof a, b, sizeof b, 5), KV_CHUNK_BAD_ARGUMENT);
}

namespace {

struct FilterChunk {
    const char *name;
    size_t elementSize, count;
    // Inputs of fixtureElements; a modulus of 0 asks for values over the full range.
    uint64_t seed, modulus;
    enum { kBitshuffleLZ4, kBitshuffle, kLZ4 } filter;
    uint32_t block;  // elements for bitshuffle, bytes for LZ4; 0 = default
};

// These parameters must agree with those the stored chunks were made with. Each count leaves a
// remainder modulo 8 (3001 leaves 1, 5003 leaves 3, 1029 leaves 5), so the bitshuffle chunks end
// in untransposed elements. The LZ4 chunk with 1000-byte blocks holds 12004 bytes and ends in a
// block of 4.
const FilterChunk kFilterChunks[] = {
    {"bslz4_u32_3001", 4, 3001, 1, 10, FilterChunk::kBitshuffleLZ4, 0},
    {"bslz4_u16_5003_b256", 2, 5003, 2, 1000, FilterChunk::kBitshuffleLZ4, 256},
    {"bslz4_u8_20001", 1, 20001, 3, 4, FilterChunk::kBitshuffleLZ4, 0},
    {"bslz4_u64_1029", 8, 1029, 4, 0, FilterChunk::kBitshuffleLZ4, 0},
    {"bs_u32_3001_b64", 4, 3001, 5, 300, FilterChunk::kBitshuffle, 64},
    {"lz4_u32_3001", 4, 3001, 6, 10, FilterChunk::kLZ4, 0},
    {"lz4_u32_3001_b1000", 4, 3001, 7, 0, FilterChunk::kLZ4, 1000},
};

} // namespace

TEST(Bitshuffle, FilterChunksAreReproducedByteForByteAndDecoded) {
    forEachImplementation([] {
        for (const FilterChunk &c : kFilterChunks) {
            SCOPED_TRACE(c.name);
            const Bytes chunk = readFixture(c.name);
            ASSERT_FALSE(chunk.empty());
            const Bytes data = fixtureElements(c.elementSize, c.count, c.seed, c.modulus);
            const uint32_t es = uint32_t(c.elementSize);
            Bytes written, decoded(data.size(), 0xEE);
            int64_t writtenSize = 0, decodedSize = 0;
            // Each case encodes the computed data but decodes the stored chunk, not its own
            // output, so an encoder and decoder that share the same mistake cannot pass.
            switch (c.filter) {
            case FilterChunk::kBitshuffleLZ4:
                written.resize(KV_CmpBufSzBitshuffleLZ4(c.count, es, c.block));
                writtenSize = KV_CompressBitshuffleLZ4(data.data(), c.count, es, c.block, written.data(), written.size());
                decodedSize = KV_DecompressBitshuffleLZ4(chunk.data(), chunk.size(), decoded.data(), decoded.size(), es);
                break;
            case FilterChunk::kBitshuffle:
                written.resize(data.size());
                writtenSize = KV_BitShuffle(data.data(), written.data(), c.count, es, c.block);
                // Plain bitshuffle output has no header, so the block size must be given again.
                // The LZ4 layouts carry theirs in the chunk.
                decodedSize = KV_BitUnshuffle(chunk.data(), decoded.data(), c.count, es, c.block);
                break;
            case FilterChunk::kLZ4:
                written.resize(KV_CmpBufSzH5LZ4(data.size(), c.block));
                writtenSize = KV_CompressH5LZ4(data.data(), data.size(), c.block, written.data(), written.size());
                decodedSize = KV_DecompressH5LZ4(chunk.data(), chunk.size(), decoded.data(), decoded.size());
                break;
            }
            // Checked before the resize, since a negative status cast to size_t would ask for an
            // enormous vector.
            ASSERT_EQ(writtenSize, int64_t(chunk.size()));
            written.resize(size_t(writtenSize));
            EXPECT_EQ(written, chunk);
            ASSERT_EQ(decodedSize, int64_t(data.size()));
            EXPECT_EQ(decoded, data);
            // Without a header there is no decoded size to read.
            if (c.filter != FilterChunk::kBitshuffle) {
                EXPECT_EQ(KV_H5ChunkDecodedSize(chunk.data(), chunk.size()), int64_t(data.size()));
            }
        }
    });
}

namespace {

// Encodes with each chunk codec; the decoders under test take the chunk
// back. `lz4` selects the LZ4 filter's layout, otherwise bitshuffle-LZ4.
Bytes encodeChunk(bool lz4, const Bytes &data, uint32_t elementSize, uint32_t block) {
    // The data must be whole elements, and `elementSize` must not be 0 even for the LZ4 layout,
    // because this division runs for both.
    const uint64_t count = data.size() / elementSize;
    Bytes chunk(lz4 ? KV_CmpBufSzH5LZ4(data.size(), block) : KV_CmpBufSzBitshuffleLZ4(count, elementSize, block));
    const int64_t size = lz4 ? KV_CompressH5LZ4(data.data(), data.size(), block, chunk.data(), chunk.size())
                             : KV_CompressBitshuffleLZ4(data.data(), count, elementSize, block, chunk.data(),
                                                        chunk.size());
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded, the size
    // is clamped to 0 below and an empty chunk goes back.
    EXPECT_GT(size, 0);
    chunk.resize(size_t(size > 0 ? size : 0));
    return chunk;
}

// Gives the decoded byte count or a negative status. `elementSize` matters only for
// bitshuffle-LZ4.
int64_t decodeChunk(bool lz4, const uint8_t *chunk, size_t size, uint8_t *dst, size_t capacity,
                    uint32_t elementSize) {
    return lz4 ? KV_DecompressH5LZ4(chunk, size, dst, capacity)
               : KV_DecompressBitshuffleLZ4(chunk, size, dst, capacity, elementSize);
}

} // namespace

TEST(Bitshuffle, ChunksRoundTripAtTheirBoundsAndRefuseAShortDestination) {
    std::mt19937_64 rng(11);
    for (bool lz4 : {false, true}) {
        for (int trial = 0; trial < 60; ++trial) {
            const uint32_t elementSize = 1u << (rng() % 4);
            // The first trial codes no data at all. Its chunk still has a header, which is why
            // `exact.size() - 1` below cannot wrap.
            const size_t count = trial == 0 ? 0 : rng() % 20000;
            // LZ4 blocks are counted in bytes and may have any length, here 1 to 9000. Bitshuffle
            // blocks are counted in elements and must be multiples of 8, here up to 4800.
            const uint32_t block = lz4 ? uint32_t(rng() % 3 == 0 ? 0 : 1 + rng() % 9000)
                                       : uint32_t(rng() % 3 == 0 ? 0 : 8 * (1 + rng() % 600));
            const Bytes data = trial % 3 == 0 ? randomBytes(rng, count * elementSize)
                                              : smallCounts(rng, count, elementSize);
            SCOPED_TRACE(std::string(lz4 ? "lz4" : "bitshuffle-lz4") + " count " + std::to_string(count) +
                         " size " + std::to_string(elementSize) + " block " + std::to_string(block));
            const Bytes chunk = encodeChunk(lz4, data, elementSize, block);
            // Exactly as much room as the chunk takes is enough; one byte less is not.
            Bytes exact(chunk.size());
            const uint64_t n = count;
            EXPECT_EQ(lz4 ? KV_CompressH5LZ4(data.data(), data.size(), block, exact.data(), exact.size())
                          : KV_CompressBitshuffleLZ4(data.data(), n, elementSize, block, exact.data(), exact.size()),
                      int64_t(chunk.size()));
            EXPECT_EQ(lz4 ? KV_CompressH5LZ4(data.data(), data.size(), block, exact.data(), exact.size() - 1)
                          : KV_CompressBitshuffleLZ4(data.data(), n, elementSize, block, exact.data(), exact.size() - 1),
                      KV_CHUNK_CAPACITY);
            Placed in(chunk, 3), out(Bytes(data.size(), 0xEE), 1);
            ASSERT_EQ(decodeChunk(lz4, in.data, chunk.size(), out.data, data.size(), elementSize), int64_t(data.size()));
            EXPECT_EQ(Bytes(out.data, out.data + data.size()), data);
            // For empty data the size less one would wrap to the largest value, not to a shorter
            // destination.
            if (!data.empty()) {
                EXPECT_EQ(decodeChunk(lz4, in.data, chunk.size(), out.data, data.size() - 1, elementSize),
                          KV_CHUNK_CAPACITY);
            }
        }
    }
}

TEST(Bitshuffle, LZ4ChunkStoresABlockThatDoesNotShrinkAsItIs) {
    std::mt19937_64 rng(3);
    const Bytes data = randomBytes(rng, 2500);
    const Bytes chunk = encodeChunk(true, data, 1, 1000);
    // A 12-byte header, a 4-byte length before each of the three blocks (1000, 1000 and 500
    // bytes), and the data unchanged.
    ASSERT_EQ(chunk.size(), 12u + 3 * 4 + 2500);
    // Big-endian fields: the decoded size 2500 (0x09C4) in eight bytes, the block size 1000
    // (0x03E8) in four, then the first block's stored length. That length equals the block size,
    // which marks the block as uncompressed.
    const uint8_t header[16] = {0, 0, 0, 0, 0, 0, 0x09, 0xC4, 0, 0, 0x03, 0xE8, 0, 0, 0x03, 0xE8};
    EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + 16), Bytes(header, header + 16));
    EXPECT_EQ(Bytes(chunk.begin() + 16, chunk.begin() + 1016), Bytes(data.begin(), data.begin() + 1000));
}

// Every cut, every single flipped bit of the headers and lengths, padding,
// and sizes that lie: each refused with a status or decoded to the original
// (a flipped bit inside LZ4 data may still decode), never written beyond
// the destination (the sanitizer build watches).
TEST(Bitshuffle, DamagedChunksAreRefused) {
    std::mt19937_64 rng(5);
    for (bool lz4 : {false, true}) {
        SCOPED_TRACE(lz4 ? "lz4" : "bitshuffle-lz4");
        // 1027 elements are four bitshuffle blocks of 256 with three elements left over, or four
        // LZ4 blocks of 1000 bytes and one of 108, so both layouts have an irregular end to
        // damage.
        const Bytes data = smallCounts(rng, 1027, 4);
        const Bytes chunk = encodeChunk(lz4, data, 4, lz4 ? 1000 : 256);
        for (size_t cut = 0; cut < chunk.size(); ++cut) {
            Placed in(Bytes(chunk.begin(), chunk.begin() + cut), 0), out(Bytes(data.size()), 0);
            EXPECT_LT(decodeChunk(lz4, in.data, cut, out.data, data.size(), 4), 0) << "cut at " << cut;
        }
        Bytes padded = chunk;
        // The decoder has to use up the chunk exactly; even one spare zero byte counts as damage.
        padded.push_back(0);
        Bytes out(data.size());
        EXPECT_EQ(decodeChunk(lz4, padded.data(), padded.size(), out.data(), out.size(), 4), KV_CHUNK_DAMAGED);
        // Each bit of the first 20 bytes, which cover the header and the first block's length,
        // then one bit in 37. As 37 is odd, the later flips move through all positions within a
        // byte.
        for (size_t bit = 0; bit < 8 * chunk.size(); bit += (bit < 8 * 20 ? 1 : 37)) {
            Bytes flipped = chunk;
            flipped[bit / 8] ^= uint8_t(1u << (bit % 8));
            Placed in(flipped, 0);
            // The decoder is told of data.size() bytes only; the extra 64 keep their 0xEE unless
            // it writes beyond that.
            Bytes got(data.size() + 64, 0xEE);
            const int64_t size = decodeChunk(lz4, in.data, flipped.size(), got.data(), data.size(), 4);
            if (size >= 0) {
                // Only the length is checked, because a flip inside literal bytes can decode
                // without error to different contents.
                EXPECT_LE(size_t(size), data.size());
            }
            EXPECT_EQ(got[data.size()], 0xEE) << "bit " << bit;
        }
        // A header announcing more than the destination holds.
        Bytes lying = chunk;
        // Byte 5 of the big-endian size has weight 2^16, so this bit raises the announced 4108
        // bytes by 1048576 to 1052684.
        lying[5] ^= 0x10;
        EXPECT_EQ(decodeChunk(lz4, lying.data(), lying.size(), out.data(), out.size(), 4), KV_CHUNK_CAPACITY);
        // The capacity is 2^63 - 1, so the announced size fits and the capacity check cannot be
        // what refuses the call; it must still fail, with no destination to write to.
        EXPECT_LT(decodeChunk(lz4, lying.data(), lying.size(), nullptr, ~uint64_t(0) >> 1, 4), 0);
    }
    // Block sizes out of range: zero, not whole groups, beyond LZ4's limit.
    const Bytes data = smallCounts(rng, 64, 4);
    Bytes chunk = encodeChunk(false, data, 4, 0), out(data.size());
    // 36 bytes are nine 4-byte elements, one more than a group of eight. 0x7F000000 does divide
    // into whole groups, so its size alone must get it refused.
    for (uint32_t blockBytes : {0u, 36u, 0x7F000000u}) {
        // The block size is the big-endian field in bytes 8 to 11, right after the decoded size.
        chunk[8] = uint8_t(blockBytes >> 24), chunk[9] = uint8_t(blockBytes >> 16);
        chunk[10] = uint8_t(blockBytes >> 8), chunk[11] = uint8_t(blockBytes);
        EXPECT_EQ(KV_DecompressBitshuffleLZ4(chunk.data(), chunk.size(), out.data(), out.size(), 4), KV_CHUNK_DAMAGED);
    }
    // One byte less than the 12-byte header.
    EXPECT_EQ(KV_H5ChunkDecodedSize(chunk.data(), 11), KV_CHUNK_DAMAGED);
}

// Threads coding chunks at once, the kernel chosen on first use by whichever
// comes first: each gets what a lone call gives.
TEST(BitshuffleThreads, ConcurrentChunkCodecsGiveTheSerialResults) {
    bs::kernels.force(nullptr);
    std::vector<Bytes> inputs, serial;
    std::mt19937_64 rng(9);
    for (int t = 0; t < 8; ++t) {
        // Each thread gets a different length, so results mixed up between threads would not
        // compare equal.
        inputs.push_back(smallCounts(rng, 30000 + 17 * size_t(t), 4));
        serial.push_back(encodeChunk(t % 2 == 1, inputs.back(), 4, 0));
    }
    // One int per thread, not vector<bool>, whose elements share bytes: threads setting
    // neighbouring flags would race.
    std::vector<int> ok(inputs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < inputs.size(); ++t) {
        // `t` is captured by value because the loop goes on changing it. The vectors are captured
        // by reference and must not be resized until the threads are joined.
        threads.emplace_back([&, t] {
            const bool lz4 = t % 2 == 1;
            for (int round = 0; round < 20; ++round) {
                const Bytes chunk = encodeChunk(lz4, inputs[t], 4, 0);
                Bytes back(inputs[t].size());
                const int64_t size = decodeChunk(lz4, chunk.data(), chunk.size(), back.data(), back.size(), 4);
                // Leaving early keeps this thread's flag at 0, which is how a mismatch in one of
                // the 20 rounds reaches the final check.
                if (chunk != serial[t] || size != int64_t(back.size()) || back != inputs[t]) return;
            }
            ok[t] = 1;
        });
    }
    // Joining comes before `ok` is read, so the flags are complete and visible to this thread.
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(ok, std::vector<int>(inputs.size(), 1));
}
