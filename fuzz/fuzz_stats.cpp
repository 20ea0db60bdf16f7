// libFuzzer harness for the detector statistics: ROI statistics (every
// selector, every way of walking the list, every band-sort kernel) and the
// image moments (the work buffer's path and the reentrant one, every
// kernel) on small frames from the input, each compared bit for bit with a
// plain reference written here from the documented arithmetic.
//
// Input: width-1, height-1, flags, region count, then one size byte per
// region, a row skip byte, and the rest as pixels, list indices and weights
// (cycled when the input is short).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libTavrix.h"
#include "stats/Statistics.h"

namespace {

using tavrix::stats::RoiWalk;

struct Input {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t byte() { return size == 0 ? 0 : data[at++ % size]; }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
};

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Equal bits, or not-a-number on both sides (the sign and payload of a NaN
// from a square root of a negative number are the processor's).
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// The documented arithmetic, entry by entry in list order. Each float
// operation is its own statement, so that no compiler contracts a product
// and a sum into one rounding.
std::vector<float> roiReference(int selector, const std::vector<uint32_t> &pixels, const std::vector<uint32_t> &list,
                                const std::vector<float> &weights, const std::vector<uint32_t> &sizes) {
    const size_t regions = sizes.size();
    std::vector<float> out(selector == 2 ? 2 * regions : regions);
    size_t p = 0;
    for (size_t r = 0; r < regions; ++r) {
        const uint32_t size = sizes[r];
        uint64_t sum = 0, squares = 0;
        float acc = 0.0f;
        for (uint32_t k = 0; k < size; ++k, ++p) {
            const uint32_t v = pixels[list[p]];
            sum += v;
            squares += uint64_t(v) * v;
            const float product = float(v) * weights[p];
            acc = acc + product;
        }
        float empty;
        const uint32_t emptyBits = tavrix::stats::kEmptyRegionBits;
        std::memcpy(&empty, &emptyBits, 4);
        if (size == 0) {
            out[r] = empty;
            if (selector == 2) out[regions + r] = empty;
            continue;
        }
        const float n = float(size);
        if (selector == 0) {
            out[r] = float(sum) / n;
        } else if (selector == 1) {
            out[r] = acc / n;
        } else {
            const float mean = float(sum) / n;
            const float k = n / (n - 1.0f);
            const float meanSquare = float(squares) / n;
            const float square = mean * mean;
            const float d = meanSquare - square;
            const float kd = k * d;
            out[r] = mean;
            out[regions + r] = std::sqrt(kd);
        }
    }
    return out;
}

// The six moments by their definition, pixel by pixel.
void momentsReference(const std::vector<uint32_t> &frame, uint32_t width, uint32_t height, uint32_t skip,
                      float *moments) {
    std::vector<uint32_t> columns(width, 0);
    uint64_t m00 = 0, m01 = 0, m10 = 0, m11 = 0, m02 = 0, m20 = 0;
    for (uint32_t y = 0; y < height; ++y) {
        uint32_t row = 0;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = frame[size_t(y) * (width + skip) + x];
            columns[x] += v;
            row += v;
            m11 += uint64_t(uint32_t(x * y)) * v;
        }
        m01 += uint64_t(row) * y;
        m02 += uint64_t(row) * y * y;
    }
    for (uint32_t x = 0; x < width; ++x) {
        m00 += columns[x];
        m10 += uint64_t(columns[x]) * x;
        m20 += uint64_t(columns[x]) * x * x;
    }
    const uint64_t all[6] = {m00, m01, m10, m11, m02, m20};
    for (int i = 0; i < 6; ++i) moments[i] = float(all[i]);
}

void checkRoi(const std::vector<uint32_t> &pixels, const std::vector<uint32_t> &list, const std::vector<float> &weights,
              const std::vector<uint32_t> &sizes, uint64_t sizeSum, uint8_t flags) {
    const uint32_t regions = uint32_t(sizes.size());
    const std::vector<std::string> kernels = tavrix::stats::bandSortKernels.supportedNames();
    const RoiWalk walks[] = {{RoiWalk::Mode::automatic, 0}, {RoiWalk::Mode::inOrder, 0},
                             {RoiWalk::Mode::banded, 1u + (flags >> 4)}};
    for (int selector = 0; selector < 3; ++selector) {
        const size_t slots = selector == 2 ? 2 * size_t(regions) : regions;
        std::vector<float> expected;
        if (sizeSum <= list.size()) expected = roiReference(selector, pixels, list, weights, sizes);
        for (const std::string &kernel : kernels) {
            tavrix::stats::bandSortKernels.force(kernel.c_str());
            for (const RoiWalk &walk : walks) {
                // One slot more than the results: nothing may land there.
                std::vector<float> results(slots + 1, -7.5f);
                const int32_t status = tavrix::stats::roiStatistics(selector, pixels.data(), list.data(),
                                                                    weights.data(), uint32_t(list.size()),
                                                                    sizes.data(), regions, results.data(), walk);
                if (bits(results[slots]) != bits(-7.5f)) std::abort();
                if (sizeSum > list.size()) {
                    if (status != -1) std::abort();
                    for (float r : results)
                        if (bits(r) != bits(-7.5f)) std::abort();
                    continue;
                }
                if (status != 0) std::abort();
                for (size_t i = 0; i < slots; ++i)
                    if (!same(results[i], expected[i])) std::abort();
            }
        }
        tavrix::stats::bandSortKernels.force(nullptr);
        // The entry point gives the automatic walk's results.
        std::vector<float> viaEntry(slots + 1, -7.5f);
        const int32_t status = KV_ProcessRoiStatistics(pixels.data(), list.data(), weights.data(), uint32_t(list.size()),
                                                       sizes.data(), regions, viaEntry.data(), selector);
        if (status != (sizeSum > list.size() ? -1 : 0)) std::abort();
        if (status == 0)
            for (size_t i = 0; i < slots; ++i)
                if (!same(viaEntry[i], expected[i])) std::abort();
    }
}

void checkMoments(const std::vector<uint32_t> &frame, uint32_t width, uint32_t height, uint32_t skip) {
    float expected[6];
    momentsReference(frame, width, height, skip, expected);
    for (const std::string &kernel : tavrix::stats::momentKernels.supportedNames()) {
        tavrix::stats::momentKernels.force(kernel.c_str());
        float viaBuffer[6], reentrant[6], ownSums[6];
        if (AllocMomentsUI32(width, height) != 0) std::abort();
        if (ProcMomentsUI32F32(frame.data(), skip, viaBuffer) != 0) std::abort();
        if (FreeMoments() != 0) std::abort();
        std::vector<uint32_t> sums(width + 1, 0xA5A5A5A5u);
        if (KV_ComputeMoments(frame.data(), width, height, skip, sums.data(), reentrant) != 0) std::abort();
        if (sums[width] != 0xA5A5A5A5u) std::abort();
        if (KV_ComputeMoments(frame.data(), width, height, skip, nullptr, ownSums) != 0) std::abort();
        for (int i = 0; i < 6; ++i)
            if (bits(viaBuffer[i]) != bits(expected[i]) || bits(reentrant[i]) != bits(expected[i]) ||
                bits(ownSums[i]) != bits(expected[i]))
                std::abort();
    }
    tavrix::stats::momentKernels.force(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    Input in{data, size};
    const uint32_t width = 1 + in.byte() % 64, height = 1 + in.byte() % 64;
    const uint8_t flags = in.byte();
    const uint32_t regions = in.byte() % 9;
    std::vector<uint32_t> sizes(regions);
    uint64_t sizeSum = 0;
    for (uint32_t &s : sizes) sizeSum += s = in.byte() % 97;
    const uint32_t skip = in.byte() % 5;
    // A list as long as the regions need, one shorter when flags bit 0 says
    // so: the refusal path.
    const size_t listLength = sizeSum == 0 ? 0 : size_t(sizeSum) - (flags & 1);
    const size_t pixelCount = size_t(width + skip) * height;
    std::vector<uint32_t> frame(pixelCount), list(listLength);
    std::vector<float> weights(listLength);
    // Small counts, or the whole 32-bit range where sums wrap.
    for (uint32_t &v : frame) v = flags & 2 ? in.word() : in.byte();
    for (uint32_t &i : list) {
        const uint32_t w = in.word();
        i = (w % height) * (width + skip) + (w >> 16) % width;
    }
    for (float &w : weights) {
        const uint32_t raw = in.word();
        std::memcpy(&w, &raw, 4);  // any float: not-a-number and infinities included
    }
    checkRoi(frame, list, weights, sizes, sizeSum, flags);
    checkMoments(frame, width, height, skip);
    return 0;
}
