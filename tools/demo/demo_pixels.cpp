// Demo section: Pixels.
#include "Demo.h"

namespace tavrix::demo {

bool demoPixels() { return true; }

} // namespace tavrix::demo
