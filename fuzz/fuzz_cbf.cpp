// libFuzzer harness of the CBF byte-offset decoders: any bytes are decoded
// at both widths into an exactly sized destination (its size taken from the
// first input byte), on every kernel implementation, which must agree with
// the scalar reference; the decoded elements must then survive an encode
// and decode round trip. The file format's full code is decoded the same way
// at both widths: every implementation agrees with the scalar one, the
// consumed bytes lie inside the input, and the elements survive the full
// encoder and decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/CbfKernels.h"
#include "libTavrix.h"

namespace cbf = tavrix::codec::cbf;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <typename T, typename Decode, typename Encode, typename Reference>
void fuzzWidth(const uint8_t *stream, int32_t length, uint32_t capacity, Decode decode, Encode encode,
               Reference reference, uint32_t longest) {
    std::unique_ptr<T[]> want(new T[capacity]);
    const uint32_t wantCount = reference(stream, uint32_t(length), want.get(), capacity);
    for (const std::string &name : cbf::kernels.supportedNames()) {
        cbf::kernels.force(name.c_str());
        std::unique_ptr<T[]> got(new T[capacity]);
        const uint32_t bytes = decode(stream, length, got.get(), capacity);
        check(bytes == wantCount * sizeof(T));
        check(wantCount == 0 || std::memcmp(got.get(), want.get(), wantCount * sizeof(T)) == 0);
        if (wantCount == 0) continue;
        std::unique_ptr<uint8_t[]> packed(new uint8_t[size_t(wantCount) * longest]);
        const uint32_t packedSize = encode(got.get(), wantCount, packed.get(), wantCount * longest);
        check(packedSize != 0);
        std::unique_ptr<T[]> back(new T[wantCount]);
        check(decode(packed.get(), int32_t(packedSize), back.get(), wantCount) == wantCount * sizeof(T));
        check(std::memcmp(back.get(), want.get(), wantCount * sizeof(T)) == 0);
    }
    cbf::kernels.force(nullptr);
}

// The full code at one width: all implementations give the scalar one's
// status, consumed bytes and elements; a complete decode re-encodes and
// decodes back to the same elements.
void fuzzFileCode(const uint8_t *stream, uint32_t length, uint32_t count, uint32_t size) {
    const size_t bytes = size_t(count) * size;
    std::unique_ptr<uint8_t[]> want(new uint8_t[bytes ? bytes : 1]);
    cbf::kernels.force("scalar");
    uint64_t wantConsumed = 0;
    const int64_t wantStatus = KV_DecodeByteOffset(stream, length, want.get(), count, size, &wantConsumed);
    check(wantConsumed <= length);
    check(wantStatus >= 0 && wantStatus <= int64_t(count));
    for (const std::string &name : cbf::kernels.supportedNames()) {
        cbf::kernels.force(name.c_str());
        std::unique_ptr<uint8_t[]> got(new uint8_t[bytes ? bytes : 1]);
        uint64_t consumed = 0;
        check(KV_DecodeByteOffset(stream, length, got.get(), count, size, &consumed) == wantStatus);
        check(consumed == wantConsumed);
        if (wantStatus == int64_t(count)) check(std::memcmp(got.get(), want.get(), bytes) == 0);
    }
    cbf::kernels.force(nullptr);
    if (wantStatus != int64_t(count) || count == 0) return;
    const uint64_t room = KV_CmpBufSzByteOffset(count);
    std::unique_ptr<uint8_t[]> packed(new uint8_t[room]);
    const int64_t packedSize = KV_EncodeByteOffset(want.get(), count, size, 0, packed.get(), room);
    check(packedSize > 0);
    std::unique_ptr<uint8_t[]> back(new uint8_t[bytes]);
    uint64_t consumed = 0;
    check(KV_DecodeByteOffset(packed.get(), uint64_t(packedSize), back.get(), count, size, &consumed) ==
          int64_t(count));
    check(consumed == uint64_t(packedSize));
    check(std::memcmp(back.get(), want.get(), bytes) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    // The first byte sets the destination's size: up to one element per
    // stream byte, or a little fewer, so both stops are reached.
    const uint32_t length = uint32_t(size - 1);
    const uint32_t capacity = data[0] == 0xFF ? length : uint32_t(uint64_t(length) * data[0] / 254);
    std::unique_ptr<uint8_t[]> stream(new uint8_t[length ? length : 1]);
    if (length != 0) std::memcpy(stream.get(), data + 1, length);
    fuzzWidth<uint32_t>(stream.get(), int32_t(length), capacity, decodeCBFuin32, encodeCBFuin32,
                        cbf::decode32Scalar, cbf::kLongest32);
    fuzzWidth<uint16_t>(stream.get(), int32_t(length), capacity, decodeCBFuin16, encodeCBFuin16,
                        cbf::decode16Scalar, cbf::kLongest16);
    fuzzFileCode(stream.get(), length, capacity, 4);
    fuzzFileCode(stream.get(), length, capacity, 2);
    return 0;
}
