// The built-in sample detector frame shared by the demo, the tests and the
// benchmarks: Poisson-like counts with a mean of about 5, a few hot pixels
// and one dead column, the same on every run.
#ifndef TAVRIX_TOOLS_SYNTHETICFRAME_H
#define TAVRIX_TOOLS_SYNTHETICFRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrix::samples {

constexpr uint32_t kDemoWidth = 2048;
constexpr uint32_t kDemoHeight = 2048;

struct Frame32 {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;  // row-major, width * height
};

struct Frame16 {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint16_t> pixels;
};

// A width x height frame of 32-bit counts. `seed` makes other frames of the
// same kind. Hot pixels read 60000 to 1,000,000 counts; the dead column
// (column width/3) reads 0.
Frame32 makeDetectorFrame32(uint32_t width = kDemoWidth, uint32_t height = kDemoHeight, uint32_t seed = 1);

// The same counts clipped to 16 bits (hot pixels saturate at 65535).
Frame16 makeDetectorFrame16(uint32_t width = kDemoWidth, uint32_t height = kDemoHeight, uint32_t seed = 1);

// A flat frame at a given flux: every pixel is drawn from a normal
// distribution around `mean` counts with the Poisson spread (standard
// deviation sqrt(mean)), rounded and clamped to 0..2^32-1 (0..65535 for the
// 16-bit frame). Higher means give larger pixel-to-pixel deltas: at 1000
// counts nearly all still fit one byte, at 20,000 about half take three.
Frame32 makeFluxFrame32(double mean, uint32_t width = kDemoWidth, uint32_t height = kDemoHeight,
                        uint32_t seed = 1);
Frame16 makeFluxFrame16(double mean, uint32_t width = kDemoWidth, uint32_t height = kDemoHeight,
                        uint32_t seed = 1);

} // namespace tavrix::samples

#endif
