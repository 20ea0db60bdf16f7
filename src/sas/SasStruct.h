// The extrapolation record's life in one analysis: how the driver clears it
// before the stages and how it is read out into the 48 results.
#ifndef TAVRIX_SAS_SASSTRUCT_H
#define TAVRIX_SAS_SASSTRUCT_H

#include "libTavrix.h"

namespace tavrix::sas {

constexpr int kResultCount = 48;

// The library's missing value, the quiet not-a-number 0x7FC00000.
float missingValue();

// Every float field the missing value, ParamFit 0, the two counts as given,
// and Param[1] (linear term) and Param[3] (exponent offset) 0: the Porod
// stage holds those two, and its first estimate and the name c4 assume the
// pure q^-4 law.
void clearRecord(_extrapolPar &record, int porodCount, int guinierCount);

// Results 0..7 (GuinierChi2, I0, I0Err, RG, RGErr, PorodChi2, Bg, BgErr),
// then the forty fields c4..RSphereErr in record order.
void copyResults(const _extrapolPar &record, float *result);

} // namespace tavrix::sas

#endif
