// The chunk layouts of two registered HDF5 filters, written and read byte
// for byte as the filters do:
//  - bitshuffle with LZ4 (filter 32008): a 12-byte header (big-endian u64
//    total bytes, big-endian u32 block size in bytes), then per block a
//    big-endian u32 compressed length and the LZ4 block of the bit-
//    transposed elements, then the fewer than 8 trailing elements as they
//    are;
//  - LZ4 (filter 32004): big-endian u64 total bytes, big-endian u32 block
//    size in bytes, then per block a big-endian u32 length and the LZ4
//    block, or the block's bytes as they are when LZ4 does not shrink them
//    (length equal to the block's size).
// Decoding checks every length against what is left of the source and of
// the destination before it touches either, so a cut or lying chunk is
// refused, never read or written beyond.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "codec/Bitshuffle.h"
#include "libTavrix.h"

namespace {

namespace bs = tavrix::codec::bitshuffle;

// LZ4's largest block input (LZ4_MAX_INPUT_SIZE).
constexpr uint64_t kLz4MaxInput = 0x7E000000u;
// The LZ4 filter's default block: 1 GiB, cut to the chunk's size.
constexpr uint32_t kH5Lz4DefaultBlock = 1u << 30;
constexpr uint64_t kHeaderBytes = 12;
// Blocks up to this size are transposed in a stack buffer.
constexpr size_t kStackScratch = 64 * 1024;

uint64_t lz4Bound(uint64_t length) { return length + length / 255 + 16; }

void putBigEndian64(uint8_t *at, uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) at[i] = uint8_t(value);
}
void putBigEndian32(uint8_t *at, uint32_t value) {
    for (int i = 3; i >= 0; --i, value >>= 8) at[i] = uint8_t(value);
}
uint64_t bigEndian64(const uint8_t *at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | at[i];
    return value;
}
uint32_t bigEndian32(const uint8_t *at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return __builtin_bswap32(value);
}

bool validElementSize(uint32_t elementSize) {
    return elementSize == 1 || elementSize == 2 || elementSize == 4 || elementSize == 8;
}

// A scratch block: on the stack when small, otherwise from the heap (never
// larger than one block, itself no larger than the chunk the caller holds).
class Scratch {
public:
    explicit Scratch(size_t bytes) {
        if (bytes <= kStackScratch) {
            data_ = local_;
        } else {
            heap_.reset(new (std::nothrow) uint8_t[bytes]);
            data_ = heap_.get();
        }
    }
    uint8_t *data() const { return data_; }

private:
    alignas(64) uint8_t local_[kStackScratch];
    std::unique_ptr<uint8_t[]> heap_;
    uint8_t *data_ = nullptr;
};

// The bitshuffle-LZ4 block in elements for a request (0 = default), or 0
// when the request is refused: not a multiple of 8, or a block too large
// for LZ4 or for the header's 32-bit field.
uint64_t bitshuffleLz4Block(uint32_t elementSize, uint32_t blockElements) {
    if (!validElementSize(elementSize) || blockElements % 8 != 0) return 0;
    const uint64_t block = blockElements == 0 ? KV_BitshuffleDefaultBlock(elementSize) : blockElements;
    if (block * elementSize > kLz4MaxInput) return 0;
    return block;
}

// Decodes one LZ4 block of exactly `expected` bytes, or returns false.
bool lz4Exact(const uint8_t *src, uint32_t length, uint8_t *dst, uint64_t expected) {
    if (length > kLz4MaxInput || expected > kLz4MaxInput) return false;
    return KV_DecompressLZ4(src, int32_t(length), dst, int32_t(expected)) == int64_t(expected);
}

} // namespace

