// What the chunk and bitshuffle harnesses share: running a body with every
// bitshuffle implementation forced in turn, aborting on a broken rule, the
// chunk statuses, and the guarded chunk and capacity every chunk decoder
// is fuzzed with.
#ifndef TAVRIX_FUZZ_CHUNKFUZZING_H
#define TAVRIX_FUZZ_CHUNKFUZZING_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GuardedBuffer.h"
#include "codec/Bitshuffle.h"
#include "libTavrix.h"

namespace tavrix::fuzz {

inline void check(bool condition) {
    if (!condition) std::abort();
}

// Calls body(index) once per implementation this CPU runs, index 0 being
// the best; the automatic choice is restored afterwards.
template <class Body>
void forEachBitshuffleKernel(Body body) {
    auto &kernels = tavrix::codec::bitshuffle::kernels;
    size_t index = 0;
    for (const std::string &name : kernels.supportedNames()) {
        kernels.force(name.c_str());
        body(index++);
    }
    kernels.force(nullptr);
}

inline bool knownChunkStatus(int64_t result) {
    return result == KV_CHUNK_DAMAGED || result == KV_CHUNK_CAPACITY || result == KV_CHUNK_BAD_ARGUMENT ||
           result == KV_CHUNK_NO_MEMORY;
}

inline uint32_t bigEndian32(const uint8_t *at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// A chunk decoder's input: the bytes after the first two, flush against a
// guard page, and the capacity of the destination: the size the chunk's
// header announces, one to three bytes less by the second byte's low bits,
// bounded by what a guarded buffer holds. A too long input is refused.
struct FuzzedChunk {
    GuardedBuffer bytes;
    size_t size;
    uint64_t capacity;

    FuzzedChunk(const uint8_t *data, size_t n)
        : bytes(0, 0, ptrdiff_t(n - 2), Placement::kEndFlush, 0), size(n - 2), capacity(0) {
        if (size > 0) std::memcpy(bytes.origin(), data + 2, size);
        const int64_t declared = KV_H5ChunkDecodedSize(bytes.origin(), size);
        const uint8_t shortBy = data[1] & 3;
        capacity = declared > 0 ? uint64_t(declared) : 0;
        capacity = capacity > shortBy ? capacity - shortBy : 0;
        if (capacity > kGuardedMostBytes) capacity = kGuardedMostBytes;
    }

    static bool fits(size_t n) { return n >= 2 && n - 2 <= kGuardedMostBytes; }
};

} // namespace tavrix::fuzz

#endif
