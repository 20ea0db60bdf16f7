// The library's diagnostics: every text a stage used to print goes to the
// host message callback (_sFuncCB) as message code KV_MESSAGE_DIAGNOSTIC,
// with the kind of the diagnostic in `value` and the text, line ends and
// all, in `data`. The built-in callback prints the text unchanged, so a host
// that installs nothing sees what it always saw on standard output.
#pragma once

#include <cstdint>

#include "libTavrix.h"

namespace tavrix::frame {

// Hands `text` to the current callback (none when the host stored null).
void diagnose(uint32_t kind, const char *text);

// printf-style: the formatted text is cut to 1023 characters.
void diagnosef(uint32_t kind, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace tavrix::frame
