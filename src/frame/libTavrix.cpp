// The library frame: version query and the host message callback with its
// built-in default. Every other entry point lives beside its family.
#include "libTavrix.h"

#include <cstdio>

namespace {

// The stored version text; the word behind the blank is the source revision
// and is returned by no function.
const char kVersionText[] = "0.0.3.78 638683e";

// Code 32 carries the progress state in the low and the percentage in the
// high half of `value`.
constexpr uint32_t kCodeText = 1;
constexpr uint32_t kCodeProgress = 32;
constexpr uint32_t kProgressRunning = 0;
constexpr uint32_t kProgressFinished = 1;

} // namespace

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
    MessageCallback previous = _sFuncCB;
    _sFuncCB = callback;
    return previous;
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
