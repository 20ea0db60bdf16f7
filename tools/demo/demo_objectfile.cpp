// Demo section: ObjectFile.
#include "Demo.h"

namespace tavrix::demo {

bool demoObjectFile(const samples::Frame32 &) { return true; }

} // namespace tavrix::demo
