// libFuzzer harness of the bit transposition with sizes from the input:
// the first byte gives the element size and the placement, the next two
// the block (in groups of 8 elements, 0 = default), the rest the elements.
// Every implementation transposes both ways into guarded buffers; checks:
// the same bytes as the scalar reference, and both directions undo each
// other.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ChunkFuzzing.h"
#include "GuardedBuffer.h"
#include "libTavrix.h"

using tavrix::fuzz::check;
using tavrix::fuzz::GuardedBuffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size - 3 > tavrix::fuzz::kGuardedMostBytes) return 0;
    const uint32_t elementSize = 1u << (data[0] & 3);
    const auto placement = tavrix::fuzz::placementOf(data[0] >> 2);
    const size_t offset = data[0] >> 4;
    const uint32_t block = 8u * (uint32_t(data[1]) | uint32_t(data[2]) << 8);
    const uint64_t count = (size - 3) / elementSize;
    const size_t bytes = size_t(count) * elementSize;
    GuardedBuffer src(0, 0, ptrdiff_t(bytes), tavrix::fuzz::Placement::kEndFlush, 0);
    GuardedBuffer dst(1, 0, ptrdiff_t(bytes), placement, offset);
    GuardedBuffer back(2, 0, ptrdiff_t(bytes), placement, offset + 5);
    if (bytes > 0) std::memcpy(src.origin(), data + 3, bytes);

    std::vector<uint8_t> scalarShuffled(bytes), scalarUnshuffled(bytes);
    auto &kernels = tavrix::codec::bitshuffle::kernels;
    check(kernels.force("scalar"));
    check(KV_BitShuffle(src.origin(), scalarShuffled.data(), count, elementSize, block) == int64_t(bytes));
    check(KV_BitUnshuffle(src.origin(), scalarUnshuffled.data(), count, elementSize, block) == int64_t(bytes));
    tavrix::fuzz::forEachBitshuffleKernel([&](size_t) {
        check(KV_BitShuffle(src.origin(), dst.origin(), count, elementSize, block) == int64_t(bytes));
        check(bytes == 0 || std::memcmp(dst.origin(), scalarShuffled.data(), bytes) == 0);
        check(KV_BitUnshuffle(dst.origin(), back.origin(), count, elementSize, block) == int64_t(bytes));
        check(bytes == 0 || std::memcmp(back.origin(), src.origin(), bytes) == 0);
        check(KV_BitUnshuffle(src.origin(), dst.origin(), count, elementSize, block) == int64_t(bytes));
        check(bytes == 0 || std::memcmp(dst.origin(), scalarUnshuffled.data(), bytes) == 0);
    });
    return 0;
}
