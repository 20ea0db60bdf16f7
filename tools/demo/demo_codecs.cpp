// Demo section: the block codecs, the zero-run packer and the byte shuffle on
// the sample frame. Each codec packs the frame's 32-bit counts and unpacks
// them again through the entry points; the section prints packed size,
// ratio and throughput, and checks that every byte came back.
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "Demo.h"
#include "libTavrix.h"

namespace tavrix::demo {

namespace {

constexpr int kRepeats = 3;

struct CodecRun {
    const char *label;
    size_t capacity;
    // Packs `raw` into `packed` (capacity bytes); returns the packed size, 0 on failure.
    std::function<size_t(const std::vector<uint8_t> &raw, std::vector<uint8_t> &packed)> pack;
    // Unpacks `size` packed bytes into `back` (the raw size); returns the bytes restored.
    std::function<size_t(const std::vector<uint8_t> &packed, size_t size, std::vector<uint8_t> &back)> unpack;
};

bool runCodec(const CodecRun &codec, const std::vector<uint8_t> &raw) {
    std::vector<uint8_t> packed(codec.capacity), back(raw.size());
    size_t packedSize = 0, restored = 0;
    const double packSeconds = bestSeconds(kRepeats, [&] { packedSize = codec.pack(raw, packed); });
    const double unpackSeconds = bestSeconds(kRepeats, [&] { restored = codec.unpack(packed, packedSize, back); });
    const bool ok = packedSize != 0 && restored == raw.size() && back == raw;
    std::printf("  %-22s %9zu bytes  ratio %5.2f  pack %6.2f GB/s  unpack %6.2f GB/s  %s\n", codec.label, packedSize,
                packedSize ? double(raw.size()) / packedSize : 0.0, raw.size() / packSeconds * 1e-9,
                raw.size() / unpackSeconds * 1e-9, ok ? "round trip ok" : "ROUND TRIP FAILED");
    return ok;
}

// The inverse of the 4-byte shuffle, for the round-trip check only (the
// library has none).
void unshuffle4(const uint8_t *planes, uint8_t *elements, size_t bytes) {
    const size_t n = bytes / 4;
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < n; ++j) elements[j * 4 + i] = planes[i * n + j];
}

CodecRun zlibRun(const char *label, int level, uint32_t length) {
    return {label, size_t(KV_CmpBufSzZLIB(length)),
            [level](const std::vector<uint8_t> &raw, std::vector<uint8_t> &packed) -> size_t {
                return KV_CompressZLIB(raw.data(), uint32_t(raw.size()), packed.data(), uint32_t(packed.size()),
                                       level);
            },
            [](const std::vector<uint8_t> &packed, size_t size, std::vector<uint8_t> &back) -> size_t {
                return KV_DecompressZLIB(packed.data(), uint32_t(size), back.data(), uint32_t(back.size()));
            }};
}

} // namespace

bool demoBlockCodecs(const samples::Frame32 &frame32) {
    std::vector<uint8_t> raw(frame32.pixels.size() * 4);
    std::memcpy(raw.data(), frame32.pixels.data(), raw.size());
    const uint32_t length = uint32_t(raw.size());
    std::printf("Block codecs, zero-run packer and byte shuffle, %ux%u frame of 32-bit counts (%u bytes)\n",
                frame32.width, frame32.height, length);

    std::vector<CodecRun> codecs;
    codecs.push_back({"LZ4", size_t(KV_CmpBufSzLZ4(int32_t(length))),
                      [](const std::vector<uint8_t> &r, std::vector<uint8_t> &p) -> size_t {
                          int32_t n = KV_CompressLZ4(r.data(), int32_t(r.size()), p.data(), int32_t(p.size()));
                          return n > 0 ? size_t(n) : 0;
                      },
                      [](const std::vector<uint8_t> &p, size_t size, std::vector<uint8_t> &b) -> size_t {
                          int32_t n = KV_DecompressLZ4(p.data(), int32_t(size), b.data(), int32_t(b.size()));
                          return n > 0 ? size_t(n) : 0;
                      }});
    codecs.push_back({"LZF", KV_CmpBufSzLZF(length),
                      [](const std::vector<uint8_t> &r, std::vector<uint8_t> &p) -> size_t {
                          return KV_CompressLZF(r.data(), uint32_t(r.size()), p.data(), uint32_t(p.size()));
                      },
                      [](const std::vector<uint8_t> &p, size_t size, std::vector<uint8_t> &b) -> size_t {
                          return KV_DecompressLZF(p.data(), uint32_t(size), b.data(), uint32_t(b.size()));
                      }});
    codecs.push_back(zlibRun("zlib level 1", 1, length));
    codecs.push_back(zlibRun("zlib level 6", 6, length));
    // Room above the packer's worst case (1.5 times the input), so the
    // output never fills and the result is the room left over.
    codecs.push_back({"zero-run packer", size_t(length) + length / 2 + 1,
                      [](const std::vector<uint8_t> &r, std::vector<uint8_t> &p) -> size_t {
                          uint32_t left = KV_CompressZRLE(r.data(), uint32_t(r.size()), p.data(), uint32_t(p.size()));
                          return left > 0 ? p.size() - left : 0;
                      },
                      [](const std::vector<uint8_t> &p, size_t size, std::vector<uint8_t> &b) -> size_t {
                          return KV_DecompressZRLE(p.data(), uint32_t(size), b.data(), uint32_t(b.size()));
                      }});
    // Shuffling the counts into byte planes gathers their zero high bytes
    // into long runs, which LZ4 then packs tightly.
    std::vector<uint8_t> planes(raw.size());
    codecs.push_back({"byte shuffle + LZ4", size_t(KV_CmpBufSzLZ4(int32_t(length))),
                      [&planes](const std::vector<uint8_t> &r, std::vector<uint8_t> &p) -> size_t {
                          KV_ByteShuffle(r.data(), planes.data(), uint32_t(r.size()), 4);
                          int32_t n = KV_CompressLZ4(planes.data(), int32_t(planes.size()), p.data(), int32_t(p.size()));
                          return n > 0 ? size_t(n) : 0;
                      },
                      [&planes](const std::vector<uint8_t> &p, size_t size, std::vector<uint8_t> &b) -> size_t {
                          int32_t n = KV_DecompressLZ4(p.data(), int32_t(size), planes.data(), int32_t(planes.size()));
                          unshuffle4(planes.data(), b.data(), b.size());
                          return n > 0 ? size_t(n) : 0;
                      }});

    bool ok = true;
    for (const CodecRun &codec : codecs) ok &= runCodec(codec, raw);

    // The shuffle alone, beside a copy of the same bytes.
    std::vector<uint8_t> copy(raw.size());
    const double copySeconds = bestSeconds(5, [&] { std::memcpy(copy.data(), raw.data(), raw.size()); });
    const double shuffleSeconds = bestSeconds(5, [&] { KV_ByteShuffle(raw.data(), planes.data(), length, 4); });
    std::printf("  byte shuffle of 4-byte elements: %.2f GB/s, %.2f times memcpy (%.2f GB/s)\n",
                length / shuffleSeconds * 1e-9, copySeconds / shuffleSeconds, length / copySeconds * 1e-9);
    return ok;
}

} // namespace tavrix::demo
