// Demo section: Cbf.
#include "Demo.h"

namespace tavrix::demo {

bool demoCbf(const samples::Frame32 &, const samples::Frame16 &) { return true; }

} // namespace tavrix::demo
