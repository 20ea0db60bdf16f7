// The one pass of an integer frame through a plan, shared by the scalar
// reference (Integrate.cpp) and the AVX2 kernel (Integrate_avx2.cpp): the
// accumulator layout, the flagged pixels' path and the kernel table.
#ifndef TAVRIX_INTEGRATE_INTEGRATEKERNELS_H
#define TAVRIX_INTEGRATE_INTEGRATEKERNELS_H

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "cpu/KernelTable.h"
#include "integrate/IntegrationPlan.h"

namespace tavrix::integrate {

// Sums of one frame per bin (the trash bin included), with the kernels' work
// arrays. The corrections for flagged pixels are allocated by the first one
// (most frames have none). A plan keeps these for reuse by later calls
// (Plan::takeWork), so that a call on a large table of bins does not map
// and fault in fresh pages every time.
struct FrameSums {
    size_t stride = 0;
    std::vector<double> signal, variance;
    std::vector<uint64_t> flaggedNormalisation, flaggedCount; // of the pixels the frame flags; empty: none
    std::vector<uint64_t> packed, laneFlaggedNormalisation, laneFlaggedCount; // the integer kernels' lanes
    std::vector<double> laneSignal, laneVariance, mean;                       // the float pass, the scatter pass

    // Ready for a frame on `bins` + 1 bins, keeping the capacity.
    void reset(size_t binsWithTrash, bool withVariance) {
        stride = binsWithTrash;
        signal.assign(stride, 0.0);
        variance.assign(withVariance ? stride : 0, 0.0);
        flaggedNormalisation.clear();
        flaggedCount.clear();
        laneFlaggedNormalisation.clear();
        laneFlaggedCount.clear();
    }

    void addFlagged(size_t bin, uint64_t normalisation, uint64_t count) {
        if (flaggedCount.empty()) {
            flaggedNormalisation.assign(stride, 0);
            flaggedCount.assign(stride, 0);
        }
        flaggedNormalisation[bin] += normalisation;
        flaggedCount[bin] += count;
    }
};

// Copies of the accumulators that consecutive pixels write in turn, so that
// pixels of one bin in a row (the rule on a detector: neighbours share a
// ring) do not wait on each other's store. One copy for large tables, where
// the copies would not stay in the first-level cache.
constexpr uint32_t kLanes = 4;
constexpr uint32_t kMaxBinsForLanes = 1024;
// Pixels looked at together: one test finds whether any of them is flagged.
constexpr uint32_t kBlock = 8;

// Integer frames sum the signal of a bin exactly in 64 bits. Under the
// Poisson model a zero pixel has variance 1, not 0, so the variance of a bin
// is its signal plus its zero pixels; the zeros are counted in the top bits
// of the signal's own accumulator (bit kZeroShift up), which keeps one store
// per pixel and the accumulators in the first-level cache. The packed sums
// move to the wide ones before either field could overflow: after at most
// kMaxPixelsPerFlush pixels, or when a bound on the signal summed since the
// last move would reach 2^kZeroShift.
constexpr uint32_t kZeroShift = 44;
constexpr uint64_t kSignalMask = (uint64_t(1) << kZeroShift) - 1;
constexpr uint64_t kMaxPixelsPerFlush = (uint64_t(1) << (64 - kZeroShift)) - 1;
constexpr uint64_t kZeroBit = uint64_t(1) << kZeroShift;

template <uint32_t Lanes, bool Poisson>
class PackedSums {
public:
    // The packed sums move into sums.signal and sums.variance (exact in
    // double precision up to 2^53 counts per bin).
    PackedSums(size_t stride, FrameSums &sums)
        : stride_(stride), packed_(sums.packed), flaggedNormalisation_(sums.laneFlaggedNormalisation),
          flaggedCount_(sums.laneFlaggedCount), sums_(sums) {
        packed_.assign(Lanes * stride, 0);
    }

    uint64_t *lane(uint32_t l) { return packed_.data() + l * stride_; }

    // A flagged pixel of normalisation `n` in `bin`, written by lane `l`
    // (lanes here too: the detector's gaps are runs of neighbours). The
    // lanes are allocated by the first flagged pixel.
    void flag(uint32_t l, size_t bin, uint32_t n) {
        uint64_t *normalisation, *count;
        flagLanes(normalisation, count);
        normalisation[l * stride_ + bin] += n;
        count[l * stride_ + bin] += 1;
    }

