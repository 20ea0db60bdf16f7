// tavrix-demo: prints the library version and runs every family on the
// built-in sample frame and curve.
#include <cstdio>
#include <functional>

#include "Demo.h"
#include "libTavrix.h"

int main() {
    uint16_t version[4] = {};
    KV_GetVersion(version);
    std::printf("libTavrix %u.%u.%u.%u\n", version[3], version[2], version[1], version[0]);

    const auto frame32 = tavrix::samples::makeDetectorFrame32();
    const auto frame16 = tavrix::samples::makeDetectorFrame16();
    std::printf("sample frame: %ux%u pixels, Poisson-like counts (mean about 5), hot pixels, a dead column\n\n",
                frame32.width, frame32.height);

    // Every section runs, so one failed check does not hide the others.
    const std::function<bool()> sections[] = {
        [&] { return tavrix::demo::demoCbf(frame32, frame16); },
        [&] { return tavrix::demo::demoBlockCodecs(frame32); },
        [] { return tavrix::demo::demoPixels(); },
        [&] { return tavrix::demo::demoStatistics(frame32); },
        [&] { return tavrix::demo::demoObjectFile(frame32); },
        [] { return tavrix::demo::demoScattering(); },
    };
    bool ok = true;
    bool first = true;
    for (const auto &section : sections) {
        if (!first) std::printf("\n");
        first = false;
        ok &= section();
        std::fflush(stdout);
    }
    std::printf("\n%s\n", ok ? "all checks passed" : "SOME CHECKS FAILED");
    // The report is only made once it reached standard output: a full disk
    // shows in the final flush or close.
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (std::fclose(stdout) != 0 || !written) {
        std::fprintf(stderr, "tavrix-demo: writing the report failed\n");
        return 1;
    }
    return ok ? 0 : 1;
}
