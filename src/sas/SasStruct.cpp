// Clearing and reading out the extrapolation record.
#include "sas/SasStruct.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrix::sas {

namespace {

// The forty fields c4 .. RSphereErr are contiguous floats in the record;
// copying them as one block keeps the result order tied to the field order.
constexpr size_t kTailFirst = offsetof(_extrapolPar, c4);
constexpr size_t kTailEnd = offsetof(_extrapolPar, RSphereErr) + sizeof(float);
constexpr int kTailCount = static_cast<int>((kTailEnd - kTailFirst) / sizeof(float));
static_assert(kTailCount == 40, "results 8..47 are the forty fields c4..RSphereErr");
// Three arrays of four cells and 53 single fields, four bytes each.
static_assert(sizeof(_extrapolPar) == (3 * 4 + 53) * 4, "the record is a packed aggregate of 4-byte fields");

} // namespace

float missingValue() {
    const uint32_t bits = 0x7FC00000u;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void clearRecord(_extrapolPar &record, int porodCount, int guinierCount) {
    const float missing = missingValue();
    unsigned char *cells = reinterpret_cast<unsigned char *>(&record);
    for (size_t at = 0; at < sizeof(record); at += sizeof(float)) std::memcpy(cells + at, &missing, sizeof missing);
    for (int &flag : record.ParamFit) flag = 0;
    record.GuinierCount = guinierCount;
    record.PorodCount = porodCount;
    record.Param[1] = 0.0f;
    record.Param[3] = 0.0f;
}

void copyResults(const _extrapolPar &record, float *result) {
    result[0] = record.GuinierChi2;
    result[1] = record.I0;
    result[2] = record.I0Err;
    result[3] = record.RG;
    result[4] = record.RGErr;
    result[5] = record.PorodChi2;
    result[6] = record.Bg;
    result[7] = record.BgErr;
    std::memcpy(result + 8, reinterpret_cast<const unsigned char *>(&record) + kTailFirst,
                kTailCount * sizeof(float));
}

} // namespace tavrix::sas
