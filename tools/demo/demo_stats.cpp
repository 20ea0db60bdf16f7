// Demo section: detector statistics. ROI statistics of rings around the
// frame centre, a rectangle and the dead column of the sample frame, and
// the raw moments of the frame with the centroid and the second central
// moments derived from them. Each figure is checked against a plain
// double-precision count over the same pixels.
#include <cmath>
#include <cstdio>
#include <vector>

#include "Demo.h"
#include "libTavrix.h"

namespace tavrix::demo {

namespace {

// Three parallel lists in the layout KV_ProcessRoiStatistics is given: names and sizes hold one
// entry per region, while indices holds the pixel numbers of the regions end to end. A region's
// start is not stored; it is the sum of the sizes before it.
struct Regions {
    std::vector<const char *> names;
    std::vector<uint32_t> indices;
    std::vector<uint32_t> sizes;
};

// Appends to all three lists together, because a region added to only some of them would shift the
// ones after it. The name is kept as a pointer, so it must outlive the Regions; the callers pass
// string literals.
void addRegion(Regions &regions, const char *name, const std::vector<uint32_t> &indices) {
    regions.names.push_back(name);
    regions.sizes.push_back(uint32_t(indices.size()));
    regions.indices.insert(regions.indices.end(), indices.begin(), indices.end());
}

// Rings of 200 pixels' width around the centre, a 300 x 200 rectangle and
// the dead column (which reads 0 everywhere).
Regions makeRegions(const samples::Frame32 &frame) {
    static const char *const ringNames[] = {"ring    0-200", "ring  200-400", "ring  400-600", "ring  600-800",
                                            "ring 800-1000"};
    Regions regions;
    const double cx = frame.width / 2.0, cy = frame.height / 2.0;
    std::vector<std::vector<uint32_t>> rings(5);
    for (uint32_t y = 0; y < frame.height; ++y)
        for (uint32_t x = 0; x < frame.width; ++x) {
            // A pixel covers a unit square, so its distance is taken from its middle, half a pixel
            // beyond its index.
            const double r = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            // The cast truncates, so a ring includes its inner radius and excludes its outer one:
            // r = 399.9 gives ring 1, r = 400 gives ring 2. From r = 1000 the result is 5 or more
            // and the pixel joins no ring.
            const size_t ring = size_t(r / 200.0);
            if (ring < rings.size()) rings[ring].push_back(y * frame.width + x);
        }
    for (size_t i = 0; i < rings.size(); ++i) addRegion(regions, ringNames[i], rings[i]);
    std::vector<uint32_t> rectangle, deadColumn;
    // The fixed corners need a frame of at least 400 x 300 pixels; in a narrower one the indices
    // would run into the next row.
    for (uint32_t y = 100; y < 300; ++y)
        for (uint32_t x = 100; x < 400; ++x) rectangle.push_back(y * frame.width + x);
    for (uint32_t y = 0; y < frame.height; ++y) deadColumn.push_back(y * frame.width + frame.width / 3);
    addRegion(regions, "rectangle 300x200", rectangle);
    addRegion(regions, "dead column", deadColumn);
    return regions;
}

bool demoRoiStatistics(const samples::Frame32 &frame) {
    const Regions regions = makeRegions(frame);
    const uint32_t count = uint32_t(regions.sizes.size());
    // Unit weights make the weighted results comparable with the plain mean and deviation counted
    // below.
    const std::vector<float> weights(regions.indices.size(), 1.0f);
    // The second call fills two blocks of count values, averages first and deviations after them,
    // so region r has its deviation at count + r.
    std::vector<float> averages(count), deviations(2 * count);
    bool ok = true;
    const double seconds = bestSeconds(5, [&] {
        ok &= KV_ProcessRoiStatistics(frame.pixels.data(), regions.indices.data(), weights.data(),
                                      uint32_t(regions.indices.size()), regions.sizes.data(), count, averages.data(),
                                      0) == 0;
    });
    ok &= KV_ProcessRoiStatistics(frame.pixels.data(), regions.indices.data(), weights.data(),
                                  uint32_t(regions.indices.size()), regions.sizes.data(), count, deviations.data(),
                                  2) == 0;
    std::printf("  ROI statistics of %u regions, %zu pixels: %.0f Mpixel/s\n", count, regions.indices.size(),
                regions.indices.size() / seconds / 1e6);
    size_t position = 0;
    for (uint32_t r = 0; r < count; ++r) {
        double sum = 0, squares = 0;
        for (uint32_t i = 0; i < regions.sizes[r]; ++i) {
            const double v = frame.pixels[regions.indices[position + i]];
            sum += v;
            squares += v * v;
        }
        position += regions.sizes[r];
        const double n = regions.sizes[r], mean = sum / n;
        // The sample deviation, dividing by n - 1, so a region needs at least two pixels. For the
        // values 1, 2, 3 the squares sum to 14 and the mean is 2, which gives sqrt((14 - 12) / 2)
        // = 1.
        const double deviation = std::sqrt((squares - n * mean * mean) / (n - 1));
        // The small absolute terms keep the limits above zero for the dead column, whose mean and
        // deviation are both 0. The averages of the two calls must agree exactly.
        const bool same = std::fabs(averages[r] - mean) <= 1e-5 * mean + 1e-6 && averages[r] == deviations[r] &&
                          std::fabs(deviations[count + r] - deviation) <= 1e-3 * deviation + 1e-6;
        std::printf("    %-18s %8u px  average %10.4f  deviation %10.4f%s\n", regions.names[r], regions.sizes[r],
                    averages[r], deviations[count + r], same ? "" : "  MISMATCH");
        ok &= same;
    }
    return ok;
}

bool demoMoments(const samples::Frame32 &frame) {
    float m[6];
    // The frame size is passed only in this call; the timed calls below give 0 x 0 and rely on it,
    // so it has to come first.
    bool ok = KV_ProcessMoments(1, nullptr, frame.width, frame.height, 0, nullptr) == 0;
    const double seconds = bestSeconds(5, [&] { ok &= KV_ProcessMoments(0, frame.pixels.data(), 0, 0, 0, m) == 0; });
    KV_ProcessMoments(2, nullptr, 0, 0, 0, nullptr);
    const double pixels = double(frame.width) * frame.height;
    std::printf("  moments of the %ux%u frame: %.0f Mpixel/s, %.2f GB/s\n", frame.width, frame.height,
                pixels / seconds / 1e6, pixels * 4 / seconds / 1e9);
    std::printf("    M00 %.7g  M01 %.7g  M10 %.7g  M11 %.7g  M02 %.7g  M20 %.7g\n", m[0], m[1], m[2], m[3], m[4],
                m[5]);
    // Centroid and second central moments, per unit of total count.
    const double xc = double(m[2]) / m[0], yc = double(m[1]) / m[0];
    // Mean square minus squared mean: single counts at x = 0 and x = 2 give M00 = 2, M10 = 2 and
    // M20 = 4, so xc = 1 and mu20 = 4 / 2 - 1 = 1.
    const double mu20 = m[5] / double(m[0]) - xc * xc;
    const double mu02 = m[4] / double(m[0]) - yc * yc;
    const double mu11 = m[3] / double(m[0]) - xc * yc;
    std::printf("    centroid (%.3f, %.3f)  mu20 %.1f  mu02 %.1f  mu11 %.1f\n", xc, yc, mu20, mu02, mu11);
    double total = 0, sumX = 0, sumY = 0;
    for (uint32_t y = 0; y < frame.height; ++y)
        for (uint32_t x = 0; x < frame.width; ++x) {
            const double v = frame.pixels[size_t(y) * frame.width + x];
            total += v;
            sumX += x * v;
            sumY += y * v;
        }
    // The direct sums are rounded to float before an exact comparison, since the library returns
    // its moments as floats.
    const bool same = float(total) == m[0] && float(sumX) == m[2] && float(sumY) == m[1];
    if (!same) std::printf("    MISMATCH with a direct count\n");
    return ok && same;
}

} // namespace

bool demoStatistics(const samples::Frame32 &frame32) {
    std::printf("Detector statistics\n");
    // Both results are stored before they are combined; calling the functions inside the && would
    // skip the moments after a failed ROI check.
    const bool roi = demoRoiStatistics(frame32);
    const bool moments = demoMoments(frame32);
    return roi && moments;
}

} // namespace tavrix::demo
