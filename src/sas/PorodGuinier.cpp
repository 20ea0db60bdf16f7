// The Porod-Guinier driver: one extrapolation record, the three stages in
// their fixed order, and the 48 results.
#include <cstdio>

#include "libTavrix.h"
#include "sas/SasStruct.h"
#include "frame/Diagnostics.h"

namespace {

// A failed stage is reported and the later stages still run: each reads
// only what the earlier ones managed to write.
void report(int status, uint32_t kind, const char *stage) {
    if (status != 0) tavrix::frame::diagnosef(kind, "error %d %s", status, stage);
    std::fflush(stdout);
}

} // namespace

TAVRIX_API int PorodGuinier(int /*spare1*/, int porodCount, int /*spare2*/, int guinierCount, float *q,
                            float *intensity, float *error, int n, float *result) {
    // Without points or with a negative window there is nothing to analyse:
    // every result is missing and the arrays are not read.
    if (n < 1 || porodCount < 0 || guinierCount < 0) {
        const float missing = tavrix::sas::missingValue();
        for (int i = 0; i < tavrix::sas::kResultCount; ++i) result[i] = missing;
        return 0;
    }
    _extrapolPar record;
    tavrix::sas::clearRecord(record, porodCount, guinierCount);
    report(ExtraPorod(record, q, intensity, error, n), KV_DIAGNOSTIC_POROD_FAILED, "ExtraPorod");
    report(ExtraGuinier(record, q, intensity, error, n), KV_DIAGNOSTIC_GUINIER_FAILED, "ExtraGuinier");
    report(CalcStructParam(record, q, intensity, error, n), KV_DIAGNOSTIC_STRUCTURE_FAILED, "CalcStructParam");
    tavrix::sas::copyResults(record, result);
    return 0;
}
