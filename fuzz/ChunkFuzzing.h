// What the chunk and bitshuffle harnesses share: running a body with every
// bitshuffle implementation forced in turn, and aborting on a broken rule.
#ifndef TAVRIX_FUZZ_CHUNKFUZZING_H
#define TAVRIX_FUZZ_CHUNKFUZZING_H

#include <cstdlib>
#include <string>

#include "codec/Bitshuffle.h"

namespace tavrix::fuzz {

inline void check(bool condition) {
    if (!condition) std::abort();
}

// Calls body(index) once per implementation this CPU runs, index 0 being
// the best; the automatic choice is restored afterwards.
template <class Body>
void forEachBitshuffleKernel(Body body) {
    auto &kernels = tavrix::codec::bitshuffle::kernels;
    size_t index = 0;
    for (const std::string &name : kernels.supportedNames()) {
        kernels.force(name.c_str());
        body(index++);
    }
    kernels.force(nullptr);
}

} // namespace tavrix::fuzz

#endif