    // The flagged pixels' lanes (lane l at l * stride), allocated on first use.
    void flagLanes(uint64_t *&normalisation, uint64_t *&count) {
        if (flaggedCount_.empty()) {
            flaggedNormalisation_.assign(Lanes * stride_, 0);
            flaggedCount_.assign(Lanes * stride_, 0);
        }
        normalisation = flaggedNormalisation_.data();
        count = flaggedCount_.data();
    }
    size_t stride() const { return stride_; }

    // Makes room for `pixels` more pixels whose signal adds up to at most
    // `signalBound`.
    void reserve(uint64_t pixels, uint64_t signalBound) {
        if constexpr (Poisson) {
            if (sinceFlush_ + pixels > kMaxPixelsPerFlush || bound_ + signalBound >= kSignalMask) flush();
            sinceFlush_ += pixels;
            bound_ += signalBound;
        }
    }

    // The wide sums into `sums` (signal; signal plus zeros as the Poisson
    // variance; the flagged pixels' corrections). Without the Poisson model
    // the lanes hold the wide sums themselves.
    void finish() {
        FrameSums &sums = sums_;
        if constexpr (Poisson) {
            flush();
        } else {
            for (size_t b = 0; b < stride_; ++b) {
                uint64_t s = 0;
                for (uint32_t l = 0; l < Lanes; ++l) s += packed_[l * stride_ + b];
                sums.signal[b] = double(s);
            }
        }
        if (flaggedCount_.empty()) return;
        for (size_t b = 0; b < stride_; ++b) {
            uint64_t n = 0, count = 0;
            for (uint32_t l = 0; l < Lanes; ++l) {
                n += flaggedNormalisation_[l * stride_ + b];
                count += flaggedCount_[l * stride_ + b];
            }
            if (count != 0) sums.addFlagged(b, n, count);
        }
    }

private:
    void flush() {
        for (uint32_t l = 0; l < Lanes; ++l) {
            uint64_t *p = lane(l);
            for (size_t b = 0; b < stride_; ++b) {
                const uint64_t signal = p[b] & kSignalMask;
                sums_.signal[b] += double(signal);
                sums_.variance[b] += double(signal + (p[b] >> kZeroShift));
                p[b] = 0;
            }
        }
        sinceFlush_ = bound_ = 0;
    }

    size_t stride_;
    std::vector<uint64_t> &packed_, &flaggedNormalisation_, &flaggedCount_;
    FrameSums &sums_;
    uint64_t sinceFlush_ = 0, bound_ = 0;
};

// One pixel's term in a packed accumulator.
template <bool Poisson, typename Pixel>
inline uint64_t packedTerm(Pixel v) {
    if constexpr (Poisson) return uint64_t(v) + (uint64_t(v == 0) << kZeroShift);
    return uint64_t(v);
}

// Pixels first .. first + count - 1 (count <= kBlock) one at a time: a
// flagged one (a negative int32) corrects the plan's per-bin sums instead
// of adding.
template <typename Pixel, typename Index, uint32_t Lanes, bool Poisson>
inline void addCheckedPixels(const Plan &plan, const Pixel *frame, const Index *index, uint64_t first,
                             uint32_t count, PackedSums<Lanes, Poisson> &acc) {
    uint64_t bound = 0;
    for (uint32_t k = 0; k < count; ++k)
        if (!(std::is_signed_v<Pixel> && frame[first + k] < 0)) bound += uint64_t(frame[first + k]);
    acc.reserve(count, bound);
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t i = first + k;
        const Pixel v = frame[i];
        if (std::is_signed_v<Pixel> && v < 0)
            acc.flag(k % Lanes, index[i], plan.normalisation[i]);
        else
            acc.lane(k % Lanes)[index[i]] += packedTerm<Poisson>(v);
    }
}

