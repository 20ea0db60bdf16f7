// Demo section: BlockCodecs.
#include "Demo.h"

namespace tavrix::demo {

bool demoBlockCodecs(const samples::Frame32 &) { return true; }

} // namespace tavrix::demo