extern "C" {

TAVRIX_API int64_t KV_H5ChunkDecodedSize(const void *src, uint64_t srcLen) {
    if (src == nullptr || srcLen < kHeaderBytes) return KV_CHUNK_DAMAGED;
    const uint64_t total = bigEndian64(static_cast<const uint8_t *>(src));
    return total > uint64_t(INT64_MAX) ? int64_t(KV_CHUNK_DAMAGED) : int64_t(total);
}

// ---- bitshuffle with LZ4 ----

TAVRIX_API uint64_t KV_CmpBufSzBitshuffleLZ4(uint64_t elementCount, uint32_t elementSize, uint32_t blockElements) {
    const uint64_t block = bitshuffleLz4Block(elementSize, blockElements);
    if (block == 0 || elementCount > (uint64_t(1) << 56) / elementSize) return 0;
    const uint64_t wholeBlocks = elementCount / block;
    const uint64_t lastBlock = elementCount % block / 8 * 8;
    uint64_t bound = kHeaderBytes + wholeBlocks * (4 + lz4Bound(block * elementSize));
    if (lastBlock > 0) bound += 4 + lz4Bound(lastBlock * elementSize);
    return bound + elementCount % 8 * elementSize;
}

TAVRIX_API int64_t KV_CompressBitshuffleLZ4(const void *src, uint64_t elementCount, uint32_t elementSize,
                                            uint32_t blockElements, void *dst, uint64_t dstCapacity) {
    const uint64_t block = bitshuffleLz4Block(elementSize, blockElements);
    if (block == 0 || dst == nullptr || (elementCount > 0 && src == nullptr) ||
        elementCount > (uint64_t(1) << 56) / elementSize)
        return KV_CHUNK_BAD_ARGUMENT;
    if (dstCapacity < kHeaderBytes) return KV_CHUNK_CAPACITY;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint8_t *out = static_cast<uint8_t *>(dst);
    const uint64_t total = elementCount * elementSize;
    putBigEndian64(out, total);
    putBigEndian32(out + 8, uint32_t(block * elementSize));
    uint64_t written = kHeaderBytes;
    const uint64_t scratchBytes = (elementCount < block ? elementCount : block) * elementSize;
    Scratch scratch{size_t(scratchBytes)};
    if (scratch.data() == nullptr) return KV_CHUNK_NO_MEMORY;
    uint64_t done = 0;
    while (done + 8 <= elementCount) {
        const uint64_t n = elementCount - done < block ? (elementCount - done) / 8 * 8 : block;
        const uint64_t bytes = n * elementSize;
        bs::kernels.active().shuffle(in + done * elementSize, scratch.data(), size_t(n), elementSize);
        if (dstCapacity - written < 4) return KV_CHUNK_CAPACITY;
        const uint64_t room = dstCapacity - written - 4;
        const int32_t capacity = int32_t(room < kLz4MaxInput ? room : kLz4MaxInput);
        const int32_t packed = KV_CompressLZ4(scratch.data(), int32_t(bytes), out + written + 4, capacity);
        if (packed <= 0) return KV_CHUNK_CAPACITY;
        putBigEndian32(out + written, uint32_t(packed));
        written += 4 + uint64_t(packed);
        done += n;
    }
    const uint64_t trailing = (elementCount - done) * elementSize;
    if (dstCapacity - written < trailing) return KV_CHUNK_CAPACITY;
    if (trailing > 0) std::memcpy(out + written, in + done * elementSize, size_t(trailing));
    return int64_t(written + trailing);
}

TAVRIX_API int64_t KV_DecompressBitshuffleLZ4(const void *src, uint64_t srcLen, void *dst, uint64_t dstCapacity,
                                              uint32_t elementSize) {
    if (!validElementSize(elementSize) || src == nullptr) return KV_CHUNK_BAD_ARGUMENT;
    if (srcLen < kHeaderBytes) return KV_CHUNK_DAMAGED;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    const uint64_t total = bigEndian64(in);
    const uint64_t blockBytes = bigEndian32(in + 8);
    if (total % elementSize != 0 || total > uint64_t(INT64_MAX)) return KV_CHUNK_DAMAGED;
    // The block must hold whole groups of 8 elements, and there must be one
    // unless the chunk is shorter than a group.
    if (blockBytes % (8u * elementSize) != 0 || blockBytes > kLz4MaxInput) return KV_CHUNK_DAMAGED;
    const uint64_t count = total / elementSize;
    if (blockBytes == 0 && count >= 8) return KV_CHUNK_DAMAGED;
    if (dstCapacity < total) return KV_CHUNK_CAPACITY;
    if (total > 0 && dst == nullptr) return KV_CHUNK_BAD_ARGUMENT;
    uint8_t *out = static_cast<uint8_t *>(dst);
    const uint64_t block = blockBytes / elementSize;
    const uint64_t scratchBytes = count < block ? count / 8 * 8 * elementSize : blockBytes;
    Scratch scratch{size_t(scratchBytes)};
    if (scratch.data() == nullptr) return KV_CHUNK_NO_MEMORY;
    // A large chunk's blocks are transposed into a second stack block in
    // L1 and streamed to the destination (see bs::kStreamingBytes). The
    // kernels' own streaming inverse (unshuffleStreamed) measures slower
    // here than this copy, between LZ4 blocks.
    const bool streaming = total >= bs::kStreamingBytes && blockBytes <= bs::kStreamingBlockBytes;
    alignas(64) uint8_t elements[bs::kStreamingBlockBytes];
    const bs::Kernels &kernels = bs::kernels.active();
    uint64_t read = kHeaderBytes;
    uint64_t done = 0;
    while (done + 8 <= count) {
        const uint64_t n = count - done < block ? (count - done) / 8 * 8 : block;
        if (srcLen - read < 4) return KV_CHUNK_DAMAGED;
        const uint32_t packed = bigEndian32(in + read);
        read += 4;
        if (packed > srcLen - read) return KV_CHUNK_DAMAGED;
        if (!lz4Exact(in + read, packed, scratch.data(), n * elementSize)) {
            if (streaming) bs::streamingDone();
            return KV_CHUNK_DAMAGED;
        }
        if (streaming) {
            kernels.unshuffle(scratch.data(), elements, size_t(n), elementSize);
            // LZ4 reads the compressed blocks in order: nothing to prefetch.
            kernels.stream(out + done * elementSize, elements, size_t(n * elementSize), nullptr, 0);
        } else {
            kernels.unshuffle(scratch.data(), out + done * elementSize, size_t(n), elementSize);
        }
        read += packed;
        done += n;
    }
    if (streaming) bs::streamingDone();
    const uint64_t trailing = (count - done) * elementSize;
    // The chunk ends with the trailing elements: anything else is damage.
    if (srcLen - read != trailing) return KV_CHUNK_DAMAGED;
    if (trailing > 0) std::memcpy(out + done * elementSize, in + read, size_t(trailing));
    return int64_t(total);
}

// ---- the LZ4 filter ----

TAVRIX_API uint64_t KV_CmpBufSzH5LZ4(uint64_t length, uint32_t blockSize) {
    if (blockSize == 0) blockSize = kH5Lz4DefaultBlock;
    if (blockSize > kLz4MaxInput || length > (uint64_t(1) << 60)) return 0;
    // A block never grows: one that LZ4 cannot shrink is stored as it is.
    const uint64_t blocks = (length + blockSize - 1) / blockSize;
    return kHeaderBytes + blocks * 4 + length;
}

TAVRIX_API int64_t KV_CompressH5LZ4(const void *src, uint64_t srcLen, uint32_t blockSize, void *dst,
                                    uint64_t dstCapacity) {
    if (blockSize == 0) blockSize = kH5Lz4DefaultBlock;
    if (blockSize > kLz4MaxInput || dst == nullptr || (srcLen > 0 && src == nullptr) ||
        srcLen > uint64_t(INT64_MAX) / 2)
        return KV_CHUNK_BAD_ARGUMENT;
    if (dstCapacity < kHeaderBytes) return KV_CHUNK_CAPACITY;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint8_t *out = static_cast<uint8_t *>(dst);
    // The filter records the block cut to the chunk's size.
    const uint32_t block = srcLen < blockSize ? uint32_t(srcLen) : blockSize;
    putBigEndian64(out, srcLen);
    putBigEndian32(out + 8, block);
    uint64_t written = kHeaderBytes;
    for (uint64_t done = 0; done < srcLen;) {
        const uint64_t bytes = srcLen - done < block ? srcLen - done : block;
        if (dstCapacity - written < 4) return KV_CHUNK_CAPACITY;
        const uint64_t room = dstCapacity - written - 4;
        // Only a block that shrinks is kept compressed, so LZ4 gets at most
        // one byte less than the block.
        const uint64_t limit = room < bytes - 1 ? room : bytes - 1;
        const int32_t packed = KV_CompressLZ4(in + done, int32_t(bytes), out + written + 4, int32_t(limit));
        if (packed > 0) {
            putBigEndian32(out + written, uint32_t(packed));
            written += 4 + uint64_t(packed);
        } else {
            if (room < bytes) return KV_CHUNK_CAPACITY;
            putBigEndian32(out + written, uint32_t(bytes));
            std::memcpy(out + written + 4, in + done, size_t(bytes));
            written += 4 + bytes;
        }
        done += bytes;
    }
    return int64_t(written);
}

TAVRIX_API int64_t KV_DecompressH5LZ4(const void *src, uint64_t srcLen, void *dst, uint64_t dstCapacity) {
    if (src == nullptr) return KV_CHUNK_BAD_ARGUMENT;
    if (srcLen < kHeaderBytes) return KV_CHUNK_DAMAGED;
    const uint8_t *in = static_cast<const uint8_t *>(src);
    const uint64_t total = bigEndian64(in);
    const uint32_t block = bigEndian32(in + 8);
    if (total > uint64_t(INT64_MAX) || (block == 0 && total > 0) || block > kLz4MaxInput) return KV_CHUNK_DAMAGED;
    if (dstCapacity < total) return KV_CHUNK_CAPACITY;
    if (total > 0 && dst == nullptr) return KV_CHUNK_BAD_ARGUMENT;
    uint8_t *out = static_cast<uint8_t *>(dst);
    uint64_t read = kHeaderBytes;
    for (uint64_t done = 0; done < total;) {
        const uint64_t bytes = total - done < block ? total - done : block;
        if (srcLen - read < 4) return KV_CHUNK_DAMAGED;
        const uint32_t length = bigEndian32(in + read);
        read += 4;
        if (length > srcLen - read || length > bytes) return KV_CHUNK_DAMAGED;
        if (length == bytes) {
            std::memcpy(out + done, in + read, size_t(bytes));
        } else if (!lz4Exact(in + read, length, out + done, bytes)) {
            return KV_CHUNK_DAMAGED;
        }
        read += length;
        done += bytes;
    }
    if (read != srcLen) return KV_CHUNK_DAMAGED;
    return int64_t(total);
}

} // extern "C"
