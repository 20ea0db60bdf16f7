// The texts of the library's own status codes, family by family: the
// families number their failures independently (each from -1 down), so a
// status is named together with the family of the call that returned it.
#include <cstdint>

#include "libTavrix.h"

namespace {

// Any negative status gets the one text, since this family does not tell its failures apart. Null,
// here and in the other helpers, means that the family has no text for the value; KV_StatusText
// replaces it.
const char *lz4Text(int64_t status) {
    return status < 0 ? "the LZ4 block is damaged, or it decodes to more than the destination holds" : nullptr;
}

const char *pixelText(int64_t status) {
    switch (status) {
    case -1: return "the pixel count or row width is not a multiple of the unpacking unit";
    case -2: return "a buffer is not 16-byte aligned";
    default: return nullptr;
    }
}

const char *roiText(int64_t status) {
    return status == -1 ? "the region sizes add up to more entries than the index list holds" : nullptr;
}

// Code -1 covers two cases with one text: the work buffer is absent, or the call's own column sums
// could not be allocated.
const char *momentsText(int64_t status) {
    switch (status) {
    case -1: return "no moments work buffer (none allocated, or its allocation failed), or the column sums "
                    "could not be allocated";
    case -2: return "another moments call is running: the process-wide work buffer serves one call at a time "
                    "(KV_ComputeMoments keeps no state)";
    default: return nullptr;
    }
}

const char *byteOffsetText(int64_t status) {
    switch (status) {
    case KV_BYTEOFFSET_ARGUMENT: return "bad arguments: element size not 2 or 4, a null buffer, or sizes of "
                                        "2^32 or more";
    case KV_BYTEOFFSET_CAPACITY: return "the code does not fit the destination";
    default: return nullptr;
    }
}

const char *chunkText(int64_t status) {
    switch (status) {
    case KV_CHUNK_DAMAGED: return "the chunk is damaged: cut, padded, or its sizes or LZ4 data disagree";
    case KV_CHUNK_CAPACITY: return "the destination is too small for the result";
    case KV_CHUNK_BAD_ARGUMENT: return "bad arguments: element size not 1, 2, 4 or 8, a block size that is not a "
                                       "multiple of 8, or a null buffer";
    case KV_CHUNK_NO_MEMORY: return "a scratch block could not be allocated";
    default: return nullptr;
    }
}

// The fitting stages share the engine's failures; the Guinier stage has one
// more (-4), which moves its finishing failure to -5.
const char *fitStageText(int64_t status, bool guinier) {
    switch (status) {
    case -1: return "the fitting engine failed in its first call, or its work vectors could not be allocated";
    case -2: return "the fit did not converge within 250 calls";
    case -3: return "the fitting engine failed in a step";
    // The same number means different things in the two stages: -4 is the failed last call for the
    // Porod stage but the damping factor for the Guinier stage, whose failed last call is -5. A
    // Porod status of -5 has no text.
    case -4: return guinier ? "the fit's damping factor reached 0" : "the fitting engine failed in its last call";
    case -5: return guinier ? "the fitting engine failed in its last call" : nullptr;
    default: return nullptr;
    }
}

const char *structureText(int64_t status) {
    switch (status) {
    case -1: return "Rg is 0";
    case -2: return "I0 is 0";
    case -3: return "the invariant is 0";
    case -4: return "c4 is 0";
    case -5: return "the integral of q I is 0";
    case -6: return "the integral of I is 0";
    // There is no case for -7, so that value takes the default and ends as "unknown status".
    case -8: return "the Porod volume is 0";
    default: return nullptr;
    }
}

// Chooses the table by family first, because the same number has another meaning in each. An
// unlisted family gives null, just as an unlisted status does.
const char *familyText(int32_t family, int64_t status) {
    switch (family) {
    case KV_STATUS_LZ4_BLOCK: return lz4Text(status);
    case KV_STATUS_PIXELS: return pixelText(status);
    case KV_STATUS_ROI: return roiText(status);
    case KV_STATUS_MOMENTS: return momentsText(status);
    case KV_STATUS_BYTE_OFFSET: return byteOffsetText(status);
    case KV_STATUS_CHUNKS: return chunkText(status);
    case KV_STATUS_INTEGRATION:
        // The range test must come before the cast. Narrowing -4294967297 to 32 bits would give -1
        // and so the text of an unrelated failure. Values from 0 up are turned away too, which
        // leaves INT32_MIN to -1 for the lookup.
        return status < INT32_MIN || status >= 0 ? nullptr : KV_IntegrationStatusText(int32_t(status));
    case KV_STATUS_CURVE_READER:
        return status < INT32_MIN || status >= 0 ? nullptr : KV_CurveReadStatusText(int32_t(status));
    case KV_STATUS_POROD_STAGE: return fitStageText(status, false);
    case KV_STATUS_GUINIER_STAGE: return fitStageText(status, true);
    case KV_STATUS_STRUCTURE_STAGE: return structureText(status);
    default: return nullptr;
    }
}

} // namespace

extern "C" TAVRIX_API const char *KV_StatusText(int32_t family, int64_t status) {
    // Zero is answered before the family is looked at, so it reads "success" even with a family
    // that familyText does not list.
    if (status == 0) return "success";
    const char *text = familyText(family, status);
    // Null and an empty text both become the fallback, so the caller can print the result without
    // testing it.
    return text != nullptr && *text != '\0' ? text : "unknown status";
}
