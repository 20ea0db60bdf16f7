// Internal form of a radial-integration plan, shared by the plan maker
// (IntegrationPlan.cpp), the apply kernels (Integrate.cpp) and the tests.
#ifndef TAVRIX_INTEGRATE_INTEGRATIONPLAN_H
#define TAVRIX_INTEGRATE_INTEGRATIONPLAN_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libTavrix.h"

// Limits that keep every index and byte count of a plan in range: a pixel
// index fits 32 bits with room, and the bins plus the trash bin fit the
// 32-bit bin index.
namespace tavrix::integrate {
constexpr uint64_t kMaxPixels = uint64_t(1) << 28;
constexpr uint64_t kMaxBins = uint64_t(1) << 24;

// A pixel's normalisation (solid angle times polarization, never above 1)
// is held in fixed point, in steps of 2^-31: sums of it are exact integers,
// so that a plan's per-bin sums less those of a frame's flagged pixels are
// exactly the sums over the pixels that took part, whatever their order.
constexpr double kNormalisationScale = 2147483648.0; // 2^31
constexpr double kNormalisationStep = 1.0 / kNormalisationScale;

struct FrameSums; // IntegrateKernels.h
} // namespace tavrix::integrate

// Where every pixel goes and how much it weighs. Pixels that take no part
// (masked, outside the ranges) point at the trash bin, index `bins`, so that
// the hot loop has no test for them; the trash bin is never reported.
struct KV_IntegrationPlan {
    KV_IntegrationGeometry geometry;
    uint32_t radialBins = 0, azimuthalBins = 1, bins = 0; // bins = radialBins * azimuthalBins
    int32_t unit = KV_RADIAL_Q_A;
    int32_t errorModel = KV_ERRORS_NONE;
    double radialMin = 0, radialMax = 0, azimuthMin = -180, azimuthMax = 180;
    uint64_t pixels = 0;
    std::vector<uint16_t> bin16;        // per pixel, while bins + 1 <= 65536
    std::vector<uint32_t> bin32;        // per pixel, otherwise
    std::vector<uint32_t> normalisation;   // per pixel, fixed point (kNormalisationStep)
    std::vector<uint64_t> binNormalisation; // per bin (trash included): sum over the pixels kept
    std::vector<uint64_t> binCount;       // per bin (trash included): pixels kept

    bool narrowIndex() const { return !bin16.empty(); }

    // The per-bin sums and work arrays of one call, taken from the plan's
    // idle ones (or made) and handed back when the call ends. Only this
    // cache changes after the plan is made; it never changes a result.
    class Work {
    public:
        Work(const KV_IntegrationPlan &plan, std::unique_ptr<tavrix::integrate::FrameSums> sums);
        Work(const Work &) = delete;
        Work &operator=(const Work &) = delete;
        ~Work();
        tavrix::integrate::FrameSums &operator*() const { return *sums_; }

    private:
        const KV_IntegrationPlan &plan_;
        std::unique_ptr<tavrix::integrate::FrameSums> sums_;
    };
    Work takeWork() const;
    uint64_t idleWorkBytes() const;

    KV_IntegrationPlan();
    ~KV_IntegrationPlan();
    KV_IntegrationPlan(const KV_IntegrationPlan &) = delete;
    KV_IntegrationPlan &operator=(const KV_IntegrationPlan &) = delete;

private:
    static constexpr size_t kMaxIdleWork = 64;
    mutable std::mutex workLock_;
    mutable std::vector<std::unique_ptr<tavrix::integrate::FrameSums>> idleWork_;
};

namespace tavrix::integrate {

using Plan = ::KV_IntegrationPlan;

// Fills `radial` (and `chiDegrees` where not null) for every pixel of the
// plan's geometry in its unit.
void pixelPositions(const KV_IntegrationGeometry &geometry, int32_t unit, double *radial, double *chiDegrees);

// Makes a plan; null with `status` set on failure.
Plan *makePlan(const KV_IntegrationGeometry &geometry, const KV_IntegrationSetup &setup, int32_t &status);

// Applies a plan to a frame (KV_Integrate's contract).
int32_t integrate(const Plan &plan, const void *frame, int32_t pixelType, const KV_IntegrationResult &out);

} // namespace tavrix::integrate

#endif
