// The library frame: version query and the host message callback with its
// built-in default. Every other entry point lives beside its family.
#include "libTavrix.h"

#include <cstdarg>
#include <cstdio>

#include "frame/Diagnostics.h"

namespace {

// The stored version text, made from the header's version numbers; the
// word behind the blank is the source revision and is returned by no
// function.
#define TAVRIX_TEXT_OF(x) #x
#define TAVRIX_NUMBER_TEXT(x) TAVRIX_TEXT_OF(x)
const char kVersionText[] = TAVRIX_NUMBER_TEXT(TAVRIX_VERSION_MAJOR) "." TAVRIX_NUMBER_TEXT(TAVRIX_VERSION_MINOR) "."
    TAVRIX_NUMBER_TEXT(TAVRIX_VERSION_PATCH) "." TAVRIX_NUMBER_TEXT(TAVRIX_VERSION_BUILD) " 638683e";

// Code 32 carries the progress state in the low and the percentage in the
// high half of `value`.
constexpr uint32_t kCodeText = 1;
constexpr uint32_t kCodeProgress = 32;
constexpr uint32_t kProgressRunning = 0;
constexpr uint32_t kProgressFinished = 1;

// What each kind of diagnostic means to the person whose curve it is.
const char *const kDiagnosticTexts[] = {
    "",
    "a least-squares fit could not be solved: its equations are singular, so the points of the window do not "
    "fix the fitted parameters (too few distinct q values, zero intensities, or errors that differ by orders of "
    "magnitude)",
    "a fit was set up with an invalid list of free parameters",
    "a fit's model could not be evaluated at a point of the curve (for the Porod law q must be above 0)",
    "the straight-line fit was asked for a weighting it does not have",
    "the library ran out of memory for a fit's work arrays",
    "a fit's work array was written past its end",
    "the Porod fit of the high-q window failed: the background, c4 and everything derived from them are missing",
    "the Guinier fit of the low-q window failed: there is no Rg and no I0",
    "the integrals, the invariant and the Porod volume could not be computed",
    "a result the integrals and ratios divide by is 0 (Rg, I0, the invariant, c4, an integral or the Porod "
    "volume), so the results after it are missing",
    "a special function of the numerical library reported an error",
};
constexpr uint32_t kDiagnosticKinds = sizeof kDiagnosticTexts / sizeof kDiagnosticTexts[0];

} // namespace

namespace tavrix::frame {

void diagnose(uint32_t kind, const char *text) {
    // Read once, atomically: analyses on several threads report at once,
    // and the host may have installed its callback from another thread.
    const MessageCallback callback = __atomic_load_n(&_sFuncCB, __ATOMIC_ACQUIRE);
    if (callback != nullptr) callback(nullptr, KV_MESSAGE_DIAGNOSTIC, kind, const_cast<char *>(text));
}

void diagnosef(uint32_t kind, const char *format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    diagnose(kind, text);
}

} // namespace tavrix::frame

extern "C" {

TAVRIX_API MessageCallback _sFuncCB = &LibKorvex::DefaultCallback;

TAVRIX_API int32_t KV_GetVersion(uint16_t *versionParts) {
    unsigned short parts[4] = {0, 0, 0, 0};
    std::sscanf(kVersionText, "%hu.%hu.%hu.%hu", &parts[0], &parts[1], &parts[2], &parts[3]);
    // Most significant number last, so the array read as one little-endian
    // 64-bit word orders versions correctly.
    versionParts[3] = parts[0];
    versionParts[2] = parts[1];
    versionParts[1] = parts[2];
    versionParts[0] = parts[3];
    return 0;
}

TAVRIX_API MessageCallback KV_SetCallback(MessageCallback callback) {
    return __atomic_exchange_n(&_sFuncCB, callback, __ATOMIC_ACQ_REL);
}

TAVRIX_API const char *KV_DiagnosticText(uint32_t kind) {
    return kind < kDiagnosticKinds ? kDiagnosticTexts[kind] : "";
}

TAVRIX_API MessageCallback KV_GetDefaultCallback(void) { return &LibKorvex::DefaultCallback; }

} // extern "C"

namespace LibKorvex {

TAVRIX_API int DefaultCallback(CNiraSys * /*system*/, uint32_t code, uint32_t value, void *data) {
    const char *text = static_cast<const char *>(data);
    if (code == kCodeText) {
        char line[4096];
        std::snprintf(line, sizeof line, "libKorvex:%s\n", text);
        std::fputs(line, stdout);
    } else if (code == KV_MESSAGE_DIAGNOSTIC) {
        // The library's own diagnostics, printed as the stages printed them.
        std::fputs(text, stdout);
    } else if (code == kCodeProgress) {
        const uint32_t state = value & 0xFFFFu;
        if (state == kProgressRunning) {
            std::printf("%d%%: %s\r", static_cast<int>(value >> 16), text);
        } else if (state == kProgressFinished) {
            std::puts("\ndone.");
        }
    }
    return 0;
}

} // namespace LibKorvex
