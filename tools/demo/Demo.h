// tavrix-demo: the library's main job on built-in sample data, one section
// per family. Each section prints its figures and returns false when a check
// fails, which makes the demo exit non-zero.
#ifndef TAVRIX_TOOLS_DEMO_H
#define TAVRIX_TOOLS_DEMO_H

#include "SyntheticFrame.h"

namespace tavrix::demo {

bool demoCbf(const samples::Frame32 &frame32, const samples::Frame16 &frame16);
bool demoBlockCodecs(const samples::Frame32 &frame32);
bool demoPixels();
bool demoStatistics(const samples::Frame32 &frame32);
bool demoObjectFile(const samples::Frame32 &frame32);
bool demoScattering();

// Seconds of the fastest of `repeats` runs of `work`.
template <typename Work>
double bestSeconds(int repeats, Work &&work);

} // namespace tavrix::demo

#include <chrono>

template <typename Work>
double tavrix::demo::bestSeconds(int repeats, Work &&work) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed.count() < best) best = elapsed.count();
    }
    return best;
}

#endif
