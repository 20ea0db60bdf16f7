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

void decodeBitshuffleLz4(const uint8_t *chunk, size_t size, uint32_t elementSize, uint64_t capacity, uint8_t placement) {
    const int64_t declared = KV_H5ChunkDecodedSize(chunk, size);
    GuardedBuffer out(1, 0, ptrdiff_t(capacity), tavrix::fuzz::placementOf(placement), placement >> 2);

    // Bitshuffle-LZ4, every implementation against the first.
    std::vector<uint8_t> first;
    int64_t firstResult = 0;
    tavrix::fuzz::forEachBitshuffleKernel([&](size_t index) {
        const int64_t got = KV_DecompressBitshuffleLZ4(chunk, size, out.origin(), capacity, elementSize);
        check(tavrix::fuzz::knownChunkStatus(got) || (got == declared && uint64_t(got) <= capacity));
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
        const uint32_t block = tavrix::fuzz::bigEndian32(chunk + 8) / elementSize;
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
    if (!tavrix::fuzz::FuzzedChunk::fits(size)) return 0;
    const uint32_t elementSize = 1u << (data[0] & 3);
    const uint8_t placement = data[0] >> 2;
    const tavrix::fuzz::FuzzedChunk input(data, size);
    decodeBitshuffleLz4(input.bytes.origin(), input.size, elementSize, input.capacity, placement);
    return 0;
}
