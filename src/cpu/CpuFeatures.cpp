// cpuid and XCR0 reading. The vector state bits of XCR0 matter as much as
// the cpuid bits: an OS that does not save YMM registers makes AVX unusable
// even on a CPU that has it.
#include "cpu/CpuFeatures.h"

#include <cpuid.h>
#include <cstdint>

namespace tavrix::cpu {
namespace {

uint64_t readXcr0() {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

Features detect() {
    Features f;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    f.ssse3 = ecx & bit_SSSE3;
    f.sse41 = ecx & bit_SSE4_1;
    const bool osxsave = ecx & bit_OSXSAVE;
    const bool avxBit = ecx & bit_AVX;
    const uint64_t xcr0 = osxsave ? readXcr0() : 0;
    const bool ymmState = (xcr0 & 0x6) == 0x6;  // XMM and YMM state saved by the OS
    f.avx = avxBit && ymmState;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        f.avx2 = f.avx && (ebx & bit_AVX2);
        f.gfni = ecx & bit_GFNI;
        // XCR0 bits 5-7: opmask registers, upper halves of ZMM0-15, ZMM16-31.
        const bool zmmState = (xcr0 & 0xE6) == 0xE6;
        f.avx512vbmi = f.avx2 && zmmState && (ebx & bit_AVX512F) && (ebx & bit_AVX512BW) &&
                       (ebx & bit_AVX512VL) && (ecx & bit_AVX512VBMI);
    }
    return f;
}

} // namespace

const Features &detected() {
    static const Features features = detect();
    return features;
}

} // namespace tavrix::cpu
