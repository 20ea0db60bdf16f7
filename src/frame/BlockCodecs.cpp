// Entry points of the block codecs (LZ4, LZF, zlib) and their output
// bounds. Each passes its buffers to one dependency call and adds no framing:
// what the caller stores is the dependency's raw block or stream.
#include <lz4.h>
#include <lzf.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>

#include "libTavrix.h"

extern "C" {

// ---- LZ4 ----
// The KV_ functions take (source, length, destination, capacity); LZ4 takes
// the destination second.

TAVRIX_API int32_t KV_CompressLZ4(const void *src, int32_t srcLen, void *dst, int32_t dstCapacity) {
    // A negative capacity holds nothing; LZ4 would only form a pointer
    // before dst from it.
    if (dstCapacity < 0) return 0;
    return LZ4_compress_default(static_cast<const char *>(src), static_cast<char *>(dst), srcLen, dstCapacity);
}

TAVRIX_API int32_t KV_DecompressLZ4(const void *src, int32_t srcLen, void *dst, int32_t dstCapacity) {
    // LZ4 refuses a negative capacity itself, but with a negative block
    // length it would still read the first token, a byte outside the block.
    if (srcLen < 0) return -1;
    return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), srcLen, dstCapacity);
}

TAVRIX_API int32_t KV_CmpBufSzLZ4(int32_t length) {
    // The quotient truncates toward zero like a signed division; the sum is
    // formed modulo 2^32 so that lengths near INT32_MAX wrap instead of
    // overflowing (they are beyond what LZ4 compresses in any case).
    uint32_t sum = static_cast<uint32_t>(length) + static_cast<uint32_t>(length / 255) + 16u;
    return static_cast<int32_t>(sum);
}

// ---- LZF ----

TAVRIX_API uint32_t KV_CompressLZF(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity) {
    // liblzf reads the first two bytes before it looks at the length, one
    // past the end of a one-byte source. A local copy with a spare byte
    // behind it gives the same output without touching the caller's memory
    // beyond srcLen.
    if (srcLen == 1) {
        const uint8_t single[2] = {*static_cast<const uint8_t *>(src), 0};
        return lzf_compress(single, 1, dst, dstCapacity);
    }
    return lzf_compress(src, srcLen, dst, dstCapacity);
}

TAVRIX_API uint32_t KV_DecompressLZF(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity) {
    // liblzf reads a first control byte before it compares the position with
    // the end, so it is not called for empty data: they hold no LZF data and
    // count as corrupt. Otherwise liblzf sets errno (E2BIG, EINVAL) itself;
    // it is passed on untouched.
    if (srcLen == 0) {
        errno = EINVAL;
        return 0;
    }
    return lzf_decompress(src, srcLen, dst, dstCapacity);
}

TAVRIX_API uint32_t KV_CmpBufSzLZF(uint32_t length) { return length + 4u * (length / 100u); }

// ---- zlib ----
// zlib reports through a status and a length variable; the entry points
// turn that into one size, 0 for every status but Z_OK.

TAVRIX_API uint32_t KV_CompressZLIB(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity,
                                    int32_t level) {
    uLongf length = dstCapacity;
    int status = compress2(static_cast<Bytef *>(dst), &length, static_cast<const Bytef *>(src), srcLen, level);
    return status == Z_OK ? static_cast<uint32_t>(length) : 0u;
}

TAVRIX_API uint32_t KV_DecompressZLIB(const void *src, uint32_t srcLen, void *dst, uint32_t dstCapacity) {
    uLongf length = dstCapacity;
    int status = uncompress(static_cast<Bytef *>(dst), &length, static_cast<const Bytef *>(src), srcLen);
    return status == Z_OK ? static_cast<uint32_t>(length) : 0u;
}

TAVRIX_API uint64_t KV_CmpBufSzZLIB(uint32_t length) { return compressBound(length); }

} // extern "C"
