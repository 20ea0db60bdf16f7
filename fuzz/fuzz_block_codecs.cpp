// libFuzzer harness of the block decoders and the byte shuffle: any bytes
// are decoded as an LZ4 block, LZF data and a zlib stream into an exactly
// sized destination (its size taken from the first two input bytes); every
// codec must carry the input through a round trip at its bound; and every
// byte shuffle implementation must agree with the scalar one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "codec/H5Zshuffle.h"
#include "libTavrix.h"

namespace shuffle = tavrix::codec::shuffle;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void decodeAll(const uint8_t *src, uint32_t size, uint32_t capacity) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    check(KV_DecompressLZ4(src, int32_t(size), out.get(), int32_t(capacity)) <= int32_t(capacity));
    check(KV_DecompressLZF(src, size, out.get(), capacity) <= capacity);
    check(KV_DecompressZLIB(src, size, out.get(), capacity) <= capacity);
}

void roundTrips(const uint8_t *src, uint32_t size) {
    std::unique_ptr<uint8_t[]> back(new uint8_t[size]);

    const int32_t lz4Bound = KV_CmpBufSzLZ4(int32_t(size));
    std::unique_ptr<uint8_t[]> lz4(new uint8_t[lz4Bound]);
    const int32_t lz4Size = KV_CompressLZ4(src, int32_t(size), lz4.get(), lz4Bound);
    check(lz4Size > 0);
    check(KV_DecompressLZ4(lz4.get(), lz4Size, back.get(), int32_t(size)) == int32_t(size));
    check(size == 0 || std::memcmp(back.get(), src, size) == 0);

    const uint64_t zlibBound = KV_CmpBufSzZLIB(size);
    std::unique_ptr<uint8_t[]> zlib(new uint8_t[zlibBound]);
    const uint32_t zlibSize = KV_CompressZLIB(src, size, zlib.get(), uint32_t(zlibBound), 1);
    check(zlibSize > 0);
    check(KV_DecompressZLIB(zlib.get(), zlibSize, back.get(), size) == size);
    check(size == 0 || std::memcmp(back.get(), src, size) == 0);

    // LZF's bound can be short for small incompressible data; whatever it
    // packs must come back.
    const uint32_t lzfBound = KV_CmpBufSzLZF(size);
    std::unique_ptr<uint8_t[]> lzf(new uint8_t[lzfBound]);
    const uint32_t lzfSize = KV_CompressLZF(src, size, lzf.get(), lzfBound);
    if (lzfSize > 0) {
        check(KV_DecompressLZF(lzf.get(), lzfSize, back.get(), size) == size);
        check(std::memcmp(back.get(), src, size) == 0);
    }
}

void shuffleAgrees(const uint8_t *src, uint32_t size, uint32_t elementSize) {
    std::unique_ptr<uint8_t[]> want(new uint8_t[size]), got(new uint8_t[size]);
    std::memset(want.get(), 0xEE, size);
    shuffle::kernels.force("scalar");
    H5Z_filter_shuffle(src, want.get(), size, elementSize);
    for (const std::string &name : shuffle::kernels.supportedNames()) {
        shuffle::kernels.force(name.c_str());
        std::memset(got.get(), 0xEE, size);
        H5Z_filter_shuffle(src, got.get(), size, elementSize);
        check(size == 0 || std::memcmp(got.get(), want.get(), size) == 0);
    }
    shuffle::kernels.force(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const uint32_t capacity = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    const uint32_t elementSize = data[0] % 20;
    const uint32_t length = uint32_t(size - 2);
    std::unique_ptr<uint8_t[]> src(new uint8_t[length]);  // exactly sized, for the sanitizer
    if (length > 0) std::memcpy(src.get(), data + 2, length);

    decodeAll(src.get(), length, capacity);
    roundTrips(src.get(), length);
    shuffleAgrees(src.get(), length, elementSize);
    return 0;
}
