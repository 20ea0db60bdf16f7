// Demo section: Statistics.
#include "Demo.h"

namespace tavrix::demo {

bool demoStatistics(const samples::Frame32 &) { return true; }

} // namespace tavrix::demo
