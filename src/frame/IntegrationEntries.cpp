// Entry points of the radial integration: argument checks at the boundary,
// the work in src/integrate/.
#include "integrate/IntegrationPlan.h"
#include "libTavrix.h"

extern "C" {

// The caller owns the returned plan and releases it with KV_FreeIntegrationPlan. The plan pointer
// stays null when either input is null, and the reason then goes out through status.
TAVRIX_API KV_IntegrationPlan *KV_CreateIntegrationPlan(const KV_IntegrationGeometry *geometry,
                                                        const KV_IntegrationSetup *setup, int32_t *status) {
    // Starting from the null-argument code covers the path on which makePlan is not called.
    int32_t local = KV_INTEGRATION_NULL_ARGUMENT;
    KV_IntegrationPlan *plan = nullptr;
    if (geometry != nullptr && setup != nullptr) plan = tavrix::integrate::makePlan(*geometry, *setup, local);
    // status is optional: a caller that passes null still gets the plan, or null, as the return
    // value.
    if (status != nullptr) *status = local;
    return plan;
}

// A null plan is accepted, since delete does nothing with it.
TAVRIX_API void KV_FreeIntegrationPlan(KV_IntegrationPlan *plan) { delete plan; }

// radial must have room for radialBins doubles and azimuthal, when given, for azimuthalBins. Each
// centre lies half a bin width above the lower edge of its bin: a range of 0 to 10 in 5 bins has
// width 2 and gives 1, 3, 5, 7, 9.
TAVRIX_API int32_t KV_IntegrationBinCentres(const KV_IntegrationPlan *plan, double *radial, double *azimuthal) {
    if (plan == nullptr || radial == nullptr) return KV_INTEGRATION_NULL_ARGUMENT;
    const double radialWidth = (plan->radialMax - plan->radialMin) / plan->radialBins;
    for (uint32_t k = 0; k < plan->radialBins; ++k) radial[k] = plan->radialMin + (k + 0.5) * radialWidth;
    // Callers that want only the radial axis pass null here.
    if (azimuthal != nullptr) {
        const double azimuthWidth = (plan->azimuthMax - plan->azimuthMin) / plan->azimuthalBins;
        for (uint32_t k = 0; k < plan->azimuthalBins; ++k) azimuthal[k] = plan->azimuthMin + (k + 0.5) * azimuthWidth;
    }
    return KV_INTEGRATION_OK;
}

// Only plan is checked here; both output pointers go on to pixelPositions as they came.
TAVRIX_API int32_t KV_IntegrationPixelPositions(const KV_IntegrationPlan *plan, double *radial, double *azimuth) {
    if (plan == nullptr) return KV_INTEGRATION_NULL_ARGUMENT;
    tavrix::integrate::pixelPositions(plan->geometry, plan->unit, radial, azimuth);
    return KV_INTEGRATION_OK;
}

// The plan keeps each factor as a 32-bit count of kNormalisationStep, so multiplying by the step
// turns it back into a real number. The output needs room for one float per pixel of the plan.
TAVRIX_API int32_t KV_IntegrationPixelNormalisation(const KV_IntegrationPlan *plan, float *normalisation) {
    if (plan == nullptr || normalisation == nullptr) return KV_INTEGRATION_NULL_ARGUMENT;
    for (uint64_t i = 0; i < plan->pixels; ++i)
        normalisation[i] = float(plan->normalisation[i] * tavrix::integrate::kNormalisationStep);
    return KV_INTEGRATION_OK;
}

TAVRIX_API uint64_t KV_IntegrationPlanBytes(const KV_IntegrationPlan *plan) {
    if (plan == nullptr) return 0;
    // Capacity, not size, is counted, because a vector holds on to its whole allocation even where
    // elements are unused.
    return sizeof(*plan) + plan->bin16.capacity() * sizeof(uint16_t) + plan->bin32.capacity() * sizeof(uint32_t) +
           plan->normalisation.capacity() * sizeof(uint32_t) + plan->binNormalisation.capacity() * sizeof(uint64_t) +
           plan->binCount.capacity() * sizeof(uint64_t) + plan->idleWorkBytes();
}

TAVRIX_API int32_t KV_Integrate(const KV_IntegrationPlan *plan, const void *frame, int32_t pixelType,
                                KV_IntegrationResult *out) {
    // Of the members of out, only intensity is required at this point.
    if (plan == nullptr || frame == nullptr || out == nullptr || out->intensity == nullptr)
        return KV_INTEGRATION_NULL_ARGUMENT;
    return tavrix::integrate::integrate(*plan, frame, pixelType, *out);
}

// The texts are string literals: they stay valid for the life of the program and must not be
// freed.
TAVRIX_API const char *KV_IntegrationStatusText(int32_t status) {
    switch (status) {
    case KV_INTEGRATION_OK: return "success";
    case KV_INTEGRATION_NULL_ARGUMENT: return "a required pointer is NULL";
    case KV_INTEGRATION_BAD_SHAPE: return "frame shape empty or larger than 2^28 pixels";
    case KV_INTEGRATION_BAD_GEOMETRY: return "geometry not finite, or pixel size, distance or wavelength not positive";
    case KV_INTEGRATION_BAD_BINS: return "no radial bins, or more than 2^24 bins in all";
    case KV_INTEGRATION_BAD_UNIT: return "unknown radial unit";
    case KV_INTEGRATION_BAD_RANGE: return "a range bound is not finite";
    case KV_INTEGRATION_BAD_CORRECTION: return "polarization factor outside [-1, 1]";
    case KV_INTEGRATION_BAD_ERROR_MODEL: return "unknown error model";
    case KV_INTEGRATION_NO_PIXELS: return "no pixel left to take the radial range from";
    case KV_INTEGRATION_NO_MEMORY: return "out of memory";
    case KV_INTEGRATION_BAD_PIXEL_TYPE: return "unknown pixel type";
    // An unknown code yields an empty string rather than null, so the result can be printed
    // without a check.
    default: return "";
    }
}

} // extern "C"
