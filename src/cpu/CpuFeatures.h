// CPU feature detection shared by every kernel family: the instruction sets
// the kernel tables choose by. Each family keeps a small table of
// implementations and picks the best one the CPU supports once, on first
// use; tests may force any supported one through the family's internal hook.
#ifndef TAVRIX_CPU_CPUFEATURES_H
#define TAVRIX_CPU_CPUFEATURES_H

namespace tavrix::cpu {

struct Features {
    bool ssse3 = false;
    bool sse41 = false;
    bool avx = false;   // instruction set present and YMM state enabled by the OS
    bool avx2 = false;  // likewise
    bool gfni = false;  // GF(2^8) affine instructions (their 256-bit forms need AVX too)
    // AVX-512 Foundation, Byte/Word, Vector Length and VBMI (byte permutes)
    // together, with the opmask and ZMM state enabled by the OS.
    bool avx512vbmi = false;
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
inline bool needsAvx2Gfni(const Features &f) { return f.gfni && f.avx2 && f.avx; }
inline bool needsAvx512VbmiGfni(const Features &f) { return f.avx512vbmi && f.gfni && f.avx2; }

} // namespace tavrix::cpu

#endif
