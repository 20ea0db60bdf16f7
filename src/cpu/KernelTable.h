// A family's table of kernel implementations, chosen once from the CPU's
// features, and the one object through which the family is reached.
// `Impl` is a plain struct whose first two members are
//     const char *name;
//     tavrix::cpu::Requirement supported;
// followed by the family's function pointers. The table lists the
// implementations best first and ends with the portable scalar one, which
// needs nothing.
//
// A family declares only its kernels and its rows:
//
//   // PixelKernels.h
//   extern tavrix::cpu::KernelTable<PixelKernels> kernels;
//   // PixelKernels.cpp
//   const PixelKernels kKernels[] = {{"avx2", needsAvx2, ...},
//                                    {"scalar", needsNothing, ...}};
//   tavrix::cpu::KernelTable<PixelKernels> kernels(kKernels);
//
// and its entry points call `kernels.active().unpack12(...)`. The
// constructor is constexpr, so the object is initialised before any code
// runs and no start-up order can reach it unmade.
//
// Tests and benchmarks run each implementation in turn through
// `supportedNames()` and `force(name)`; the library itself never forces.
#ifndef TAVRIX_CPU_KERNELTABLE_H
#define TAVRIX_CPU_KERNELTABLE_H

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/CpuFeatures.h"

namespace tavrix::cpu {

template <typename Impl>
class KernelTable {
public:
    template <size_t N>
    explicit constexpr KernelTable(const Impl (&impls)[N]) : impls_(impls), count_(N) {}

    // The chosen implementation; the choice is made on the first call.
    const Impl &active() {
        const Impl *impl = active_.load(std::memory_order_acquire);
        if (impl == nullptr) {
            impl = best();
            active_.store(impl, std::memory_order_release);
        }
        return *impl;
    }

    // Names of the implementations this CPU can run, best first.
    std::vector<std::string> supportedNames() const {
        std::vector<std::string> names;
        for (size_t i = 0; i < count_; ++i)
            if (impls_[i].supported(detected())) names.emplace_back(impls_[i].name);
        return names;
    }

    // Test hook: use the named implementation from now on. Returns false
    // (and changes nothing) for an unknown name or one this CPU cannot run.
    // A null name restores the automatic choice.
    bool force(const char *name) {
        if (name == nullptr) {
            active_.store(best(), std::memory_order_release);
            return true;
        }
        for (size_t i = 0; i < count_; ++i) {
            if (std::strcmp(impls_[i].name, name) == 0 && impls_[i].supported(detected())) {
                active_.store(&impls_[i], std::memory_order_release);
                return true;
            }
        }
        return false;
    }

private:
    const Impl *best() const {
        for (size_t i = 0; i < count_; ++i)
            if (impls_[i].supported(detected())) return &impls_[i];
        return &impls_[count_ - 1];
    }

    const Impl *impls_;
    size_t count_;
    std::atomic<const Impl *> active_{nullptr};
};

} // namespace tavrix::cpu

#endif