// Blocks of kBlock pixels holding flagged pixels, noted during the pass
// (where their valid pixels are added and the flagged ones add 0) and
// looked at in batches: the flagged pixels' normalisations are read from
// the plan's table, which the pass does not stream, and a batch lets those
// reads overlap instead of each waiting for memory in the middle of the pass.
template <typename Pixel, typename Index, uint32_t Lanes, bool Poisson>
class FlaggedBlocks {
public:
    FlaggedBlocks(const Plan &plan, const Pixel *frame, const Index *index, PackedSums<Lanes, Poisson> &acc)
        : plan_(plan), frame_(frame), index_(index), acc_(acc) {}
    // The block at `first`, bit k of `flags` set for each of its flagged
    // pixels that needs a correction; its normalisations are fetched ahead
    // of the batch.
    void note(uint64_t first, uint32_t flags) {
        if (count_ == kBatch) drain();
        __builtin_prefetch(plan_.normalisation.data() + first);
        entries_[count_++] = first << kBlock | flags;
    }

    void drain() {
        if (count_ == 0) return;
        const uint32_t *normalisation = plan_.normalisation.data();
        uint64_t *laneNormalisation, *laneCount;
        acc_.flagLanes(laneNormalisation, laneCount);
        const size_t stride = acc_.stride();
        for (uint32_t e = 0; e < count_; ++e) {
            const uint64_t first = entries_[e] >> kBlock;
            for (uint32_t bits = uint32_t(entries_[e] & ((1u << kBlock) - 1)); bits != 0; bits &= bits - 1) {
                const uint32_t k = uint32_t(__builtin_ctz(bits));
                const size_t slot = (k % Lanes) * stride + index_[first + k];
                laneNormalisation[slot] += normalisation[first + k];
                laneCount[slot] += 1;
            }
        }
        count_ = 0;
    }

private:
    static constexpr uint32_t kBatch = 256;
    const Plan &plan_;
    const Pixel *frame_;
    const Index *index_;
    PackedSums<Lanes, Poisson> &acc_;
    uint64_t entries_[kBatch]; // block start << kBlock | flag bits
    uint32_t count_ = 0;
};

// Calls body.template run<Pixel, Index, Lanes, Poisson>(...) for the frame's
// pixel type and the plan's index width, lanes and error model.
template <typename Body>
void dispatchInteger(const Plan &plan, const void *frame, int32_t pixelType, FrameSums &sums, Body body) {
    auto withPixel = [&](auto pixel) {
        using Pixel = decltype(pixel);
        const Pixel *pixels = static_cast<const Pixel *>(frame);
        auto withIndex = [&](const auto *index) {
            const bool lanes = plan.bins < kMaxBinsForLanes;
            const bool poisson = plan.errorModel == KV_ERRORS_POISSON;
            if (lanes && poisson)
                body.template run<Pixel, std::remove_cv_t<std::remove_pointer_t<decltype(index)>>, kLanes, true>(
                    plan, pixels, index, sums);
            else if (lanes)
                body.template run<Pixel, std::remove_cv_t<std::remove_pointer_t<decltype(index)>>, kLanes, false>(
                    plan, pixels, index, sums);
            else if (poisson)
                body.template run<Pixel, std::remove_cv_t<std::remove_pointer_t<decltype(index)>>, 1, true>(
                    plan, pixels, index, sums);
            else
                body.template run<Pixel, std::remove_cv_t<std::remove_pointer_t<decltype(index)>>, 1, false>(
                    plan, pixels, index, sums);
        };
        if (plan.narrowIndex())
            withIndex(plan.bin16.data());
        else
            withIndex(plan.bin32.data());
    };
    switch (pixelType) {
    case KV_PIXELS_INT32: withPixel(int32_t()); break;
    case KV_PIXELS_UINT32: withPixel(uint32_t()); break;
    default: withPixel(uint16_t()); break;
    }
}

// The signal (and Poisson variance) of an integer frame per bin, with the
// flagged pixels' corrections: frame of pixelType KV_PIXELS_INT32, _UINT32
// or _UINT16. Every implementation gives the same sums exactly.
using AccumulateIntegers = void (*)(const Plan &plan, const void *frame, int32_t pixelType, FrameSums &sums);

struct IntegrateKernels {
    const char *name;
    cpu::Requirement supported;
    AccumulateIntegers accumulateIntegers;
};

void accumulateIntegersScalar(const Plan &plan, const void *frame, int32_t pixelType, FrameSums &sums);
void accumulateIntegersAvx2(const Plan &plan, const void *frame, int32_t pixelType, FrameSums &sums);

// The implementations, chosen once from the CPU's features; tests force
// each in turn.
extern cpu::KernelTable<IntegrateKernels> integrateKernels;

} // namespace tavrix::integrate

#endif
