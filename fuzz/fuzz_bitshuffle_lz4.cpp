// libFuzzer harness of the bitshuffle-LZ4 chunk decoder: any bytes are
// decoded (element size from the first byte) from a source flush against a
// guard page into a guarded destination of the size the header announces
// (or one to three bytes less, from the second byte). Checks: a result is a
// known status or exactly the announced size; every bitshuffle
// implementation decodes the same bytes; what decodes encodes with the
// chunk's block and decodes back to the same elements.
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

void decodeBitshuffleLz4(const uint8_t *chunk, size_t size, uint32_t elementSize, uint64_t capacity, uint8_t placement) {
    const int64_t declared = KV_H5ChunkDecodedSize(chunk, size);
    GuardedBuffer out(1, 0, ptrdiff_t(capacity), tavrix::fuzz::placementOf(placement), placement >> 2);

    // Bitshuffle-LZ4, every implementation against the first.
    std::vector<uint8_t> first;
    int64_t firstResult = 0;
    tavrix::fuzz::forEachBitshuffleKernel([&](size_t index) {
        const int64_t got = KV_DecompressBitshuffleLZ4(chunk, size, out.origin(), capacity, elementSize);
        check(knownStatus(got) || (got == declared && uint64_t(got) <= capacity));
        if (index == 0) {
            firstResult = got;
            if (got > 0) first.assign(out.origin(), out.origin() + got);
        } else {
            check(got == firstResult);
            check(got <= 0 || std::memcmp(out.origin(), first.data(), size_t(got)) == 0);
        }
    });
    if (firstResult > 0) {
        // Encoded again with the chunk's block, it decodes to the same elements.
        const uint32_t block = bigEndian32(chunk + 8) / elementSize;
        const uint64_t count = uint64_t(firstResult) / elementSize;
        std::vector<uint8_t> again(KV_CmpBufSzBitshuffleLZ4(count, elementSize, block));
        const int64_t packed = KV_CompressBitshuffleLZ4(first.data(), count, elementSize, block, again.data(), again.size());
        check(packed > 0);
        std::vector<uint8_t> back(first.size());
        check(KV_DecompressBitshuffleLZ4(again.data(), uint64_t(packed), back.data(), back.size(), elementSize) ==
              firstResult);
        check(back == first);
    }

}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size - 2 > tavrix::fuzz::kGuardedMostBytes) return 0;
    const uint32_t elementSize = 1u << (data[0] & 3);
    const uint8_t placement = data[0] >> 2;
    const uint8_t shortBy = data[1] & 3;
    GuardedBuffer chunk(0, 0, ptrdiff_t(size - 2), tavrix::fuzz::Placement::kEndFlush, 0);
    if (size > 2) std::memcpy(chunk.origin(), data + 2, size - 2);
    const int64_t declared = KV_H5ChunkDecodedSize(chunk.origin(), size - 2);
    uint64_t capacity = declared > 0 ? uint64_t(declared) : 0;
    capacity = capacity > shortBy ? capacity - shortBy : 0;
    if (capacity > tavrix::fuzz::kGuardedMostBytes) capacity = tavrix::fuzz::kGuardedMostBytes;
    decodeBitshuffleLz4(chunk.origin(), size - 2, elementSize, capacity, placement);
    return 0;
}
