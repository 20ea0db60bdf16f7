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

void decodeLz4(const uint8_t *chunk, size_t size, uint64_t capacity, uint8_t placement) {
    const int64_t declared = KV_H5ChunkDecodedSize(chunk, size);
    GuardedBuffer out(1, 0, ptrdiff_t(capacity), tavrix::fuzz::placementOf(placement), placement >> 2);

    const int64_t lz4 = KV_DecompressH5LZ4(chunk, size, out.origin(), capacity);
    check(tavrix::fuzz::knownChunkStatus(lz4) || (lz4 == declared && uint64_t(lz4) <= capacity));
    if (lz4 > 0) {
        std::vector<uint8_t> decoded(out.origin(), out.origin() + lz4);
        const uint32_t block = tavrix::fuzz::bigEndian32(chunk + 8);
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
    if (!tavrix::fuzz::FuzzedChunk::fits(size)) return 0;
    const uint8_t placement = data[0] >> 2;
    const tavrix::fuzz::FuzzedChunk input(data, size);
    decodeLz4(input.bytes.origin(), input.size, input.capacity, placement);
    return 0;
}
