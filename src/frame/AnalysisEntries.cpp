// The scattering-analysis entry point: the whole analysis of one curve.
#include "libTavrix.h"

extern "C" {

TAVRIX_API int KV_ProcessPorodGuinier(int spare1, int porodCount, int spare2, int guinierCount, float *q,
                                      float *intensity, float *error, int n, float *result) {
    return PorodGuinier(spare1, porodCount, spare2, guinierCount, q, intensity, error, n, result);
}

} // extern "C"
