// The band sort of a scattered ROI chunk: the scalar reference kernels and
// the table that picks the kernels for this CPU once.
//
// Both steps are bound by their one-at-a-time counter updates (a load and a
// store each, and the placing step stores the index and the rank as well);
// the vector kernel only takes the band arithmetic off that path.
#include "cpu/KernelTable.h"
#include "stats/Statistics.h"

namespace tavrix::stats {

void countBandsScalar(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *sizes) {
    for (uint32_t i = 0; i < count; ++i) ++sizes[key.bandOf(indices[i])];
}

void scatterByBandsScalar(const uint32_t *indices, uint32_t count, BandKey key, uint32_t *starts, uint32_t *sorted,
                          uint32_t *ranks) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = indices[i];
        const uint32_t slot = starts[key.bandOf(index)]++;
        sorted[slot] = index;
        ranks[i] = slot;
    }
}

namespace {

// Best first; the scalar kernels run anywhere and close the table.
const BandSortKernels kBandSortKernels[] = {
    {"avx2", cpu::needsAvx2, countBandsAvx2, scatterByBandsAvx2},
    {"scalar", cpu::needsNothing, countBandsScalar, scatterByBandsScalar},
};

} // namespace

cpu::KernelTable<BandSortKernels> bandSortKernels(kBandSortKernels);

} // namespace tavrix::stats
