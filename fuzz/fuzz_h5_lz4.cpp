// libFuzzer harness of the LZ4 filter chunk decoder: any bytes are decoded
// from a source flush against a guard page into a guarded destination of
// the size the header announces (or one to three bytes less, from the
// second byte). Checks: a result is a known status or exactly the announced
// size; what decodes encodes with the chunk's block and decodes back to the
// same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ChunkFuzzing.h"
#include "GuardedBuffer.h"
#include "libTavrix.h"

using tavrix::fuzz::check;
using tavrix::fuzz::GuardedBuffer;

namespace {

bool knownStatus(int64_t result) {
    return result == KV_CHUNK_DAMAGED || result == KV_CHUNK_CAPACITY || result == KV_CHUNK_BAD_ARGUMENT ||
           result == KV_CHUNK_NO_MEMORY;
}

uint32_t bigEndian32(const uint8_t *at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

void decodeLz4(const uint8_t *chunk, size_t size, uint64_t capacity, uint8_t placement) {
    const int64_t declared = KV_H5ChunkDecodedSize(chunk, size);
    GuardedBuffer out(1, 0, ptrdiff_t(capacity), tavrix::fuzz::placementOf(placement), placement >> 2);

    const int64_t lz4 = KV_DecompressH5LZ4(chunk, size, out.origin(), capacity);
    check(knownStatus(lz4) || (lz4 == declared && uint64_t(lz4) <= capacity));
    if (lz4 > 0) {
        std::vector<uint8_t> decoded(out.origin(), out.origin() + lz4);
        const uint32_t block = bigEndian32(chunk + 8);
        std::vector<uint8_t> again(KV_CmpBufSzH5LZ4(decoded.size(), block));
        const int64_t packed = KV_CompressH5LZ4(decoded.data(), decoded.size(), block, again.data(), again.size());
        check(packed > 0);
        std::vector<uint8_t> back(decoded.size());
        check(KV_DecompressH5LZ4(again.data(), uint64_t(packed), back.data(), back.size()) == lz4);
        check(back == decoded);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size - 2 > tavrix::fuzz::kGuardedMostBytes) return 0;
    const uint8_t placement = data[0] >> 2;
    const uint8_t shortBy = data[1] & 3;
    GuardedBuffer chunk(0, 0, ptrdiff_t(size - 2), tavrix::fuzz::Placement::kEndFlush, 0);
    if (size > 2) std::memcpy(chunk.origin(), data + 2, size - 2);
    const int64_t declared = KV_H5ChunkDecodedSize(chunk.origin(), size - 2);
    uint64_t capacity = declared > 0 ? uint64_t(declared) : 0;
    capacity = capacity > shortBy ? capacity - shortBy : 0;
    if (capacity > tavrix::fuzz::kGuardedMostBytes) capacity = tavrix::fuzz::kGuardedMostBytes;
    decodeLz4(chunk.origin(), size - 2, capacity, placement);
    return 0;
}
