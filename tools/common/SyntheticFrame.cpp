// Sample frame generator. Counts come from a Poisson draw around a slowly
// varying mean (a faint ring pattern over a flat background), which gives
// the small pixel-to-pixel deltas of a real detector frame.
#include "SyntheticFrame.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace tavrix::samples {

Frame32 makeDetectorFrame32(uint32_t width, uint32_t height, uint32_t seed) {
    Frame32 frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.assign(static_cast<size_t>(width) * height, 0);
    std::mt19937 random(seed);
    // Poisson draws for means 1..11 in steps of 0.5, precomputed as tables of
    // cumulative probabilities so that 4 million pixels take little time.
    constexpr int kMeans = 21;
    constexpr int kMaxCount = 64;
    std::vector<std::vector<double>> cumulative(kMeans, std::vector<double>(kMaxCount));
    for (int m = 0; m < kMeans; ++m) {
        double mean = 1.0 + 0.5 * m;
        double p = std::exp(-mean), sum = 0.0;
        for (int k = 0; k < kMaxCount; ++k) {
            sum += p;
            cumulative[m][k] = sum;
            p *= mean / (k + 1);
        }
    }
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double cx = width * 0.5, cy = height * 0.45;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            double r = std::hypot(x - cx, y - cy);
            double mean = 5.0 + 3.0 * std::exp(-std::pow((r - 0.3 * width) / (0.02 * width + 1), 2)) -
                          1.5 * std::exp(-r / (0.05 * width + 1));
            int m = std::clamp(static_cast<int>(std::lround((mean - 1.0) * 2.0)), 0, kMeans - 1);
            double u = uniform(random);
            const auto &table = cumulative[m];
            int count = static_cast<int>(std::lower_bound(table.begin(), table.end(), u) - table.begin());
            frame.pixels[static_cast<size_t>(y) * width + x] = static_cast<uint32_t>(count);
        }
    }
    // A few hot pixels.
    std::uniform_int_distribution<size_t> anyPixel(0, frame.pixels.size() - 1);
    std::uniform_int_distribution<uint32_t> hotCount(60000, 1000000);
    for (int i = 0; i < 16; ++i) frame.pixels[anyPixel(random)] = hotCount(random);
    // One dead column.
    const uint32_t deadColumn = width / 3;
    for (uint32_t y = 0; y < height && deadColumn < width; ++y)
        frame.pixels[static_cast<size_t>(y) * width + deadColumn] = 0;
    return frame;
}

Frame16 makeDetectorFrame16(uint32_t width, uint32_t height, uint32_t seed) {
    Frame32 wide = makeDetectorFrame32(width, height, seed);
    Frame16 frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.resize(wide.pixels.size());
    std::transform(wide.pixels.begin(), wide.pixels.end(), frame.pixels.begin(),
                   [](uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 65535u)); });
    return frame;
}

namespace {

// A frame of Gaussian counts around `mean` with sd sqrt(mean), rounded and
// clamped to the pixel type's range.
template <typename Frame>
Frame makeFluxFrame(double mean, uint32_t width, uint32_t height, uint32_t seed) {
    using Pixel = typename decltype(Frame::pixels)::value_type;
    const double maxCount = static_cast<double>(std::numeric_limits<Pixel>::max());
    std::mt19937 random(seed);
    std::normal_distribution<double> counts(mean, std::sqrt(mean));
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.resize(static_cast<size_t>(width) * height);
    for (Pixel &v : frame.pixels) v = static_cast<Pixel>(std::clamp(std::round(counts(random)), 0.0, maxCount));
    return frame;
}

} // namespace

Frame32 makeFluxFrame32(double mean, uint32_t width, uint32_t height, uint32_t seed) {
    return makeFluxFrame<Frame32>(mean, width, height, seed);
}

Frame16 makeFluxFrame16(double mean, uint32_t width, uint32_t height, uint32_t seed) {
    return makeFluxFrame<Frame16>(mean, width, height, seed);
}

} // namespace tavrix::samples
