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
// One float past RSphereErr, so the last field is inside the copied range; the bare offset of
// RSphereErr would give 39 fields instead of 40.
constexpr size_t kTailEnd = offsetof(_extrapolPar, RSphereErr) + sizeof(float);
constexpr int kTailCount = static_cast<int>((kTailEnd - kTailFirst) / sizeof(float));
static_assert(kTailCount == 40, "results 8..47 are the forty fields c4..RSphereErr");
// Three arrays of four cells and 53 single fields, four bytes each.
static_assert(sizeof(_extrapolPar) == (3 * 4 + 53) * 4, "the record is a packed aggregate of 4-byte fields");

// Each result of the block, at its field: the result positions of the
// header follow the record's layout.
struct ResultField {
    int result;
    // In bytes from the start of the record, while result counts floats; the check below
    // multiplies by sizeof(float) to compare the two.
    size_t offset;
};
// Used at compile time only, by tailFollowsTheRecord. A new field in the block needs a row here, a
// name in kResultNames and a new count in the assertions.
constexpr ResultField kTailFields[] = {
    {KV_RESULT_c4, offsetof(_extrapolPar, c4)},
    {KV_RESULT_c4Err, offsetof(_extrapolPar, c4Err)},
    {KV_RESULT_qMin, offsetof(_extrapolPar, qMin)},
    {KV_RESULT_qMax, offsetof(_extrapolPar, qMax)},
    {KV_RESULT_InvGuinier, offsetof(_extrapolPar, InvGuinier)},
    {KV_RESULT_InvGuinierErr, offsetof(_extrapolPar, InvGuinierErr)},
    {KV_RESULT_iIGuinier, offsetof(_extrapolPar, iIGuinier)},
    {KV_RESULT_iIGuinierErr, offsetof(_extrapolPar, iIGuinierErr)},
    {KV_RESULT_intIGuinier, offsetof(_extrapolPar, intIGuinier)},
    {KV_RESULT_intIGuinierErr, offsetof(_extrapolPar, intIGuinierErr)},
    {KV_RESULT_intIData, offsetof(_extrapolPar, intIData)},
    {KV_RESULT_intIDataErr, offsetof(_extrapolPar, intIDataErr)},
    {KV_RESULT_intIPorod, offsetof(_extrapolPar, intIPorod)},
    {KV_RESULT_intIPorodErr, offsetof(_extrapolPar, intIPorodErr)},
    {KV_RESULT_intI, offsetof(_extrapolPar, intI)},
    {KV_RESULT_intIErr, offsetof(_extrapolPar, intIErr)},
    {KV_RESULT_InvData, offsetof(_extrapolPar, InvData)},
    {KV_RESULT_InvDataErr, offsetof(_extrapolPar, InvDataErr)},
    {KV_RESULT_InvPorod, offsetof(_extrapolPar, InvPorod)},
    {KV_RESULT_InvPorodErr, offsetof(_extrapolPar, InvPorodErr)},
    {KV_RESULT_Invariant, offsetof(_extrapolPar, Invariant)},
    {KV_RESULT_InvariantErr, offsetof(_extrapolPar, InvariantErr)},
    {KV_RESULT_iIData, offsetof(_extrapolPar, iIData)},
    {KV_RESULT_iIDataErr, offsetof(_extrapolPar, iIDataErr)},
    {KV_RESULT_iI, offsetof(_extrapolPar, iI)},
    {KV_RESULT_iIErr, offsetof(_extrapolPar, iIErr)},
    {KV_RESULT_iIPorod, offsetof(_extrapolPar, iIPorod)},
    {KV_RESULT_iIPorodErr, offsetof(_extrapolPar, iIPorodErr)},
    {KV_RESULT_c4ByInv, offsetof(_extrapolPar, c4ByInv)},
    {KV_RESULT_c4ByInvErr, offsetof(_extrapolPar, c4ByInvErr)},
    {KV_RESULT_iIByInv, offsetof(_extrapolPar, iIByInv)},
    {KV_RESULT_iIByInvErr, offsetof(_extrapolPar, iIByInvErr)},
    {KV_RESULT_intIByInv, offsetof(_extrapolPar, intIByInv)},
    {KV_RESULT_intIByInvErr, offsetof(_extrapolPar, intIByInvErr)},
    {KV_RESULT_InvByc4, offsetof(_extrapolPar, InvByc4)},
    {KV_RESULT_InvByc4Err, offsetof(_extrapolPar, InvByc4Err)},
    {KV_RESULT_VP, offsetof(_extrapolPar, VP)},
    {KV_RESULT_VPErr, offsetof(_extrapolPar, VPErr)},
    {KV_RESULT_RSphere, offsetof(_extrapolPar, RSphere)},
    {KV_RESULT_RSphereErr, offsetof(_extrapolPar, RSphereErr)},
};
// The expected offset comes from the result number alone, so the order of the rows does not
// matter. Example: qMin is result 10, two after c4, and must lie at kTailFirst + 8 bytes.
constexpr bool tailFollowsTheRecord() {
    for (const ResultField &field : kTailFields)
        if (field.offset != kTailFirst + size_t(field.result - KV_RESULT_c4) * sizeof(float)) return false;
    // A dropped row would leave all the others matching, so the number of rows is compared as
    // well.
    return sizeof kTailFields / sizeof kTailFields[0] == kTailCount;
}
static_assert(tailFollowsTheRecord(), "results c4 .. RSphereErr are the record's fields in their order");
// copyResults writes results 0 to 7 by name and the block from result 8 on; 8 + 40 = 48 leaves
// neither a gap nor an overrun.
static_assert(KV_RESULT_c4 == 8 && KV_RESULT_COUNT == kResultCount, "eight results before the block, 48 in all");

