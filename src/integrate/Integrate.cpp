// Applying a radial-integration plan to one frame: one pass over the frame
// and the plan's bin indices in pixel order, summing the signal per bin.
// The pixel counts and sums of normalisation per bin come with the plan and
// are only corrected for the pixels a frame flags (negative int32 values,
// non-finite float32 values), so the pass reads the normalisations of those
// pixels alone. Integer frames go through the kernel table (this file holds
// the scalar reference); float32 frames through one double-precision pass.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "integrate/IntegrateKernels.h"

namespace tavrix::integrate {
namespace {

// The scalar integer pass: blocks of kBlock pixels, one test per block for
// a flag (the detector's gaps come in runs, so the test is well predicted),
// the Poisson bound taken from the OR of the block's values. A block with
// flags adds its valid pixels and 0 for the flagged ones, and is noted for
// the corrections.
struct ScalarIntegers {
    template <typename Pixel, typename Index, uint32_t Lanes, bool Poisson>
    void run(const Plan &plan, const Pixel *frame, const Index *index, FrameSums &sums) const {
        using Bits = std::make_unsigned_t<Pixel>;
        PackedSums<Lanes, Poisson> acc(size_t(plan.bins) + 1, sums);
        FlaggedBlocks<Pixel, Index, Lanes, Poisson> flagged(plan, frame, index, acc);
        uint64_t *lane[Lanes];
        for (uint32_t l = 0; l < Lanes; ++l) lane[l] = acc.lane(l);
        const uint64_t n = plan.pixels;
        uint64_t i = 0;
        for (; i + kBlock <= n; i += kBlock) {
            const Pixel *v = frame + i;
            Bits any = 0;
            for (uint32_t k = 0; k < kBlock; ++k) any |= Bits(v[k]);
            const Index *b = index + i;
            if (std::is_signed_v<Pixel> && Pixel(any) < 0) {
                uint32_t flags = 0;
                for (uint32_t k = 0; k < kBlock; ++k)
                    if (v[k] < 0 && b[k] != plan.bins) flags |= 1u << k;
                if (flags != 0) flagged.note(i, flags);
                Pixel clean[kBlock];
                Bits cleanAny = 0;
                for (uint32_t k = 0; k < kBlock; ++k) {
                    clean[k] = v[k] < 0 ? Pixel(0) : v[k];
                    cleanAny |= Bits(clean[k]);
                }
                acc.reserve(kBlock, uint64_t(cleanAny) * kBlock);
                for (uint32_t k = 0; k < kBlock; ++k)
                    lane[k % Lanes][b[k]] += v[k] < 0 ? 0 : packedTerm<Poisson>(clean[k]);
                continue;
            }
            acc.reserve(kBlock, uint64_t(any) * kBlock);
            for (uint32_t k = 0; k < kBlock; ++k) lane[k % Lanes][b[k]] += packedTerm<Poisson>(v[k]);
        }
        flagged.drain();
        addCheckedPixels(plan, frame, index, i, uint32_t(n - i), acc);
        acc.finish();
    }
};

// float32 frames: the signal and Poisson variance max(1, signal) summed in
// double precision, in kLanes copies folded in a fixed order (so that every
// call gives the same roundings). A bin's signal and variance sit side by
// side, in one cache line; one test per block of kBlock pixels finds the
// non-finite values.
template <typename Index, uint32_t Lanes, bool Poisson>
void accumulateFloats(const Plan &plan, const float *frame, const Index *index, FrameSums &sums) {
    constexpr uint32_t kSums = Poisson ? 2 : 1; // per bin: signal (and variance)
    const size_t stride = size_t(plan.bins) + 1;
    std::vector<double> &lanes = sums.laneSignal;
    lanes.assign(Lanes * stride * kSums, 0.0);
    double *lane[Lanes];
    for (uint32_t l = 0; l < Lanes; ++l) lane[l] = lanes.data() + l * stride * kSums;
    auto add = [&](uint32_t l, uint64_t i) {
        const double v = frame[i];
        double *sum = lane[l] + size_t(index[i]) * kSums;
        sum[0] += v;
        if constexpr (Poisson) sum[1] += std::max(1.0, v);
    };
    auto addChecked = [&](uint32_t l, uint64_t i) {
        if (std::isfinite(frame[i]))
            add(l, i);
        else
            sums.addFlagged(index[i], plan.normalisation[i], 1);
    };
    const uint64_t n = plan.pixels;
    uint64_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        uint32_t nonFinite = 0;
        for (uint32_t k = 0; k < kBlock; ++k) {
            uint32_t bits;
            std::memcpy(&bits, frame + i + k, sizeof bits);
            nonFinite |= uint32_t((bits & 0x7F800000u) == 0x7F800000u);
        }
        if (nonFinite != 0) {
            for (uint32_t k = 0; k < kBlock; ++k) addChecked(k % Lanes, i + k);
            continue;
        }
        for (uint32_t k = 0; k < kBlock; ++k) add(k % Lanes, i + k);
    }
    for (uint32_t k = 0; i < n; ++i, ++k) addChecked(k % Lanes, i);
    for (size_t b = 0; b < stride; ++b) {
        double s = 0, v = 0;
        for (uint32_t l = 0; l < Lanes; ++l) {
            s += lane[l][b * kSums];
            if constexpr (Poisson) v += lane[l][b * kSums + 1];
        }
        sums.signal[b] = s;
        if constexpr (Poisson) sums.variance[b] = v;
    }
}

template <typename Index>
void sumFloats(const Plan &plan, const float *frame, const Index *index, FrameSums &sums) {
    const bool lanes = plan.bins < kMaxBinsForLanes;
    const bool poisson = plan.errorModel == KV_ERRORS_POISSON;
    if (lanes && poisson)
        accumulateFloats<Index, kLanes, true>(plan, frame, index, sums);
    else if (lanes)
        accumulateFloats<Index, kLanes, false>(plan, frame, index, sums);
    else if (poisson)
        accumulateFloats<Index, 1, true>(plan, frame, index, sums);
    else
        accumulateFloats<Index, 1, false>(plan, frame, index, sums);
}

// Per-bin sum of normalisation of the pixels that took part, and their count.
double binNormalisation(const Plan &plan, const FrameSums &sums, size_t b, uint64_t &count) {
    if (sums.flaggedCount.empty()) {
        count = plan.binCount[b];
        return double(plan.binNormalisation[b]) * kNormalisationStep;
    }
    count = plan.binCount[b] - sums.flaggedCount[b];
    return count == 0 ? 0.0 : double(plan.binNormalisation[b] - sums.flaggedNormalisation[b]) * kNormalisationStep;
}

bool takesPart(int32_t v) { return v >= 0; }
bool takesPart(uint32_t) { return true; }
bool takesPart(uint16_t) { return true; }
bool takesPart(float v) { return std::isfinite(v); }

// Second pass of the azimuthal error model: the scatter of the pixels of a
// bin about its mean, sum of n (s / n - I)^2 = (s - I n)^2 / n.
template <typename Pixel, typename Index>
void azimuthalScatter(const Plan &plan, const Pixel *frame, const Index *index, const std::vector<double> &mean,
                      FrameSums &sums) {
    for (uint64_t i = 0; i < plan.pixels; ++i) {
        const Pixel v = frame[i];
        if (!takesPart(v)) continue;
        const Index bin = index[i];
        const double n = plan.normalisation[i] * kNormalisationStep;
        if (!(n > 0)) continue;
        const double d = double(v) - mean[bin] * n;
        sums.variance[bin] += d * d / n;
    }
}

template <typename Pixel>
void addAzimuthalScatter(const Plan &plan, const void *frame, FrameSums &sums) {
    std::vector<double> &mean = sums.mean;
    mean.assign(size_t(plan.bins) + 1, 0.0);
    for (size_t b = 0; b < plan.bins; ++b) {
        uint64_t count;
        const double norm = binNormalisation(plan, sums, b, count);
        mean[b] = count == 0 ? 0.0 : sums.signal[b] / norm;
    }
    const Pixel *pixels = static_cast<const Pixel *>(frame);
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

const IntegrateKernels kIntegrateKernels[] = {
    {"avx2", cpu::needsAvx2, accumulateIntegersAvx2},
    {"scalar", cpu::needsNothing, accumulateIntegersScalar},
};

} // namespace

cpu::KernelTable<IntegrateKernels> integrateKernels(kIntegrateKernels);

void accumulateIntegersScalar(const Plan &plan, const void *frame, int32_t pixelType, FrameSums &sums) {
    dispatchInteger(plan, frame, pixelType, sums, ScalarIntegers{});
}

int32_t integrate(const Plan &plan, const void *frame, int32_t pixelType, const KV_IntegrationResult &out) {
    if (pixelType < KV_PIXELS_INT32 || pixelType > KV_PIXELS_FLOAT32) return KV_INTEGRATION_BAD_PIXEL_TYPE;
    try {
        const size_t stride = size_t(plan.bins) + 1;
        Plan::Work work = plan.takeWork();
        FrameSums &sums = *work;
        sums.reset(stride, plan.errorModel != KV_ERRORS_NONE);
        if (pixelType == KV_PIXELS_FLOAT32) {
            const float *pixels = static_cast<const float *>(frame);
            if (plan.narrowIndex())
                sumFloats(plan, pixels, plan.bin16.data(), sums);
            else
                sumFloats(plan, pixels, plan.bin32.data(), sums);
        } else {
            integrateKernels.active().accumulateIntegers(plan, frame, pixelType, sums);
        }
        if (plan.errorModel == KV_ERRORS_AZIMUTHAL) {
            switch (pixelType) {
            case KV_PIXELS_INT32: addAzimuthalScatter<int32_t>(plan, frame, sums); break;
            case KV_PIXELS_UINT32: addAzimuthalScatter<uint32_t>(plan, frame, sums); break;
            case KV_PIXELS_UINT16: addAzimuthalScatter<uint16_t>(plan, frame, sums); break;
            default: addAzimuthalScatter<float>(plan, frame, sums); break;
            }
        }
        writeResults(plan, sums, out);
    } catch (const std::bad_alloc &) {
        return KV_INTEGRATION_NO_MEMORY;
    }
    return KV_INTEGRATION_OK;
}

} // namespace tavrix::integrate
