// Demo section: 12-bit pixel unpacking. Packs the sample frame (clipped to
// 12 bits) two pixels to three bytes, unpacks it contiguously and into a
// wider canvas row by row, and prints the throughput beside a memcpy of the
// same output bytes. Every pixel is checked, and the canvas bytes between
// the rows must stay as they were.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Demo.h"
#include "libTavrix.h"

namespace tavrix::demo {

namespace {

constexpr int kRepeats = 5;
constexpr uint32_t kCanvasPad = 64;     // extra pixels per canvas row
constexpr uint16_t kCanvasFill = 0xBEEF;  // never a 12-bit value

// A 64-byte aligned buffer (the contiguous unpacking wants 16-byte alignment).
struct AlignedBuffer {
    explicit AlignedBuffer(size_t bytes) {
        if (posix_memalign(&data, 64, bytes) != 0) data = nullptr;
    }
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    void *data = nullptr;
};

// Two pixels to three bytes: the even pixel in the low 12 bits of the
// little-endian 24-bit word, the odd pixel in the high 12.
void pack12(const std::vector<uint16_t> &pixels, uint8_t *out) {
    for (size_t k = 0; k < pixels.size() / 2; ++k) {
        const uint32_t w = uint32_t(pixels[2 * k]) | uint32_t(pixels[2 * k + 1]) << 12;
        out[3 * k] = uint8_t(w);
        out[3 * k + 1] = uint8_t(w >> 8);
        out[3 * k + 2] = uint8_t(w >> 16);
    }
}

void report(const char *label, size_t bytes, double seconds, double memcpySeconds) {
    std::printf("    %-42s %6.2f GB/s  (%.2fx memcpy of the output bytes)\n", label, bytes / seconds * 1e-9,
                memcpySeconds / seconds);
}

} // namespace

bool demoPixels() {
    const samples::Frame16 frame = samples::makeDetectorFrame16();
    const uint32_t width = frame.width, height = frame.height;
    std::vector<uint16_t> pixels(frame.pixels.size());
    // Hot pixels saturate at the 12-bit maximum.
    std::transform(frame.pixels.begin(), frame.pixels.end(), pixels.begin(),
                   [](uint16_t v) { return std::min<uint16_t>(v, 4095); });

    const size_t count = pixels.size(), outBytes = count * 2;
    const size_t canvasWidth = width + kCanvasPad, canvasBytes = canvasWidth * height * 2;
    AlignedBuffer packed(count / 2 * 3), unpacked(outBytes), canvas(canvasBytes), copy(outBytes);
    if (!packed.data || !unpacked.data || !canvas.data || !copy.data) return false;
    pack12(pixels, static_cast<uint8_t *>(packed.data));
    std::printf("12-bit pixel unpacking, %ux%u frame (%zu packed bytes -> %zu bytes)\n", width, height,
                count / 2 * 3, outBytes);

    int32_t status = 0;
    const double contiguousSeconds = bestSeconds(kRepeats, [&] {
        status |= KV_Convert12b16b(packed.data, unpacked.data, int32_t(count));
    });
    const bool contiguousOk =
        status == 0 && std::memcmp(unpacked.data, pixels.data(), outBytes) == 0;

    auto *canvasPixels = static_cast<uint16_t *>(canvas.data);
    std::fill(canvasPixels, canvasPixels + canvasWidth * height, kCanvasFill);
    const int32_t stride = int32_t(canvasWidth * 2);
    int32_t rowStatus = 0;
    const double rowSeconds = bestSeconds(kRepeats, [&] {
        rowStatus |= KV_Convert12b16bOfs(packed.data, canvas.data, int32_t(width), int32_t(height), stride);
    });
    size_t wrong = 0, padTouched = 0;
    for (size_t r = 0; r < height; ++r) {
        const uint16_t *row = canvasPixels + r * canvasWidth;
        for (size_t c = 0; c < width; ++c) wrong += row[c] != pixels[r * width + c];
        for (size_t c = width; c < canvasWidth; ++c) padTouched += row[c] != kCanvasFill;
    }
    const bool rowsOk = rowStatus == 0 && wrong == 0 && padTouched == 0;

    const double memcpySeconds = bestSeconds(kRepeats, [&] { std::memcpy(copy.data, unpacked.data, outBytes); });

    std::printf("    %-42s %6.2f GB/s\n", "memcpy of the output bytes", outBytes / memcpySeconds * 1e-9);
    report("contiguous (KV_Convert12b16b)", outBytes, contiguousSeconds, memcpySeconds);
    report("into a wider canvas (KV_Convert12b16bOfs)", outBytes, rowSeconds, memcpySeconds);
    std::printf("    contiguous: %s\n", contiguousOk ? "every pixel right" : "MISMATCH");
    std::printf("    canvas rows: %s\n", rowsOk ? "every pixel right, row padding untouched" : "MISMATCH");
    if (!rowsOk)
        std::printf("    status %d, %zu pixels wrong, %zu padding pixels overwritten\n", rowStatus, wrong, padTouched);
    return contiguousOk && rowsOk;
}

} // namespace tavrix::demo
