// libFuzzer harness of the zero-run unpacker and packer: any bytes are
// unpacked into an exactly sized destination (its size taken from the first
// two input bytes); what unpacks must pack and unpack back to itself, and
// the input itself must survive a pack and unpack round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libTavrix.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Packs `size` bytes with room above the worst case and unpacks them into
// exactly `size` bytes; they must come back.
void roundTrip(const uint8_t *data, uint32_t size) {
    const uint32_t capacity = size + size / 2 + 1;
    std::unique_ptr<uint8_t[]> packed(new uint8_t[capacity]);
    const uint32_t left = KV_CompressZRLE(data, size, packed.get(), capacity);
    check(left > 0);
    std::unique_ptr<uint8_t[]> back(new uint8_t[size]);
    check(KV_DecompressZRLE(packed.get(), capacity - left, back.get(), size) == size);
    check(size == 0 || std::memcmp(back.get(), data, size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const uint32_t capacity = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    const uint8_t *stream = data + 2;
    const uint32_t streamSize = uint32_t(size - 2);

    std::unique_ptr<uint8_t[]> copy(new uint8_t[streamSize]);  // exactly sized, for the sanitizer
    if (streamSize > 0) std::memcpy(copy.get(), stream, streamSize);
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    const uint32_t written = KV_DecompressZRLE(copy.get(), streamSize, out.get(), capacity);
    check(written == 0 || written == capacity);
    if (written == capacity) roundTrip(out.get(), capacity);

    roundTrip(copy.get(), streamSize);
    // A packer short of room stops with 0 and stays inside its capacity.
    std::unique_ptr<uint8_t[]> small(new uint8_t[capacity]);
    const uint32_t left = KV_CompressZRLE(copy.get(), streamSize, small.get(), capacity);
    check(left <= capacity);
    return 0;
}
