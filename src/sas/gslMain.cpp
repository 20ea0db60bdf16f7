// GSL error reporting that prints and never aborts.
#include "sas/gslMain.h"

#include <gsl/gsl_errno.h>

#include <cstdio>
#include "frame/Diagnostics.h"

namespace tavrix::sas {

void reportGslError(const char *reason, const char *file, int line, int gslErrno) {
    tavrix::frame::diagnosef(KV_DIAGNOSTIC_NUMERIC_FUNCTION, "%s:%d %s %d", file, line, reason, gslErrno);
}

// gsl_set_error_handler returns the handler it replaces, so one call installs and saves.
GslErrorReporting::GslErrorReporting() : previous_(gsl_set_error_handler(&reportGslError)) {}

// Nested objects must end in reverse order, or an outdated handler is put back.
GslErrorReporting::~GslErrorReporting() { gsl_set_error_handler(previous_); }

} // namespace tavrix::sas
