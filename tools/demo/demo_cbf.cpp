// Demo section: the CBF byte-offset codec. Round-trips the sample frame at
// both pixel widths through the entry points, printing compressed size,
// ratio, throughput and whether every pixel came back.
#include <cstdio>
#include <vector>

#include "Demo.h"
#include "libTavrix.h"

namespace tavrix::demo {

namespace {

constexpr int kRepeats = 5;

// One width: compress, decompress, compare. Returns false if any pixel
// differs or a call failed.
template <typename Pixel>
bool roundTrip(const char *label, const std::vector<Pixel> &pixels) {
    const int32_t elementSize = static_cast<int32_t>(sizeof(Pixel));
    const uint32_t rawBytes = static_cast<uint32_t>(pixels.size() * sizeof(Pixel));
    // The longest code per pixel (7 bytes for 32-bit, 3 for 16-bit) always suffices.
    std::vector<uint8_t> packed(pixels.size() * (sizeof(Pixel) == 4 ? 7 : 3));
    std::vector<Pixel> back(pixels.size());

    uint32_t packedBytes = 0;
    const double encodeSeconds = bestSeconds(kRepeats, [&] {
        packedBytes = KV_CompressCBF(pixels.data(), rawBytes, packed.data(), static_cast<uint32_t>(packed.size()),
                                     elementSize);
    });
    uint32_t backBytes = 0;
    const double decodeSeconds = bestSeconds(kRepeats, [&] {
        backBytes = KV_DecompressCBF(packed.data(), static_cast<int32_t>(packedBytes), back.data(), rawBytes,
                                     elementSize);
    });

    size_t wrong = 0;
    for (size_t i = 0; i < pixels.size(); ++i) wrong += back[i] != pixels[i];
    const bool ok = packedBytes != 0 && backBytes == rawBytes && wrong == 0;

    std::printf("  %s: %u raw bytes -> %u CBF bytes (ratio %.2f)\n", label, rawBytes, packedBytes,
                packedBytes ? double(rawBytes) / packedBytes : 0.0);
    std::printf("    encode %.2f GB/s, decode %.2f GB/s (raw pixel bytes)\n", rawBytes / encodeSeconds * 1e-9,
                rawBytes / decodeSeconds * 1e-9);
    std::printf("    round trip: %s\n", ok ? "every pixel came back" : "MISMATCH");
    if (!ok)
        std::printf("    %zu of %zu pixels differ, %u of %u bytes decoded\n", wrong, pixels.size(), backBytes,
                    rawBytes);
    return ok;
}

} // namespace

bool demoCbf(const samples::Frame32 &frame32, const samples::Frame16 &frame16) {
    std::printf("CBF byte-offset codec, %ux%u frame\n", frame32.width, frame32.height);
    const bool ok32 = roundTrip("32-bit pixels", frame32.pixels);
    const bool ok16 = roundTrip("16-bit pixels", frame16.pixels);
    return ok32 && ok16;
}

} // namespace tavrix::demo
