// Demo section: Scattering.
#include "Demo.h"

namespace tavrix::demo {

bool demoScattering() { return true; }

} // namespace tavrix::demo
