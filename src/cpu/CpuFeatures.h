// CPU feature detection shared by every kernel family. Each family keeps a
// small table of implementations and picks the best one the CPU supports
// once, on first use; tests may force any supported one through the
// family's internal hook.
#ifndef TAVRIX_CPU_CPUFEATURES_H
#define TAVRIX_CPU_CPUFEATURES_H

namespace tavrix::cpu {

struct Features {
    bool sse2 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool sse42 = false;
    bool popcnt = false;
    bool avx = false;   // instruction set present and YMM state enabled by the OS
    bool avx2 = false;  // likewise
    bool bmi1 = false;
    bool bmi2 = false;
    bool avx512f = false;  // ZMM and opmask state enabled by the OS too
    bool avx512bw = false;
    bool avx512vl = false;
};

// The features of the running CPU, detected once (cpuid plus XCR0 for the
// vector register state the OS saves).
const Features &detected();

// A family's implementation entry: the kernels plus what they need.
// `Requirement` is a predicate on Features.
using Requirement = bool (*)(const Features &);

inline bool needsNothing(const Features &) { return true; }
inline bool needsSsse3(const Features &f) { return f.ssse3; }
inline bool needsSse41(const Features &f) { return f.sse41 && f.ssse3; }
inline bool needsAvx(const Features &f) { return f.avx && f.sse41 && f.ssse3; }
inline bool needsAvx2(const Features &f) { return f.avx2 && f.avx; }
inline bool needsAvx2Bmi2(const Features &f) { return f.avx2 && f.avx && f.bmi1 && f.bmi2; }
inline bool needsAvx512bw(const Features &f) { return f.avx512f && f.avx512bw && f.avx512vl; }

} // namespace tavrix::cpu

#endif