// The field names, in result order.
constexpr const char *kResultNames[] = {
    "GuinierChi2", "I0", "I0Err", "RG", "RGErr", "PorodChi2", "Bg", "BgErr", "c4", "c4Err", "qMin", "qMax",
    "InvGuinier", "InvGuinierErr", "iIGuinier", "iIGuinierErr", "intIGuinier", "intIGuinierErr", "intIData",
    "intIDataErr", "intIPorod", "intIPorodErr", "intI", "intIErr", "InvData", "InvDataErr", "InvPorod",
    "InvPorodErr", "Invariant", "InvariantErr", "iIData", "iIDataErr", "iI", "iIErr", "iIPorod", "iIPorodErr",
    "c4ByInv", "c4ByInvErr", "iIByInv", "iIByInvErr", "intIByInv", "intIByInvErr", "InvByc4", "InvByc4Err", "VP",
    "VPErr", "RSphere", "RSphereErr",
};
// KV_AnalysisResultName checks its index against KV_RESULT_COUNT only, so a shorter table would be
// read past its end. The order of the names is not checked here and must be kept by hand.
static_assert(sizeof kResultNames / sizeof kResultNames[0] == KV_RESULT_COUNT, "a name for every result");

} // namespace

float missingValue() {
    const uint32_t bits = 0x7FC00000u;
    float value;
    // The bits are copied, not converted: assigning the integer to the float would give the number
    // 2143289344 instead of a not-a-number.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The order matters: the fill covers the whole record, integers included, and the lines after it
// then set the fields that need another value.
void clearRecord(_extrapolPar &record, int porodCount, int guinierCount) {
    const float missing = missingValue();
    unsigned char *cells = reinterpret_cast<unsigned char *>(&record);
    // The asserted size, 65 cells or 260 bytes, makes the last step end exactly at the end of the
    // record.
    for (size_t at = 0; at < sizeof(record); at += sizeof(float)) std::memcpy(cells + at, &missing, sizeof missing);
    // After the fill an integer field holds the not-a-number's bits, which read as 2143289344;
    // flags and counts must therefore be set after it, not before.
    for (int &flag : record.ParamFit) flag = 0;
    record.GuinierCount = guinierCount;
    record.PorodCount = porodCount;
    // Param[0] and Param[2] keep the missing value here.
    record.Param[1] = 0.0f;
    record.Param[3] = 0.0f;
}

// Needs room for 48 floats at result. Nothing is tested: a field that no stage wrote goes out as
// the missing value clearRecord put there.
void copyResults(const _extrapolPar &record, float *result) {
    result[KV_RESULT_GuinierChi2] = record.GuinierChi2;
    result[KV_RESULT_I0] = record.I0;
    result[KV_RESULT_I0Err] = record.I0Err;
    result[KV_RESULT_RG] = record.RG;
    result[KV_RESULT_RGErr] = record.RGErr;
    result[KV_RESULT_PorodChi2] = record.PorodChi2;
    result[KV_RESULT_Bg] = record.Bg;
    result[KV_RESULT_BgErr] = record.BgErr;
    // kTailFirst counts bytes, hence the byte pointer on the record's side, while result advances
    // in floats. The 160 bytes fill result[8] to result[47].
    std::memcpy(result + KV_RESULT_c4, reinterpret_cast<const unsigned char *>(&record) + kTailFirst,
                kTailCount * sizeof(float));
}

} // namespace tavrix::sas

extern "C" TAVRIX_API const char *KV_AnalysisResultName(int32_t result) {
    // Both bounds are needed because the index is signed: 8 gives "c4", 47 gives "RSphereErr", -1
    // and 48 give null. The names are string literals, so the caller must not free them.
    return result >= 0 && result < KV_RESULT_COUNT ? tavrix::sas::kResultNames[result] : nullptr;
}
