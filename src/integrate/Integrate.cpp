// Applying a radial-integration plan to one frame: one pass over the frame
// and the plan's bin indices in pixel order, summing the signal per bin.
// The pixel counts and sums of normalisation per bin come with the plan and
// are only corrected for the pixels a frame flags (negative int32 values,
// non-finite float32 values), so the pass touches the normalisations of
// those pixels alone.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "integrate/IntegrationPlan.h"

namespace tavrix::integrate {
namespace {

// Which values of a pixel type take part, and the accumulator that sums them
// exactly (64-bit integers for integer frames) or in double precision.
template <typename Pixel>
struct PixelRules;
template <>
struct PixelRules<int32_t> {
    using Sum = int64_t;
    static bool valid(int32_t v) { return v >= 0; }
};
template <>
struct PixelRules<uint32_t> {
    using Sum = uint64_t;
    static bool valid(uint32_t) { return true; }
};
template <>
struct PixelRules<uint16_t> {
    using Sum = uint64_t;
    static bool valid(uint16_t) { return true; }
};
template <>
struct PixelRules<float> {
    using Sum = double;
    static bool valid(float v) { return std::isfinite(v); }
};

// Sums of one frame per bin (the trash bin included), lanes folded.
struct FrameSums {
    std::vector<double> signal, variance, flaggedNormalisation;
    std::vector<uint64_t> flaggedCount;
};

// Copies of the accumulators that consecutive pixels write in turn, so that
// pixels of one bin in a row (the rule on a detector: neighbours share a
// ring) do not wait on each other's store. One copy for large tables, where
// the copies would not stay in the first-level cache.
constexpr uint32_t kLanes = 4;
constexpr uint32_t kMaxBinsForLanes = 8192;

// The one pass: signal per bin in `lanes` copies, Poisson variance where
// asked (for integer frames the count of zero pixels, each of variance 1),
// and the flagged pixels' normalisations and counts.
template <typename Pixel, typename Index, uint32_t Lanes, bool Poisson>
void accumulate(const Plan &plan, const Pixel *frame, const Index *index, FrameSums &sums) {
    using Rules = PixelRules<Pixel>;
    using Sum = typename Rules::Sum;
    constexpr bool integer = !std::is_same_v<Pixel, float>;
    const size_t stride = size_t(plan.bins) + 1;
    std::vector<Sum> signal(Lanes * stride, Sum(0));
    std::vector<std::conditional_t<integer, uint32_t, double>> variance(Poisson ? Lanes * stride : 0);
    const uint64_t n = plan.pixels;
    const float *normalisation = plan.normalisation.data();
    auto flag = [&](uint64_t i, Index bin) {
        sums.flaggedNormalisation[bin] += normalisation[i];
        sums.flaggedCount[bin] += 1;
    };
    auto add = [&](uint32_t lane, uint64_t i) {
        const Pixel v = frame[i];
        const Index bin = index[i];
        if (!Rules::valid(v)) {
            flag(i, bin);
            return;
        }
        signal[lane * stride + bin] += Sum(v);
        if constexpr (Poisson) {
            if constexpr (integer)
                variance[lane * stride + bin] += (v == 0);
            else
                variance[lane * stride + bin] += std::max(1.0, double(v));
        }
    };
    uint64_t i = 0;
    for (; i + Lanes <= n; i += Lanes)
        for (uint32_t lane = 0; lane < Lanes; ++lane) add(lane, i + lane);
    for (uint32_t lane = 0; i < n; ++i, ++lane) add(lane, i);

    for (size_t b = 0; b < stride; ++b) {
        Sum s = 0;
        for (uint32_t lane = 0; lane < Lanes; ++lane) s += signal[lane * stride + b];
        sums.signal[b] = double(s);
        if constexpr (Poisson) {
            double v = 0;
            for (uint32_t lane = 0; lane < Lanes; ++lane) v += double(variance[lane * stride + b]);
            // Integer frames counted their zeros; every other pixel's variance is its signal.
            sums.variance[b] = integer ? sums.signal[b] + v : v;
        }
    }
}

// Second pass of the azimuthal error model: the scatter of the pixels of a
// bin about its mean, sum of n (s / n - I)^2 = (s - I n)^2 / n.
template <typename Pixel, typename Index>
void azimuthalScatter(const Plan &plan, const Pixel *frame, const Index *index, const std::vector<double> &mean,
                      FrameSums &sums) {
    for (uint64_t i = 0; i < plan.pixels; ++i) {
        const Pixel v = frame[i];
        if (!PixelRules<Pixel>::valid(v)) continue;
        const Index bin = index[i];
        const double n = plan.normalisation[i];
        if (!(n > 0)) continue;
        const double d = double(v) - mean[bin] * n;
        sums.variance[bin] += d * d / n;
    }
}

template <typename Pixel, typename Index>
void sumFrame(const Plan &plan, const Pixel *frame, const Index *index, FrameSums &sums) {
    const bool lanes = plan.bins < kMaxBinsForLanes;
    const bool poisson = plan.errorModel == KV_ERRORS_POISSON;
    if (lanes && poisson)
        accumulate<Pixel, Index, kLanes, true>(plan, frame, index, sums);
    else if (lanes)
        accumulate<Pixel, Index, kLanes, false>(plan, frame, index, sums);
    else if (poisson)
        accumulate<Pixel, Index, 1, true>(plan, frame, index, sums);
    else
        accumulate<Pixel, Index, 1, false>(plan, frame, index, sums);
}

// Per-bin mean I = signal / normalisation of the pixels that took part.
double binNormalisation(const Plan &plan, const FrameSums &sums, size_t b, uint64_t &count) {
    count = plan.binCount[b] - sums.flaggedCount[b];
    return count == 0 ? 0.0 : plan.binNormalisation[b] - sums.flaggedNormalisation[b];
}

template <typename Pixel>
void sumPixels(const Plan &plan, const void *frame, FrameSums &sums) {
    const Pixel *pixels = static_cast<const Pixel *>(frame);
    if (plan.narrowIndex())
        sumFrame(plan, pixels, plan.bin16.data(), sums);
    else
        sumFrame(plan, pixels, plan.bin32.data(), sums);
    if (plan.errorModel != KV_ERRORS_AZIMUTHAL) return;
    std::vector<double> mean(size_t(plan.bins) + 1, 0.0);
    for (size_t b = 0; b < plan.bins; ++b) {
        uint64_t count;
        const double norm = binNormalisation(plan, sums, b, count);
        mean[b] = count == 0 ? 0.0 : sums.signal[b] / norm;
    }
    if (plan.narrowIndex())
        azimuthalScatter(plan, pixels, plan.bin16.data(), mean, sums);
    else
        azimuthalScatter(plan, pixels, plan.bin32.data(), mean, sums);
}

void writeResults(const Plan &plan, const FrameSums &sums, const KV_IntegrationResult &out) {
    const bool modelled = plan.errorModel != KV_ERRORS_NONE;
    for (size_t b = 0; b < plan.bins; ++b) {
        uint64_t count;
        const double norm = binNormalisation(plan, sums, b, count);
        const double signal = count == 0 ? 0.0 : sums.signal[b];
        const double variance = !modelled ? NAN : count == 0 ? 0.0 : sums.variance[b];
        out.intensity[b] = count == 0 ? NAN : signal / norm;
        if (out.sigma != nullptr) out.sigma[b] = count == 0 || !modelled ? NAN : std::sqrt(variance) / norm;
        if (out.sumSignal != nullptr) out.sumSignal[b] = signal;
        if (out.sumNormalisation != nullptr) out.sumNormalisation[b] = norm;
        if (out.sumVariance != nullptr) out.sumVariance[b] = variance;
        if (out.count != nullptr) out.count[b] = count;
    }
}

} // namespace

int32_t integrate(const Plan &plan, const void *frame, int32_t pixelType, const KV_IntegrationResult &out) {
    if (pixelType < KV_PIXELS_INT32 || pixelType > KV_PIXELS_FLOAT32) return KV_INTEGRATION_BAD_PIXEL_TYPE;
    try {
        const size_t stride = size_t(plan.bins) + 1;
        FrameSums sums;
        sums.signal.assign(stride, 0.0);
        sums.variance.assign(plan.errorModel == KV_ERRORS_NONE ? 0 : stride, 0.0);
        sums.flaggedNormalisation.assign(stride, 0.0);
        sums.flaggedCount.assign(stride, 0);
        switch (pixelType) {
        case KV_PIXELS_INT32: sumPixels<int32_t>(plan, frame, sums); break;
        case KV_PIXELS_UINT32: sumPixels<uint32_t>(plan, frame, sums); break;
        case KV_PIXELS_UINT16: sumPixels<uint16_t>(plan, frame, sums); break;
        default: sumPixels<float>(plan, frame, sums); break;
        }
        writeResults(plan, sums, out);
    } catch (const std::bad_alloc &) {
        return KV_INTEGRATION_NO_MEMORY;
    }
    return KV_INTEGRATION_OK;
}

} // namespace tavrix::integrate
